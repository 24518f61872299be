#include "http/serve_conn.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "http/conn_writer.h"
#include "http/query.h"

namespace vt::http::internal {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using Clock = net::Conn::Clock;

// Buffers above this size are given back after the request that needed them.
constexpr size_t kLargeBuffer = 64 << 10;

// Gives freed heap memory back to the system. Without it the allocator keeps what a burst of
// large requests freed in its per-thread arenas, and the resident set stays at the burst's peak.
// One thread trims at a time; a call made while it trims makes it trim once more, so the last
// release of a burst is always followed by a trim.
void ReturnFreedMemory() {
  static std::atomic<unsigned> asks{0};
  if (asks.fetch_add(1) != 0) return;  // the trimming thread will see this ask
  for (;;) {
    ::malloc_trim(0);
    unsigned seen = 1;
    if (asks.compare_exchange_strong(seen, 0)) return;
    asks.store(1);
  }
}

// Counts the live connections, and trims the heap once a crowd of them has gone (TrimDue).
class LiveCount {
 public:
  void Started() {
    base::MutexLock lock(mu_);
    ++live_;
    peak_ = std::max(peak_, live_);
  }
  void Ended() {
    bool trim = false;
    {
      base::MutexLock lock(mu_);
      --live_;
      trim = TrimDue(peak_, live_);
      if (trim) peak_ = live_;
    }
    if (trim) ReturnFreedMemory();
  }

 private:
  base::Mutex mu_;
  size_t live_ VT_GUARDED_BY(mu_) = 0;
  size_t peak_ VT_GUARDED_BY(mu_) = 0;  // The most live connections since the last trim.
};

LiveCount& Live() {
  static LiveCount* live = new LiveCount;  // never destroyed: sessions may end at exit
  return *live;
}

// The storage of an input buffer: the first block from the heap, larger ones mapped from the
// system directly, so that what a large header needed goes back to the system as soon as it is
// dropped rather than staying with the allocator.
class Block {
 public:
  static constexpr size_t kHeapBytes = 16 << 10;

  explicit Block(size_t size) : size_(size) {
    if (size <= kHeapBytes) {
      data_ = new char[size];
      return;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  ~Block() { Free(); }
  Block(const Block&) = delete;
  Block& operator=(Block&& other) noexcept {
    if (this != &other) {
      Free();
      data_ = std::exchange(other.data_, nullptr);
      size_ = other.size_;
    }
    return *this;
  }

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Free() {
    if (data_ == nullptr) return;
    if (size_ <= kHeapBytes) {
      delete[] data_;
    } else {
      ::munmap(data_, size_);
    }
    data_ = nullptr;
  }

  char* data_ = nullptr;
  size_t size_;
};

// Received bytes not yet parsed: [begin_, end_) of one growable block.
class InputBuffer {
 public:
  explicit InputBuffer(size_t max) : max_(max), block_(Block::kHeapBytes) {}

  // Drops a block grown for a large header once the bytes left fit the first size.
  void Shrink() {
    if (!grown() || size() > Block::kHeapBytes) return;
    Block small(Block::kHeapBytes);
    std::memcpy(small.data(), data(), size());
    end_ = size();
    begin_ = 0;
    block_ = std::move(small);
  }

  const char* data() const { return block_.data() + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  bool grown() const { return block_.size() > Block::kHeapBytes; }
  // Whether a header ever needed more than the first block.
  bool grew() const { return grew_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Reads once more from the connection; false at end of stream, on error or when full.
  bool Fill(net::Conn& conn) {
    if (end_ == block_.size()) {
      if (begin_ > 0) {
        std::memmove(block_.data(), block_.data() + begin_, size());
        end_ -= begin_;
        begin_ = 0;
      } else {
        if (block_.size() >= max_) return false;
        Block bigger(std::min(block_.size() * 2, max_));
        grew_ = true;
        std::memcpy(bigger.data(), block_.data(), end_);
        block_ = std::move(bigger);
      }
    }
    auto n = conn.Read(block_.data() + end_, block_.size() - end_);
    if (!n || *n == 0) {
      last_read_ = n ? base::Ok() : base::Status(n.error());
      return false;
    }
    end_ += *n;
    return true;
  }
  // How the last failed Fill ended: Ok at end of stream (or a full buffer), else the read error.
  const base::Status& last_read() const { return last_read_; }

 private:
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t max_;
  Block block_;
  bool grew_ = false;
  base::Status last_read_;
};

// Beast's request parser writing straight into our Request: the header fields into
// Request::headers, the decoded chunked body into Request::body (up to the cap).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& req, size_t cap) : req_(req), sink_(&req.body), cap_(cap) {}

  int version() const { return version_; }
  bool too_large() const { return too_large_; }
  void set_cap(size_t cap) { cap_ = cap; }
  // Decoded body bytes go to `sink` from now on; `before` of them were delivered already.
  void set_sink(std::string* sink, size_t before) {
    sink_ = sink;
    before_ = before;
  }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    if (header_done_) return;  // trailer fields after a chunked body are dropped
    req_.headers.Add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return Append(body, ec);
  }
  // A chunk that cannot fit under the cap is refused from its size line, before its data.
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            error_code& ec) override {
    if (size > cap_ - std::min(cap_, before_ + sink_->size())) {
      too_large_ = true;
      ec = bhttp::error::body_limit;
    }
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            error_code& ec) override {
    return Append(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t Append(boost::beast::string_view body, error_code& ec) {
    const size_t room = cap_ - std::min(cap_, before_ + sink_->size());
    if (body.size() > room) {
      sink_->append(body.data(), room);
      too_large_ = true;
      ec = bhttp::error::body_limit;
      return body.size();
    }
    sink_->append(body.data(), body.size());
    return body.size();
  }

  Request& req_;
  std::string* sink_;  // where decoded body bytes go: req_.body, or a stream's buffer
  size_t before_ = 0;  // body bytes delivered before what sink_ holds
  size_t cap_;
  int version_ = 0;
  bool header_done_ = false;
  bool too_large_ = false;
};

// A reply written before any handler runs; the connection closes after it.
void WriteEarlyError(net::Conn& conn, std::string_view status, std::string_view detail = {}) {
  conn.SetWriteDeadline(Clock::now() + std::chrono::seconds(10));
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += status;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  (void)conn.Write(out);
}

// Whether the request line at the start of `in` is longer than `cap` (it need not be complete).
bool RequestLineTooLong(const InputBuffer& in, size_t cap) {
  const size_t look = std::min(in.size(), cap + 2);  // the line, then "\r\n"
  const void* eol = std::memchr(in.data(), '\n', look);
  if (eol == nullptr) return in.size() > cap + 1;
  return static_cast<size_t>(static_cast<const char*>(eol) - in.data()) > cap + 1;
}

// The error of a body that stopped short, from the read that ended it: the read deadline
// passing (reason kTimeout), or the stream ending or breaking first.
base::Error BodyReadError(const base::Status& read) {
  if (!read && base::IsTimeout(read.error())) {
    return base::Error(base::ErrorCode::kUnavailable, "timeout reading the request body",
                       base::ErrorReason::kTimeout);
  }
  return base::Unavailable("unexpected EOF reading the request body");
}

// Reads the rest of a body of known length into req.body, growing it with what arrives rather
// than by the declared length, so a large Content-Length costs memory only once it is sent.
// Fails when the stream ended, broke or went quiet past the read deadline first.
base::Status ReadBody(net::Conn& conn, InputBuffer& in, size_t want, Request& req) {
  const size_t buffered = std::min(want, in.size());
  req.body.assign(in.data(), buffered);
  in.Consume(buffered);
  size_t have = buffered;
  while (have < want) {
    if (have == req.body.size()) {
      req.body.resize(std::min(want, std::max<size_t>(2 * have, 16 << 10)));
    }
    auto n = conn.Read(req.body.data() + have, req.body.size() - have);
    if (!n || *n == 0) {
      req.body.resize(have);
      return BodyReadError(n ? base::Ok() : base::Status(n.error()));
    }
    have += *n;
  }
  req.body.resize(have);
  return base::Ok();
}

// The body of one request while it is on the connection. It is read whole (ReadAll: before
// the handler, or when a handler with deferred bodies asks), streamed (Read), or never read at
// all, and then the connection closes after the reply. "100 Continue" goes out only when the
// body is wanted. A body read whole first takes its memory from the server's BodyMemory.
class PendingBody final : public BodySource {
 public:
  PendingBody(net::Conn& conn, InputBuffer& in, RequestParser& parser, const ServerOptions& options,
              BodyMemory& memory, size_t cap, std::optional<uint64_t> length, bool expect_continue)
      : conn_(conn),
        in_(in),
        parser_(parser),
        options_(options),
        memory_(memory),
        cap_(cap),
        length_(length),
        expect_continue_(expect_continue) {}

  // Whether some of the body still lies on the connection: no request can follow it then.
  bool unread() const { return unread_; }
  const bool* unread_flag() const { return &unread_; }
  // Gives the memory of a body read whole back, once the request has let go of it.
  void Release() { reserved_.Reset(); }

  void ReadAll(Request& req, size_t cap) override {
    if (started_) {
      if (unread_)
        req.body_status = base::FailedPrecondition("http: request body already streamed");
      return;
    }
    started_ = true;
    const size_t limit = std::min(cap, cap_);
    // A body known to be too large is refused before the client sends it.
    if (length_ && *length_ > limit) {
      req.body_status = BodyTooLargeError();
      return;
    }
    const auto deadline = BodyMemory::Clock::now() + options_.body_memory_wait;
    if (length_ && !reserved_.GrowTo(&memory_, static_cast<size_t>(*length_), deadline)) {
      req.body_status = BodyBusyError();
      return;
    }
    if (!Continue()) {
      req.body_status = BodyReadError(base::Ok());
      return;
    }
    if (length_) {
      // Known length: what is buffered, then the rest straight into the body.
      req.body_status = ReadBody(conn_, in_, static_cast<size_t>(*length_), req);
      if (req.body_status) unread_ = false;
      return;
    }
    parser_.set_cap(limit);
    parser_.eager(true);
    for (;;) {
      error_code ec;
      const size_t used = parser_.put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
      in_.Consume(used);
      if (req.body.size() > reserved_.held()) {
        const size_t grow = std::min(limit, std::max<size_t>(2 * reserved_.held(), 64 << 10));
        if (!reserved_.GrowTo(&memory_, std::max(req.body.size(), grow), deadline)) {
          req.body_status = BodyBusyError();
          return;
        }
      }
      if (parser_.is_done()) {
        unread_ = false;
        return;
      }
      if (ec == bhttp::error::need_more || (!ec && in_.empty())) {
        if (in_.Fill(conn_)) continue;
        req.body_status = BodyReadError(in_.last_read());
      } else if (parser_.too_large()) {
        req.body_status = BodyTooLargeError();
      } else if (ec) {
        req.body_status = base::InvalidArgument("http: malformed chunked request body");
      } else {
        continue;
      }
      return;
    }
  }

  base::Result<size_t> Read(char* out, size_t n) override {
    if (!started_) {
      started_ = true;
      if (length_ && *length_ > cap_) return Fail(BodyTooLargeError());
      if (!Continue()) return Fail(BodyReadError(base::Ok()));
    }
    if (!failed_) return failed_.error();
    if (!unread_ || n == 0) return size_t{0};
    if (length_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n, *length_ - taken_));
      size_t got = 0;
      if (!in_.empty()) {
        got = std::min(want, in_.size());
        std::memcpy(out, in_.data(), got);
        in_.Consume(got);
      } else {
        auto r = conn_.Read(out, want);
        if (!r || *r == 0) return Fail(BodyReadError(r ? base::Ok() : base::Status(r.error())));
        got = *r;
      }
      taken_ += got;
      if (taken_ == *length_) unread_ = false;
      return got;
    }
    for (;;) {
      if (pos_ < staged_.size()) {
        const size_t got = std::min(n, staged_.size() - pos_);
        std::memcpy(out, staged_.data() + pos_, got);
        pos_ += got;
        taken_ += got;
        return got;
      }
      if (parser_.is_done()) {
        unread_ = false;
        return size_t{0};
      }
      staged_.clear();
      pos_ = 0;
      parser_.set_cap(cap_);
      parser_.set_sink(&staged_, static_cast<size_t>(taken_));
      parser_.eager(true);
      error_code ec;
      const size_t used = parser_.put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
      in_.Consume(used);
      if (parser_.too_large()) return Fail(BodyTooLargeError());
      if (ec && ec != bhttp::error::need_more) {
        return Fail(base::InvalidArgument("http: malformed chunked request body"));
      }
      if (!staged_.empty() || parser_.is_done()) continue;
      if (!in_.Fill(conn_)) return Fail(BodyReadError(in_.last_read()));
    }
  }

 private:
  base::Error Fail(base::Error err) {
    failed_ = err;
    return err;
  }

  // Tells a client that waits for it to send the body; false when that cannot be written.
  bool Continue() {
    if (!expect_continue_) return true;
    expect_continue_ = false;
    const auto reply_deadline = conn_.write_deadline();
    conn_.SetWriteDeadline(Clock::now() + options_.write_timeout);
    const bool sent = conn_.Write("HTTP/1.1 100 Continue\r\n\r\n").has_value();
    conn_.SetWriteDeadline(reply_deadline);
    return sent;
  }

  net::Conn& conn_;
  InputBuffer& in_;
  RequestParser& parser_;
  const ServerOptions& options_;
  BodyMemory& memory_;
  const size_t cap_;
  const std::optional<uint64_t> length_;
  bool expect_continue_;
  bool started_ = false;
  bool unread_ = true;
  uint64_t taken_ = 0;  // bytes streamed so far
  std::string staged_;  // decoded chunked bytes not yet streamed, from pos_
  size_t pos_ = 0;
  base::Status failed_;
  BodyReservation reserved_;
};

void ResetRequest(Request& req, const net::Conn& conn) {
  req.method.clear();
  req.target.clear();
  req.path.clear();
  req.raw_query.clear();
  req.headers.clear();
  req.host.clear();
  req.body.clear();
  req.body_status = base::Ok();
  req.remote_addr = conn.remote_addr();
  req.tls = conn.tls();
  if (req.peer_certificates.size() != conn.peer_certificates().size()) {
    req.peer_certificates = conn.peer_certificates();
  }
  req.ctx = shared::RequestContext();
  req.path_params.clear();
  req.body_source = nullptr;
}

// Splits the target into path, query and (absolute form) host; false when it is malformed.
bool SplitTarget(Request& req, std::string* authority) {
  std::string_view t = req.target;
  if (t == "*") {
    req.path = "*";
    return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() > scheme.size() && EqualFold(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      const size_t slash = t.find_first_of("/?");
      *authority = std::string(t.substr(0, slash));
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      if (t.front() == '?') {
        req.path = "/";
        req.raw_query = std::string(t.substr(1));
        return true;
      }
      break;
    }
  }
  if (t.empty() || t.front() != '/') return false;
  const size_t q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
  return PathUnescape(req.path).has_value();
}

bool ValidHost(std::string_view host) {
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' ||
        c == '"' || c == '<' || c == '>' || c == '{' || c == '}' || c == '|' || c == '^' ||
        c == '`') {
      return false;
    }
  }
  return true;
}

// What one connection keeps between its requests.
struct ConnState {
  ConnState(net::Conn& conn, const ServerOptions& options)
      : in(options.max_header_bytes + Block::kHeapBytes), w(conn) {}
  InputBuffer in;
  Request req;
  ConnWriter w;
  bool first = true;
};

using Next = std::optional<net::Conn::Deadline>;
constexpr Next kEnd = std::nullopt;

// The request loop, entered when input has arrived (or the connection was interrupted). Serves
// requests while there is input, then returns the deadline for the next request, or kEnd when
// the connection must close.
Next ServeRequests(net::Conn& conn, const ServerOptions& options, BodyMemory& memory,
                   const Handler& handler, ConnState& cs) {
  InputBuffer& in = cs.in;
  Request& req = cs.req;
  ConnWriter& w = cs.w;
  bool resumed = true;
  for (;;) {
    // Between requests the connection waits parked, costing no thread, unless input is already
    // here (pipelined requests, or plaintext that TLS has decoded). A shutdown wakes a parked
    // connection and it ends here.
    if (in.empty()) {
      const auto wait = cs.first ? options.read_timeout : options.idle_timeout;
      if (!resumed && !conn.HasBufferedInput()) return Clock::now() + wait;
      conn.SetReadDeadline(Clock::now() + wait);
      if (!in.Fill(conn)) return kEnd;
    }
    resumed = false;
    cs.first = false;
    conn.SetReadDeadline(Clock::now() + options.read_timeout);
    ResetRequest(req, conn);

    RequestParser parser(req, options.max_body_bytes);
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    bool line_checked = false;
    for (;;) {
      // The parser keeps a header in the buffer until it is complete, so the request line is at
      // the start of the buffer until then.
      if (!line_checked) {
        if (RequestLineTooLong(in, options.max_request_line_bytes)) {
          WriteEarlyError(conn, "414 URI Too Long");
          conn.LingeringClose(std::chrono::milliseconds(500));
          return kEnd;
        }
        line_checked = std::memchr(in.data(), '\n', in.size()) != nullptr;
      }
      error_code ec;
      const size_t used = parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      in.Consume(used);
      if (parser.is_header_done()) break;
      if (ec == bhttp::error::need_more) {
        if (in.Fill(conn)) continue;
        return kEnd;  // the peer left, went quiet or sent an endless header
      }
      if (ec == bhttp::error::header_limit) {
        WriteEarlyError(conn, "431 Request Header Fields Too Large");
      } else {
        WriteEarlyError(conn, "400 Bad Request");
      }
      conn.LingeringClose(std::chrono::milliseconds(500));
      return kEnd;
    }

    const bool http11 = parser.version() == 11;
    if (parser.version() != 10 && !http11) {
      WriteEarlyError(conn, "505 HTTP Version Not Supported");
      return kEnd;
    }
    req.proto = http11 ? "HTTP/1.1" : "HTTP/1.0";
    std::string authority;
    if (!SplitTarget(req, &authority)) {
      WriteEarlyError(conn, "400 Bad Request");
      return kEnd;
    }
    const auto hosts = req.headers.Values("Host");
    if (hosts.size() > 1) {
      WriteEarlyError(conn, "400 Bad Request", "too many Host headers");
      return kEnd;
    }
    if (hosts.empty() && http11 && authority.empty()) {
      WriteEarlyError(conn, "400 Bad Request", "missing required Host header");
      return kEnd;
    }
    const size_t body_cap =
        options.body_cap ? options.body_cap(req.method, req.path) : options.max_body_bytes;
    parser.set_cap(body_cap);
    req.host = !authority.empty() ? authority : (hosts.empty() ? "" : hosts[0]);
    if (!ValidHost(req.host)) {
      WriteEarlyError(conn, "400 Bad Request", "malformed Host header");
      return kEnd;
    }
    if (const std::string* te = req.headers.Find("Transfer-Encoding");
        te != nullptr && !EqualFold(*te, "chunked")) {
      WriteEarlyError(conn, "501 Not Implemented", "unsupported transfer encoding");
      return kEnd;
    }
    bool expect_continue = false;
    if (const std::string* expect = req.headers.Find("Expect")) {
      if (http11 && EqualFold(*expect, "100-continue")) {
        expect_continue = true;
      } else {
        conn.SetWriteDeadline(Clock::now() + options.write_timeout);
        (void)conn.Write(
            "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return kEnd;
      }
    }
    const std::string* connection = req.headers.Find("Connection");
    bool close = http11 ? (connection != nullptr && HeaderHasToken(*connection, "close"))
                        : !(connection != nullptr && HeaderHasToken(*connection, "keep-alive"));

    // The body: read whole before the handler runs, or left for the handler to ask for.
    const auto length = parser.content_length();
    const bool has_body = parser.chunked() || (length && *length > 0);
    std::optional<PendingBody> pending;
    if (has_body) {
      std::optional<uint64_t> known;
      if (!parser.chunked() && length) known = *length;
      pending.emplace(conn, in, parser, options, memory, body_cap, known, expect_continue);
      if (options.defer_body) {
        req.body_source = &*pending;
      } else {
        pending->ReadAll(req, SIZE_MAX);
        if (pending->unread()) close = true;
      }
    }

    conn.SetWriteDeadline(Clock::now() + options.write_timeout);
    w.Reset(http11, req.method == "HEAD", close);
    w.set_unread_body(pending ? pending->unread_flag() : nullptr);
    if (req.method == "OPTIONS" && req.path == "*") {
      w.header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      handler(w, req);
    }
    const bool keep = w.Finish() && !(pending && pending->unread());
    w.set_unread_body(nullptr);
    req.body_source = nullptr;
    if (!keep) {
      const bool unread = pending && pending->unread();
      std::string().swap(req.body);
      pending.reset();
      // Unread input (a refused body, pipelined requests) would turn the close into a reset
      // that could destroy the reply before the peer reads it.
      if (unread || !req.body_status.has_value() || !in.empty() || conn.HasPendingInput()) {
        conn.LingeringClose(std::chrono::milliseconds(500));
      }
      return kEnd;
    }
    // Large buffers go back to the system instead of staying with an idle connection.
    in.Shrink();
    if (req.body.capacity() > kLargeBuffer) {
      std::string().swap(req.body);
      ReturnFreedMemory();
    }
    if (pending) pending->Release();
  }
}

}  // namespace

bool TrimDue(size_t peak, size_t live) {
  constexpr size_t kTrimDrop = 32;  // fewer gone is no crowd
  constexpr size_t kTrimLast = 8;
  const size_t gone = peak - std::min(peak, live);
  return (gone >= kTrimDrop && gone * 2 >= peak) || (live == 0 && gone >= kTrimLast);
}

void RefuseConn(net::Conn& conn) {
  (void)conn.Write(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n503 Service Unavailable: too many connections");
}

namespace {

class HTTPSession final : public net::Session {
 public:
  HTTPSession(net::Conn& conn, const ServerOptions& options, BodyMemory& memory,
              const Handler& handler)
      : conn_(conn),
        options_(options),
        memory_(memory),
        handler_(handler),
        state_(std::make_unique<ConnState>(conn, options)) {
    Live().Started();
  }
  ~HTTPSession() override {
    // A connection that met a large header was likely one of many; what their heap blocks
    // leave behind goes back too.
    const bool large = state_->in.grew() || state_->req.body.capacity() > kLargeBuffer;
    state_.reset();
    if (large) ReturnFreedMemory();
    Live().Ended();
  }

  Next Serve() override { return ServeRequests(conn_, options_, memory_, handler_, *state_); }

 private:
  net::Conn& conn_;
  const ServerOptions& options_;
  BodyMemory& memory_;
  const Handler& handler_;
  std::unique_ptr<ConnState> state_;
};

}  // namespace

std::unique_ptr<net::Session> NewSession(net::Conn& conn, const ServerOptions& options,
                                         BodyMemory& memory, const Handler& handler) {
  return std::make_unique<HTTPSession>(conn, options, memory, handler);
}

}  // namespace vt::http::internal

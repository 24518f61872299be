#include "http/serve_conn.h"

#include <fmt/format.h>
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

#include "http/conn_writer.h"
#include "http/query.h"
#include "net/addr.h"
#include "net/fiber.h"
#include "net/heap_trim.h"

namespace vt::http::internal {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using Clock = net::Conn::Clock;
using net::internal::Fiber;

// Buffers above this size are given back after the request that needed them.
constexpr size_t kLargeBuffer = 64 << 10;

// The storage of an input buffer: the first block from the heap, larger ones mapped from the
// system directly, so that what a large header needed goes back to the system as soon as it is
// dropped rather than staying with the allocator.
class Block {
 public:
  static constexpr size_t kHeapBytes = 16 << 10;

  Block() : size_(0) {}  // no storage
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

// Where a read of a request body waits for the peer's bytes: on the worker's thread, or, for a
// handler that runs on a fiber, on the poller (the fiber suspends until input arrives or the
// read deadline passes, and the worker serves other connections meanwhile).
struct InputWait {
  Fiber* fiber = nullptr;     // the handler's fiber; null: reads wait on the thread
  Clock::time_point until{};  // while the fiber is suspended: when the wait ends at the latest
  bool cancelled = false;     // the session is ending: reads fail at once
};

// Reads up to `len` bytes of the connection, waiting as `wait` says (null: on the thread).
base::Result<size_t> ReadInput(net::Conn& conn, InputWait* wait, char* buf, size_t len) {
  if (wait == nullptr || wait->fiber == nullptr) return conn.Read(buf, len);
  for (;;) {
    if (wait->cancelled) {
      return base::Error(base::ErrorCode::kUnavailable, "read: the connection is closing",
                         base::ErrorReason::kClosed);
    }
    auto n = conn.ReadNow(buf, len);
    if (!n || *n != net::Conn::kWouldBlock) return n;
    const auto deadline = conn.read_deadline();
    if (deadline != net::Conn::kNoDeadline && Clock::now() >= deadline) {
      return base::Error(base::ErrorCode::kUnavailable, "read: i/o timeout",
                         base::ErrorReason::kTimeout);
    }
    wait->until =
        deadline != net::Conn::kNoDeadline ? deadline : Clock::now() + std::chrono::hours(1);
    wait->fiber->Suspend();
  }
}

// Received bytes not yet parsed: [begin_, end_) of one growable block, taken at the first read
// and given back while nothing is buffered (a connection between requests holds none).
class InputBuffer {
 public:
  // The first block holds an ordinary head; a connection waiting within one holds no more.
  static constexpr size_t kFirstBytes = 4 << 10;

  explicit InputBuffer(size_t max) : max_(max) {}

  // Gives the block back when it holds nothing.
  void Release() {
    if (empty()) block_ = Block();
  }

  // Drops a block grown for a large header once the bytes left fit the first size.
  void Shrink() {
    if (!grown() || size() > kFirstBytes) return;
    Block small(kFirstBytes);
    std::memcpy(small.data(), data(), size());
    end_ = size();
    begin_ = 0;
    block_ = std::move(small);
  }

  const char* data() const { return block_.size() > 0 ? block_.data() + begin_ : ""; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  bool grown() const { return block_.size() > kFirstBytes; }
  // Whether a header ever needed a block mapped from the system (over Block::kHeapBytes).
  bool grew() const { return grew_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Reads once more from the connection; false at end of stream, on error or when full.
  bool Fill(net::Conn& conn, InputWait* wait) {
    if (!MakeRoom()) return false;
    auto n = ReadInput(conn, wait, block_.data() + end_, block_.size() - end_);
    if (!n || *n == 0) {
      last_read_ = n ? base::Ok() : base::Status(n.error());
      return false;
    }
    end_ += *n;
    return true;
  }
  // What a read without waiting found.
  enum class Got { kData, kWait, kEnd };
  // Reads what has arrived without waiting; kEnd as Fill's false.
  Got FillNow(net::Conn& conn) {
    if (!MakeRoom()) return Got::kEnd;
    auto n = conn.ReadNow(block_.data() + end_, block_.size() - end_);
    if (n && *n == net::Conn::kWouldBlock) return Got::kWait;
    if (!n || *n == 0) {
      last_read_ = n ? base::Ok() : base::Status(n.error());
      return Got::kEnd;
    }
    end_ += *n;
    return Got::kData;
  }
  // How the last failed Fill ended: Ok at end of stream (or a full buffer), else the read error.
  const base::Status& last_read() const { return last_read_; }

 private:
  // Makes room at the end of the block for a read; false when it is full at its largest.
  bool MakeRoom() {
    if (block_.size() == 0) {
      block_ = Block(kFirstBytes);
    } else if (end_ == block_.size()) {
      if (begin_ > 0) {
        std::memmove(block_.data(), block_.data() + begin_, size());
        end_ -= begin_;
        begin_ = 0;
      } else {
        if (block_.size() >= max_) return false;
        Block bigger(std::min(block_.size() * 2, max_));
        if (bigger.size() > Block::kHeapBytes) grew_ = true;
        std::memcpy(bigger.data(), block_.data(), end_);
        block_ = std::move(bigger);
      }
    }
    return true;
  }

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

// Checks a request line on its own, keeping nothing of it: a head still on its way is refused
// from a malformed first line without waiting for the rest.
class RequestLineCheck final : public bhttp::basic_parser<true> {
 public:
  // Whether `line` (through its "\r\n") is a well-formed request line.
  static bool Valid(std::string_view line) {
    RequestLineCheck check;
    error_code ec;
    check.put(boost::asio::const_buffer(line.data(), line.size()), ec);
    return !ec || ec == bhttp::error::need_more;
  }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view, boost::beast::string_view,
                     error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Where the head at the start of `in` ends (just past its blank line), or 0 while it has not
// all arrived. `*scanned` is how far earlier calls looked; the search goes on from there.
size_t HeadEnd(const InputBuffer& in, size_t* scanned) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  const std::string_view have(in.data(), in.size());
  const size_t from = *scanned > kEnd.size() - 1 ? *scanned - (kEnd.size() - 1) : 0;
  const size_t at = have.find(kEnd, from);
  if (at == std::string_view::npos) {
    *scanned = have.size();
    return 0;
  }
  return at + kEnd.size();
}

// A reply written before any handler runs; the connection closes after it. Its write is not
// checked: the connection ends either way, and a peer that does not read its refusal loses
// nothing the node keeps.
void WriteEarlyReply(net::Conn& conn, std::string_view status, std::string_view content_type,
                     std::string_view body) {
  conn.SetWriteDeadline(Clock::now() + std::chrono::seconds(10));
  const std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, content_type, body.size(), body);
  (void)conn.Write(out);
}

// A plain-text refusal: the status line's text, then `detail`.
void WriteEarlyError(net::Conn& conn, std::string_view status, std::string_view detail = {}) {
  WriteEarlyReply(conn, status, "text/plain; charset=utf-8",
                  detail.empty() ? std::string(status) : fmt::format("{}: {}", status, detail));
}

// A refusal in the API's JSON envelope, as the route's handler would have sent it.
void WriteEarlyJSONError(net::Conn& conn, std::string_view status, std::string_view json) {
  WriteEarlyReply(conn, status, "application/json", json);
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
base::Error BodyReadError(const base::Status& read, const net::Conn& conn) {
  // A connection interrupted at its deadline (while its body was read on the poller) sees the
  // end of the stream: that too is a timeout.
  const bool passed =
      conn.read_deadline() != net::Conn::kNoDeadline && Clock::now() >= conn.read_deadline();
  if ((!read && base::IsTimeout(read.error())) || (read && passed)) {
    return base::Error(base::ErrorCode::kUnavailable, "timeout reading the request body",
                       base::ErrorReason::kTimeout);
  }
  return base::Unavailable("unexpected EOF reading the request body");
}

// How a body's memory is charged: a signed-in request's (or a trusted connection's) to all of it;
// an anonymous one on a route that takes only a login's body may also take the part kept for
// logins; any other anonymous one to what neither reserve holds.
net::Standing BodyStanding(bool trusted, size_t body_cap, const ServerOptions& options) {
  if (trusted) return net::Standing::kTrusted;
  return body_cap <= options.login_body_cap ? net::Standing::kLogin : net::Standing::kAnonymous;
}

// Reads the rest of a body of known length into req.body, growing it with what arrives rather
// than by the declared length, so a large Content-Length costs memory only once it is sent;
// `reserve(n)` charges each growth to n bytes before it is made. Fails when the charge is
// refused (BodyBusyError), or when the stream ended, broke or went quiet past the read deadline.
template <typename Reserve>
base::Status ReadBody(net::Conn& conn, InputWait* wait, InputBuffer& in, size_t want, Request& req,
                      Reserve&& reserve) {
  const size_t buffered = std::min(want, in.size());
  if (!reserve(std::max<size_t>(buffered, std::min<size_t>(want, 16 << 10)))) {
    return BodyBusyError();
  }
  req.body.assign(in.data(), buffered);
  in.Consume(buffered);
  size_t have = buffered;
  while (have < want) {
    if (have == req.body.size()) {
      const size_t next = std::min(want, std::max<size_t>(2 * have, 16 << 10));
      if (!reserve(next)) {
        req.body.resize(have);
        return BodyBusyError();
      }
      req.body.resize(next);
    }
    auto n = ReadInput(conn, wait, req.body.data() + have, req.body.size() - have);
    if (!n || *n == 0) {
      req.body.resize(have);
      return BodyReadError(n ? base::Ok() : base::Status(n.error()), conn);
    }
    have += *n;
  }
  req.body.resize(have);
  return base::Ok();
}

// The body of one request while it is on the connection. It is read whole (ReadAll: before
// the handler, or when a handler with deferred bodies asks), streamed (Read), or never read at
// all, and then the connection closes after the reply. "100 Continue" goes out only when the
// body is wanted. A body read whole charges its memory to the account as it arrives: a signed-in
// request may wait a while for memory others hold, an anonymous one is refused at once and
// never takes the part kept for signed-in requests.
class PendingBody final : public BodySource {
 public:
  PendingBody(net::Conn& conn, InputWait* wait, InputBuffer& in, RequestParser& parser,
              const ServerOptions& options, net::Account& account, size_t cap,
              std::optional<uint64_t> length, bool expect_continue)
      : conn_(conn),
        wait_(wait),
        in_(in),
        parser_(parser),
        options_(options),
        account_(account),
        host_(net::HostOf(conn.remote_addr())),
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
      account_.CountRefusedBody();
      req.body_status = BodyTooLargeError();
      return;
    }
    const bool trusted = !req.ctx.GetUserID().empty();
    const auto standing = BodyStanding(trusted, limit, options_);
    const auto deadline = trusted ? net::Account::Clock::now() + options_.body_memory_wait
                                  : net::Account::Clock::time_point{};
    auto reserve = [&](size_t total) {
      return reserved_.GrowTo(&account_, host_, total, standing, deadline);
    };
    if (!Continue()) {
      req.body_status = BodyReadError(base::Ok(), conn_);
      return;
    }
    if (!length_ || in_.size() < *length_) MarkHolding();
    if (length_) {
      // Known length: what is buffered, then the rest straight into the body.
      req.body_status = ReadBody(conn_, wait_, in_, static_cast<size_t>(*length_), req, reserve);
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
        // Grown by doubling from a small block, so the charge stays within twice what arrived.
        const size_t grow = std::min(limit, std::max<size_t>(2 * reserved_.held(), 4 << 10));
        if (!reserve(std::max(req.body.size(), grow))) {
          req.body_status = BodyBusyError();
          return;
        }
      }
      if (parser_.is_done()) {
        unread_ = false;
        return;
      }
      if (ec == bhttp::error::need_more || (!ec && in_.empty())) {
        if (in_.Fill(conn_, wait_)) continue;
        req.body_status = BodyReadError(in_.last_read(), conn_);
      } else if (parser_.too_large()) {
        account_.CountRefusedBody();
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
      if (length_ && *length_ > cap_) {
        account_.CountRefusedBody();
        return Fail(BodyTooLargeError());
      }
      if (!Continue()) return Fail(BodyReadError(base::Ok(), conn_));
      MarkHolding();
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
        auto r = ReadInput(conn_, wait_, out, want);
        if (!r || *r == 0)
          return Fail(BodyReadError(r ? base::Ok() : base::Status(r.error()), conn_));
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
      if (parser_.too_large()) {
        account_.CountRefusedBody();
        return Fail(BodyTooLargeError());
      }
      if (ec && ec != bhttp::error::need_more) {
        return Fail(base::InvalidArgument("http: malformed chunked request body"));
      }
      if (!staged_.empty() || parser_.is_done()) continue;
      if (!in_.Fill(conn_, wait_)) return Fail(BodyReadError(in_.last_read(), conn_));
    }
  }

 private:
  // A read that waits on the thread holds the worker for long: the server adds one for the
  // others. One that waits on the poller holds none.
  void MarkHolding() {
    if (wait_ == nullptr || wait_->fiber == nullptr) conn_.MarkHolding();
  }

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
  InputWait* wait_;
  InputBuffer& in_;
  RequestParser& parser_;
  const ServerOptions& options_;
  net::Account& account_;
  const std::string host_;
  const size_t cap_;
  const std::optional<uint64_t> length_;
  bool expect_continue_;
  bool started_ = false;
  bool unread_ = true;
  uint64_t taken_ = 0;  // bytes streamed so far
  std::string staged_;  // decoded chunked bytes not yet streamed, from pos_
  size_t pos_ = 0;
  base::Status failed_;
  net::ByteCharge reserved_;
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
  req.ctx = request::RequestContext();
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

// Where a connection is in its request.
enum class Phase {
  kBetween,  // waiting for the first bytes of the next request
  kHead,     // reading the head
  kBody,     // reading a small body before the handler, then serving the request
  kHandler,  // the handler runs on a fiber that waits for the rest of the body on the poller
  kLinger,   // closing: dropping what the peer still sends, so the reply is not reset
};

// What one connection keeps between its steps.
struct ConnState {
  ConnState(net::Conn& conn, const ServerOptions& options)
      : in(options.max_header_bytes + Block::kHeapBytes), w(conn) {}
  InputBuffer in;
  Request req;
  ConnWriter w;
  bool first = true;
  Phase phase = Phase::kBetween;
  // The end of the unit in progress: the head (with a small body read with it), or the
  // lingering close.
  Clock::time_point unit_deadline{};
  std::optional<RequestParser> parser;  // of the request in progress
  bool line_checked = false;
  size_t scanned = 0;  // how much of the head in the buffer was looked through for its end
  // From the head, for the body and the reply.
  bool http11 = true;
  bool close = false;
  bool expect_continue = false;
  size_t body_cap = 0;
  // A small body read on the poller before the handler, charged while it waits there.
  net::ByteCharge early;
  size_t lingered = 0;                // bytes dropped while lingering
  Clock::time_point body_deadline{};  // for reading the body, from the end of the head
  // The request whose body is still on its way, served on a fiber of its own (kHandler), and
  // what it ends with.
  std::unique_ptr<Fiber> fiber;
  InputWait wait;
  std::optional<std::optional<net::Conn::Deadline>> fiber_result;
};

using Next = std::optional<net::Conn::Deadline>;
constexpr Next kEnd = std::nullopt;

// At most this much of what a closing peer still sends is read and dropped.
constexpr size_t kLingerBytes = 256 << 10;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// Drops what the peer has sent, without waiting; the connection ends once the peer has closed,
// the time is up, or enough was dropped.
Next Linger(net::Conn& conn, ConnState& cs) {
  char buf[16384];
  while (cs.lingered < kLingerBytes) {
    auto n = conn.ReadNow(buf, sizeof buf);
    if (!n || *n == 0) return kEnd;
    if (*n == net::Conn::kWouldBlock) {
      return Clock::now() < cs.unit_deadline ? Next(cs.unit_deadline) : kEnd;
    }
    cs.lingered += *n;
  }
  return kEnd;
}

// Ends the sending side and lingers on the poller: unread input (a refused body, pipelined
// requests) would turn the close into a reset that could destroy the reply before the peer
// reads it.
Next StartLinger(net::Conn& conn, ConnState& cs) {
  conn.CloseWrite();
  cs.phase = Phase::kLinger;
  cs.unit_deadline = Clock::now() + kLingerTime;
  cs.lingered = cs.in.size();
  cs.in.Consume(cs.in.size());
  return Linger(conn, cs);
}

// Reads the head of the request in progress as far as input has arrived. Nullopt once it is
// complete and acceptable (the phase is then kBody); else what the session does next: wait for
// more of it until the head's deadline, or end.
std::optional<Next> ReadHead(net::Conn& conn, const ServerOptions& options, net::Account& account,
                             ConnState& cs) {
  InputBuffer& in = cs.in;
  Request& req = cs.req;
  RequestParser& parser = *cs.parser;
  for (;;) {
    // A head waits in the buffer, unparsed, until all of it has arrived: a peer that never
    // finishes one holds its bytes and nothing more.
    if (!cs.line_checked) {
      if (RequestLineTooLong(in, options.max_request_line_bytes)) {
        WriteEarlyError(conn, "414 URI Too Long");
        return StartLinger(conn, cs);
      }
      const void* eol = std::memchr(in.data(), '\n', in.size());
      cs.line_checked = eol != nullptr;
      if (cs.line_checked) {
        const size_t line = static_cast<const char*>(eol) - in.data() + 1;
        if (!RequestLineCheck::Valid(std::string_view(in.data(), line))) {
          WriteEarlyError(conn, "400 Bad Request");
          return StartLinger(conn, cs);
        }
      }
    }
    if (HeadEnd(in, &cs.scanned) == 0) {
      if (in.size() >= options.max_header_bytes) {
        WriteEarlyError(conn, "431 Request Header Fields Too Large");
        return StartLinger(conn, cs);
      }
      const auto got = Clock::now() < cs.unit_deadline ? in.FillNow(conn) : InputBuffer::Got::kEnd;
      if (got == InputBuffer::Got::kData) continue;
      if (got == InputBuffer::Got::kWait) return Next(cs.unit_deadline);
      // The peer left or went quiet past the head's deadline.
      if (Clock::now() >= cs.unit_deadline) account.CountExpired(net::Unit::kHead);
      return kEnd;
    }
    error_code ec;
    const size_t used = parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
    in.Consume(used);
    if (parser.is_header_done()) break;
    if (ec == bhttp::error::header_limit) {
      WriteEarlyError(conn, "431 Request Header Fields Too Large");
    } else {
      WriteEarlyError(conn, "400 Bad Request");
    }
    return StartLinger(conn, cs);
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
  cs.body_cap = options.body_cap ? options.body_cap(req.method, req.path) : options.max_body_bytes;
  parser.set_cap(cs.body_cap);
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
  cs.expect_continue = false;
  if (const std::string* expect = req.headers.Find("Expect")) {
    if (http11 && EqualFold(*expect, "100-continue")) {
      cs.expect_continue = true;
    } else {
      conn.SetWriteDeadline(Clock::now() + options.write_timeout);
      (void)conn.Write(
          "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return kEnd;
    }
  }
  const auto length = parser.content_length();
  const bool has_body = parser.chunked() || (length && *length > 0);
  // A route that takes no body refuses one from its head, before a byte of it is read, and so
  // does a route that takes only a small body (a login) for a longer one. Routes with larger
  // caps answer in their own words, from their handlers.
  if (has_body && cs.body_cap == 0) {
    account.CountRefusedBody();
    WriteEarlyError(conn, "413 Payload Too Large", "this route takes no request body");
    return StartLinger(conn, cs);
  }
  if (length && *length > cs.body_cap && cs.body_cap <= options.early_body_bytes) {
    account.CountRefusedBody();
    // The route's own reply to a body over its cap, in the API's envelope, as its handler would
    // have sent it had the body been read.
    WriteEarlyJSONError(conn, "413 Payload Too Large",
                        R"({"error":{"code":"BAD_REQUEST","message":"request body too large"}})");
    return StartLinger(conn, cs);
  }
  const std::string* connection = req.headers.Find("Connection");
  cs.http11 = http11;
  cs.body_deadline = Clock::now() + options.read_timeout;
  cs.close = http11 ? (connection != nullptr && HeaderHasToken(*connection, "close"))
                    : !(connection != nullptr && HeaderHasToken(*connection, "keep-alive"));
  cs.phase = Phase::kBody;
  return std::nullopt;
}

// Whether the request says who sends it (a bearer token or a session cookie); not checked here.
bool HasCredentials(const Request& req) {
  if (req.headers.Find("Authorization") != nullptr) return true;
  const std::string* cookie = req.headers.Find("Cookie");
  return cookie != nullptr && cookie->find("auth_token=") != std::string::npos;
}

// Reads a small body of known length on the poller, by the head's deadline and the body's, so
// that a handler's worker is taken only once the request is all there. Nullopt once it is, or
// once it cannot be (the peer ended the stream, a deadline passed: the handler's read of the
// body then fails at once and says so), or when the body is left for the handler; else what the
// session does next.
std::optional<Next> ReadSmallBody(net::Conn& conn, const ServerOptions& options,
                                  net::Account& account, ConnState& cs) {
  RequestParser& parser = *cs.parser;
  const auto length = parser.content_length();
  // A client that waits for "100 Continue" sends nothing before the handler's checks pass.
  if (cs.expect_continue || parser.chunked() || !length || *length == 0 ||
      *length > options.early_body_bytes || *length > cs.body_cap || cs.in.size() >= *length) {
    return std::nullopt;
  }
  const size_t want = static_cast<size_t>(*length);
  const auto standing = BodyStanding(conn.trusted(), cs.body_cap, options);
  const std::string host = net::HostOf(conn.remote_addr());
  // The body is charged as it arrives, not by its declared length: a peer that declares much
  // and sends little holds only what it sent.
  auto charge = [&]() {
    return cs.early.GrowTo(&account, host, std::min(want, cs.in.size()), standing, {});
  };
  cs.body_deadline = std::min(cs.body_deadline, cs.unit_deadline);
  for (;;) {
    if (!charge()) {
      // The memory anonymous peers may take is spent. A request that carries credentials goes
      // on to its handler, whose chain checks them before the body is read (and charges a
      // signed-in request to the part kept for it); one without is refused here.
      if (HasCredentials(cs.req)) return std::nullopt;
      WriteEarlyError(conn, "503 Service Unavailable", "server busy, try again later");
      return StartLinger(conn, cs);
    }
    if (cs.in.size() >= want) break;
    const auto got = Clock::now() < cs.body_deadline ? cs.in.FillNow(conn) : InputBuffer::Got::kEnd;
    if (got == InputBuffer::Got::kData) continue;
    if (got == InputBuffer::Got::kWait) return Next(cs.body_deadline);
    if (Clock::now() >= cs.body_deadline) account.CountExpired(net::Unit::kHead);
    break;
  }
  return std::nullopt;
}

// Runs the handler for the request whose head (and perhaps body) is in. Nullopt when the
// connection may carry another request; else what the session does next.
std::optional<Next> RunRequest(net::Conn& conn, const ServerOptions& options, net::Account& account,
                               const Handler& handler, ConnState& cs) {
  InputBuffer& in = cs.in;
  Request& req = cs.req;
  ConnWriter& w = cs.w;
  RequestParser& parser = *cs.parser;
  conn.SetReadDeadline(cs.body_deadline);
  bool close = cs.close;

  // The body: read whole before the handler runs, or left for the handler to ask for.
  const auto length = parser.content_length();
  const bool has_body = parser.chunked() || (length && *length > 0);
  std::optional<PendingBody> pending;
  if (has_body) {
    std::optional<uint64_t> known;
    if (!parser.chunked() && length) known = *length;
    pending.emplace(conn, &cs.wait, in, parser, options, account, cs.body_cap, known,
                    cs.expect_continue);
    if (options.defer_body) {
      req.body_source = &*pending;
    } else {
      pending->ReadAll(req, SIZE_MAX);
      if (pending->unread()) close = true;
    }
  }

  conn.SetWriteDeadline(Clock::now() + options.write_timeout);
  w.Reset(cs.http11, req.method == "HEAD", close);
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
  cs.early.Reset();
  cs.phase = Phase::kBetween;
  if (!keep) {
    const bool unread = pending && pending->unread();
    std::string().swap(req.body);
    pending.reset();
    cs.parser.reset();
    if (unread || !req.body_status.has_value() || !in.empty() || conn.HasPendingInput()) {
      return StartLinger(conn, cs);
    }
    return kEnd;
  }
  // Large buffers go back to the system instead of staying with an idle connection.
  in.Shrink();
  if (req.body.capacity() > kLargeBuffer) {
    std::string().swap(req.body);
    net::ReturnFreedMemory();
  }
  pending.reset();
  cs.parser.reset();
  return std::nullopt;
}

// Whether the body of the request whose head is in has not all arrived yet: its handler then
// runs on a fiber.
bool BodyOnItsWay(const ConnState& cs) {
  const RequestParser& parser = *cs.parser;
  if (parser.chunked()) return true;
  const auto length = parser.content_length();
  return length && *length > cs.in.size();
}

// The stack of a handler's fiber: mapped, so only what the handler touches is resident, and
// given back with the fiber. The sanitizers' frames take several times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kFiberStackBytes = 8 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kFiberStackBytes = 8 << 20;
#else
constexpr size_t kFiberStackBytes = 1 << 20;
#endif
#else
constexpr size_t kFiberStackBytes = 1 << 20;
#endif

// The request loop, entered when input has arrived (or the connection was interrupted). Serves
// requests while their input is there; otherwise returns the deadline by which more must come
// (the head's, or the idle time-out between requests), or kEnd when the connection must close.
// Waiting for input never takes the worker: the session parks with what it has read.
Next ServeRequests(net::Conn& conn, const ServerOptions& options, net::Account& account,
                   const Handler& handler, ConnState& cs) {
  InputBuffer& in = cs.in;
  bool resumed = true;  // woken by input; after a request, input is looked for only if TLS has some
  for (;;) {
    switch (cs.phase) {
      case Phase::kLinger:
        return Linger(conn, cs);
      case Phase::kBetween: {
        // Between requests the connection waits parked, costing no thread, unless input is
        // already here (pipelined requests, or plaintext that TLS has decoded). A shutdown
        // wakes a parked connection and it ends here.
        if (in.empty()) {
          const auto wait = cs.first ? options.head_timeout : options.idle_timeout;
          const auto got =
              !resumed && !conn.HasBufferedInput() ? InputBuffer::Got::kWait : in.FillNow(conn);
          if (got == InputBuffer::Got::kEnd) return kEnd;
          if (got == InputBuffer::Got::kWait) {
            in.Release();
            return Clock::now() + wait;
          }
        }
        cs.first = false;
        ResetRequest(cs.req, conn);
        cs.parser.emplace(cs.req, options.max_body_bytes);
        cs.parser->header_limit(
            static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
        cs.parser->body_limit(boost::none);
        cs.line_checked = false;
        cs.scanned = 0;
        cs.unit_deadline = Clock::now() + options.head_timeout;
        conn.SetReadDeadline(cs.unit_deadline);
        cs.phase = Phase::kHead;
        break;
      }
      case Phase::kHead:
        if (auto next = ReadHead(conn, options, account, cs)) return *next;
        break;
      case Phase::kBody:
        if (auto next = ReadSmallBody(conn, options, account, cs)) return *next;
        if (BodyOnItsWay(cs)) {
          // The handler runs on a fiber, so that its reads of the body wait on the poller.
          cs.phase = Phase::kHandler;
          cs.fiber_result.reset();
          cs.fiber = std::make_unique<Fiber>(
              [&conn, &options, &account, &handler, &cs] {
                cs.fiber_result = RunRequest(conn, options, account, handler, cs);
              },
              kFiberStackBytes);
          cs.wait = InputWait{cs.fiber.get()};
          break;
        }
        if (auto next = RunRequest(conn, options, account, handler, cs)) return *next;
        resumed = false;
        break;
      case Phase::kHandler: {
        cs.fiber->Resume();
        if (!cs.fiber->done()) return Next(cs.wait.until);
        cs.fiber.reset();
        cs.wait = InputWait{};
        // What RunRequest returned: nullopt when the connection may carry another request.
        const auto result = std::exchange(cs.fiber_result, std::nullopt);
        if (result) return *result;
        resumed = false;
        break;
      }
    }
  }
}

}  // namespace

void RefuseConn(net::Conn& conn) {
  (void)conn.Write(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n503 Service Unavailable: too many connections");
}

namespace {

class HTTPSession final : public net::Session {
 public:
  HTTPSession(net::Conn& conn, const ServerOptions& options, net::Account& account,
              StreamSlots* streams, const Handler& handler)
      : conn_(conn),
        options_(options),
        account_(account),
        handler_(handler),
        state_(std::make_unique<ConnState>(conn, options)) {
    state_->w.set_streams(streams, &state_->req);
  }
  ~HTTPSession() override {
    // A handler suspended on its fiber (the connection ends while it waits for its body) is
    // run to its end: its reads fail at once, and it unwinds as on a broken connection.
    if (state_->fiber != nullptr) {
      state_->wait.cancelled = true;
      conn_.Abort();
      try {
        while (!state_->fiber->done()) state_->fiber->Resume();
      } catch (...) {
      }
    }
    // A connection that met a large header was likely one of many; what their heap blocks
    // leave behind goes back too.
    const bool large = state_->in.grew() || state_->req.body.capacity() > kLargeBuffer;
    state_.reset();
    if (large) net::ReturnFreedMemory();
  }

  Next Serve() override { return ServeRequests(conn_, options_, account_, handler_, *state_); }
  bool busy() const override { return in_progress() && !state_->req.ctx.GetUserID().empty(); }
  bool in_progress() const override { return state_->phase == Phase::kHandler; }

 private:
  net::Conn& conn_;
  const ServerOptions& options_;
  net::Account& account_;
  const Handler& handler_;
  std::unique_ptr<ConnState> state_;
};

}  // namespace

std::unique_ptr<net::Session> NewSession(net::Conn& conn, const ServerOptions& options,
                                         net::Account& account, StreamSlots* streams,
                                         const Handler& handler) {
  return std::make_unique<HTTPSession>(conn, options, account, streams, handler);
}

}  // namespace vt::http::internal

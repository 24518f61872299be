#include "http/conn_writer.h"

#include <charconv>
#include <ctime>

#include "base/invariant.h"
#include "base/log.h"
#include "http/headers.h"
#include "http/serve_content.h"
#include "http/status.h"

namespace vt::http::internal {
namespace {

// Bodies up to this size are gathered and leave with the header block in one write.
constexpr size_t kBufferLimit = 32 << 10;

// The Date value, formatted once per second per thread.
std::string_view CachedDate() {
  thread_local time_t last = -1;
  thread_local std::string text;
  const time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    text = FormatHTTPDate(base::Time::FromUnix(now));
  }
  return text;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // A line break in a value would let it start a header (or a body) of its own.
  const size_t start = out.size();
  out += value;
  for (size_t i = out.find_first_of("\r\n", start); i != std::string::npos;
       i = out.find_first_of("\r\n", i + 1)) {
    out[i] = ' ';
  }
  out += "\r\n";
}

void AppendNumber(std::string& out, unsigned long long v, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, end);
}

}  // namespace

ConnWriter::~ConnWriter() {
  ReleaseStream();
  // A reply nobody finished: whether its peer got it was never learnt.
  VT_INVARIANT(!unchecked_, "connection writes never checked");
}

void ConnWriter::ReleaseStream() {
  if (holds_stream_) streams_->Give(stream_owner_);
  holds_stream_ = false;
}

bool ConnWriter::TakeStream() {
  const std::string* type = headers_.Find("Content-Type");
  if (streams_ == nullptr || type == nullptr ||
      !EqualFold(std::string_view(*type).substr(0, 17), "text/event-stream")) {
    return true;
  }
  const std::string user = req_ != nullptr ? req_->ctx.GetUserID() : "";
  stream_owner_ = !user.empty() ? "user " + user
                                : "address " + (req_ != nullptr ? req_->RemoteIP() : std::string());
  if (!streams_->Take(stream_owner_)) return false;
  holds_stream_ = true;
  return true;
}

void ConnWriter::Reset(bool http11, bool head, bool close) {
  // The reply before this one was finished, so its failure, if any, was seen.
  VT_INVARIANT(!unchecked_, "connection writes never checked");
  ReleaseStream();
  stream_refused_ = false;
  headers_.clear();
  status_ = 0;
  http11_ = http11;
  head_ = head;
  close_ = close;
  committed_ = false;
  chunked_ = false;
  has_content_type_ = false;
  has_date_ = false;
  declared_length_ = -1;
  written_ = 0;
  head_buf_.clear();
  body_buf_.clear();
  deferrable_ = false;
  // A reply's kept bytes are all sent before the next request is read.
  VT_INVARIANT(pending() == 0, "a reply's kept bytes were never sent");
  pending_owned_.clear();
  pending_static_ = {};
  failed_.store(false);
  error_ = base::Ok();
  unchecked_ = false;
}

bool ConnWriter::BodyAllowed() const { return status_ >= 200 && status_ != 204 && status_ != 304; }

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status >= 100 && status < 200) return;  // informational replies are not sent
  if (status < 100 || status > 999) {
    base::Logf("http: invalid WriteHeader code {}", status);
    status = 500;
  }
  // A reply written inside a signed-in request's chain: its connection is a trusted one.
  if (req_ != nullptr && !conn_.trusted() && !req_->ctx.GetUserID().empty()) conn_.MarkTrusted();
  if (status == 200 && !TakeStream()) {
    // The stream is refused whole: the handler's writes fail from here on and the reply is
    // this error envelope alone.
    static constexpr std::string_view kRefused =
        R"({"error":{"code":"RATE_LIMITED","message":"too many event streams open, close one and try again"}})";
    headers_.clear();
    headers_.Set("Content-Type", "application/json");
    status = 429;
    close_ = true;
    stream_refused_ = true;
    body_buf_.assign(kRefused);
    written_ = kRefused.size();
  }
  status_ = status;
  // The header block is fixed now: later changes to header() have no effect.
  head_buf_ += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  AppendNumber(head_buf_, static_cast<unsigned>(status));
  head_buf_ += ' ';
  const std::string_view text = StatusText(status);
  if (text.empty()) {
    head_buf_ += "status code ";
    AppendNumber(head_buf_, static_cast<unsigned>(status));
  } else {
    head_buf_ += text;
  }
  head_buf_ += "\r\n";
  for (const auto& [name, value] : headers_) {
    if (EqualFold(name, "Content-Length")) {
      long long n = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size() && n >= 0 &&
          declared_length_ < 0) {
        declared_length_ = n;
      }
      continue;
    }
    if (EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Connection")) {
      if (HeaderHasToken(value, "close")) close_ = true;
      continue;
    }
    if (!ValidHeaderName(name)) continue;
    if (EqualFold(name, "Content-Type")) has_content_type_ = true;
    if (EqualFold(name, "Date")) has_date_ = true;
    AppendHeader(head_buf_, name, value);
  }
}

base::Status ConnWriter::Fail(base::Status st) {
  error_ = st;
  failed_.store(true);
  close_ = true;
  return st;
}

base::Status ConnWriter::Write(std::string_view bytes) { return WriteBody(bytes, false); }

base::Status ConnWriter::WriteStatic(std::string_view bytes) { return WriteBody(bytes, true); }

base::Status ConnWriter::WriteBody(std::string_view bytes, bool kept) {
  unchecked_ = true;
  if (status_ == 0) WriteHeader(200);
  if (failed_.load()) return error_;
  if (stream_refused_) return base::ResourceExhausted("http: too many event streams");
  if (!BodyAllowed()) {
    return base::FailedPrecondition(
        "http: request method or response status code does not allow body");
  }
  if (declared_length_ >= 0 &&
      written_ + bytes.size() > static_cast<unsigned long long>(declared_length_)) {
    return base::InvalidArgument("http: wrote more than the declared Content-Length");
  }
  written_ += bytes.size();
  if (head_ || bytes.empty()) return base::Ok();
  if (body_buf_.size() + bytes.size() <= kBufferLimit) {
    body_buf_.append(bytes);
    return base::Ok();
  }
  if (!committed_) Commit(false);
  if (kept && deferrable_ && !chunked_ && pending() == 0) return SendOrKeep(bytes);
  return Send(bytes);
}

base::Status ConnWriter::SendOrKeep(std::string_view extra) {
  const std::string_view parts[] = {head_buf_, body_buf_, extra};
  auto sent = conn_.WriteNow(parts);
  if (!sent) return Fail(std::move(sent).error());
  size_t done = *sent;
  for (std::string* own : {&head_buf_, &body_buf_}) {
    const size_t n = std::min(done, own->size());
    pending_owned_.append(*own, n);
    done -= n;
    own->clear();
  }
  pending_static_ = extra.substr(std::min(done, extra.size()));
  return base::Ok();
}

base::Result<bool> ConnWriter::SendPending() {
  if (failed_.load()) return error_;
  const std::string_view parts[] = {pending_owned_, pending_static_};
  auto sent = conn_.WriteNow(parts);
  if (!sent) return Fail(std::move(sent).error());
  const size_t own = std::min(*sent, pending_owned_.size());
  pending_owned_.erase(0, own);
  pending_static_.remove_prefix(std::min(*sent - own, pending_static_.size()));
  if (pending_owned_.empty()) std::string().swap(pending_owned_);
  return pending() == 0;
}

base::Status ConnWriter::Flush() {
  // A reply that flushes is a stream: it holds its worker for long.
  conn_.MarkHolding();
  unchecked_ = true;
  if (status_ == 0) WriteHeader(200);
  if (failed_.load()) return error_;
  if (stream_refused_) return base::ResourceExhausted("http: too many event streams");
  if (!committed_) Commit(false);
  return Send({});
}

void ConnWriter::Commit(bool final) {
  committed_ = true;
  const bool body = BodyAllowed();
  if (final) {
    // Everything is buffered: the length is known. A HEAD reply states the length of what the
    // handler wrote, when it wrote anything.
    if (declared_length_ < 0 && body && !(head_ && written_ == 0)) {
      declared_length_ = static_cast<long long>(written_);
    }
  } else if (declared_length_ < 0 && body && !head_) {
    if (http11_) {
      chunked_ = true;
    } else {
      close_ = true;  // HTTP/1.0 without a length: the end of the stream ends the body
    }
  }
  if (!has_content_type_ && body && !body_buf_.empty()) {
    AppendHeader(head_buf_, "Content-Type", DetectContentType(body_buf_));
  }
  if (!has_date_) AppendHeader(head_buf_, "Date", CachedDate());
  if (declared_length_ >= 0 && status_ != 204) {
    head_buf_ += "Content-Length: ";
    AppendNumber(head_buf_, static_cast<unsigned long long>(declared_length_));
    head_buf_ += "\r\n";
  }
  if (chunked_) head_buf_ += "Transfer-Encoding: chunked\r\n";
  if (conn_.Draining()) close_ = true;
  if (unread_body_ != nullptr && *unread_body_) close_ = true;
  if (close_) {
    head_buf_ += "Connection: close\r\n";
  } else if (!http11_) {
    head_buf_ += "Connection: keep-alive\r\n";
  }
  head_buf_ += "\r\n";
}

base::Status ConnWriter::Send(std::string_view extra, bool last) {
  const size_t body = body_buf_.size() + extra.size();
  if (pending() > 0) {
    // Bytes kept for the peer go first; with nothing new to send they stay kept.
    if (head_buf_.empty() && body == 0 && !(chunked_ && last)) return base::Ok();
    const std::string_view kept[] = {pending_owned_, pending_static_};
    auto st = conn_.WriteV(kept);
    pending_owned_.clear();
    pending_static_ = {};
    if (!st) return Fail(std::move(st));
  }
  std::string chunk_line;
  std::string_view parts[6];
  size_t n = 0;
  parts[n++] = head_buf_;
  if (chunked_ && body > 0) {
    AppendNumber(chunk_line, body, 16);
    chunk_line += "\r\n";
    parts[n++] = chunk_line;
  }
  parts[n++] = body_buf_;
  parts[n++] = extra;
  if (chunked_ && body > 0) parts[n++] = "\r\n";
  if (chunked_ && last) parts[n++] = "0\r\n\r\n";
  auto st = conn_.WriteV(std::span<const std::string_view>(parts, n));
  head_buf_.clear();
  body_buf_.clear();
  if (!st) return Fail(std::move(st));
  return base::Ok();
}

base::Status ConnWriter::Finish() {
  unchecked_ = false;
  if (status_ == 0) WriteHeader(200);
  if (!failed_.load()) {
    if (!committed_) Commit(true);
    // A failure of this last write is kept like any other (Fail) and reported below.
    if (!Send({}, /*last=*/true)) close_ = true;
  }
  if (declared_length_ >= 0 && BodyAllowed() && !head_ &&
      written_ < static_cast<unsigned long long>(declared_length_)) {
    close_ = true;  // the peer still waits for the missing bytes
  }
  ReleaseStream();
  return failed_.load() ? error_ : base::Ok();
}

bool ConnWriter::ClientGone() const {
  if (failed_.load() || stream_refused_) return true;
  const auto deadline = conn_.write_deadline();
  if (deadline != net::Conn::kNoDeadline && net::Conn::Clock::now() >= deadline) return true;
  return conn_.PeerClosed();
}

}  // namespace vt::http::internal

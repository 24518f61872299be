/*
 * Serves lines and exact byte counts from one buffer. ReadLine and ReadExact use what is buffered
 * first and call Fill when that falls short; Fill makes room, runs the hook, arms the idle
 * deadline and appends one read. The scan position counts from begin_, so it stays right when Fill
 * moves the unread bytes, and taking bytes resets it.
 */
#include "net/line_reader.h"

#include <algorithm>
#include <cstring>

namespace vt::net {
namespace {

// One read asks for this much room: a whole TLS record, many pipelined commands.
constexpr size_t kReadSize = 16384;

}  // namespace

LineReader::LineReader(Conn& conn, LineRules rules) : conn_(conn), rules_(rules) {}

base::Status LineReader::Fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buf_.size() - end_ < kReadSize) {
    // Unread bytes move to the front, so the buffer holds at most a line and one read.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < kReadSize) buf_.resize(end_ + kReadSize);
  }
  // The hook runs before the deadline is set, so its time is not counted against the idle timeout.
  if (before_wait_) VT_TRY(before_wait_());
  if (rules_.idle_timeout > base::Duration::zero()) {
    conn_.SetReadDeadline(Conn::Clock::now() +
                          std::chrono::duration_cast<Conn::Clock::duration>(rules_.idle_timeout));
  }
  VT_ASSIGN_OR_RETURN(size_t n, conn_.Read(buf_.data() + end_, buf_.size() - end_));
  if (n == 0) {
    return base::Error(base::ErrorCode::kUnavailable, "connection closed",
                       base::ErrorReason::kClosed);
  }
  end_ += n;
  return base::Ok();
}

void LineReader::Consume(size_t n) {
  begin_ += std::min(n, end_ - begin_);
  scanned_ = 0;
}

base::Result<std::string> LineReader::ReadLine() {
  const size_t max = rules_.max_line_bytes;
  for (;;) {
    const std::string_view data = buffered();
    size_t from = scanned_;
    for (size_t lf; (lf = data.find('\n', from)) != std::string_view::npos; from = lf + 1) {
      // The CR may come from an earlier read: after "ONE\r" scanned_ is 4, and a LF arriving next
      // is found at 4 with the CR at 3.
      const bool after_cr = lf > 0 && data[lf - 1] == '\r';
      if (!after_cr && !rules_.bare_lf_ends_line) continue;
      if (lf + 1 > max) return base::ResourceExhausted("line too long");
      std::string line(data.substr(0, after_cr ? lf - 1 : lf));
      begin_ += lf + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = data.size();
    // With a limit of 6, six bytes without a line end could only end at a seventh, so no further
    // read can help.
    if (data.size() >= max) return base::ResourceExhausted("line too long");
    VT_TRY(Fill());
  }
}

base::Result<std::string> LineReader::ReadExact(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (begin_ == end_) VT_TRY(Fill());
    const size_t take = std::min(n - out.size(), end_ - begin_);
    out.append(buf_, begin_, take);
    Consume(take);
  }
  return out;
}

base::Status LineReader::StartTLS(const TLSContext& ctx) {
  begin_ = end_ = scanned_ = 0;
  return conn_.StartTLS(ctx);
}

}  // namespace vt::net

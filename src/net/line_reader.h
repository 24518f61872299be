// LineReader reads a text protocol's command lines from a Conn through one buffer: lines of a
// bounded length, ended as the protocol's rules say, and the raw bytes between them (literals,
// message bodies). It reads in large pieces, never a byte at a time. Used by the connection's
// thread only; the Conn must outlive the reader.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "net/conn.h"

namespace vt::net {

class TLSContext;

struct LineRules {
  // The longest line, its line end included.
  size_t max_line_bytes = 0;
  // Whether a line feed alone ends a line; otherwise only CR LF does, and a lone CR or LF is
  // part of the line.
  bool bare_lf_ends_line = false;
  // How long each wait for input may last. Zero leaves the read deadline that the caller set
  // on the connection.
  base::Duration idle_timeout{};
};

class LineReader {
 public:
  LineReader(Conn& conn, LineRules rules);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Called before each wait for input, so that a protocol can send the replies it gathered
  // (pipelining). An error from it ends the read with that error.
  void set_before_wait(std::function<base::Status()> hook) { before_wait_ = std::move(hook); }

  // The next line without its line end (with a bare LF rule, a CR right before the LF goes
  // too). Errors: IsTimeout when a wait passed its deadline; IsClosed when the stream ended (a
  // partial last line is dropped); kResourceExhausted for a line longer than the limit, whose
  // bytes stay unread. The protocol decides what an over-long line costs.
  base::Result<std::string> ReadLine();
  // Exactly `n` bytes (bounded by the caller), taken from the buffer first; the errors of
  // ReadLine but the last.
  base::Result<std::string> ReadExact(size_t n);

  // Raw access for bodies that are not lines: the bytes buffered and not yet taken, taking
  // them, and one more read appended to them.
  std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  void Consume(size_t n);
  base::Status Fill();

  // Drops every buffered byte, then runs the server side of the TLS handshake. Plain text that
  // a client sent behind its request for TLS is never read as if it had come protected.
  base::Status StartTLS(const TLSContext& ctx);

 private:
  Conn& conn_;
  const LineRules rules_;
  std::function<base::Status()> before_wait_;
  std::string buf_;  // bytes [begin_, end_) are unread; its size is the capacity
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // unread bytes known to hold no line end
};

}  // namespace vt::net

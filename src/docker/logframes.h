// Takes the engine's log framing apart: for a container without a terminal every piece of
// output arrives as an 8-byte header (stream kind 0-2, three zero bytes, big-endian payload
// length) and its payload. A stream whose first byte cannot start a header is passed through
// whole (a container with a terminal). Feed bytes in any pieces; not thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vt::docker {

class LogDemuxer {
 public:
  // Appends the payload bytes that `chunk` completes to `out`.
  void Feed(std::string_view chunk, std::string& out);

 private:
  enum class Mode { kUnknown, kFramed, kRaw };
  Mode mode_ = Mode::kUnknown;
  std::string header_;    // the part of a header read so far
  size_t remaining_ = 0;  // payload bytes left of the current frame
};

}  // namespace vt::docker

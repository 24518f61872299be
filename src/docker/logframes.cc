/*
 * Strips frame headers from a byte stream cut at arbitrary points. The first byte fixes the mode
 * for the object's life; framed input then alternates between gathering eight header bytes and
 * copying the payload they announce.
 */
#include "docker/logframes.h"

#include <algorithm>

namespace vt::docker {

void LogDemuxer::Feed(std::string_view chunk, std::string& out) {
  while (!chunk.empty()) {
    if (mode_ == Mode::kUnknown) {
      const auto kind = static_cast<unsigned char>(chunk[0]);
      mode_ = kind <= 2 ? Mode::kFramed : Mode::kRaw;
    }
    if (mode_ == Mode::kRaw) {
      out.append(chunk);
      return;
    }
    if (remaining_ > 0) {
      const size_t take = std::min(remaining_, chunk.size());
      out.append(chunk.substr(0, take));
      remaining_ -= take;
      chunk.remove_prefix(take);
      continue;
    }
    const size_t need = 8 - header_.size();
    const size_t take = std::min(need, chunk.size());
    header_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (header_.size() == 8) {
      const auto* h = reinterpret_cast<const unsigned char*>(header_.data());
      // Length bytes 0, 0, 1, 2 give 258. A length of zero makes the next byte start another
      // header.
      remaining_ = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | h[7];
      header_.clear();
    }
  }
}

}  // namespace vt::docker

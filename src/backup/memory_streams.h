// In-memory streams for the backup tests: a Sink that keeps what it is given and a Source that
// gives a string back at most `step` bytes per read (short reads, as a decrypting layer makes).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "backup/stream.h"

namespace vt::backup {

class StringSink final : public Sink {
 public:
  base::Status Write(std::string_view b) override {
    data.append(b);
    return base::Ok();
  }
  std::string data;
};

class StringSource final : public Source {
 public:
  explicit StringSource(std::string d, size_t step = 1 << 20) : data_(std::move(d)), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy(data_.data() + pos_, data_.data() + pos_ + k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace vt::backup

// ScopedTimeZone: runs a test in a fixed local time zone (the TZ variable) and restores the
// previous one when it goes away. Process-wide: for tests that run one at a time.
#pragma once

#include <string>

namespace vt::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace vt::testing

/*
 * Holds TZ changed for the object's lifetime; tzset follows each change so the C library rereads
 * the variable.
 */
#include "testing/time_zone.h"

#include <stdlib.h>
#include <time.h>

namespace vt::testing {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = getenv("TZ")) {
    old_ = old;
    had_ = true;
  }
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_) {
    setenv("TZ", old_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace vt::testing

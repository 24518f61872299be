#include "base/clock.h"

namespace vt::base {

const Clock& RealClock::Get() {
  static const RealClock clock;
  return clock;
}

}  // namespace vt::base

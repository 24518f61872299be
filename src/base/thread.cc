/*
 * Builds one ResourceExhausted error for a failed thread start, reports it through DropError and
 * returns it.
 */
#include "base/thread.h"

#include <string>

namespace vt::base {

Error ThreadError(std::string_view what, const std::system_error& e) {
  Error err = ResourceExhausted("start " + std::string(what) + " thread: " + e.what());
  DropError(std::string(what) + " thread", err);
  return err;
}

}  // namespace vt::base

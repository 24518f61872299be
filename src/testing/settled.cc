/*
 * Polls the change times of all paths every 50 ms until each is old enough or a steady-clock
 * deadline passes.
 */
#include "testing/settled.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/time.h"

namespace vt::testing {

bool WaitSettled(const std::vector<std::string>& paths) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool settled = true;
    for (const std::string& path : paths) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return false;
      const base::Time changed = base::Time::FromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
      // One recent path holds back the whole set, and every round checks all again, so a change
      // during the wait starts its 1.1 s anew.
      if (base::Time::Now() - changed <= std::chrono::milliseconds(1100)) settled = false;
    }
    if (settled) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vt::testing

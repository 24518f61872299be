/*
 * Reads /proc/self/io as label and number pairs; a failed open ends the loop at once.
 */
#include "testing/bytes_read.h"

#include <fstream>
#include <string>

namespace vt::testing {

int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

}  // namespace vt::testing

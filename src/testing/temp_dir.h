// TempDir: a fresh directory under $TMPDIR (or /tmp) that is removed with everything in it when
// the object goes away. One per test.
#pragma once

#include <string>

namespace vt::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vt::testing

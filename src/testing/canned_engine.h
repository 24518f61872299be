// CannedEngine: a stand-in for the Docker engine on a unix socket in a temp dir of its own. It
// answers every request with one canned reply (a JSON body and a status), or, when the body is
// empty, accepts connections and never answers. One thread serves the connections one at a time;
// the destructor stops it.
#pragma once

#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace vt::testing {

class CannedEngine {
 public:
  explicit CannedEngine(std::string body, int status = 200);
  ~CannedEngine();
  CannedEngine(const CannedEngine&) = delete;
  CannedEngine& operator=(const CannedEngine&) = delete;

  const std::string& path() const { return path_; }

 private:
  void Serve();

  TempDir dir_;
  std::string body_;
  int status_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace vt::testing

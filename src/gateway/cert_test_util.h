// Test helpers shared by the gateway tests: running the openssl command-line tool and reading
// file modes. Header-only so it never enters the library.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <string>

namespace vt::gateway::testutil {

struct CommandResult {
  int status = -1;
  std::string output;  // Standard output and standard error together.
};

inline CommandResult Shell(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  r.status = ::pclose(p);
  return r;
}

inline std::string X509Text(const std::string& path) {
  return Shell("openssl x509 -noout -text -in " + path).output;
}

inline int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace vt::gateway::testutil

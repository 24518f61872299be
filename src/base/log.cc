#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/time.h"

namespace vt::base {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
LogSink& Sink() {
  static LogSink sink;
  return sink;
}

void Emit(LogStream stream, const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(Mu());
    if (Sink()) {
      Sink()(stream, line);
      return;
    }
  }
  // One write(2) per line keeps lines whole on pipes and append-mode files, so the write itself
  // needs no lock and request threads do not queue behind a slow reader of the log.
  const int fd = stream == LogStream::kProcess ? STDERR_FILENO : STDOUT_FILENO;
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(Mu());
  Sink() = std::move(sink);
}

void LogLine(std::string_view message) {
  std::string line = FormatLogStamp(Time::Now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  Emit(LogStream::kProcess, line);
}

void PanelLogLine(const char* file, int line_no, std::string_view message) {
  const char* slash = std::strrchr(file, '/');
  std::string line = "[vantrell] " + FormatLogStamp(Time::Now()) + " " +
                     (slash ? slash + 1 : file) + ":" + std::to_string(line_no) + ": ";
  line += message;
  if (line.back() != '\n') line += '\n';
  Emit(LogStream::kPanel, line);
}

void Fatal(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

}  // namespace vt::base

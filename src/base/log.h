// The two loggers. The process log writes "2006/01/02 15:04:05 <message>" lines to standard
// error; the panel logger writes "[vantrell] 2006/01/02 15:04:05 file.cc:123: <message>" lines
// to standard output. Each line is written whole, from any thread; a thread that holds a
// LogBatch writes its request log lines together. Tests may redirect either stream with
// SetLogSink.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vt::base {

enum class LogStream { kProcess, kPanel };

// Writes one finished line (with its newline) for the stream; nullptr restores the default.
using LogSink = std::function<void(LogStream, std::string_view line)>;
void SetLogSink(LogSink sink);

void LogLine(std::string_view message);
void PanelLogLine(const char* file, int line, std::string_view message);
// A request's log line: the one line that may wait in the thread's held LogBatch.
void PanelRequestLogLine(const char* file, int line, std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs and ends the process with status 1 (start-up failures).
[[noreturn]] void Fatal(std::string_view message);

// The request log lines of the threads that hold it, kept and written together: one write(2) of
// whole lines, never more than the bytes a pipe writes atomically, instead of one a line; any
// other line a holder logs goes out at once with those kept before it. An event loop holds one
// while it serves a wait's events and flushes it before it waits again.
// Thread-safe: Flush may come from any thread (a watchdog for a holder that is held up); the
// batch must outlive every thread that holds it. The destructor flushes.
class LogBatch {
 public:
  LogBatch() = default;
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // Writes what is kept.
  void Flush();
  // The calling thread's lines go to `batch` from now on; null: straight to their stream.
  static void Hold(LogBatch* batch);

  // Keeps `line`, first writing what is kept when the two would pass kMaxBytes; a longer line
  // is written at once, after what was kept.
  void Add(LogStream stream, std::string_view line);

  static constexpr size_t kMaxBytes = 4096;  // PIPE_BUF on Linux

 private:
  void FlushLocked();
  std::mutex mu_;
  std::string text_[2];  // by LogStream; guarded by mu_
};

}  // namespace vt::base

// Panel logger with the short source position of the call site.
#define VT_PANEL_LOG(...) ::vt::base::PanelLogLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define VT_PANEL_REQUEST_LOG(...) \
  ::vt::base::PanelRequestLogLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

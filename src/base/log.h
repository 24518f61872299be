// The two loggers. The process log writes "2006/01/02 15:04:05 <message>" lines to standard
// error; the panel logger writes "[vantrell] 2006/01/02 15:04:05 file.cc:123: <message>" lines
// to standard output. Each line is written whole under one lock, from any thread. Tests may
// redirect either stream with SetLogSink.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace vt::base {

enum class LogStream { kProcess, kPanel };

// Writes one finished line (with its newline) for the stream; nullptr restores the default.
using LogSink = std::function<void(LogStream, std::string_view line)>;
void SetLogSink(LogSink sink);

void LogLine(std::string_view message);
void PanelLogLine(const char* file, int line, std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs and ends the process with status 1 (start-up failures).
[[noreturn]] void Fatal(std::string_view message);

}  // namespace vt::base

// Panel logger with the short source position of the call site.
#define VT_PANEL_LOG(...) ::vt::base::PanelLogLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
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
// Whether a sink is set: without one (the running node) a line takes no lock.
std::atomic<bool> sink_set{false};

// The stamp of the current second, formatted once per second per thread (the local time's
// conversion takes the C library's time zone lock). Plain storage, so a line logged while the
// thread's objects are being destroyed still finds it intact.
std::string_view StampNow() {
  thread_local int64_t last = INT64_MIN;
  thread_local char text[32];
  thread_local size_t size = 0;
  const Time now = Time::Now();
  if (now.Unix() != last) {
    const std::string stamp = FormatLogStamp(now);
    size = std::min(stamp.size(), sizeof text);
    std::memcpy(text, stamp.data(), size);
    last = now.Unix();
  }
  return std::string_view(text, size);
}

thread_local LogBatch* held_batch = nullptr;

// One write(2) of whole lines keeps them whole on pipes and append-mode files, so the write
// itself needs no lock and request threads do not queue behind a slow reader of the log.
void WriteLines(LogStream stream, std::string_view lines) {
  const int fd = stream == LogStream::kProcess ? STDERR_FILENO : STDOUT_FILENO;
  size_t off = 0;
  while (off < lines.size()) {
    const ssize_t n = ::write(fd, lines.data() + off, lines.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// A line that `may_wait` (a request's log line) joins the thread's held batch; any other line
// goes out at once, with the held lines before it, so what a handler logs is written before its
// reply reaches the peer and the thread's lines keep their order.
void Emit(LogStream stream, std::string_view line, bool may_wait) {
  if (sink_set.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(Mu());
    if (Sink()) {
      Sink()(stream, line);
      return;
    }
  }
  if (held_batch != nullptr) {
    held_batch->Add(stream, line);
    if (!may_wait) held_batch->Flush();
    return;
  }
  WriteLines(stream, line);
}

std::string PanelLine(const char* file, int line_no, std::string_view message) {
  const char* slash = std::strrchr(file, '/');
  std::string line;
  line.reserve(message.size() + 64);
  line.assign("[vantrell] ");
  line += StampNow();
  line += ' ';
  line += slash ? slash + 1 : file;
  line += ':';
  fmt::format_to(std::back_inserter(line), "{}", line_no);
  line += ": ";
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(Mu());
  sink_set.store(sink != nullptr, std::memory_order_release);
  Sink() = std::move(sink);
}

void LogLine(std::string_view message) {
  std::string line;
  line.reserve(StampNow().size() + message.size() + 2);
  line.assign(StampNow());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  Emit(LogStream::kProcess, line, false);
}

void PanelLogLine(const char* file, int line_no, std::string_view message) {
  Emit(LogStream::kPanel, PanelLine(file, line_no, message), false);
}

void PanelRequestLogLine(const char* file, int line_no, std::string_view message) {
  Emit(LogStream::kPanel, PanelLine(file, line_no, message), true);
}

void Fatal(std::string_view message) {
  if (held_batch != nullptr) {
    held_batch->Flush();
    held_batch = nullptr;
  }
  LogLine(message);
  std::_Exit(1);
}

LogBatch::~LogBatch() { Flush(); }

void LogBatch::Hold(LogBatch* batch) { held_batch = batch; }

void LogBatch::Add(LogStream stream, std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string& text = text_[static_cast<int>(stream)];
  if (text.size() + line.size() > kMaxBytes) {
    WriteLines(stream, text);
    text.clear();
  }
  if (line.size() > kMaxBytes) {
    WriteLines(stream, line);  // after the lines before it
    return;
  }
  if (text.capacity() < kMaxBytes) text.reserve(kMaxBytes);
  text += line;
}

void LogBatch::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  FlushLocked();
}

void LogBatch::FlushLocked() {
  for (LogStream stream : {LogStream::kProcess, LogStream::kPanel}) {
    std::string& text = text_[static_cast<int>(stream)];
    if (text.empty()) continue;
    WriteLines(stream, text);
    text.clear();
  }
}

}  // namespace vt::base

/*
 * Formats a printf-style message, folds its line breaks into " | ", puts the local time in front
 * and hands the finished line to the sink while holding the logger's mutex, so lines from several
 * threads never interleave.
 */
#include "cmd/tolvek-mic/logger.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <utility>

namespace mic {
namespace {

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  // The 19-character timestamp fits easily in 32 bytes.
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

// The message on one line: each run of line breaks in it becomes " | ".
std::string oneLine(const std::string& message) {
  std::string line;
  line.reserve(message.size());
  // Trace for "a\r\n\r\nb": append "a", skip the whole run of breaks, add " | ", append "b".
  // Breaks at the start add no separator because the line is still empty; breaks at the end reach
  // npos and stop the loop.
  for (size_t i = 0; i < message.size();) {
    size_t end = message.find_first_of("\r\n", i);
    if (end == std::string::npos) end = message.size();
    line.append(message, i, end - i);
    i = message.find_first_not_of("\r\n", end);
    if (i == std::string::npos) break;
    if (!line.empty()) line += " | ";
  }
  return line;
}

}  // namespace

Logger::Logger(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

void Logger::printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  // Measures first with a null buffer; `args` is used up by that, so the copy `again` does the
  // real formatting.
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // size()+1 lets vsnprintf put its terminator in the string's own terminating slot; a negative n
  // leaves the message empty.
  if (n > 0) std::vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);

  std::string line = localTimestamp() + " " + oneLine(message) + "\n";
  std::lock_guard lock(mu_);
  sink_(line);
}

Logger& standardLogger() {
  static Logger logger([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushed after each line, so a line shows up even if the process ends abruptly.
    std::fflush(stderr);
  });
  return logger;
}

}  // namespace mic

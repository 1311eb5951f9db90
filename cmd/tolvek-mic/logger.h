// The service program's line logger: each line starts with the local date
// and time ("2006/01/02 15:04:05 "), and each call writes one line, whatever
// line breaks the message holds.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace mic {

class Logger {
 public:
  // `sink` receives each finished line, line end included.
  explicit Logger(std::function<void(std::string_view)> sink);

  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::mutex mu_;  // keeps lines whole when several threads log
  std::function<void(std::string_view)> sink_;
};

// The standard logger: lines go to standard error.
Logger& standardLogger();

}  // namespace mic

#pragma once

// Where the USB/IP server's diagnostic lines go.

#include <cstdarg>

namespace usbip {

// Receives the server's diagnostic lines: a printf format and its arguments,
// one line per call, from several threads at once.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Logf(const char* format, std::va_list args) = 0;
};

// The logger that drops every line unformatted.
Logger& DiscardLogger();

}  // namespace usbip

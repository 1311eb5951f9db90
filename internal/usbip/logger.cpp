/*
 * Provides one shared logger whose Logf ignores its format and arguments, dropping every line.
 */
#include "internal/usbip/logger.h"

namespace usbip {
namespace {

class discardLogger final : public Logger {
 public:
  void Logf(const char*, std::va_list) override {}
};

}  // namespace

Logger& DiscardLogger() {
  static discardLogger logger;
  return logger;
}

}  // namespace usbip

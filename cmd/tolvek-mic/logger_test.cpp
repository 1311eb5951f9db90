#include "cmd/tolvek-mic/logger.h"

#include <gtest/gtest.h>

#include <regex>

namespace mic {
namespace {

TEST(LoggerTest, StartsEachLineWithTheLocalTimeAndEndsIt) {
  std::string written;
  Logger log([&](std::string_view line) { written += line; });
  log.printf("attach failed: %s: %s", "exit status 1", "no such device");
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d attach failed: exit status 1: no such device\n)");
  EXPECT_TRUE(std::regex_match(written, line)) << written;
}

TEST(LoggerTest, StandardLoggerWritesToStandardError) {
  ::testing::internal::CaptureStderr();
  standardLogger().printf("%s", "body failed");
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d body failed\r?\n)")))
      << written;
}

}  // namespace
}  // namespace mic

/*
 * Checks the logger's line format: the local-time prefix and single line end, the folding of line
 * breaks, and that the standard logger writes to standard error.
 */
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

TEST(LoggerTest, LineBreaksInAMessageKeepItOnOneLine) {
  // Any run of "\r" and "\n" becomes one " | "; breaks at either end vanish.
  const std::pair<const char*, const char*> cases[] = {
      {"a\nb", "a | b"},
      {"a\r\nb\rc", "a | b | c"},
      {"a\r\n\r\nb", "a | b"},
      {"a\n", "a"},
      {"\nb", "b"},
      {"plain", "plain"},
  };
  for (const auto& [message, shown] : cases) {
    std::string written;
    Logger log([&](std::string_view line) { written += line; });
    log.printf("%s", message);
    // 20 is the 19-character timestamp plus its space, so substr(20) is the message part alone.
    ASSERT_GT(written.size(), 20u);
    EXPECT_EQ(written.substr(20), std::string(shown) + "\n") << message;
  }
}

TEST(LoggerTest, StandardLoggerWritesToStandardError) {
  ::testing::internal::CaptureStderr();
  standardLogger().printf("%s", "body failed");
  std::string written = ::testing::internal::GetCapturedStderr();
  // "\r?" accepts standard error opened in text mode, which on Windows writes "\n" as "\r\n".
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d body failed\r?\n)")))
      << written;
}

}  // namespace
}  // namespace mic

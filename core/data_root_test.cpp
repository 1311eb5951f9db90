/*
 * Tests userData against a LocalAppData redirected to a temporary folder, and log against a
 * temporary root. The checks cover repeat calls, a failure partway through creation, the exact
 * bytes of each line, appending, and the case where the logs folder is missing.
 */
#include "core/data_root.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/files.h"
#include "tests/registry_value.h"
#include "tests/temp_dir.h"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Points the current user's LocalAppData at a temporary folder for one test, through the
// per-user shell-folder value that the known-folder lookup reads first.
class UserDataTest : public ::testing::Test {
 protected:
  tolvek_test::TempDir local_;
  // redirect_ is declared after local_, so it is built once the folder exists and is torn down
  // before that folder is deleted.
  tolvek_test::LocalAppData redirect_{local_.path()};
};

TEST_F(UserDataTest, CreatesRootAndBothFoldersAndIsRepeatable) {
  const fs::path expected = local_.path() / L"TolvekQor";
  EXPECT_EQ(userData(), expected);
  EXPECT_TRUE(fs::is_directory(expected / L"models"));
  EXPECT_TRUE(fs::is_directory(expected / L"logs"));

  // A file placed in models must survive a second call, which shows that creating folders that
  // already exist leaves their contents alone.
  std::ofstream(expected / L"models" / L"kept.bin") << "x";
  EXPECT_EQ(userData(), expected);
  EXPECT_TRUE(fs::exists(expected / L"models" / L"kept.bin"));
}

TEST_F(UserDataTest, FileNamedLogsFailsAfterModelsWasMade) {
  const fs::path root = local_.path() / L"TolvekQor";
  fs::create_directories(root);
  std::ofstream(root / L"logs") << "not a folder";
  // The root and models are created, but the file named logs makes create_directories throw;
  // models is left behind and the file is not replaced.
  EXPECT_THROW(userData(), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(root / L"models"));
  EXPECT_TRUE(fs::is_regular_file(root / L"logs"));
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_.path() / L"logs"); }
  fs::path logFile() const { return root_.path() / L"logs" / L"app.log"; }

  tolvek_test::TempDir root_;
};

TEST_F(LogTest, LineIsSecondsBlankMessageAndCrLf) {
  struct Case {
    std::string message;
    std::string written;
  };
  // Each case shows text-mode translation. An empty message still ends in CR LF. An embedded line
  // feed becomes CR LF. A lone carriage return is written as it is, before the CR LF of the line
  // end. Other bytes pass through unchanged.
  const Case cases[] = {
      {"", "\r\n"},
      {"a\nb", "a\r\nb\r\n"},
      {"engine failed hr=-2004287480", "engine failed hr=-2004287480\r\n"},
      {"\x83\x65\xE3\x83\x88\r", "\x83\x65\xE3\x83\x88\r\r\n"},
  };
  for (const Case& c : cases) {
    // The file is removed so that each case reads back only its own single line.
    fs::remove(logFile());
    long long before = nowSeconds();
    log(root_.path(), c.message);
    long long after = nowSeconds();

    std::string line = tolvek_test::readFile(logFile());
    size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << c.message;
    long long seconds = std::stoll(line.substr(0, blank));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // Printing the parsed number again must give the same text, so the seconds field has no sign,
    // padding or leading zeros.
    EXPECT_EQ(line.substr(0, blank), std::to_string(seconds));
    EXPECT_EQ(line.substr(blank + 1), c.written);
  }
}

TEST_F(LogTest, AppendsInCallOrderToEarlierLines) {
  // Written in binary mode, so the earlier line ends in exactly one CR LF and can be matched byte
  // for byte.
  std::ofstream(logFile(), std::ios::binary) << "1 earlier run\r\n";
  log(root_.path(), "first");
  log(root_.path(), "second");
  std::string content = tolvek_test::readFile(logFile());
  EXPECT_EQ(content.rfind("1 earlier run\r\n", 0), 0u);
  size_t first = content.find(" first\r\n");
  size_t second = content.find(" second\r\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

// Confirms that log does not create the folder it writes into: the line is dropped and the folder
// stays missing.
TEST_F(LogTest, MissingLogsFolderCreatesNothing) {
  fs::remove_all(root_.path() / L"logs");
  log(root_.path(), "lost");
  EXPECT_FALSE(fs::exists(root_.path() / L"logs"));
}

}  // namespace
}  // namespace tolvek

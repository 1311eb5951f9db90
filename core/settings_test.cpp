/*
 * Tests loadSettings and saveSettings against real files in a temporary folder. Expected file
 * contents are built here as UTF-16LE bytes with a byte order mark, so saved files can be compared
 * byte for byte. Each rejected file is checked to have been moved aside unchanged under a numeric
 * suffix. Other cases use Windows handles opened with limited sharing, which make reading,
 * renaming or replacing the file fail.
 */
#include "core/settings.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/com_ptr.h"
#include "tests/files.h"
#include "tests/temp_dir.h"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// Writes each wchar_t as low byte then high byte after the FF FE mark, the same layout
// saveSettings produces, so saved files compare exactly with this.
std::string utf16(const std::wstring& text) {
  std::string bytes = "\xFF\xFE";
  for (wchar_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// The exact text saveSettings writes for a default Settings, keys in its order, each line ended by
// CR LF.
const std::wstring kDefaultText =
    L"[TolvekQor]\r\nversion=1\r\nbufferMs=20\r\nstrength=50\r\ngainDb=0\r\ngateDb=-48\r\n"
    L"bypass=0\r\ndsp=0\r\ninput=\r\noutput=\r\n";

// The default file with one line replaced (or removed, when replacement is empty).
std::wstring withLine(const std::wstring& key, const std::wstring& replacement) {
  std::wstring text = kDefaultText;
  // Searching for a line break, then the key, then "=" matches only a whole key at the start of a
  // line. For example, key "gainDb" cannot match inside another key, and +1 skips the line break
  // itself.
  size_t start = text.find(L"\n" + key + L"=") + 1;
  // end points just past the CR LF, so the replacement takes the whole line including its ending.
  size_t end = text.find(L"\r\n", start) + 2;
  return text.replace(start, end - start, replacement.empty() ? L"" : replacement + L"\r\n");
}

std::vector<fs::path> corruptCopies(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // rfind starting at position 0 is a prefix test on the file name.
    if (entry.path().filename().wstring().rfind(L"settings.ini.corrupt-", 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Compares each field with a freshly constructed Settings, so the expected values follow the
// struct's default member values.
void expectDefaults(const Settings& s) {
  Settings d;
  EXPECT_EQ(s.version, d.version);
  EXPECT_EQ(s.bufferMs, d.bufferMs);
  EXPECT_EQ(s.strength, d.strength);
  EXPECT_EQ(s.gainDb, d.gainDb);
  EXPECT_EQ(s.gateDb, d.gateDb);
  EXPECT_EQ(s.bypass, d.bypass);
  EXPECT_EQ(s.dsp, d.dsp);
  EXPECT_EQ(s.input, d.input);
  EXPECT_EQ(s.output, d.output);
}

class SettingsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / L"settings.ini"; }

  // Loads a damaged file and checks that it went aside whole and the defaults came back.
  void expectMovedAside(const std::string& bytes) {
    // Loads the bytes, then checks four things: the file is gone, exactly one copy exists, its
    // suffix is all digits, and its bytes are unchanged.
    tolvek_test::writeFile(file(), bytes);
    bool wasCorrupt = false;
    Settings s = loadSettings(file(), wasCorrupt);
    EXPECT_TRUE(wasCorrupt);
    expectDefaults(s);
    EXPECT_FALSE(fs::exists(file()));
    auto copies = corruptCopies(dir_.path());
    ASSERT_EQ(copies.size(), 1u);
    // 21 is the length of "settings.ini.corrupt-", so what remains is the tick count appended by
    // moveAside.
    std::wstring suffix = copies[0].filename().wstring().substr(21);
    EXPECT_FALSE(suffix.empty());
    EXPECT_EQ(suffix.find_first_not_of(L"0123456789"), std::wstring::npos);
    EXPECT_EQ(tolvek_test::readFile(copies[0]), bytes);
    // Removed so that the next call of this helper again finds exactly one copy.
    fs::remove(copies[0]);
  }

  tolvek_test::TempDir dir_;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing) {
  bool wasCorrupt = true;
  expectDefaults(loadSettings(file(), wasCorrupt));
  EXPECT_FALSE(wasCorrupt);
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  // A path whose parent folder does not exist also counts as missing rather than as an error.
  expectDefaults(loadSettings(dir_.path() / L"missing" / L"settings.ini", wasCorrupt));
  EXPECT_FALSE(wasCorrupt);
}

TEST_F(SettingsTest, SavingDefaultsWritesTheExactFile) {
  saveSettings(file(), Settings{});
  EXPECT_EQ(tolvek_test::readFile(file()), utf16(kDefaultText));
  // The temporary file must have been moved over the target, not left beside it.
  EXPECT_FALSE(fs::exists(dir_.path() / L"settings.ini.tmp"));

  bool wasCorrupt = true;
  expectDefaults(loadSettings(file(), wasCorrupt));
  EXPECT_FALSE(wasCorrupt);
}

TEST_F(SettingsTest, RoundTripKeepsEveryField) {
  Settings saved;
  saved.bufferMs = 40;
  saved.strength = 100;
  saved.gainDb = -12;
  saved.gateDb = -70;
  saved.bypass = true;
  saved.dsp = true;
  // Non-ASCII characters check that UTF-16 text survives being written and read back through the
  // profile functions.
  saved.input = L"{0.0.1.00000000}.{a1b2} トルベぽこ";
  saved.output = L"{0.0.0.00000000}.{c3d4}";
  saveSettings(file(), saved);

  bool wasCorrupt = true;
  Settings loaded = loadSettings(file(), wasCorrupt);
  EXPECT_FALSE(wasCorrupt);
  EXPECT_EQ(loaded.bufferMs, 40);
  EXPECT_EQ(loaded.strength, 100);
  EXPECT_EQ(loaded.gainDb, -12);
  EXPECT_EQ(loaded.gateDb, -70);
  EXPECT_TRUE(loaded.bypass);
  EXPECT_TRUE(loaded.dsp);
  EXPECT_EQ(loaded.input, saved.input);
  EXPECT_EQ(loaded.output, saved.output);
}

TEST_F(SettingsTest, AcceptedValues) {
  struct Case {
    const wchar_t* key;
    const wchar_t* line;
    // A pointer to member lets one loop check whichever field each case sets; the fields are
    // int32_t, which is int on Windows.
    int Settings::*field;
    int expected;
  };
  const Case cases[] = {
      {L"bufferMs", L"bufferMs=40", &Settings::bufferMs, 40},
      {L"bufferMs", L"bufferMs=10", &Settings::bufferMs, 10},
      {L"gateDb", L"gateDb=-20", &Settings::gateDb, -20},
      {L"gainDb", L"gainDb=-12", &Settings::gainDb, -12},
      {L"gainDb", L"gainDb=12", &Settings::gainDb, 12},
      {L"strength", L"strength=+60", &Settings::strength, 60},
      {L"strength", L"strength=060", &Settings::strength, 60},
      {L"strength", L"strength=0", &Settings::strength, 0},
  };
  // Each case rewrites the whole file, so a case never sees another case's line.
  for (const Case& c : cases) {
    tolvek_test::writeFile(file(), utf16(withLine(c.key, c.line)));
    bool wasCorrupt = true;
    Settings s = loadSettings(file(), wasCorrupt);
    EXPECT_FALSE(wasCorrupt) << c.line;
    EXPECT_EQ(s.*c.field, c.expected) << c.line;
  }
}

TEST_F(SettingsTest, BoolOneIsTrue) {
  tolvek_test::writeFile(file(), utf16(withLine(L"bypass", L"bypass=1")));
  bool wasCorrupt = true;
  EXPECT_TRUE(loadSettings(file(), wasCorrupt).bypass);
  EXPECT_FALSE(wasCorrupt);
}

TEST_F(SettingsTest, DamagedValuesAreMovedAside) {
  // The cases cover values out of range, trailing characters, no digits, a bare sign, a number
  // long enough to overflow 64 bits, and removed lines. readInt stops growing the magnitude once
  // it passes 10000, so the long number is rejected without overflow.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"bufferMs", L"bufferMs=15"},   {L"strength", L"strength=-1"},
      {L"gateDb", L"gateDb=-19"},      {L"gainDb", L"gainDb=13"},
      {L"version", L"version=2"},      {L"strength", L"strength=200"},
      {L"strength", L"strength=20000"}, {L"strength", L"strength=60a"},
      {L"strength", L"strength=60.0"}, {L"strength", L"strength=0x3C"},
      {L"strength", L"strength="},     {L"strength", L"strength=-"},
      {L"strength", L"strength=99999999999999999999"},
      {L"bypass", L"bypass=2"},        {L"dsp", L"dsp=-1"},
      {L"gateDb", L""},                {L"version", L""},
  };
  for (const auto& [key, line] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(key) + L" -> " + line));
    expectMovedAside(utf16(withLine(key, line)));
  }
}

TEST_F(SettingsTest, DamagedFilesOfEveryKindAreMovedAside) {
  std::string garbage;
  // Deterministic bytes with no readable section, so every key reads as empty.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919) & 0xFF));
  // The empty, garbage and 10 MiB cases all end up with every key read as empty text, which
  // readInt rejects.
  std::string huge(10 * 1024 * 1024, 'x');
  expectMovedAside("");
  expectMovedAside(garbage);
  expectMovedAside(huge);
}

TEST_F(SettingsTest, AnsiFileIsReadLikeAnyOther) {
  // No byte order mark and no input or output lines: readText turns a missing key into empty text,
  // not an error.
  tolvek_test::writeFile(file(), "[TolvekQor]\r\nversion=1\r\nbufferMs=10\r\nstrength=7\r\ngainDb=3\r\n"
                     "gateDb=-30\r\nbypass=0\r\ndsp=1\r\n");
  bool wasCorrupt = true;
  Settings s = loadSettings(file(), wasCorrupt);
  EXPECT_FALSE(wasCorrupt);
  EXPECT_EQ(s.bufferMs, 10);
  EXPECT_EQ(s.strength, 7);
  EXPECT_TRUE(s.dsp);
  EXPECT_TRUE(s.input.empty());
  EXPECT_TRUE(s.output.empty());
}

TEST_F(SettingsTest, FolderNamedLikeTheFileIsMovedAside) {
  // loadSettings opens no handle for a folder, the profile read of it fails, and MoveFileExW
  // renames the folder itself.
  fs::create_directory(file());
  bool wasCorrupt = false;
  expectDefaults(loadSettings(file(), wasCorrupt));
  EXPECT_TRUE(wasCorrupt);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(corruptCopies(dir_.path()).size(), 1u);
}

TEST_F(SettingsTest, LongIdentifierIsCutTo2047Units) {
  std::wstring longId(3000, L'k');
  tolvek_test::writeFile(file(), utf16(withLine(L"output", L"output=" + longId)));
  bool wasCorrupt = true;
  Settings s = loadSettings(file(), wasCorrupt);
  EXPECT_FALSE(wasCorrupt);
  // The value buffer holds 2048 units, so at most 2047 come back before the terminator.
  EXPECT_EQ(s.output, longId.substr(0, 2047));
}

TEST_F(SettingsTest, DamagedFileThatCannotMoveThrowsAndStays) {
  const std::string bytes = utf16(withLine(L"gateDb", L""));
  tolvek_test::writeFile(file(), bytes);
  // This handle shares reading and writing but not deletion. openReadable and the key reads
  // succeed, but the rename in moveAside is refused.
  HANDLE held = CreateFileW(file().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  bool wasCorrupt = true;
  EXPECT_THROW(loadSettings(file(), wasCorrupt), fs::filesystem_error);
  // wasCorrupt is set only after moveAside succeeds, so it keeps the false set on entry to
  // loadSettings.
  EXPECT_FALSE(wasCorrupt);
  CloseHandle(held);
  EXPECT_EQ(tolvek_test::readFile(file()), bytes);
  EXPECT_TRUE(corruptCopies(dir_.path()).empty());
}

// Backup and sync tools open a file sharing its deletion but not its reading.
Handle holdWithoutReadSharing(const fs::path& file) {
  // Any open asking for GENERIC_READ is refused with a sharing violation while this handle lives.
  return Handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST_F(SettingsTest, AFileThatCannotBeReadThrowsAndIsNeitherMovedNorChanged) {
  Settings stored;
  stored.strength = 77;
  saveSettings(file(), stored);
  const std::string bytes = tolvek_test::readFile(file());
  Handle held = holdWithoutReadSharing(file());
  ASSERT_TRUE(held);
  bool wasCorrupt = true;
  // openReadable retries for kReadableWaitMs, then throws filesystem_error before any key is read.
  EXPECT_THROW(loadSettings(file(), wasCorrupt), fs::filesystem_error);
  EXPECT_FALSE(wasCorrupt);
  // Closes the holder first; reading the file back would be refused otherwise.
  held = Handle();
  EXPECT_EQ(tolvek_test::readFile(file()), bytes);
  EXPECT_TRUE(corruptCopies(dir_.path()).empty());
}

TEST_F(SettingsTest, AFileHeldForAMomentIsWaitedForAndRead) {
  Settings stored;
  stored.strength = 77;
  saveSettings(file(), stored);
  Handle held = holdWithoutReadSharing(file());
  ASSERT_TRUE(held);
  // The holder closes after 200 ms, within the 1000 ms that openReadable retries every 50 ms. The
  // jthread joins when the test ends.
  std::jthread release([held = std::move(held)]() mutable {
    Sleep(200);
    held = Handle();
  });
  bool wasCorrupt = true;
  EXPECT_EQ(loadSettings(file(), wasCorrupt).strength, 77);
  EXPECT_FALSE(wasCorrupt);
  EXPECT_TRUE(corruptCopies(dir_.path()).empty());
}

TEST_F(SettingsTest, InvalidRecordIsNotSaved) {
  Settings s;
  // 30 is not one of the allowed buffer lengths 10, 20 or 40.
  s.bufferMs = 30;
  try {
    saveSettings(file(), s);
    FAIL() << "saved an invalid record";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid settings");
  }
  // The check runs before the temporary file is created, so nothing at all is written.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SettingsTest, BlockedTemporaryFileFailsAndKeepsTheOldFile) {
  Settings old;
  old.strength = 11;
  saveSettings(file(), old);
  const std::string before = tolvek_test::readFile(file());
  // A folder at the temporary path makes _wfopen fail, so saveSettings throws before touching the
  // target.
  fs::create_directory(dir_.path() / L"settings.ini.tmp");

  try {
    saveSettings(file(), Settings{});
    FAIL() << "save went through a folder";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Settings save failed");
  }
  EXPECT_EQ(tolvek_test::readFile(file()), before);
}

TEST_F(SettingsTest, AFailedFinalMoveKeepsTheOldFileAndLeavesTheTemporaryOne) {
  Settings old;
  old.strength = 11;
  saveSettings(file(), old);
  const std::string before = tolvek_test::readFile(file());
  // Open without sharing deletion: the file cannot be replaced.
  const Handle held(CreateFileW(file().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // The handle shares reading and writing but not deletion, which the replacing move needs.
  ASSERT_TRUE(held);
  Settings next;
  next.strength = 77;
  try {
    saveSettings(file(), next);
    FAIL() << "replaced a file held open";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Settings save failed");
  }
  EXPECT_EQ(tolvek_test::readFile(file()), before);
  // The temporary file was fully written before the move failed, so it holds the new record's
  // exact text.
  EXPECT_EQ(tolvek_test::readFile(dir_.path() / L"settings.ini.tmp"),
            utf16(withLine(L"strength", L"strength=77")));
}

TEST_F(SettingsTest, LeftoverTemporaryFileIsReused) {
  // The "wb" mode truncates, so none of the 5000 leftover bytes survive in the saved file.
  tolvek_test::writeFile(dir_.path() / L"settings.ini.tmp", std::string(5000, 'z'));
  saveSettings(file(), Settings{});
  EXPECT_EQ(tolvek_test::readFile(file()), utf16(kDefaultText));
  EXPECT_FALSE(fs::exists(dir_.path() / L"settings.ini.tmp"));
}

}  // namespace
}  // namespace tolvek

#include "core/settings.h"

#include <windows.h>

#include <cstdio>
#include <cwctype>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "internal/windows/handle.h"

namespace tolvek {
namespace {

constexpr wchar_t kSection[] = L"TolvekQor";
constexpr DWORD kValueUnits = 2048;
constexpr DWORD kMoveReplaceWriteThrough = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
// Backup and sync tools hold a file for moments: how long a file kept from us is waited for.
constexpr DWORD kReadableWaitMs = 1000;
constexpr DWORD kReadableRetryMs = 50;

bool isValid(const Settings& s) {
  return s.version == 1 && (s.bufferMs == 10 || s.bufferMs == 20 || s.bufferMs == 40) &&
         s.strength >= 0 && s.strength <= 100 && s.gainDb >= -12 && s.gainDb <= 12 &&
         s.gateDb >= -70 && s.gateDb <= -20;
}

std::wstring readText(const std::filesystem::path& file, const wchar_t* key) {
  wchar_t buffer[kValueUnits];
  DWORD length = GetPrivateProfileStringW(kSection, key, L"", buffer, kValueUnits, file.c_str());
  return std::wstring(buffer, length);
}

// Whole text must be one base-10 number in -10000..10000, optionally signed and
// preceded by white space.
int32_t readInt(const std::filesystem::path& file, const wchar_t* key) {
  const std::wstring text = readText(file, key);
  size_t pos = 0;
  while (pos < text.size() && std::iswspace(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == L'+' || text[pos] == L'-')) negative = text[pos++] == L'-';
  const size_t digitsStart = pos;
  int64_t magnitude = 0;
  for (; pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9'; ++pos) {
    if (magnitude <= 10000) magnitude = magnitude * 10 + (text[pos] - L'0');
  }
  if (pos == digitsStart || pos != text.size() || magnitude > 10000) {
    throw std::runtime_error("Invalid setting");
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

bool readBool(const std::filesystem::path& file, const wchar_t* key) {
  int32_t value = readInt(file, key);
  if (value != 0 && value != 1) throw std::runtime_error("Invalid bool");
  return value == 1;
}

Settings readSettings(const std::filesystem::path& file) {
  Settings s;
  s.version = readInt(file, L"version");
  s.bufferMs = readInt(file, L"bufferMs");
  s.strength = readInt(file, L"strength");
  s.gainDb = readInt(file, L"gainDb");
  s.gateDb = readInt(file, L"gateDb");
  s.bypass = readBool(file, L"bypass");
  s.dsp = readBool(file, L"dsp");
  s.input = readText(file, L"input");
  s.output = readText(file, L"output");
  if (!isValid(s)) throw std::runtime_error("Invalid setting range");
  return s;
}

// Opens the file and reads a first block of it, retrying while another program keeps it from
// us. Held while the keys are read, the handle keeps out a program that would open the file
// without read sharing. It shares everything itself.
Handle openReadable(const std::filesystem::path& file) {
  DWORD error = ERROR_SUCCESS;
  for (DWORD waited = 0;; waited += kReadableRetryMs) {
    Handle opened(CreateFileW(file.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    char block[4096];
    DWORD read = 0;
    if (opened && ReadFile(opened.get(), block, sizeof block, &read, nullptr)) return opened;
    error = GetLastError();
    if (waited >= kReadableWaitMs) break;
    Sleep(kReadableRetryMs);
  }
  throw std::filesystem::filesystem_error(
      "cannot read settings", file,
      std::error_code(static_cast<int>(error), std::system_category()));
}

std::optional<Settings> readValidSettings(const std::filesystem::path& file) {
  try {
    return readSettings(file);
  } catch (...) {
    // Any failure while reading counts as damage, whatever its kind.
    return std::nullopt;
  }
}

void moveAside(const std::filesystem::path& file) {
  std::filesystem::path target = file;
  target += L".corrupt-" + std::to_wstring(GetTickCount64());
  if (!MoveFileExW(file.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    std::error_code error(static_cast<int>(GetLastError()), std::system_category());
    throw std::filesystem::filesystem_error("cannot move damaged settings aside", file, target,
                                            error);
  }
}

std::wstring settingsText(const Settings& s) {
  auto line = [](const wchar_t* key, const std::wstring& value) {
    return std::wstring(key) + L"=" + value + L"\r\n";
  };
  return std::wstring(L"[TolvekQor]\r\n") + L"version=1\r\n" +
         line(L"bufferMs", std::to_wstring(s.bufferMs)) +
         line(L"strength", std::to_wstring(s.strength)) +
         line(L"gainDb", std::to_wstring(s.gainDb)) + line(L"gateDb", std::to_wstring(s.gateDb)) +
         line(L"bypass", s.bypass ? L"1" : L"0") + line(L"dsp", s.dsp ? L"1" : L"0") +
         line(L"input", s.input) + line(L"output", s.output);
}

std::string utf16leWithBom(const std::wstring& text) {
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + text.size() * 2);
  for (wchar_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
  }
  return bytes;
}

bool writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::FILE* file = _wfopen(path.c_str(), L"wb");
  if (!file) return false;
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  bool closed = std::fclose(file) == 0;
  return written && closed;
}

}  // namespace

Settings loadSettings(const std::filesystem::path& file, bool& wasCorrupt) {
  wasCorrupt = false;
  const std::filesystem::file_status status = std::filesystem::status(file);
  if (!std::filesystem::exists(status)) return Settings{};
  std::optional<Settings> settings;
  {
    // Only what was read and found invalid is damage: a file that cannot be read is neither
    // moved aside nor, later, saved over. The profile functions would read it as empty.
    const Handle reading = std::filesystem::is_directory(status) ? Handle() : openReadable(file);
    settings = readValidSettings(file);
  }
  if (settings) return *settings;
  moveAside(file);
  wasCorrupt = true;
  return Settings{};
}

void saveSettings(const std::filesystem::path& file, const Settings& settings) {
  if (!isValid(settings)) throw std::runtime_error("Invalid settings");
  std::filesystem::path temporary = file;
  temporary += L".tmp";
  if (!writeFile(temporary, utf16leWithBom(settingsText(settings))) ||
      !MoveFileExW(temporary.c_str(), file.c_str(), kMoveReplaceWriteThrough)) {
    throw std::runtime_error("Settings save failed");
  }
}

}  // namespace tolvek

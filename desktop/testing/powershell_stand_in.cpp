// Stands in for Windows PowerShell in the tests of the update and set-up scripts. It runs the
// "script" named after -File, which holds lines of "key value" that say how to behave:
//   state TEXT        write TEXT as [update] state into the file named after -ResultFile
//   state_bytes N     write N bytes of binary garbage as that file instead
//   write_after_ms N  wait this long before writing it
//   exit_after_ms N   wait this long (after writing) before ending
//   exit_code N       the exit code (default 0)
// Every start appends its parameter text (the command line after the program's own name), as
// UTF-16 text and one line, to the script's path with ".runs" added.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// The command line less the program's name and the one blank after it.
std::wstring parameterText() {
  const wchar_t* line = GetCommandLineW();
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ') ++line;
  }
  if (*line == L' ') ++line;
  return line;
}

std::wstring argumentAfter(const wchar_t* option) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring value;
  for (int i = 0; i + 1 < count; ++i) {
    if (std::wstring(arguments[i]) == option) value = arguments[i + 1];
  }
  LocalFree(arguments);
  return value;
}

void appendRun(const std::wstring& script, const std::wstring& parameters) {
  HANDLE file = CreateFileW((script + L".runs").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::wstring line = parameters + L"\n";
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written,
            nullptr);
  CloseHandle(file);
}

std::map<std::string, std::string> behaviour(const std::wstring& script) {
  std::map<std::string, std::string> keys;
  std::ifstream in(script.c_str());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto blank = line.find(' ');
    if (blank != std::string::npos) keys[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return keys;
}

long number(const std::map<std::string, std::string>& keys, const char* key, long fallback) {
  const auto found = keys.find(key);
  return found == keys.end() ? fallback : std::stol(found->second);
}

void writeResult(const std::wstring& file, const std::map<std::string, std::string>& keys) {
  std::string bytes;
  if (keys.count("state")) {
    bytes = "[update]\r\nstate=" + keys.at("state") + "\r\n";
  } else if (keys.count("state_bytes")) {
    for (long i = 0; i < number(keys, "state_bytes", 0); ++i) {
      bytes.push_back(static_cast<char>((i * 7919 + 13) & 0xFF));
    }
  } else {
    return;
  }
  std::ofstream(file.c_str(), std::ios::binary) << bytes;
}

}  // namespace

int wmain() {
  const std::wstring script = argumentAfter(L"-File");
  appendRun(script, parameterText());
  const auto keys = behaviour(script);
  Sleep(static_cast<DWORD>(number(keys, "write_after_ms", 0)));
  const std::wstring resultFile = argumentAfter(L"-ResultFile");
  if (!resultFile.empty()) writeResult(resultFile, keys);
  Sleep(static_cast<DWORD>(number(keys, "exit_after_ms", 0)));
  return static_cast<int>(number(keys, "exit_code", 0));
}

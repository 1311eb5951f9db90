// Runs a program as a separate process and collects its output streams apart, byte for byte.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolvek::testing {

struct ChildRun {
  DWORD exitCode = 0;
  bool timedOut = false;
  std::string out;  // standard output as written
  std::string err;  // standard error as written
};

// Starts `program` with `arguments` (quoted so that the program gets them back unchanged) in
// `directory`, or in this process's own when empty, and waits for it; a program still running
// after 20 s is killed.
ChildRun runChild(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                  const std::filesystem::path& directory = {});

// A file beside this test program.
std::filesystem::path besideThisProgram(const wchar_t* name);

}  // namespace tolvek::testing

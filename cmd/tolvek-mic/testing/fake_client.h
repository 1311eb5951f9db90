// Test support: the fake usbip.exe installed as %ProgramFiles%\USBip\usbip.exe
// under a temporary folder for the life of one test.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include "tests/files.h"
#include "tests/temp_dir.h"

namespace mic::fakes {

struct ClientCall {
  long long atMs = 0;  // milliseconds since 1970, taken by the client
  std::filesystem::path workingDirectory;
  std::vector<std::string> arguments;
};

inline void setProgramFiles(const std::filesystem::path& value) {
#ifdef _WIN32
  SetEnvironmentVariableW(L"ProgramFiles", value.empty() ? nullptr : value.c_str());
#else
  if (value.empty()) {
    unsetenv("ProgramFiles");
  } else {
    setenv("ProgramFiles", value.c_str(), 1);
  }
#endif
}

class FakeClient {
 public:
  FakeClient() {
    std::filesystem::create_directories(folder());
    std::filesystem::copy_file(FAKE_USBIP, folder() / "usbip.exe");
    setProgramFiles(root_.path());
  }
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;
  ~FakeClient() { setProgramFiles({}); }

  std::filesystem::path folder() const { return root_.path() / "USBip"; }

  // Writes one of the client's script files (see fake_usbip.cpp).
  void script(const std::string& name, const std::string& text) const {
    tolvek_test::writeFile(folder() / name, text);
  }

  // The runs recorded so far; a line still being written is left out.
  std::vector<ClientCall> calls() const {
    std::string text = tolvek_test::readFile(folder() / "calls.txt");
    std::vector<ClientCall> calls;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::istringstream fields(text.substr(start, end - start));
      ClientCall call;
      std::string field;
      std::getline(fields, field, '\t');
      call.atMs = std::stoll(field);
      std::getline(fields, field, '\t');
      call.workingDirectory = field;
      while (std::getline(fields, field, '\t')) call.arguments.push_back(field);
      calls.push_back(call);
    }
    return calls;
  }

  std::vector<std::vector<std::string>> argumentsOfCalls() const {
    std::vector<std::vector<std::string>> all;
    for (const auto& call : calls()) all.push_back(call.arguments);
    return all;
  }

 private:
  tolvek_test::TempDir root_;  // stands for %ProgramFiles%
};

}  // namespace mic::fakes

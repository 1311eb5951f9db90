// Test support: the fake usbip.exe installed as %ProgramFiles%\USBip\usbip.exe
// under a temporary folder for the life of one test.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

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
    std::random_device seed;
    root_ = std::filesystem::temp_directory_path() /
            ("tolvek-mic-test-" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(folder());
    std::filesystem::copy_file(FAKE_USBIP, folder() / "usbip.exe");
    setProgramFiles(root_);
  }
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;
  ~FakeClient() {
    setProgramFiles({});
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path folder() const { return root_ / "USBip"; }

  // Writes one of the client's script files (see fake_usbip.cpp).
  void script(const std::string& name, const std::string& text) const {
    std::ofstream(folder() / name, std::ios::binary) << text;
  }

  // The runs recorded so far; a line still being written is left out.
  std::vector<ClientCall> calls() const {
    std::ifstream in(folder() / "calls.txt", std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
  std::filesystem::path root_;
};

// Polls `done` until it holds or `limit` has passed; its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace mic::fakes

// A stand-in for the voice-conversion worker that keeps its pipe protocol. Started as the
// "python" program, it receives the usual worker command line and takes its behaviour from
// the "worker" file named there: one "key value" per line (see Behaviour). It records what it
// sees in its working directory: "commandline.txt" (its command line, UTF-8), "cwd.txt",
// "requests.txt" (one "tag count strength firstSample" line per request), with "child 1",
// "pids.txt" ("workerPid childPid") and, with "closeInput 1", "input-closed.txt".
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/windows/text.h"
#include "tests/files.h"

namespace {

constexpr std::uint32_t kBlockSamples = 15360;
constexpr int kBadCommandLine = 2;

struct Behaviour {
  std::string hello = "TQ08";  // "none": never greet
  DWORD helloDelayMs = 0;
  DWORD helloByteGapMs = 0;    // > 0: write the hello one byte at a time
  long exitAfterBlocks = -1;   // exit after replying to this many requests; -1: never
  float scale = 1.0f;
  DWORD replyDelayMs = 0;       // before the reply header
  DWORD samplesDelayMs = 0;     // between the reply header and its samples
  std::string replyTag = "OUT8";
  std::uint32_t replyCount = kBlockSamples;
  float inferenceMs = 12.5f;
  bool replaceFirstSample = false;
  std::uint32_t firstSampleBits = 0;
  std::string errorText;       // written to standard error after the hello
  bool child = false;          // start a child process that sleeps
  bool closeInput = false;     // after the hello, close standard input and sleep forever
};

Behaviour readBehaviour(const std::wstring& path) {
  Behaviour b;
  std::ifstream file{std::filesystem::path(path)};
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key;
    std::getline(fields >> std::ws, value);
    if (key == "hello") b.hello = value;
    else if (key == "helloDelayMs") b.helloDelayMs = std::stoul(value);
    else if (key == "helloByteGapMs") b.helloByteGapMs = std::stoul(value);
    else if (key == "exitAfterBlocks") b.exitAfterBlocks = std::stol(value);
    else if (key == "scale") b.scale = std::strtof(value.c_str(), nullptr);
    else if (key == "replyDelayMs") b.replyDelayMs = std::stoul(value);
    else if (key == "samplesDelayMs") b.samplesDelayMs = std::stoul(value);
    else if (key == "replyTag") b.replyTag = value;
    else if (key == "replyCount") b.replyCount = std::stoul(value);
    else if (key == "inferenceMs") b.inferenceMs = std::strtof(value.c_str(), nullptr);
    else if (key == "firstSampleBits") {
      b.replaceFirstSample = true;
      b.firstSampleBits = std::stoul(value, nullptr, 16);
    } else if (key == "stderr") b.errorText = value;
    else if (key == "child") b.child = value == "1";
    else if (key == "closeInput") b.closeInput = value == "1";
  }
  return b;
}


bool writeAll(HANDLE handle, const void* data, DWORD size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes, size, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

bool readAll(HANDLE handle, void* data, DWORD size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    DWORD got = 0;
    if (!ReadFile(handle, bytes, size, &got, nullptr) || got == 0) return false;
    bytes += got;
    size -= got;
  }
  return true;
}

// True when the command line is exactly: "P" -I -X utf8 -u "S" --config "K".
bool expectedCommandLine(const std::wstring& raw, int argc, wchar_t** argv) {
  if (argc != 8) return false;
  const std::wstring rebuilt = L"\"" + std::wstring(argv[0]) + L"\" -I -X utf8 -u \"" + argv[5] +
                               L"\" --config \"" + argv[7] + L"\"";
  return raw == rebuilt;
}

DWORD startSleepingChild() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    return 0;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return process.dwProcessId;
}

// Closes standard input in this process and in the processes it started. Wine starts a console
// host from inside the worker, and the host inherits the pipe under the same handle value:
// while it holds that copy the pipe never breaks. Another process's handle is closed only when
// it is the very same pipe; the comparison lives only in kernelbase, not in kernel32.
void closeInputEverywhere() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  const auto sameObject = reinterpret_cast<Compare>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); sameObject && more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != GetCurrentProcessId()) continue;
    const HANDLE started = OpenProcess(PROCESS_DUP_HANDLE, FALSE, entry.th32ProcessID);
    if (!started) continue;
    HANDLE copy = nullptr;
    if (DuplicateHandle(started, in, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      const bool same = sameObject(copy, in);
      CloseHandle(copy);
      if (same && DuplicateHandle(started, in, GetCurrentProcess(), &copy, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
        CloseHandle(copy);
      }
    }
    CloseHandle(started);
  }
  CloseHandle(snapshot);
  CloseHandle(in);
}

struct Header {
  char tag[4];
  std::uint32_t count;
  float value;
};

int serve(const Behaviour& b) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  Sleep(b.helloDelayMs);
  if (b.hello != "none") {
    for (char c : b.hello) {
      if (!writeAll(out, &c, 1)) return 1;
      if (b.helloByteGapMs > 0) Sleep(b.helloByteGapMs);
    }
  }
  if (!b.errorText.empty()) {
    writeAll(GetStdHandle(STD_ERROR_HANDLE), b.errorText.data(), b.errorText.size());
  }
  if (b.closeInput) {
    closeInputEverywhere();
    tolvek_test::writeFile("input-closed.txt", "1");
    Sleep(INFINITE);
  }
  std::FILE* requests = std::fopen("requests.txt", "ab");
  std::vector<float> samples(kBlockSamples);
  for (long served = 0; served != b.exitAfterBlocks; ++served) {
    Header request{};
    if (!readAll(in, &request, sizeof request) ||
        !readAll(in, samples.data(), kBlockSamples * sizeof(float))) {
      return 0;
    }
    std::fprintf(requests, "%.4s %u %.6g %.6g\n", request.tag, request.count, request.value,
                 samples[0]);
    std::fflush(requests);
    Sleep(b.replyDelayMs);
    for (float& s : samples) s *= b.scale;
    if (b.replaceFirstSample) std::memcpy(&samples[0], &b.firstSampleBits, sizeof(float));
    Header reply{};
    std::memcpy(reply.tag, b.replyTag.data(), std::min<size_t>(4, b.replyTag.size()));
    reply.count = b.replyCount;
    reply.value = b.inferenceMs;
    if (!writeAll(out, &reply, sizeof reply)) return 1;
    Sleep(b.samplesDelayMs);
    if (!writeAll(out, samples.data(), kBlockSamples * sizeof(float))) return 1;
  }
  return 0;
}

}  // namespace

int wmain() {
  const std::wstring raw = GetCommandLineW();
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(raw.c_str(), &argc);
  if (argc == 2 && std::wstring(argv[1]) == L"--sleep") {
    Sleep(INFINITE);
    return 0;
  }
  tolvek_test::writeFile("commandline.txt", tolvek::toUtf8(raw));
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  tolvek_test::writeFile("cwd.txt", tolvek::toUtf8(cwd));
  if (!expectedCommandLine(raw, argc, argv)) return kBadCommandLine;

  const Behaviour behaviour = readBehaviour(argv[5]);
  if (behaviour.child) {
    tolvek_test::writeFile("pids.txt", std::to_string(GetCurrentProcessId()) + " " +
                                           std::to_string(startSleepingChild()));
  }
  return serve(behaviour);
}

#pragma once

// A data root whose "seed-vc.ini" starts the protocol-keeping test worker (built beside the
// test programs) with a given behaviour.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/com_ptr.h"
#include "tests/eventually.h"
#include "tests/files.h"
#include "tests/temp_dir.h"

namespace tolvek_test {

inline std::filesystem::path besideThisProgram(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / name;
}

class WorkerSetup {
 public:
  // `behaviour` is the worker file's text: "key value" lines (see the test worker).
  explicit WorkerSetup(const std::string& behaviour)
      : folder_(root_.path() / L"worker \u30ef\u30fc\u30ab\u30fc"),
        workerFile_(folder_ / L"worker.py"),
        configFile_(root_.path() / L"model config.yml"),
        logFile_(root_.path() / L"worker.log") {
    std::filesystem::create_directories(folder_);
    std::ofstream(workerFile_) << behaviour;
    std::ofstream(configFile_) << "model: none\n";
    writeIni(python().wstring(), workerFile_.wstring(), configFile_.wstring(),
             logFile_.wstring());
  }

  // Written as UTF-16LE with a byte-order mark, so paths outside the ANSI code page survive.
  void writeIni(const std::wstring& python, const std::wstring& worker,
                const std::wstring& config, const std::wstring& log) const {
    const std::wstring text = L"\uFEFF[seed-vc]\r\npython=" + python + L"\r\nworker=" + worker +
                              L"\r\nconfig=" + config + L"\r\nlog=" + log + L"\r\n";
    std::ofstream(ini(), std::ios::binary)
        .write(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
  }

  static std::filesystem::path python() { return besideThisProgram(L"tolvek_test_worker.exe"); }
  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path ini() const { return root_.path() / L"seed-vc.ini"; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& workerFile() const { return workerFile_; }
  const std::filesystem::path& configFile() const { return configFile_; }
  const std::filesystem::path& logFile() const { return logFile_; }

  // A file the worker wrote into its working directory; empty when it does not exist.
  std::string record(const wchar_t* name) const { return readFile(folder_ / name); }
  bool started() const { return std::filesystem::exists(folder_ / L"commandline.txt"); }

  // The recorded requests, one "tag count strength firstSample" line each.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream text(record(L"requests.txt"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir root_;
  std::filesystem::path folder_;
  std::filesystem::path workerFile_;
  std::filesystem::path configFile_;
  std::filesystem::path logFile_;
};

// The worker's and its child's processes, as a worker started with "child 1" records them;
// neither is found when the record does not appear within five seconds.
class WorkerProcesses {
 public:
  explicit WorkerProcesses(const WorkerSetup& setup) {
    if (!eventually([&] { return !setup.record(L"pids.txt").empty(); },
                    std::chrono::seconds(5))) {
      return;
    }
    DWORD workerPid = 0, childPid = 0;
    if (std::sscanf(setup.record(L"pids.txt").c_str(), "%lu %lu", &workerPid, &childPid) != 2)
      return;
    worker_ = tolvek::Handle(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, workerPid));
    child_ = tolvek::Handle(OpenProcess(SYNCHRONIZE, FALSE, childPid));
  }

  bool found() const { return worker_ && child_; }
  bool killWorker() const { return TerminateProcess(worker_.get(), 9) != 0; }
  bool workerGone(DWORD waitMs = 0) const { return gone(worker_, waitMs); }
  bool childGone(DWORD waitMs = 0) const { return gone(child_, waitMs); }

 private:
  static bool gone(const tolvek::Handle& process, DWORD waitMs) {
    return WaitForSingleObject(process.get(), waitMs) == WAIT_OBJECT_0;
  }

  tolvek::Handle worker_;
  tolvek::Handle child_;
};

}  // namespace tolvek_test

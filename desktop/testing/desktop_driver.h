#pragma once

// Drives the real TolvekQor.Desktop.exe from outside, as a user would: starts it against a
// data root of its own, reads its controls and sends them clicks, selections and slider
// moves through window messages.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/com_ptr.h"
#include "tests/registry_value.h"
#include "tests/temp_dir.h"

namespace tolvek::testing {

inline constexpr wchar_t kMainClass[] = L"TolvekQorMain";
inline constexpr int kControlCount = 38;
inline constexpr UINT kCrashMessage = WM_APP + 1;

// The control ids of the main window.
enum ControlId : int {
  kMicBox = 101,
  kOutputBox = 102,
  kRefreshButton = 103,
  kToggle = 104,
  kBypassCheck = 105,
  kAdvancedButton = 106,
  kStrengthSlider = 107,
  kBufferBox = 108,
  kDspCheck = 109,
  kGainSlider = 110,
  kGateSlider = 111,
  kOpenLogsButton = 112,
  kOpenModelsButton = 113,
  kMicSetupButton = 114,
  kUpdateButton = 115,
  kAutoUpdateCheck = 116,
  kPitchCheck = 117,
  kPitchSlider = 118,
  kPitchResetButton = 119,
};

// The id-less rows that the tests read, by their place in creation order (1-based).
enum ControlRow : int {
  kStrengthLabelRow = 8,
  kInMeterRow = 12,
  kOutMeterRow = 14,
  kStatusRow = 15,
  kUpdateLabelRow = 21,
  kDiagnosticRow = 31,
  kPitchLabelRow = 36,
};

// A program built beside the tests; CMake hands over its path on the build machine.
std::filesystem::path builtProgram(const char* buildPath);

// Points the current user's LocalAppData at a fresh temporary folder while it lives, so the
// program's data root is `root()`. Under Wine every test shares one prefix, so the previous
// value comes back afterwards.
class DataRoot {
 public:
  // `localFolder`, when given, is a folder below the temporary one that stands as LocalAppData.
  explicit DataRoot(const std::wstring& localFolder = {});
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;

  // The data root the program will use: "TolvekQor" under the temporary LocalAppData.
  std::filesystem::path root() const { return localAppData_ / L"TolvekQor"; }
  std::filesystem::path file(const wchar_t* name) const { return root() / name; }

  // The messages of "logs/app.log", without their time stamps.
  std::vector<std::string> logMessages() const;
  // How many log lines carry exactly this message.
  size_t logCount(const std::string& message) const;
  // Names of everything in the data root, sorted, with sizes: a fingerprint of its files.
  std::vector<std::string> listing() const;

  // A "seed-vc.ini" whose interpreter is `python`; the worker file holds `behaviour`.
  void writeWorkerConfig(const std::filesystem::path& python, const std::string& behaviour) const;
  // The worker's folder, where the test worker records what it receives.
  std::filesystem::path workerFolder() const { return local_.path() / L"worker"; }

 private:
  tolvek_test::TempDir local_;
  std::filesystem::path localAppData_;
  tolvek_test::LocalAppData redirect_;
};

// One run of the program.
class Desktop {
 public:
  explicit Desktop(const std::filesystem::path& program);
  // Ends a program that is still running, so no test leaves one behind.
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Waits for the main window to be shown; false when it is not within the limit or the
  // process ended first.
  bool waitShown(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The exit code once the process has ended within the limit.
  std::optional<DWORD> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running() const;

  HWND window() const { return window_; }
  DWORD processId() const { return processId_; }
  HANDLE process() const { return process_.get(); }

  // Child windows of the main window in creation order.
  std::vector<HWND> children() const;
  HWND row(int number) const;  // 1-based, as in the control table
  HWND control(int id) const;

  std::wstring text(HWND control) const;
  std::wstring text(int id) const { return text(control(id)); }
  std::wstring rowText(int number) const { return text(row(number)); }
  std::wstring status() const { return rowText(kStatusRow); }
  bool checked(int id) const;
  bool enabled(int id) const;
  int position(int id) const;  // of a trackbar
  int meter(int rowNumber) const;
  std::vector<std::wstring> items(int id) const;  // of a drop-down list
  int selection(int id) const;
  std::wstring selectedItem(int id) const;
  // A child's rectangle in the main window's client coordinates.
  RECT placement(HWND control) const;

  // What a user does.
  void click(int id) const;
  void select(int id, int index) const;
  void slide(int id, int position) const;
  void close() const;

  // Sends a message and waits for the answer; a program that does not answer within ten
  // seconds fails the calling test.
  LRESULT send(HWND target, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
  // Runs one poll tick synchronously and returns how long the round trip took.
  std::chrono::microseconds tick() const;
  // PROCESS_MEMORY_COUNTERS_EX.PrivateUsage of the program, its private committed bytes.
  size_t privateBytes() const;

 private:
  tolvek::Handle process_;
  DWORD processId_ = 0;
  HWND window_ = nullptr;
};

// Holds the thread of a window still while it lives, as a debugger or a driver call that
// never returns would: the window answers nothing, and whoever waits on it waits, until the
// thread is thawed.
class FrozenThread {
 public:
  explicit FrozenThread(HWND window);
  ~FrozenThread() { thaw(); }
  FrozenThread(const FrozenThread&) = delete;
  FrozenThread& operator=(const FrozenThread&) = delete;

  bool frozen() const { return static_cast<bool>(thread_); }
  void thaw();

 private:
  tolvek::Handle thread_;
};

// Every shown top-level window of the program's main class, whoever owns it.
std::vector<HWND> mainWindows();
// The shown message box of a process, or null.
HWND messageBoxOf(DWORD processId);
// The text of a message box (its static text).
std::wstring messageBoxText(HWND box);

}  // namespace tolvek::testing

/*
 * Starts the desktop program as its own process and drives it from outside. Desktop finds the
 * program's shown main window by enumerating top-level windows by class. It then reads and
 * operates the controls through window messages sent with a timeout, so a hung program fails the
 * test instead of blocking it. waitShown must succeed first, because every control lookup and user
 * action goes through the window handle it stores. DataRoot redirects LocalAppData to a temporary
 * folder and reads back what the program left there. FrozenThread suspends a window's thread to
 * make it stop answering.
 */
#include "desktop/testing/desktop_driver.h"

#include <commctrl.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "tests/build_path.h"
#include "tests/eventually.h"
#include "tests/files.h"

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using tolvek_test::eventually;

// The wait for each SendMessageTimeoutW call here, both in send and in messageBoxText.
constexpr UINT kAnswerLimitMs = 10000;

// GetClassNameW cuts a name at 63 characters, so a longer class name would never compare equal.
std::wstring classOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

// Carries the filter into collect through EnumWindows' LPARAM, and the matches back out.
struct Search {
  DWORD processId;  // 0: any process
  const wchar_t* className;
  std::vector<HWND> found;
};

// Always returns TRUE so the enumeration visits every top-level window; windows of another
// process, hidden windows or other classes are skipped.
BOOL CALLBACK collect(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if ((search->processId == 0 || owner == search->processId) && IsWindowVisible(window) &&
      classOf(window) == search->className) {
    search->found.push_back(window);
  }
  return TRUE;
}

// EnumWindows lists only top-level windows, so child controls never match; the result keeps the
// order in which they were visited.
std::vector<HWND> shownWindows(DWORD processId, const wchar_t* className) {
  Search search{processId, className, {}};
  EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

fs::path builtProgram(const char* buildPath) { return tolvek_test::builtFile(buildPath); }

// Members start in declaration order: local_ makes the temporary folder before localAppData_ is
// built from it, and redirect_ receives the finished path. With an empty localFolder, the
// temporary folder itself is LocalAppData.
DataRoot::DataRoot(const std::wstring& localFolder)
    : localAppData_(localFolder.empty() ? local_.path() : local_.path() / localFolder),
      redirect_(localAppData_) {
  fs::create_directories(root());
}

// Each line loses a trailing CR and everything up to and including its first blank. For example,
// "T1 started" gives "started". A line without a blank is kept whole, and an empty line gives an
// empty message.
std::vector<std::string> DataRoot::logMessages() const {
  std::vector<std::string> messages;
  std::istringstream text(tolvek_test::readFile(root() / L"logs" / L"app.log"));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t blank = line.find(' ');
    messages.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return messages;
}

// Rereads the log on every call, so it counts what is on disk now.
size_t DataRoot::logCount(const std::string& message) const {
  const auto messages = logMessages();
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

// Paths are relative to root(), and only regular files get " <size>". Sorting makes two listings
// comparable whatever order the directory walk took.
std::vector<std::string> DataRoot::listing() const {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    std::string line = fs::relative(entry.path(), root()).string();
    if (entry.is_regular_file()) line += " " + std::to_string(entry.file_size());
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The worker files go in workerFolder(), outside root(), while seed-vc.ini goes in root(). The ini
// is UTF-16 with a leading byte order mark and CR LF line ends.
void DataRoot::writeWorkerConfig(const fs::path& python, const std::string& behaviour) const {
  const fs::path folder = workerFolder();
  fs::create_directories(folder);
  // Each temporary stream is closed at the end of its statement, so every file is complete before
  // the next one is written.
  std::ofstream(folder / L"worker.py") << behaviour;
  std::ofstream(folder / L"config.yml") << "model: none\n";
  const std::wstring text = L"\uFEFF[seed-vc]\r\npython=" + python.wstring() + L"\r\nworker=" +
                            (folder / L"worker.py").wstring() + L"\r\nconfig=" +
                            (folder / L"config.yml").wstring() + L"\r\nlog=" +
                            (folder / L"worker.log").wstring() + L"\r\n";
  std::ofstream(file(L"seed-vc.ini"), std::ios::binary)
      .write(reinterpret_cast<const char*>(text.data()),
             static_cast<std::streamsize>(text.size() * sizeof(wchar_t)));
}

// CreateProcessW may write to its command-line buffer, so the quoted path is passed as a writable
// copy.
Desktop::Desktop(const fs::path& program) {
  std::wstring commandLine = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &created)) {
    // On failure the test is marked failed, but the object stays usable: process_ stays empty and
    // running() reports false.
    ADD_FAILURE() << "cannot start " << program.string() << ": error " << GetLastError();
    return;
  }
  // Only the process handle is kept; the thread handle is not needed.
  CloseHandle(created.hThread);
  process_ = tolvek::Handle(created.hProcess);
  processId_ = created.dwProcessId;
}

// Exit code 99 marks a forced end. The wait gives the process up to ten seconds to disappear.
Desktop::~Desktop() {
  if (running()) {
    TerminateProcess(process_.get(), 99);
    WaitForSingleObject(process_.get(), 10000);
  }
}

bool Desktop::running() const {
  // A zero-time wait times out only while the process is alive.
  return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

// Polls until the window shows or the process ends. window_ is replaced on every poll, so the
// result depends only on the last look.
bool Desktop::waitShown(std::chrono::milliseconds limit) {
  eventually(
      [&] {
        const auto found = shownWindows(processId_, kMainClass);
        window_ = found.empty() ? nullptr : found.front();
        return window_ != nullptr || !running();
      },
      limit);
  return window_ != nullptr;
}

// Returns nullopt both when no process was started and when the limit passes.
std::optional<DWORD> Desktop::waitExit(std::chrono::milliseconds limit) {
  if (!process_ ||
      WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  return code;
}

// Walks only direct children, starting at the first child and following each sibling. With no
// window, GetWindow yields null and the list is empty.
std::vector<HWND> Desktop::children() const {
  std::vector<HWND> list;
  for (HWND child = GetWindow(window_, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    list.push_back(child);
  return list;
}

HWND Desktop::row(int number) const {
  const auto list = children();
  // Out-of-range numbers give null. With 38 children, both row(0) and row(39) give null.
  return number >= 1 && number <= static_cast<int>(list.size()) ? list[number - 1] : nullptr;
}

HWND Desktop::control(int id) const { return GetDlgItem(window_, id); }

// On a timeout the test is marked failed but goes on, and 0 is returned.
LRESULT Desktop::send(HWND target, UINT message, WPARAM wParam, LPARAM lParam) const {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(target, message, wParam, lParam, SMTO_NORMAL, kAnswerLimitMs,
                           &result)) {
    ADD_FAILURE() << "the program did not answer message 0x" << std::hex << message
                  << " within " << std::dec << kAnswerLimitMs << " ms";
  }
  return static_cast<LRESULT>(result);
}

// The buffer holds one more character than the reported length for the terminator. The result is
// cut to the smaller of the copied count and that length. For "Ready", the length is 5, the buffer
// is 6 and 5 characters are copied, giving "Ready".
std::wstring Desktop::text(HWND control) const {
  const auto length = static_cast<size_t>(send(control, WM_GETTEXTLENGTH));
  std::wstring text(length + 1, L'\0');
  const auto copied = static_cast<size_t>(
      send(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data())));
  text.resize(std::min(copied, length));
  return text;
}

// Only BST_CHECKED counts, so an indeterminate box reads as unchecked.
bool Desktop::checked(int id) const { return send(control(id), BM_GETCHECK) == BST_CHECKED; }
bool Desktop::enabled(int id) const { return IsWindowEnabled(control(id)) != FALSE; }
int Desktop::position(int id) const { return static_cast<int>(send(control(id), TBM_GETPOS)); }
int Desktop::meter(int rowNumber) const {
  return static_cast<int>(send(row(rowNumber), PBM_GETPOS));
}

// A CB_ERR count of -1 runs no iterations. A CB_ERR of -1 from CB_GETLBTEXT leaves that item
// empty.
std::vector<std::wstring> Desktop::items(int id) const {
  const HWND box = control(id);
  std::vector<std::wstring> list;
  const auto count = send(box, CB_GETCOUNT);
  for (LRESULT i = 0; i < count; ++i) {
    std::wstring item(static_cast<size_t>(send(box, CB_GETLBTEXTLEN, i)) + 1, L'\0');
    const auto copied = send(box, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()));
    item.resize(copied >= 0 ? static_cast<size_t>(copied) : 0);
    list.push_back(item);
  }
  return list;
}

// CB_ERR, which is -1, when nothing is selected; selectedItem then returns an empty string.
int Desktop::selection(int id) const { return static_cast<int>(send(control(id), CB_GETCURSEL)); }

std::wstring Desktop::selectedItem(int id) const {
  const int index = selection(id);
  const auto list = items(id);
  return index >= 0 && index < static_cast<int>(list.size()) ? list[index] : L"";
}

RECT Desktop::placement(HWND control) const {
  RECT rect{};
  GetWindowRect(control, &rect);
  // The RECT is passed as its two corner POINTs, mapped from screen to client coordinates.
  MapWindowPoints(HWND_DESKTOP, window_, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

void Desktop::click(int id) const { send(control(id), BM_CLICK); }

// CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE that a user's choice would bring
// is sent by hand.
void Desktop::select(int id, int index) const {
  const HWND box = control(id);
  send(box, CB_SETCURSEL, index);
  send(window_, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
}

// TBM_SETPOS does not notify the owner, so WM_HSCROLL is sent with TB_THUMBTRACK and the position
// in the high word.
void Desktop::slide(int id, int position) const {
  const HWND slider = control(id);
  send(slider, TBM_SETPOS, TRUE, position);
  send(window_, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, position),
       reinterpret_cast<LPARAM>(slider));
}

// Posted rather than sent, so the call does not wait for the window to close; use waitExit for
// that.
void Desktop::close() const { PostMessageW(window_, WM_CLOSE, 0, 0); }

// Sends timer id 1 with no callback. The measured time includes any wait inside send.
std::chrono::microseconds Desktop::tick() const {
  const auto start = std::chrono::steady_clock::now();
  send(window_, WM_TIMER, 1, 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// Returns 0 when the counters cannot be read.
size_t Desktop::privateBytes() const {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process_.get(),
                            reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof counters)) {
    return 0;
  }
  // Wine leaves PrivateUsage at 0 and reports the commit charge in PagefileUsage, which
  // Windows documents as the same figure.
  return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}

// The thread is opened with only the suspend and resume right. On any failure thread_ stays empty,
// so frozen() is false and thaw() does nothing.
FrozenThread::FrozenThread(HWND window) {
  const DWORD threadId = GetWindowThreadProcessId(window, nullptr);
  tolvek::Handle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, threadId));
  if (!thread || SuspendThread(thread.get()) == static_cast<DWORD>(-1)) {
    ADD_FAILURE() << "cannot suspend thread " << threadId << ": error " << GetLastError();
    return;
  }
  thread_ = std::move(thread);
}

// One resume balances the single suspend, and clearing the handle makes a later thaw or the
// destructor do nothing.
void FrozenThread::thaw() {
  if (thread_) ResumeThread(thread_.get());
  thread_ = tolvek::Handle();
}

std::vector<HWND> mainWindows() { return shownWindows(0, kMainClass); }

HWND messageBoxOf(DWORD processId) {
  // "#32770" is the system dialog class, so the first shown dialog of that process is returned.
  const auto boxes = shownWindows(processId, L"#32770");
  return boxes.empty() ? nullptr : boxes.front();
}

std::wstring messageBoxText(HWND box) {
  // The message text is the dialog's static control with id 0xFFFF.
  const HWND label = GetDlgItem(box, 0xFFFF);
  // A longer text is cut at 511 characters; on a failed or timed-out send the buffer stays empty.
  wchar_t text[512] = {};
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(label, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_NORMAL,
                      kAnswerLimitMs, &copied);
  return text;
}

}  // namespace tolvek::testing

/*
 * Starts a program with standard input on the NUL device and standard output and error on two
 * pipes, and returns what it wrote and how it ended. Each Capture owns one pipe: the child
 * inherits its write end, then drain closes this process's copy and starts a reader thread. The
 * Capture objects are declared after run, so each reader is joined before the string it fills goes
 * away.
 */
#include "routing/testing/child_process.h"

#include <memory>
#include <stdexcept>
#include <thread>

#include "core/com_ptr.h"
#include "internal/windows/process.h"

namespace tolvek::testing {
namespace {

constexpr DWORD kLimitMs = 20000;

// A pipe whose write end the child inherits and whose read end a thread drains into `text`.
class Capture {
 public:
  // Both ends are made inheritable, then the read end loses that flag, so a child can only ever
  // inherit the write end.
  explicit Capture(std::string& text) : text_(text) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
    read_ = Handle(read);
    write_ = Handle(write);
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE writeEnd() const { return write_.get(); }
  // After the child has started: from now on only the child holds the write end.
  void drain() {
    // Dropping this copy lets ReadFile fail or return zero once the child exits; while this copy
    // stays open, the reader would wait forever.
    write_ = Handle();
    reader_ = std::thread([this] {
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(read_.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        text_.append(buffer, got);
    });
  }
  void join() {
    if (reader_.joinable()) reader_.join();
  }
  // Joining here keeps a still-joinable std::thread from being destroyed, which would end the
  // whole process.
  ~Capture() { join(); }

 private:
  std::string& text_;
  Handle read_;
  Handle write_;
  std::thread reader_;
};

}  // namespace

std::filesystem::path besideThisProgram(const wchar_t* name) {
  wchar_t self[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, self, std::size(self));
  return std::filesystem::path(self).parent_path() / name;
}

ChildRun runChild(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                  const std::filesystem::path& directory) {
  ChildRun run;
  Capture out(run.out), err(run.err);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr));

  // The child inherits these three handles and nothing else this process holds.
  HANDLE inherited[] = {input.get(), out.writeEnd(), err.writeEnd()};
  SIZE_T bytes = 0;
  // The first call only reports the size needed for one attribute; the second builds the list in
  // that storage.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &bytes);
  auto storage = std::make_unique<char[]>(bytes);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  InitializeProcThreadAttributeList(attributes, 1, 0, &bytes);
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out.writeEnd();
  startup.StartupInfo.hStdError = err.writeEnd();
  startup.lpAttributeList = attributes;

  std::wstring line;
  appendArgument(line, program.wstring());
  for (const std::wstring& argument : arguments) {
    line += L' ';
    appendArgument(line, argument);
  }
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command-line buffer, so it gets line.data() of a string this
  // function owns.
  BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                directory.empty() ? nullptr : directory.c_str(),
                                &startup.StartupInfo, &info);
  DeleteProcThreadAttributeList(attributes);
  if (!started) throw std::runtime_error("cannot start the program");
  Handle process(info.hProcess);
  CloseHandle(info.hThread);
  out.drain();
  err.drain();

  // A timed-out child is killed with exit code 99 and awaited until it is gone, so the exit code
  // read next is 99 rather than STILL_ACTIVE.
  if (WaitForSingleObject(process.get(), kLimitMs) != WAIT_OBJECT_0) {
    run.timedOut = true;
    TerminateProcess(process.get(), 99);
    WaitForSingleObject(process.get(), INFINITE);
  }
  GetExitCodeProcess(process.get(), &run.exitCode);
  out.join();
  err.join();
  return run;
}

}  // namespace tolvek::testing

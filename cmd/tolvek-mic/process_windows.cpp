/*
 * Runs an outside program on Windows with no window. Its standard output and error share the write
 * end of one anonymous pipe, and its standard input is opened on NUL. startHidden makes those
 * handles and passes them to startWithHandles. runProcess then loops: it drains the pipe without
 * blocking and waits on the process handle for at most kDrainIntervalMs. A raised stop token or a
 * passed deadline ends the program with TerminateProcess; otherwise a nonzero exit code becomes
 * the error text.
 */
#include "cmd/tolvek-mic/process.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/windows/handle.h"
#include "internal/windows/process.h"
#include "internal/windows/text.h"

namespace mic {
namespace {

using tolvek::Handle;
using tolvek::toUtf8;
using tolvek::toWide;

// How often the pipe is drained and the stop request checked while the
// program runs; the program's end is seen at once.
constexpr DWORD kDrainIntervalMs = 10;
// Size requested for the pipe; once it is full, the program's writes wait for the next drain.
constexpr DWORD kPipeBufferBytes = 65536;

// Turns a Win32 error code into the system's text and trims the trailing line break and full stop
// so it reads mid-sentence; when the system has no text, it gives "error N".
std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n ? toUtf8({text, n}) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (std::isspace(static_cast<unsigned char>(message.back())) ||
                              message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

// The program path goes first as the command line's first word, followed by each argument, joined
// by single spaces through appendArgument.
std::wstring commandLine(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) {
  std::wstring line;
  tolvek::appendArgument(line, program.native());
  for (const auto& argument : arguments) {
    line += L' ';
    tolvek::appendArgument(line, toWide(argument));
  }
  return line;
}

// Reads only as many bytes as PeekNamedPipe reports, so ReadFile never blocks on an empty pipe; it
// returns once nothing is waiting or a peek or read fails.
void drain(HANDLE pipe, std::string& output) {
  char buffer[4096];
  DWORD available = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
        got == 0) {
      return;
    }
    output.append(buffer, got);
  }
}

// Between 0 and 10 ms, rounded up, and 0 once the deadline has passed.
DWORD millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, kDrainIntervalMs));
}

// A started program with the read end of the pipe that collects its output.
struct Started {
  Handle process;
  Handle output;
  std::string error;
};

Started startHidden(const std::filesystem::path& program,
                    const std::vector<std::string>& arguments,
                    const std::filesystem::path& workingDirectory) {
  Started started;
  // bInheritHandle makes both pipe ends and the NUL handle inheritable; the read end is then made
  // non-inheritable, so only the write end and NUL can reach the child.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle writeEnd;
  if (!CreatePipe(started.output.put(), writeEnd.put(), &inheritable, kPipeBufferBytes)) {
    started.error = "cannot make a pipe: " + systemMessage(GetLastError());
    return started;
  }
  SetHandleInformation(started.output.get(), HANDLE_FLAG_INHERIT, 0);
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr));
  if (!input) {
    started.error = "cannot open NUL: " + systemMessage(GetLastError());
    return started;
  }

  // The handles are input, output and error in that order; output and error are the same write
  // end, so their bytes interleave in one pipe.
  tolvek::StartedProcess process = tolvek::startWithHandles(
      program.native(), commandLine(program, arguments), workingDirectory.native(),
      {input.get(), writeEnd.get(), writeEnd.get()}, CREATE_NO_WINDOW, true);
  // listFailed separates a failure to build the handle list from a failure to start; both report
  // the system text for process.error.
  if (process.listFailed) {
    started.error = "cannot prepare the handle list: " + systemMessage(process.error);
    return started;
  }
  if (!process.process) {
    started.error = "cannot start " + toUtf8(program.native()) + ": " + systemMessage(process.error);
    return started;
  }
  // Only the process handle is kept; writeEnd and input close when this function returns.
  started.process = std::move(process.process);
  return started;  // the program now holds the only write end
}

}  // namespace

ProcessRun runProcess(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::filesystem::path& workingDirectory,
                      const Cancellation& cancel) {
  ProcessRun run;
  if (cancel.stop.StopRequested() || Clock::now() >= cancel.deadline) {
    run.error = "not started: already cancelled";
    return run;
  }
  Started started = startHidden(program, arguments, workingDirectory);
  if (!started.error.empty()) {
    run.error = started.error;
    return run;
  }

  for (;;) {
    // Draining first in each round keeps a full pipe from stalling the program for more than one
    // wait interval.
    drain(started.output.get(), run.output);
    DWORD woke = WaitForSingleObject(started.process.get(), millisecondsUntil(cancel.deadline));
    // A timeout or a failed wait falls through to the cancellation check.
    if (woke == WAIT_OBJECT_0) break;
    bool stopped = cancel.stop.StopRequested();
    if (stopped || Clock::now() >= cancel.deadline) {
      // The terminated program's exit code is 1; waiting for its end ensures the final drain sees
      // everything it wrote.
      TerminateProcess(started.process.get(), 1);
      WaitForSingleObject(started.process.get(), INFINITE);
      drain(started.output.get(), run.output);
      run.error = stopped ? "killed: stopped" : "killed: time limit reached";
      return run;
    }
  }
  drain(started.output.get(), run.output);
  DWORD code = 0;
  // There is no signal case here: every end is an exit code, and a nonzero one is reported as a
  // plain number.
  GetExitCodeProcess(started.process.get(), &code);
  if (code != 0) run.error = "exit status " + std::to_string(code);
  return run;
}

std::filesystem::path environmentPath(const char* name) {
  std::wstring wideName = toWide(name);
  // With no buffer, the call returns the size needed including the terminating null, or 0 when the
  // variable is missing.
  DWORD n = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  // This call returns the length without the null, so resize drops it; for a 5-character value n
  // goes from 6 to 5.
  n = GetEnvironmentVariableW(wideName.c_str(), value.data(), n);
  value.resize(n);
  return value;
}

}  // namespace mic

/*
 * Connects execute to the Windows service manager. runServiceDispatcher records the handler in the
 * file-wide RunningService and blocks in the dispatcher. The dispatcher calls serviceMain, which
 * registers controlHandler, runs Execute with the shared request queue and the report callback,
 * and then reports Stopped with the exit code. controlHandler turns each control code into a
 * ChangeRequest carrying the last reported status, so Interrogate is answered from the queue.
 */
#include "cmd/tolvek-mic/service.h"

#include "cmd/tolvek-mic/process.h"
#include "internal/windows/text.h"

#include <windows.h>
#include <tlhelp32.h>

namespace mic {
namespace {

std::wstring serviceName() {
  // sizeof counts the terminating null, so one is subtracted; each char widens to one wchar_t.
  return std::wstring(kServiceName, kServiceName + sizeof kServiceName - 1);
}

DWORD stateCode(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending: return SERVICE_START_PENDING;
    case ServiceState::Running: return SERVICE_RUNNING;
    case ServiceState::StopPending: return SERVICE_STOP_PENDING;
    case ServiceState::Stopped: return SERVICE_STOPPED;
  }
  // Reached only for a value outside the enum's four states.
  return SERVICE_STOPPED;
}

Control control(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_STOP: return Control::Stop;
    case SERVICE_CONTROL_SHUTDOWN: return Control::Shutdown;
    case SERVICE_CONTROL_INTERROGATE: return Control::Interrogate;
  }
  // Every other code becomes Other, which execute ignores.
  return Control::Other;
}

// The dispatcher calls back into plain functions, so the running service
// lives here for the life of the process.
struct RunningService {
  handler* serviceHandler = nullptr;  // not owned
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  RequestQueue requests;
  std::mutex mu;
  Status lastReported;  // guarded by mu
};
RunningService running;

void report(const Status& status) {
  // Holding mu across SetServiceStatus keeps lastReported and the manager's view in the same order
  // when two reports race.
  std::lock_guard lock(running.mu);
  running.lastReported = status;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = stateCode(status.state);
  s.dwControlsAccepted = status.acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = NO_ERROR;
  s.dwWaitHint = status.waitHintMs;  // check point stays 0
  SetServiceStatus(running.statusHandle, &s);
}

void reportStopped(const ExitCode& exit) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_STOPPED;
  // With serviceSpecific, for example {true, 1}, the manager gets ERROR_SERVICE_SPECIFIC_ERROR
  // plus 1; otherwise the code is a Win32 error, where 0 is NO_ERROR.
  s.dwWin32ExitCode = exit.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : exit.code;
  s.dwServiceSpecificExitCode = exit.serviceSpecific ? exit.code : 0;
  // Taking mu means Stopped cannot interleave with a report still in flight.
  std::lock_guard lock(running.mu);
  SetServiceStatus(running.statusHandle, &s);
}

// Only queues the request and returns at once; execute acts on it on the handler's thread.
DWORD WINAPI controlHandler(DWORD code, DWORD, LPVOID, LPVOID) {
  Status current;
  {
    std::lock_guard lock(running.mu);
    current = running.lastReported;
  }
  running.requests.push({.control = control(code), .current = current});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  std::wstring name = serviceName();
  running.statusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, nullptr);
  // Without a status handle nothing can be reported, so Execute is never run.
  if (!running.statusHandle) return;
  std::vector<std::string> arguments;
  for (DWORD i = 0; i < argc; ++i) arguments.push_back(tolvek::toUtf8(argv[i]));
  reportStopped(running.serviceHandler->Execute(arguments, running.requests, report));
}

bool sameName(const wchar_t* a, const wchar_t* b) { return lstrcmpiW(a, b) == 0; }

}  // namespace

// The service manager starts every service process itself, so a process
// whose parent is services.exe runs as a service. Unlike a trial start of
// the dispatcher, this answers at once.
std::optional<bool> runsAsService() {
  // The snapshot lists every process with its parent's id; a first pass finds this process's
  // parent id, and a second finds that parent's executable name.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool foundSelf = false;
  std::wstring parentName;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      foundSelf = true;
    }
  }
  if (foundSelf) {
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) parentName = entry.szExeFile;
    }
  }
  CloseHandle(snapshot);
  // If this process is missing from the snapshot, the answer is unknown, and main refuses to
  // start.
  if (!foundSelf) return std::nullopt;
  // lstrcmpiW ignores case; a parent missing from the snapshot leaves parentName empty and gives
  // false.
  return sameName(parentName.c_str(), L"services.exe");
}

bool runServiceDispatcher(handler& h) {
  running.serviceHandler = &h;
  std::wstring name = serviceName();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped; zero means the process could not connect to the service
  // manager.
  return StartServiceCtrlDispatcherW(table) != 0;
}

usbip::StopToken consoleStop() { return {}; }

}  // namespace mic

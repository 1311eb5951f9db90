#pragma once

// Starting a program that inherits exactly its three standard handles and nothing else this
// process holds inheritable at the same moment.
#include <windows.h>

#include <string>
#include <string_view>

#include "internal/windows/handle.h"

namespace tolvek {

struct StandardHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

struct StartedProcess {
  Handle process;  // none when the program did not start
  Handle thread;
  bool listFailed = false;  // the handle list could not be prepared
  DWORD error = 0;          // the system's code of the failure
};

// Starts `application` with `commandLine` in `directory` (this process's own when empty).
// `creationFlags` come on top of EXTENDED_STARTUPINFO_PRESENT; `hidden` hides its window.
StartedProcess startWithHandles(const std::wstring& application, std::wstring commandLine,
                                const std::wstring& directory, const StandardHandles& handles,
                                DWORD creationFlags, bool hidden);

// Appends one argument to a command line, quoted so that CommandLineToArgvW and the C run time
// give it back unchanged.
void appendArgument(std::wstring& line, std::wstring_view argument);

}  // namespace tolvek

/*
 * Builds command lines one argument at a time and starts a child that inherits only the three
 * standard handles it is given. appendArgument adds quotes and escapes only when the argument
 * needs them. startWithHandles sizes and fills a one-entry attribute list that restricts which
 * handles are inherited, then passes that list to CreateProcessW. On failure it returns a
 * StartedProcess with empty handles and the system error code, and listFailed set when the list
 * itself could not be built.
 */
#include "internal/windows/process.h"

#include <memory>

namespace tolvek {

void appendArgument(std::wstring& line, std::wstring_view argument) {
  // Any argument with no space, tab, newline, vertical tab or quote is appended as is. An empty
  // argument is always quoted, or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  // Backslashes are counted rather than copied until the next character shows whether they precede
  // a quote. For example, a\"b becomes "a\\\"b" (quote, a, three backslashes, quote, b, quote).
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote gets one of its own.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

StartedProcess startWithHandles(const std::wstring& application, std::wstring commandLine,
                                const std::wstring& directory, const StandardHandles& handles,
                                DWORD creationFlags, bool hidden) {
  StartedProcess started;
  SIZE_T listBytes = 0;
  // This first call has no list and only reports the size needed, so its result is ignored and
  // listBytes is tested below instead.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
  auto listStorage = std::make_unique<char[]>(listBytes);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.get());
  HANDLE inherited[] = {handles.input, handles.output, handles.error};
  // The list holds each handle once: the output and the error are often the same pipe.
  const SIZE_T listed = handles.error == handles.output ? 2 : 3;
  if (listBytes == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &listBytes) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 listed * sizeof(HANDLE), nullptr, nullptr)) {
    started.listFailed = true;
    started.error = GetLastError();
    if (listBytes != 0) DeleteProcThreadAttributeList(list);
    return started;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // STARTF_USESTDHANDLES makes the child use the handles below. The show-window flag is added only
  // when hidden, so a visible start leaves the child's window at its own default.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | (hidden ? STARTF_USESHOWWINDOW : 0);
  startup.StartupInfo.wShowWindow = hidden ? SW_HIDE : 0;
  startup.StartupInfo.hStdInput = handles.input;
  startup.StartupInfo.hStdOutput = handles.output;
  startup.StartupInfo.hStdError = handles.error;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  // Inheritance is TRUE, but the attribute list narrows it to the listed handles only.
  if (CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                     creationFlags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                     directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info)) {
    // Both handles are owned from here on and close when the StartedProcess is destroyed.
    started.process = Handle(info.hProcess);
    started.thread = Handle(info.hThread);
  } else {
    started.error = GetLastError();
  }
  // The list is deleted on both paths, because it is needed only during CreateProcessW.
  DeleteProcThreadAttributeList(list);
  return started;
}

}  // namespace tolvek

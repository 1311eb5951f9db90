/*
 * Finds the per-user data folder and appends timestamped lines to its log. userData asks the shell
 * for LocalAppData, adds TolvekQor, creates models and then logs beneath it, and throws if any
 * step fails. log opens logs/app.log for appending on every call and writes one line: the seconds
 * since the Unix epoch, a blank, then the message.
 */
#include "core/data_root.h"

#include <windows.h>
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/com_ptr.h"

namespace tolvek {
namespace {

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::filesystem::path userData() {
  wchar_t* raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  // Ownership is taken before hr is checked, so the shell's buffer is freed whether or not the
  // call succeeded.
  std::unique_ptr<wchar_t, TaskMemFree> localAppData(raw);
  if (FAILED(hr) || !localAppData) throw std::runtime_error("LocalAppData unavailable");

  std::filesystem::path root = std::filesystem::path(localAppData.get()) / L"TolvekQor";
  localAppData.reset();
  // models is created before logs, so if logs cannot be made (say, a file already has that name),
  // models is left in place and the filesystem_error propagates.
  std::filesystem::create_directories(root / L"models");
  std::filesystem::create_directories(root / L"logs");
  return root;
}

void log(const std::filesystem::path& root, const std::string& message) {
  // Text mode: the C run time writes every line feed, the message's own included, as CR LF.
  std::unique_ptr<std::FILE, FileClose> file(_wfopen((root / L"logs" / L"app.log").c_str(), L"a"));
  // log never creates the logs folder; if it is missing, the open fails and the line is lost
  // without any report.
  if (!file) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::fprintf(file.get(), "%lld ", static_cast<long long>(seconds));
  std::fwrite(message.data(), 1, message.size(), file.get());
  std::fputc('\n', file.get());
}

}  // namespace tolvek

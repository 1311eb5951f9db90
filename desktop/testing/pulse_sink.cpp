/*
 * Runs shell scripts on the Linux side from inside Wine and uses pactl to add and remove
 * PulseAudio null sinks. runLinux writes its script to /tmp through Wine's Z: drive and starts it
 * with /bin/sh. It then polls for a file carrying the exit status and reads the captured output.
 * NullSink keeps the module index from load-module and unloads it once. AbsentSink unloads
 * matching null-sink modules and loads a fresh one with the stored description when it ends.
 */
#include "desktop/testing/pulse_sink.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <utility>

#include "tests/eventually.h"
#include "tests/files.h"

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;

// The same file seen from both sides: Wine shows the Linux root as drive Z.
struct SharedFile {
  std::string linux;
  fs::path windows;
};

// The stem "s" with ".out" gives "/tmp/s.out" and "Z:\tmp\s.out".
SharedFile sharedFile(const std::string& stem, const char* suffix) {
  const std::string linux = "/tmp/" + stem + suffix;
  return {linux, fs::path("Z:" + linux).make_preferred()};
}

// Strips only trailing newlines, CRs and blanks, such as the line end after pactl's module index.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> runLinux(const std::string& script, std::chrono::milliseconds limit) {
  // The process id and a shared counter make file names unique across calls, threads and test
  // processes.
  static std::atomic<int> counter{0};
  const std::string stem = "tolvek-desktop-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(counter++);
  const SharedFile body = sharedFile(stem, ".sh");
  const SharedFile output = sharedFile(stem, ".out");
  const SharedFile done = sharedFile(stem, ".done");
  // The status goes to a ".part" file first and is then renamed. The done file therefore appears
  // only once it is complete.
  std::ofstream(body.windows, std::ios::binary)
      << "(" << script << ") >" << output.linux << " 2>&1\n"
      << "echo $? >" << done.linux << ".part && mv " << done.linux << ".part " << done.linux
      << "\n";

  std::wstring commandLine = L"Z:\\bin\\sh " + fs::path(body.linux).wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  std::optional<std::string> result;
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &created)) {
    if (created.hThread) CloseHandle(created.hThread);
    if (created.hProcess) CloseHandle(created.hProcess);
    // A result exists only when the done file appears within the limit and holds status 0. A
    // non-zero status gives nothing, even if there is output.
    if (tolvek_test::eventually([&] { return fs::exists(done.windows); }, limit) &&
        trimmed(tolvek_test::readFile(done.windows)) == "0") {
      result = trimmed(tolvek_test::readFile(output.windows));
    }
  }
  std::error_code ignored;
  // The files are removed whatever the outcome; removal errors are ignored.
  for (const SharedFile* file : {&body, &output, &done}) fs::remove(file->windows, ignored);
  return result;
}

namespace {

// Loads a null sink; the module index that pactl printed, or empty.
std::string loadNullSink(const std::string& name, const std::string& description) {
  return runLinux("pactl load-module module-null-sink sink_name=" + name +
                  " \"sink_properties='device.description=\\\"" + description +
                  "\\\"'\" rate=48000")
      .value_or("");
}

}  // namespace

NullSink::NullSink(const std::string& name, const std::string& description)
    : module_(loadNullSink(name, description)) {}

NullSink::~NullSink() { unload(); }

// On a failed unload, module_ is kept so a later call can retry; the destructor ignores the
// result.
bool NullSink::unload() {
  if (module_.empty()) return true;
  if (!runLinux("pactl unload-module " + module_)) return false;
  module_.clear();
  return true;
}

AbsentSink::AbsentSink(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {
  // awk picks null-sink modules whose arguments hold sink_name=<name> followed by a blank, tab or
  // line end, so "a" does not match "ab". removed_ is true only when the whole command exits 0.
  removed_ = runLinux("pactl unload-module $(pactl list short modules | awk '$2 == \"module-null-sink\" && "
                      "/sink_name=" + name_ + "([ \\t]|$)/ {print $1}')")
                 .has_value();
}

AbsentSink::~AbsentSink() {
  // The sink is reloaded only if it was removed; a failed reload goes unnoticed.
  if (removed_) loadNullSink(name_, description_);
}

}  // namespace tolvek::testing

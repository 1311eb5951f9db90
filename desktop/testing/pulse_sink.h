#pragma once

// PulseAudio null sinks made and removed from inside Wine, so a test can make an audio
// endpoint appear and disappear under a running program.
#include <chrono>
#include <optional>
#include <string>

namespace tolvek::testing {

// Runs a Linux shell script and returns its output once it has ended, or nothing when it
// does not end within the limit or cannot be started. Wine starts Linux programs through
// CreateProcessW but hands back no handle to wait on, so the script reports through files.
std::optional<std::string> runLinux(const std::string& script,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// A null sink that lives until unload() or the end of the object; Wine lists it as a
// render endpoint named `description` and a capture endpoint "Monitor of <description>".
class NullSink {
 public:
  NullSink(const std::string& name, const std::string& description);
  ~NullSink();
  NullSink(const NullSink&) = delete;
  NullSink& operator=(const NullSink&) = delete;

  bool loaded() const { return !module_.empty(); }
  bool unload();

 private:
  std::string module_;  // the module index that pactl printed
};

// Takes a null sink of the test environment away while it lives and makes it again, with its
// description, afterwards.
class AbsentSink {
 public:
  AbsentSink(std::string name, std::string description);
  ~AbsentSink();
  AbsentSink(const AbsentSink&) = delete;
  AbsentSink& operator=(const AbsentSink&) = delete;

  bool removed() const { return removed_; }

 private:
  std::string name_;
  std::string description_;
  bool removed_ = false;
};

}  // namespace tolvek::testing

/*
 * Creates a uniquely named folder under the system temporary folder for one test and deletes it
 * with its contents when the object goes out of scope. Copying is disabled, so only one object
 * owns the removal.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define TOLVEK_PID _getpid()
#else
#include <unistd.h>
#define TOLVEK_PID getpid()
#endif

namespace tolvek_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // Process id, per-process counter and clock tick together keep names distinct across
    // concurrent processes and within one.
    static std::atomic<int> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("tolvek-test-" + std::to_string(TOLVEK_PID) + "-" + std::to_string(counter++) + "-" +
             std::to_string(stamp));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // Removal errors are ignored so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvek_test

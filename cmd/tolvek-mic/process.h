// Running an outside program and collecting what it prints: the one place
// where the service program meets the platform's process API.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/usbip/stop.h"

namespace mic {

using Clock = std::chrono::steady_clock;

// When a piece of work has to give up: a stop request or a point in time,
// whichever comes first.
struct Cancellation {
  usbip::StopToken stop;
  Clock::time_point deadline = Clock::time_point::max();

  // The same cancellation, also raised `limit` from now.
  Cancellation within(Clock::duration limit) const {
    return {stop, std::min(deadline, Clock::now() + limit)};
  }
};

struct ProcessRun {
  std::string output;  // standard output and standard error, in the order written
  std::string error;   // empty when the program exited with code 0
};

// Starts `program` with `arguments` in `workingDirectory`, hidden, with no
// standard input, and waits for it to end. When `cancel` is raised first,
// the program is killed.
ProcessRun runProcess(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::filesystem::path& workingDirectory,
                      const Cancellation& cancel);

// The value of an environment variable as a path; empty when missing.
std::filesystem::path environmentPath(const char* name);

}  // namespace mic

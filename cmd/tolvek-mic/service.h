// The service side of the program: what the service manager asks, what the
// program reports back, and the handler that runs the body under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tolvek-mic/logger.h"
#include "internal/usbip/stop.h"

namespace mic {

using namespace std::chrono_literals;

constexpr char kServiceName[] = "TolvekQorMic";
constexpr uint32_t kStopWaitHintMs = 20000;
constexpr auto kStopGrace = 18s;

enum class ServiceState { StartPending, Running, StopPending, Stopped };
enum class Control { Stop, Shutdown, Interrogate, Other };

struct Status {
  ServiceState state = ServiceState::Stopped;
  bool acceptsStop = false;  // also Shutdown
  uint32_t waitHintMs = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

struct ChangeRequest {
  Control control = Control::Other;
  Status current;  // the status last reported, for Interrogate
};

struct ExitCode {
  bool serviceSpecific = false;
  uint32_t code = 0;

  friend bool operator==(const ExitCode&, const ExitCode&) = default;
};

// Change requests from the service manager, waited for by the handler.
class RequestQueue {
 public:
  void push(ChangeRequest request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    arrived_.notify_all();
  }
  // The next request; none once `cancel` is raised first.
  std::optional<ChangeRequest> pop(const usbip::StopToken& cancel) {
    std::unique_lock lock(mu_);
    if (!usbip::WaitOrStop(arrived_, lock, cancel, [&] { return !requests_.empty(); })) return std::nullopt;
    ChangeRequest request = requests_.front();
    requests_.pop_front();
    return request;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<ChangeRequest> requests_;
};

using StatusReports = std::function<void(const Status&)>;
using Body = std::function<std::string(const usbip::StopToken&)>;

// Runs `body` as the service's work: reports the states, turns Stop and
// Shutdown into the body's stop signal and waits `stopGrace` at most for it.
ExitCode execute(const Body& body, std::chrono::steady_clock::duration stopGrace, Logger& log,
                 RequestQueue& requests, const StatusReports& reports);

struct handler {
  ExitCode Execute(const std::vector<std::string>& arguments, RequestQueue& requests,
                   const StatusReports& reports);
};

// Ends the process with `code` once the service has stopped, standard output
// and error flushed, without destroying static objects: a body left running
// after its stop grace may still be using them.
[[noreturn]] void endProcess(int code);

// Platform: whether the process was started by the service manager; none
// when that cannot be told.
std::optional<bool> runsAsService();

// Platform: runs the service dispatcher for the service `kServiceName` with
// `h`; returns once the service has stopped, false when it cannot run.
bool runServiceDispatcher(handler& h);

// Platform: the console mode's stop signal, raised when the process is asked
// to end (SIGTERM or SIGINT on Linux) and never on Windows. Called before
// any other thread starts.
usbip::StopToken consoleStop();

}  // namespace mic

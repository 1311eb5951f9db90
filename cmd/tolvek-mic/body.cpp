#include "cmd/tolvek-mic/body.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace mic {
namespace {

// What the body waits on besides its stop signal, filled in by the serving thread.
struct Events {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::string> served;  // the result of the server's serve

  void setServed(std::string error) {
    std::lock_guard lock(mu);
    served = std::move(error);
    changed.notify_all();
  }
};

// Runs `f` when the scope ends, whichever way.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { f_(); }

 private:
  F f_;
};

// The next due time of a `period` timer whose ticks fell due at `due`,
// `due` + `period`, ...: ticks missed meanwhile count as one.
Clock::time_point nextTick(Clock::time_point due, Clock::duration period) {
  auto now = Clock::now();
  while (due <= now) due += period;
  return due;
}

void attachCheck(const Cancellation& cancel, Clock::duration runLimit, Logger& log) {
  ProcessRun listing = command(cancel, listPortsArguments(), runLimit);
  if (!listing.error.empty() || !ownPorts(listing.output).empty()) return;
  ProcessRun attach = command(cancel, attachArguments(), runLimit);
  if (attach.error.empty()) return;
  std::string_view output = trimmedSpace(attach.output);
  log.printf("attach failed: %s: %.*s", attach.error.c_str(), static_cast<int>(output.size()),
             output.data());
}

}  // namespace

std::string runBody(const usbip::StopToken& stop, const std::function<MadeServer()>& makeServer,
                    Logger& log, const BodyTiming& timing) {
  MadeServer made = makeServer();
  if (!made.error.empty()) return made.error;
  UsbipServer& server = *made.server;

  Events events;
  // Ends the wait for the server to listen on a stop, or when serve returns
  // without listening.
  usbip::StopScope readyWait(stop);
  // Joined before the server goes: serve ends once `stop` is raised, and the
  // body returns only after that or after serve has returned.
  std::jthread serving([&] {
    events.setServed(server.serve(stop));
    readyWait.Cancel();
  });
  if (!server.waitReady(readyWait.Token())) {
    std::lock_guard lock(events.mu);
    return events.served.value_or("");
  }

  auto due = Clock::now() + timing.attachCheckPeriod;
  OnExit exitStep([&] { detachOwnPorts(timing.detachStepLimit, timing.clientRunLimit); });
  for (;;) {
    attachCheck(Cancellation{stop}, timing.clientRunLimit, log);
    std::unique_lock lock(events.mu);
    if (usbip::WaitUntilOrStop(events.changed, lock, stop, due, [&] { return events.served.has_value(); })) {
      return *events.served;
    }
    if (stop.StopRequested()) return {};
    due = nextTick(due, timing.attachCheckPeriod);
  }
}

}  // namespace mic

/*
 * Runs the service body on its own thread and answers change requests on the calling thread until
 * the body ends or a stop arrives. Both threads share a BodyRun through shared_ptr, so a detached
 * body still has its stop source and promise. On a stop, execute waits at most stopGrace for the
 * body.
 */
#include "cmd/tolvek-mic/service.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace mic {
namespace {

// Shared with the body's thread, which may outlive `execute` when the body
// does not end within the grace after a stop.
struct BodyRun {
  usbip::StopSource stop;
  usbip::StopSource finished;
  std::promise<std::string> result;
};

}  // namespace

ExitCode execute(const Body& body, std::chrono::steady_clock::duration stopGrace, Logger& log,
                 RequestQueue& requests, const StatusReports& reports) {
  reports(Status{.state = ServiceState::StartPending});

  auto run = std::make_shared<BodyRun>();
  std::future<std::string> result = run->result.get_future();
  std::thread task([run, body] {
    run->result.set_value(body(run->stop.Token()));
    // Raising finished wakes the pop below, so a body that ends on its own also ends the request
    // loop.
    run->finished.RequestStop();
  });

  reports(Status{.state = ServiceState::Running, .acceptsStop = true});
  for (;;) {
    std::optional<ChangeRequest> request = requests.pop(run->finished.Token());
    if (!request) {
      task.join();
      std::string error = result.get();
      if (error.empty()) return {};
      log.printf("%s", error.c_str());
      return {.serviceSpecific = true, .code = 1};
    }
    switch (request->control) {
      case Control::Stop:
      case Control::Shutdown:
        reports(Status{.state = ServiceState::StopPending, .waitHintMs = kStopWaitHintMs});
        run->stop.RequestStop();
        // The stop is reported ready either way, so a slow body never delays the service's end
        // past the grace.
        if (result.wait_for(stopGrace) == std::future_status::ready) {
          task.join();
        } else {
          task.detach();  // the process ends without it
        }
        return {};
      case Control::Interrogate:
        reports(request->current);
        break;
      case Control::Other:
        break;
    }
  }
}

void endProcess(int code) {
  std::fflush(nullptr);
  // _Exit skips static destructors and atexit handlers, so buffered output is flushed first.
  std::_Exit(code);
}

}  // namespace mic

// Runs the service's work with a body that ignores its stop, so that it
// outlives its stop grace, and then ends the way tolvek-mic does once the
// service has stopped. A static object stands for those the left body uses
// (the port-line pattern, the standard logger): when it is destroyed while
// the body runs, the process fails.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cmd/tolvek-mic/address.h"
#include "cmd/tolvek-mic/client.h"
#include "cmd/tolvek-mic/service.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> destroyed{false};

struct InUse {
  ~InUse() {
    destroyed = true;
    std::this_thread::sleep_for(200ms);  // time for the body to notice
  }
} inUse;

std::string ignoreStop(const usbip::StopToken& stop) {
  bool told = false;
  for (;;) {
    if (destroyed) {
      std::fputs("static objects destroyed under the body\n", stderr);
      std::abort();
    }
    if (stop.StopRequested() && !told) {
      std::puts("stop ignored");
      std::fflush(stdout);
      told = true;
    }
    mic::ownPorts("Port 00:\n-> " + mic::ownPortTarget() + "\n");
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

int main() {
  mic::RequestQueue requests;
  requests.push({.control = mic::Control::Stop, .current = {}});
  mic::execute(ignoreStop, 100ms, mic::standardLogger(), requests, [](const mic::Status&) {});
  mic::endProcess(0);
}

#include "cmd/tolvek-mic/service.h"

#include <signal.h>

#include <thread>

namespace mic {

// There is no service manager here: only the console mode runs.
std::optional<bool> runsAsService() { return false; }

bool runServiceDispatcher(handler&) { return false; }

usbip::StopToken consoleStop() {
  // Never destroyed: the waiting thread may outlive main.
  static auto* stop = new usbip::StopSource;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked here, so in every thread started later: only the waiting thread
  // takes them, and outside any signal handler.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    stop->RequestStop();
  }).detach();
  return stop->Token();
}

}  // namespace mic

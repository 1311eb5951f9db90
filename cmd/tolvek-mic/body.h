// The service body: serve the emulated device over USB/IP and keep it
// attached to this machine through the outside client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cmd/tolvek-mic/client.h"
#include "cmd/tolvek-mic/logger.h"
#include "internal/usbip/stop.h"

namespace mic {

constexpr auto kAttachCheckPeriod = 5s;

// The USB/IP server as the body drives it.
class UsbipServer {
 public:
  virtual ~UsbipServer() = default;
  // Serves until `stop`; an error when it cannot listen or accept.
  virtual std::string serve(usbip::StopToken stop) = 0;
  // Waits until the server listens (true) or `cancel` is raised (false).
  virtual bool waitReady(usbip::StopToken cancel) = 0;
};

struct MadeServer {
  std::unique_ptr<UsbipServer> server;
  std::string error;  // set when the device or the server could not be made
};

struct BodyTiming {
  Clock::duration attachCheckPeriod = kAttachCheckPeriod;
  Clock::duration clientRunLimit = kClientRunLimit;
  Clock::duration detachStepLimit = kDetachStepLimit;
};

// Runs the body until `stop` or a server failure; the error, or empty.
std::string runBody(const usbip::StopToken& stop, const std::function<MadeServer()>& makeServer,
                    Logger& log, const BodyTiming& timing = {});

// The service body with the service's own device, address and logger.
std::string serve(const usbip::StopToken& stop);

}  // namespace mic

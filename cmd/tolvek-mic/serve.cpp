// The service body with the service's own device and USB/IP server.
#include <memory>
#include <utility>

#include "cmd/tolvek-mic/address.h"
#include "cmd/tolvek-mic/body.h"
#include "internal/uac1/device.h"
#include "internal/usbip/server.h"

namespace mic {
namespace {

constexpr int kRingMs = 40;

// Adapts a usbip server to the UsbipServer interface that runBody drives, and owns the device the
// server exposes.
class ServiceServer : public UsbipServer {
 public:
  // Members initialize in declaration order, so device_ is set before the server is given
  // device_.get().
  explicit ServiceServer(std::unique_ptr<uac1::Device> device)
      : device_(std::move(device)),
        server_(usbip::NewServer(listeningAddress(), {device_.get()}, &usbip::DiscardLogger())) {}

  std::string serve(usbip::StopToken stop) override { return server_->Serve(std::move(stop)); }
  bool waitReady(usbip::StopToken cancel) override { return server_->Ready().Wait(std::move(cancel)); }

 private:
  std::unique_ptr<uac1::Device> device_;  // outlives the server
  std::unique_ptr<usbip::Server> server_;
};

// When the device cannot be made, returns no server along with the device's error text.
MadeServer makeServiceServer() {
  std::unique_ptr<uac1::Device> device;
  if (std::string error = uac1::NewDevice(kCableNumber, kRingMs, device); !error.empty()) {
    return {nullptr, error};
  }
  return {std::make_unique<ServiceServer>(std::move(device)), {}};
}

}  // namespace

// The same body runs in console mode, called directly, and in the service, through execute.
std::string serve(const usbip::StopToken& stop) {
  return runBody(stop, makeServiceServer, standardLogger());
}

}  // namespace mic

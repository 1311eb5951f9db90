#pragma once

// The USB/IP server: exports emulated devices over TCP, runs the management
// phase on each connection and, after an accepted import, its URB phase.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/uac1/device.h"
#include "internal/usbip/logger.h"
#include "internal/usbip/protocol.h"
#include "internal/usbip/socket.h"
#include "internal/usbip/stop.h"
#include "internal/usbip/stream.h"

namespace usbip {

class Server {
 public:
  Server(std::string address, std::vector<uac1::Device*> devices, ::usbip::Logger& logger);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string Address;
  const std::vector<uac1::Device*> Devices;  // not owned; they outlive the server
  ::usbip::Logger& Logger;
  // How long a connection may take for its management request; the service
  // keeps the default.
  std::chrono::milliseconds HandshakeTimeout = std::chrono::seconds(30);
  // How long one reply of the URB phase may take to leave; no host lets
  // replies wait that long.
  std::chrono::milliseconds ReplyTimeout = std::chrono::seconds(5);

  // Raised once Serve listens.
  const Signal& Ready() const { return ready_; }
  // The address Serve listens on (its real port when Address asked for port
  // 0); empty while it does not listen.
  std::string ListeningAddress() const;

  // Accepts and handles connections until stop is raised (then "") or accept
  // fails (then its error); a failure to listen is returned at once. Every
  // connection has been closed when it returns.
  std::string Serve(StopToken stop);

 private:
  // Accepts until accept fails, then ends every connection and waits for
  // their tasks; the error is none after a stop.
  std::string acceptConnections(StopScope& c, Socket& listener);
  // heard is set once the client's first byte has arrived.
  void handleConnection(StopToken stop, std::shared_ptr<Socket> connection, std::atomic<bool>& heard);
  void handleImport(BufferedReader& reader, Socket& connection, const std::string& client);
  uac1::Device* findDevice(const std::string& busID) const;
  std::string writeDeviceList(Writer& w) const;
  // Runs the connection's URB phase for device; a stop ends it by closing
  // the connection.
  void handleURBs(BufferedReader& reader, Socket& connection, uac1::Device& device);
  void log(const char* format, ...) const;

  mutable std::mutex mu_;
  std::unique_ptr<Socket> listener_;  // guarded by mu_
  std::atomic<std::uint64_t> urbCount_{0};
  Signal ready_;
  std::once_flag readyOnce_;
  std::atomic<bool> imported_{false};
};

// Makes a server for address with devices; a null logger drops every line.
std::unique_ptr<Server> NewServer(std::string address, std::vector<uac1::Device*> devices,
                                  Logger* logger = nullptr);

}  // namespace usbip

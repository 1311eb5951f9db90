#pragma once

// A small USB/IP client for the server's tests: it speaks the host's side of
// the management and URB phases over a real TCP connection.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/usbip/protocol.h"
#include "internal/usbip/socket.h"

namespace usbip::test {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A RET_SUBMIT or RET_UNLINK as the client reads it.
struct Reply {
  std::uint32_t command = 0;
  std::uint32_t sequence = 0;
  std::int32_t status = 0;
  std::uint32_t actualLength = 0;
  std::uint32_t startFrame = 0;
  std::uint32_t numberOfPackets = 0;
  std::uint32_t errorCount = 0;
  Bytes data;
  std::vector<IsoPacket> packets;
  Clock::time_point arrived;
};

// A control SETUP packet.
std::array<std::uint8_t, 8> setup(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                                  std::uint16_t wIndex, std::uint16_t wLength);

class Client {
 public:
  std::string connect(const std::string& address);
  // Sends OP_REQ_IMPORT and reads the reply header (and the device record
  // when the status is 0).
  std::string importDevice(const std::string& busID, std::uint32_t& status, Bytes& record);
  // Sends OP_REQ_DEVLIST and reads everything until the server closes.
  std::string listDevices(Bytes& reply);

  std::string submitControl(std::uint32_t sequence, std::uint32_t direction,
                            const std::array<std::uint8_t, 8>& setupPacket, std::uint32_t transferLength,
                            const Bytes& data = {});
  // An isochronous transfer with one packet per length, at consecutive
  // offsets; transferLength 0 means the sum of the lengths.
  std::string submitIso(std::uint32_t sequence, std::uint32_t endpoint, std::uint32_t direction,
                        const std::vector<std::uint32_t>& packetLengths, const Bytes& data = {},
                        std::uint32_t transferLength = 0);
  std::string submit(std::uint32_t sequence, std::uint32_t endpoint, std::uint32_t direction,
                     std::uint32_t transferLength, std::uint32_t numberOfPackets, const Bytes& data,
                     const std::vector<std::uint32_t>& packetLengths,
                     const std::array<std::uint8_t, 8>& setupPacket = {});
  std::string unlink(std::uint32_t sequence, std::uint32_t target);
  std::string sendRaw(const Bytes& bytes);
  // Between these two, messages are gathered and then written at once, so that a burst
  // reaches the server together however loaded the machine is.
  void beginBatch() { batching_ = true; }
  // The last holdBack bytes are kept back for sendHeldBack, so that the
  // server has the rest at once and a command that has partly arrived.
  std::string endBatch(std::size_t holdBack = 0);
  std::string sendHeldBack();

  // Reads the next reply; IN data is expected for sequence numbers that
  // this client submitted as IN.
  std::string readReply(Reply& out);
  // True when the server has closed the connection (reads end of stream or
  // an error) within the timeout.
  bool closedWithin(std::chrono::milliseconds timeout);
  Socket& socket() { return *socket_; }

 private:
  std::string readFull(std::uint8_t* p, std::size_t n);

  std::unique_ptr<Socket> socket_;
  std::map<std::uint32_t, std::uint32_t> directions_;  // sequence -> direction
  bool batching_ = false;
  Bytes batch_;
  Bytes heldBack_;
};

// Empty when the reply is what a host driver accepts: the actual length is
// the sum of the packets' actual lengths, IN data is exactly that long and
// each packet echoes its request's offset and length.
std::string checkIsoReply(const Reply& reply, const std::vector<std::uint32_t>& packetLengths, bool in);

}  // namespace usbip::test

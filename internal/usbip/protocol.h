#pragma once

// The USB/IP messages, byte for byte, and their codec. All integer fields are
// big-endian. Every reader reads through the connection's BufferedReader and
// every writer writes to the connection itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/uac1/device.h"
#include "internal/usbip/stream.h"

namespace usbip {

inline constexpr std::uint16_t kProtocolVersion = 0x0111;
inline constexpr std::uint16_t kOpReqDevlist = 0x8005;
inline constexpr std::uint16_t kOpRepDevlist = 0x0005;
inline constexpr std::uint16_t kOpReqImport = 0x8003;
inline constexpr std::uint16_t kOpRepImport = 0x0003;
inline constexpr std::uint32_t kCmdSubmit = 1;
inline constexpr std::uint32_t kCmdUnlink = 2;
inline constexpr std::uint32_t kRetSubmit = 3;
inline constexpr std::uint32_t kRetUnlink = 4;
inline constexpr std::uint32_t kDirOut = 0;
inline constexpr std::uint32_t kDirIn = 1;
inline constexpr std::int32_t kStatusStall = uac1::statusStall;  // negated EPIPE
inline constexpr std::int32_t kStatusCancelled = -104;  // negated ECONNRESET
inline constexpr std::uint32_t kMaxTransferLength = 0x40000;
inline constexpr std::uint32_t kMaxIsoPackets = 4096;
inline constexpr std::uint32_t kNotIsochronous = 0xFFFFFFFF;

inline constexpr std::size_t kOpHeaderSize = 8;
inline constexpr std::size_t kBusIDSize = 32;
inline constexpr std::size_t kBasicHeaderSize = 20;
inline constexpr std::size_t kUrbHeaderSize = 48;  // every URB message's fixed part
inline constexpr std::size_t kIsoPacketSize = 16;
inline constexpr std::size_t kDeviceRecordSize = 312;
inline constexpr std::size_t kPathSize = 256;
// The interface entries that follow each device record in a device list:
// class, subclass, protocol, padding of interfaces 0, 1 and 2.
inline constexpr std::array<std::uint8_t, 12> kInterfaceEntries = {
    0x01, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00};

struct OpHeader {
  std::uint16_t Version = 0;
  std::uint16_t Code = 0;
  std::uint32_t Status = 0;
};

struct BasicHeader {
  std::uint32_t Command = 0;
  std::uint32_t Sequence = 0;
  std::uint32_t DeviceID = 0;
  std::uint32_t Direction = 0;
  std::uint32_t Endpoint = 0;
};

struct SubmitRequest {
  BasicHeader Basic;
  std::uint32_t TransferFlags = 0;
  std::uint32_t TransferBufferLength = 0;
  std::uint32_t StartFrame = 0;
  std::uint32_t NumberOfPackets = 0;
  std::uint32_t Interval = 0;
  std::array<std::uint8_t, 8> Setup{};

  bool IsIsochronous() const { return NumberOfPackets != 0 && NumberOfPackets != kNotIsochronous; }
};

struct IsoPacket {
  std::uint32_t Offset = 0;
  std::uint32_t Length = 0;
  std::uint32_t ActualLength = 0;
  std::int32_t Status = 0;
};

struct parsedSubmit {
  SubmitRequest req;
  std::vector<std::uint8_t> out;     // OUT data; empty when none
  std::vector<IsoPacket> packets;    // empty unless isochronous
  std::chrono::steady_clock::time_point completeAt{};  // set by the URB phase
};

// Big-endian integers: read from p, or appended to b.
std::uint16_t be16(const std::uint8_t* p);
std::uint32_t be32(const std::uint8_t* p);
void putBE16(std::vector<std::uint8_t>& b, std::uint16_t v);
void putBE32(std::vector<std::uint8_t>& b, std::uint32_t v);

// Management phase.
std::string readOpHeader(BufferedReader& r, OpHeader& out);
std::string writeOpHeader(Writer& w, std::uint16_t code, std::uint32_t status);
// The 312-byte device record; each field is its own write.
std::string writeUSBDevice(Writer& w, const uac1::Device& device);

// URB phase.
std::string readBasicHeader(BufferedReader& r, BasicHeader& out);
std::string readSubmitBody(BufferedReader& r, const BasicHeader& basic, SubmitRequest& out);
std::string readIsoPackets(BufferedReader& r, std::uint32_t count, std::vector<IsoPacket>& out);
// The rest of a SUBMIT after its basic header; on an error out is left empty.
std::string readSubmit(BufferedReader& r, const BasicHeader& basic, parsedSubmit& out);
// The rest of an UNLINK after its basic header: the target sequence number
// and 24 ignored bytes.
std::string readUnlinkBody(BufferedReader& r, std::uint32_t& targetSequence);
// How many bytes the readers above take for the URB command whose first
// bytes are head: the whole command, or the part after which they refuse
// it; 0 while head is too short to tell.
std::size_t urbCommandSize(std::span<const std::uint8_t> head);
// Encodes a whole RET_SUBMIT into message with a data region of dataLength
// zero bytes (none unless status is 0) and returns that region, for the
// caller to fill in place.
std::span<std::uint8_t> encodeRetSubmit(std::vector<std::uint8_t>& message, std::int32_t status,
                                        std::uint32_t actualLength, std::uint32_t dataLength,
                                        std::uint32_t errorCount, const SubmitRequest& request,
                                        std::span<const IsoPacket> packets);
// Builds the whole RET_SUBMIT in one buffer and writes it with one writeAll.
std::string writeRetSubmit(Writer& w, std::int32_t status, std::uint32_t actualLength,
                           std::span<const std::uint8_t> data, std::uint32_t errorCount,
                           const SubmitRequest& request, std::span<const IsoPacket> packets);
std::string writeRetUnlink(Writer& w, const BasicHeader& unlink, std::int32_t status);

std::string writeAll(Writer& w, std::span<const std::uint8_t> bytes);
// n zero bytes with the first min(text size, n) bytes of text copied in.
std::vector<std::uint8_t> fixedString(std::string_view text, std::size_t n);

}  // namespace usbip

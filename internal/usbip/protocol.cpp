/*
 * Encodes and decodes USB/IP management and URB messages as big-endian fields, reading through the
 * BufferedReader's readFull and writing through writeAll. A SUBMIT is read in stages:
 * readBasicHeader, then readSubmit, which runs readSubmitBody, takes any OUT data and finishes
 * with readIsoPackets. urbCommandSize predicts from raw header bytes how much those stages
 * consume. Replies are built whole in a byte vector, so each RET_SUBMIT or RET_UNLINK goes out in
 * one writeAll, while writeUSBDevice writes each record field separately. Errors come back as
 * strings, empty on success.
 */
#include "internal/usbip/protocol.h"

#include <algorithm>
#include <cstdio>

#include "internal/uac1/device.h"

namespace usbip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// out is assigned only after all four bytes arrive, so a failed read leaves it unchanged.
std::string readU32(BufferedReader& r, std::uint32_t& out) {
  std::uint8_t b[4];
  if (std::string err = r.readFull(b); !err.empty()) return err;
  out = be32(b);
  return {};
}

// Callers pass uint16 or uint32 values, which convert to long long for the %ll conversions;
// snprintf cuts the message at 63 characters.
std::string formatted(const char* format, long long value) {
  char msg[64];
  std::snprintf(msg, sizeof msg, format, value);
  return msg;
}

// Appends a reply's 20-byte basic header: the given command and the request's sequence, then three
// zero words.
void putBasicReply(Bytes& b, std::uint32_t command, std::uint32_t sequence) {
  putBE32(b, command);
  putBE32(b, sequence);
  putBE32(b, 0);  // device id
  putBE32(b, 0);  // direction
  putBE32(b, 0);  // endpoint
}

}  // namespace

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Each byte is widened before shifting so that p[0] << 24 cannot overflow a promoted int when p[0]
// is 0x80 or above.
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void putBE16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void putBE32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A Writer may take only part of the span per call, hence the loop. A zero or negative count
// without an error becomes kShortWrite so a stalled writer cannot loop forever, and the min keeps
// a count above the span's size from overrunning it.
std::string writeAll(Writer& w, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const IoResult r = w.write(bytes);
    if (!r.err.empty()) return r.err;
    if (r.n <= 0) return kShortWrite;
    bytes = bytes.subspan(std::min(static_cast<std::size_t>(r.n), bytes.size()));
  }
  return {};
}

// Text longer than n is cut to exactly n bytes with no terminating zero; shorter text is
// zero-padded.
std::vector<std::uint8_t> fixedString(std::string_view text, std::size_t n) {
  Bytes field(n, 0);
  std::copy_n(text.begin(), std::min(text.size(), n), field.begin());
  return field;
}

// All 8 bytes are consumed before the version check, so a rejected header still advances the
// stream by 8 while out stays unchanged.
std::string readOpHeader(BufferedReader& r, OpHeader& out) {
  std::uint8_t b[kOpHeaderSize];
  if (std::string err = r.readFull(b); !err.empty()) return err;
  const OpHeader h{be16(b), be16(b + 2), be32(b + 4)};
  // For example, version 0x0100 yields "unsupported USB/IP version 0x0100".
  if (h.Version != kProtocolVersion) return formatted("unsupported USB/IP version 0x%04llx", h.Version);
  out = h;
  return {};
}

std::string writeOpHeader(Writer& w, std::uint16_t code, std::uint32_t status) {
  Bytes b;
  putBE16(b, kProtocolVersion);
  putBE16(b, code);
  putBE32(b, status);
  return writeAll(w, b);
}

// Field sizes add up to the 312-byte record: 256 path, 32 bus id, three 4-byte words, three 2-byte
// words and six single bytes. The descriptor must hold at least 18 bytes, since index 17 is read.
std::string writeUSBDevice(Writer& w, const uac1::Device& device) {
  char path[kPathSize + 1];
  // The buffer has room for kPathSize characters plus snprintf's terminator; a longer result is
  // cut, and fixedString then pads the path field to 256 bytes.
  std::snprintf(path, sizeof path, "/sys/devices/platform/brindle-wire/%s", device.BusID.c_str());
  const Bytes& d = device.Descriptors.Device;
  auto u32 = [](std::uint32_t v) { Bytes b; putBE32(b, v); return b; };
  // Reassembles a little-endian descriptor field and re-emits it big-endian: bytes 0x34, 0x12 give
  // 0x1234, written as 12 34.
  auto u16 = [](const std::uint8_t* le) { Bytes b; putBE16(b, static_cast<std::uint16_t>(le[0] | le[1] << 8)); return b; };
  const Bytes fields[] = {
      fixedString(path, kPathSize),
      fixedString(device.BusID, kBusIDSize),
      u32(1),                                          // bus number
      u32(static_cast<std::uint32_t>(device.Number)),  // device number
      u32(2),                                          // full speed
      u16(&d[8]),                                      // idVendor
      u16(&d[10]),                                     // idProduct
      u16(&d[12]),                                     // bcdDevice
      {d[4]},                                          // bDeviceClass
      {d[5]},                                          // bDeviceSubClass
      {d[6]},                                          // bDeviceProtocol
      {1},                                             // bConfigurationValue
      {d[17]},                                         // bNumConfigurations
      {3},                                             // bNumInterfaces
  };
  // A write error partway through returns at once, leaving the earlier fields already written.
  for (const Bytes& field : fields) {
    if (std::string err = writeAll(w, field); !err.empty()) return err;
  }
  return {};
}

// No field is checked here; command and direction are judged by the callers.
std::string readBasicHeader(BufferedReader& r, BasicHeader& out) {
  std::uint8_t b[kBasicHeaderSize];
  if (std::string err = r.readFull(b); !err.empty()) return err;
  out = {be32(b), be32(b + 4), be32(b + 8), be32(b + 12), be32(b + 16)};
  return {};
}

// Takes the 28 bytes after the basic header, so with it the fixed part is 20 + 20 + 8 = 48 bytes.
// A local copy is filled so out changes only once every field has arrived.
std::string readSubmitBody(BufferedReader& r, const BasicHeader& basic, SubmitRequest& out) {
  SubmitRequest s;
  s.Basic = basic;
  // The list order is the wire order of the five words.
  for (std::uint32_t* field : {&s.TransferFlags, &s.TransferBufferLength, &s.StartFrame, &s.NumberOfPackets,
                               &s.Interval}) {
    if (std::string err = readU32(r, *field); !err.empty()) return err;
  }
  if (std::string err = r.readFull(s.Setup); !err.empty()) return err;
  out = s;
  return {};
}

// out is cleared first, so any failure leaves it empty. Counts 0 and kNotIsochronous both mean no
// packets, matching IsIsochronous. A count above kMaxIsoPackets is refused before allocating or
// reading any descriptor.
std::string readIsoPackets(BufferedReader& r, std::uint32_t count, std::vector<IsoPacket>& out) {
  out.clear();
  if (count == 0 || count == kNotIsochronous) return {};
  if (count > kMaxIsoPackets) return formatted("invalid isochronous packet count %lld", count);
  std::vector<IsoPacket> packets(count);
  for (IsoPacket& p : packets) {
    std::uint8_t b[kIsoPacketSize];
    if (std::string err = r.readFull(b); !err.empty()) return err;
    // The status word is reinterpreted as signed, so 0xFFFFFFE0 becomes -32.
    p = {be32(b), be32(b + 4), be32(b + 8), static_cast<std::int32_t>(be32(b + 12))};
  }
  out = std::move(packets);
  return {};
}

// out is reset first and given the result only after every stage succeeds. A length above
// kMaxTransferLength fails after the 48-byte fixed part is consumed but before any data is read.
std::string readSubmit(BufferedReader& r, const BasicHeader& basic, parsedSubmit& out) {
  out = {};
  parsedSubmit p;
  if (std::string err = readSubmitBody(r, basic, p.req); !err.empty()) return err;
  const std::uint32_t length = p.req.TransferBufferLength;
  if (length > kMaxTransferLength) return formatted("invalid transfer length %lld", length);
  // IN requests carry no data on the wire, even when their length is nonzero.
  if (basic.Direction == kDirOut && length != 0) {
    p.out.resize(length);
    if (std::string err = r.readFull(p.out); !err.empty()) return err;
  }
  if (std::string err = readIsoPackets(r, p.req.NumberOfPackets, p.packets); !err.empty()) return err;
  out = std::move(p);
  return {};
}

std::string readUnlinkBody(BufferedReader& r, std::uint32_t& targetSequence) {
  std::uint32_t target = 0;
  if (std::string err = readU32(r, target); !err.empty()) return err;
  // 48 - 20 - 4 leaves 24 bytes after the target sequence.
  std::uint8_t ignored[kUrbHeaderSize - kBasicHeaderSize - 4];
  if (std::string err = r.readFull(ignored); !err.empty()) return err;
  targetSequence = target;
  return {};
}

// Follows the readers step by step: 20 bytes are needed to see the command, 48 for a SUBMIT. An
// unknown command counts only the basic header, since the caller stops after it. Example: a SUBMIT
// with direction 0, length 100 and 2 packets gives 48 + 100 + 2 * 16 = 180.
std::size_t urbCommandSize(std::span<const std::uint8_t> head) {
  if (head.size() < kBasicHeaderSize) return 0;
  const std::uint32_t command = be32(head.data());
  if (command == kCmdUnlink) return kUrbHeaderSize;
  if (command != kCmdSubmit) return kBasicHeaderSize;  // the rest is never read
  if (head.size() < kUrbHeaderSize) return 0;
  // The fields readBasicHeader and readSubmitBody take, at their places in the header.
  const std::uint32_t direction = be32(head.data() + 12);  // the basic header's fourth
  const std::uint32_t length = be32(head.data() + 24);     // TransferBufferLength
  const std::uint32_t count = be32(head.data() + 32);      // NumberOfPackets
  if (length > kMaxTransferLength) return kUrbHeaderSize;
  std::size_t size = kUrbHeaderSize + (direction == kDirOut ? length : 0);
  // A count above kMaxIsoPackets adds nothing because readIsoPackets refuses it before reading
  // descriptors.
  if (count != kNotIsochronous && count <= kMaxIsoPackets) size += std::size_t{count} * kIsoPacketSize;
  return size;
}

// The header is the basic reply, status, actual length, start frame, packet count, error count and
// 8 padding bytes, 48 bytes in all. The data region and one 16-byte descriptor per packet follow.
// Example: status 0, dataLength 64, no packets gives 112 bytes with the region at 48 to 111;
// status -32 gives 48 bytes and an empty region. The returned span points into b and is invalid
// once b grows.
std::span<std::uint8_t> encodeRetSubmit(Bytes& b, std::int32_t status, std::uint32_t actualLength,
                                        std::uint32_t dataLength, std::uint32_t errorCount,
                                        const SubmitRequest& request, std::span<const IsoPacket> packets) {
  const bool iso = request.IsIsochronous();
  const bool success = status == 0;
  const std::size_t regionSize = success ? dataLength : 0;
  b.clear();
  b.reserve(kUrbHeaderSize + regionSize + packets.size() * kIsoPacketSize);
  putBasicReply(b, kRetSubmit, request.Basic.Sequence);
  putBE32(b, static_cast<std::uint32_t>(status));
  putBE32(b, success ? actualLength : 0);
  putBE32(b, iso ? request.StartFrame : 0);
  putBE32(b, iso ? static_cast<std::uint32_t>(packets.size()) : kNotIsochronous);
  putBE32(b, errorCount);
  b.insert(b.end(), 8, 0);  // padding
  b.insert(b.end(), regionSize, 0);
  for (const IsoPacket& p : packets) {
    putBE32(b, p.Offset);
    putBE32(b, p.Length);
    putBE32(b, p.ActualLength);
    putBE32(b, static_cast<std::uint32_t>(p.Status));
  }
  return std::span(b).subspan(kUrbHeaderSize, regionSize);
}

std::string writeRetSubmit(Writer& w, std::int32_t status, std::uint32_t actualLength,
                           std::span<const std::uint8_t> data, std::uint32_t errorCount,
                           const SubmitRequest& request, std::span<const IsoPacket> packets) {
  Bytes b;
  const auto region = encodeRetSubmit(b, status, actualLength, static_cast<std::uint32_t>(data.size()), errorCount,
                                      request, packets);
  // region is sized from data on success and is empty otherwise, so on failure no data is copied.
  std::copy_n(data.begin(), region.size(), region.begin());
  return writeAll(w, b);
}

// 20 + 4 + 24 = 48 bytes. A status of kStatusCancelled, -104, goes on the wire as 0xFFFFFF98.
std::string writeRetUnlink(Writer& w, const BasicHeader& unlink, std::int32_t status) {
  Bytes b;
  b.reserve(kUrbHeaderSize);
  putBasicReply(b, kRetUnlink, unlink.Sequence);
  putBE32(b, static_cast<std::uint32_t>(status));
  b.insert(b.end(), 24, 0);  // padding
  return writeAll(w, b);
}

}  // namespace usbip

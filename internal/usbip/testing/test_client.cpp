/*
 * Builds and parses USB/IP messages for tests over one TCP connection. Client sends device-list
 * and import requests and encodes CMD_SUBMIT and CMD_UNLINK. It remembers each submitted
 * sequence's direction so readReply knows whether IN data follows a RET_SUBMIT header. While
 * batching_ is set, sendRaw collects messages instead of writing them. endBatch then writes them
 * at once, keeping trailing bytes back for sendHeldBack. checkIsoReply compares a parsed
 * isochronous reply against the packet lengths that were requested.
 */
#include "internal/usbip/testing/test_client.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace usbip::test {

std::array<std::uint8_t, 8> setup(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                                  std::uint16_t wIndex, std::uint16_t wLength) {
  // A USB setup packet carries its 16-bit fields little-endian, low byte first.
  return {bmRequestType,
          bRequest,
          static_cast<std::uint8_t>(wValue),
          static_cast<std::uint8_t>(wValue >> 8),
          static_cast<std::uint8_t>(wIndex),
          static_cast<std::uint8_t>(wIndex >> 8),
          static_cast<std::uint8_t>(wLength),
          static_cast<std::uint8_t>(wLength >> 8)};
}

std::string Client::connect(const std::string& address) {
  if (auto err = dialTCP(address, socket_); !err.empty()) return err;
  return socket_->setNoDelay();
}

// A socket read may return fewer bytes than asked for, so this loops. A zero-byte read before n
// bytes arrive is reported as kEndOfStream.
std::string Client::readFull(std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto r = socket_->read({p + done, n - done});
    if (!r.err.empty()) return r.err;
    if (r.n == 0) return kEndOfStream;
    done += static_cast<std::size_t>(r.n);
  }
  return {};
}

std::string Client::sendRaw(const Bytes& bytes) {
  if (!batching_) return writeAll(*socket_, bytes);
  batch_.insert(batch_.end(), bytes.begin(), bytes.end());
  return "";
}

// batching_ is cleared first so the sendRaw below writes directly. With a 100-byte batch and
// holdBack 10, 90 bytes go out now and 10 wait. A holdBack above the batch size keeps everything.
std::string Client::endBatch(std::size_t holdBack) {
  batching_ = false;
  Bytes all = std::exchange(batch_, {});
  holdBack = std::min(holdBack, all.size());
  const auto split = all.end() - static_cast<std::ptrdiff_t>(holdBack);
  heldBack_.assign(split, all.end());
  all.erase(split, all.end());
  return sendRaw(all);
}

std::string Client::sendHeldBack() { return sendRaw(std::exchange(heldBack_, {})); }

std::string Client::importDevice(const std::string& busID, std::uint32_t& status, Bytes& record) {
  Bytes req;
  putBE16(req, kProtocolVersion);
  putBE16(req, kOpReqImport);
  putBE32(req, 0);
  auto field = fixedString(busID, kBusIDSize);
  req.insert(req.end(), field.begin(), field.end());
  if (auto err = sendRaw(req); !err.empty()) return err;
  std::uint8_t header[8];
  if (auto err = readFull(header, sizeof header); !err.empty()) return err;
  // The first four bytes must be the protocol version and the import reply code.
  if (header[0] != 0x01 || header[1] != 0x11 || header[2] != 0x00 || header[3] != 0x03)
    return "not an import reply";
  status = be32(header + 4);
  record.clear();
  // A refused import carries no device record. The call succeeds with status set and record empty.
  if (status != 0) return {};
  record.resize(kDeviceRecordSize);
  return readFull(record.data(), record.size());
}

std::string Client::listDevices(Bytes& reply) {
  Bytes req;
  putBE16(req, kProtocolVersion);
  putBE16(req, kOpReqDevlist);
  putBE32(req, 0);
  if (auto err = sendRaw(req); !err.empty()) return err;
  reply.clear();
  std::uint8_t buf[4096];
  // The server sends the list and closes the connection, so this reads until a zero-byte read,
  // which counts as success.
  for (;;) {
    auto r = socket_->read(buf);
    if (!r.err.empty()) return r.err;
    if (r.n == 0) return {};
    reply.insert(reply.end(), buf, buf + r.n);
  }
}

std::string Client::submit(std::uint32_t sequence, std::uint32_t endpoint, std::uint32_t direction,
                           std::uint32_t transferLength, std::uint32_t numberOfPackets, const Bytes& data,
                           const std::vector<std::uint32_t>& packetLengths,
                           const std::array<std::uint8_t, 8>& setupPacket) {
  Bytes b;
  // The devid packs bus 1 and device 240, matching bus ID "1-240". This is followed by direction,
  // endpoint, zero flags, the buffer length, a start frame, the packet count and an interval of 1.
  for (std::uint32_t v : {kCmdSubmit, sequence, 0x00010000u | 240u, direction, endpoint, 0u, transferLength, 0x1234u,
                          numberOfPackets, 1u})
    putBE32(b, v);
  b.insert(b.end(), setupPacket.begin(), setupPacket.end());
  b.insert(b.end(), data.begin(), data.end());
  std::uint32_t offset = 0;
  // Each packet descriptor's offset is the sum of the lengths before it. For lengths 192, 192 the
  // offsets are 0 and 192.
  for (std::uint32_t len : packetLengths) {
    for (std::uint32_t v : {offset, len, 0u, 0u}) putBE32(b, v);
    offset += len;
  }
  // This is recorded before sending, so a reply can never find its sequence missing.
  directions_[sequence] = direction;
  return sendRaw(b);
}

std::string Client::submitControl(std::uint32_t sequence, std::uint32_t direction,
                                  const std::array<std::uint8_t, 8>& setupPacket, std::uint32_t transferLength,
                                  const Bytes& data) {
  return submit(sequence, 0, direction, transferLength, kNotIsochronous, data, {}, setupPacket);
}

std::string Client::submitIso(std::uint32_t sequence, std::uint32_t endpoint, std::uint32_t direction,
                              const std::vector<std::uint32_t>& packetLengths, const Bytes& data,
                              std::uint32_t transferLength) {
  // A zero length means the sum of the packets. Eight packets of 192 bytes give 1536.
  if (transferLength == 0)
    for (std::uint32_t len : packetLengths) transferLength += len;
  return submit(sequence, endpoint, direction, transferLength, static_cast<std::uint32_t>(packetLengths.size()),
                data, packetLengths);
}

std::string Client::unlink(std::uint32_t sequence, std::uint32_t target) {
  Bytes b;
  for (std::uint32_t v : {kCmdUnlink, sequence, 0u, 0u, 0u, target}) putBE32(b, v);
  // CMD_UNLINK uses the full fixed header size, so the unused tail is zero-filled.
  b.resize(kUrbHeaderSize, 0);
  return sendRaw(b);
}

std::string Client::readReply(Reply& out) {
  std::uint8_t h[kUrbHeaderSize];
  if (auto err = readFull(h, sizeof h); !err.empty()) return err;
  out = Reply{};
  out.command = be32(h);
  out.sequence = be32(h + 4);
  out.status = static_cast<std::int32_t>(be32(h + 20));
  // RET_UNLINK has no payload after the header.
  if (out.command == kRetUnlink) {
    out.arrived = Clock::now();
    return {};
  }
  if (out.command != kRetSubmit) return "unexpected reply command " + std::to_string(out.command);
  out.actualLength = be32(h + 24);
  out.startFrame = be32(h + 28);
  out.numberOfPackets = be32(h + 32);
  out.errorCount = be32(h + 36);
  auto dir = directions_.find(out.sequence);
  if (dir == directions_.end()) return "reply for unknown sequence " + std::to_string(out.sequence);
  // Only a successful IN transfer carries data, and it precedes the isochronous descriptors.
  if (dir->second == kDirIn && out.status == 0) {
    out.data.resize(out.actualLength);
    if (auto err = readFull(out.data.data(), out.data.size()); !err.empty()) return err;
  }
  if (out.numberOfPackets != kNotIsochronous && out.numberOfPackets > 0) {
    // The count is checked before allocating, so a bad header cannot size a huge buffer.
    if (out.numberOfPackets > kMaxIsoPackets) return "too many packets in reply";
    Bytes raw(out.numberOfPackets * kIsoPacketSize);
    if (auto err = readFull(raw.data(), raw.size()); !err.empty()) return err;
    for (std::size_t i = 0; i < raw.size(); i += kIsoPacketSize)
      out.packets.push_back({be32(&raw[i]), be32(&raw[i + 4]), be32(&raw[i + 8]),
                             static_cast<std::int32_t>(be32(&raw[i + 12]))});
  }
  // The arrival time is taken after the whole reply has been read. Lateness therefore includes the
  // transfer of its data.
  out.arrived = Clock::now();
  return {};
}

bool Client::closedWithin(std::chrono::milliseconds timeout) {
  socket_->setDeadline(Clock::now() + timeout);
  std::uint8_t buf[4096];
  for (;;) {
    auto r = socket_->read(buf);
    // Only a timeout means the connection is still open. Any other error, or end of stream, counts
    // as closed.
    if (r.err == kTimeout) return false;
    if (!r.err.empty() || r.n == 0) return true;
  }
}

std::string checkIsoReply(const Reply& reply, const std::vector<std::uint32_t>& packetLengths, bool in) {
  char msg[160];
  if (reply.packets.size() != packetLengths.size()) return "packet count differs";
  std::uint64_t sum = 0;
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < packetLengths.size(); ++i) {
    const auto& p = reply.packets[i];
    // The server must echo each requested offset and length unchanged.
    if (p.Offset != offset || p.Length != packetLengths[i]) {
      std::snprintf(msg, sizeof msg, "packet %zu does not echo offset %u length %u", i, offset, packetLengths[i]);
      return msg;
    }
    if (p.ActualLength > p.Length) return "packet longer than asked";
    sum += p.ActualLength;
    offset += packetLengths[i];
  }
  // The reply's total actual length must equal the sum of its packets' actual lengths. For IN, the
  // data read must match that sum too.
  if (reply.actualLength != sum) {
    std::snprintf(msg, sizeof msg, "actual length %u but packets hold %llu", reply.actualLength,
                  static_cast<unsigned long long>(sum));
    return msg;
  }
  if (in && reply.data.size() != sum) return "IN data length differs from the actual length";
  if (reply.numberOfPackets != packetLengths.size()) return "packet count field differs";
  return {};
}

}  // namespace usbip::test

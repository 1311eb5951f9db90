// libFuzzer target for everything the service reads from a client: the
// management header, the URB stream (SUBMIT with data and packets, UNLINK),
// and control requests with arbitrary SETUP and data stages.
// The first input byte picks the mode; the rest is the stream.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "internal/uac1/device.h"
#include "internal/usbip/protocol.h"
#include "internal/usbip/stream.h"

namespace {

using namespace usbip;

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the input in chunks of varying size, as TCP might.
class InputReader : public Reader {
 public:
  explicit InputReader(std::span<const std::uint8_t> data) : data_(data) {}
  IoResult read(std::span<std::uint8_t> into) override {
    if (data_.empty()) return {};
    const std::size_t n = std::min({into.size(), data_.size(), std::size_t{1} + data_[0] % 200});
    std::memcpy(into.data(), data_.data(), n);
    data_ = data_.subspan(n);
    given += n;
    return {static_cast<std::int64_t>(n), ""};
  }
  std::size_t given = 0;

 private:
  std::span<const std::uint8_t> data_;
};

class NullWriter : public Writer {
 public:
  IoResult write(std::span<const std::uint8_t> bytes) override {
    written += bytes.size();
    return {static_cast<std::int64_t>(bytes.size()), ""};
  }
  std::size_t written = 0;
};

// A fresh device per input keeps every run reproducible.
std::unique_ptr<uac1::Device> newDevice() {
  std::unique_ptr<uac1::Device> d;
  check(uac1::NewDevice(240, 40, d).empty());
  return d;
}

void management(BufferedReader& r) {
  OpHeader h;
  if (!readOpHeader(r, h).empty()) return;
  check(h.Version == kProtocolVersion);
  std::uint8_t busID[kBusIDSize];
  if (!r.readFull(busID).empty()) return;
  NullWriter w;
  check(writeOpHeader(w, kOpRepImport, 0).empty() && writeUSBDevice(w, *newDevice()).empty());
  check(w.written == kOpHeaderSize + kDeviceRecordSize);
}

// One URB command; false when it ends the stream's URB phase.
bool urb(BufferedReader& r, NullWriter& w) {
  BasicHeader h;
  if (!readBasicHeader(r, h).empty()) return false;
  if (h.Command == kCmdUnlink) {
    std::uint32_t target;
    if (!readUnlinkBody(r, target).empty()) return false;
    check(writeRetUnlink(w, h, kStatusCancelled).empty());
    return true;
  }
  if (h.Command != kCmdSubmit) return false;
  parsedSubmit p;
  if (!readSubmit(r, h, p).empty()) {
    check(p.out.empty() && p.packets.empty());
    return false;
  }
  const SubmitRequest& q = p.req;
  check(q.TransferBufferLength <= kMaxTransferLength);
  check(p.out.size() == (h.Direction == kDirOut ? q.TransferBufferLength : 0));
  check(p.packets.size() == (q.IsIsochronous() ? q.NumberOfPackets : 0));
  const std::size_t before = w.written;
  check(writeRetSubmit(w, 0, static_cast<std::uint32_t>(p.out.size()), p.out, 0, q, p.packets).empty());
  check(w.written - before == kUrbHeaderSize + p.out.size() + p.packets.size() * kIsoPacketSize);
  return true;
}

// Commands one after another; each one that has arrived whole, as
// urbCommandSize tells it, is exactly what the readers take of it.
void urbs(std::span<const std::uint8_t> in, const InputReader& source, BufferedReader& r) {
  NullWriter w;
  for (;;) {
    const std::size_t start = source.given - r.buffered().size();
    const std::size_t size = urbCommandSize(in.subspan(start));
    const bool whole = size != 0 && in.size() - start >= size;
    const bool more = urb(r, w);
    if (whole) check(source.given - r.buffered().size() == start + size);
    if (!more) return;
  }
}

// Records of [8 SETUP bytes][data length][data], each followed by one packet
// through both sample paths.
void control(std::span<const std::uint8_t> in) {
  const auto device = newDevice();
  uac1::Device& d = *device;
  while (in.size() >= 9) {
    uac1::Setup s;
    check(uac1::ParseSetup(in.first(8), s).empty());
    const std::size_t n = std::min<std::size_t>(in[8], in.size() - 9);
    const auto data = in.subspan(9, n);
    in = in.subspan(9 + n);
    const uac1::ControlResult r = d.HandleControl(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength, data);
    check(r.status == 0 || r.status == uac1::statusStall);
    check(r.reply.size() <= s.wLength);
    check(r.status == 0 || r.reply.empty());
    std::uint8_t packet[193];
    std::memset(packet, 0x5A, sizeof packet);
    check(d.WritePlayback(packet) == (d.PlaybackActive() ? 193 : 0));
    check(d.ReadCapture(packet) <= 193);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> in(data + 2, size - 2);
  InputReader source(in);
  BufferedReader reader(source, 1 + data[1] % 64);
  switch (data[0] % 3) {
    case 0:
      management(reader);
      break;
    case 1:
      urbs(in, source, reader);
      break;
    default:
      control(in);
  }
  return 0;
}

/*
 * Checks the USB/IP stream helpers and message codecs against in-memory fakes. MemoryReader and
 * MemoryWriter act as a socket whose chunking, failures and limits can be set. Msg builds
 * big-endian wire bytes by hand, and pattern fills buffers with a recognizable byte sequence. The
 * tests follow the protocol's order: buffered reads and whole writes, then the management header
 * and the 312-byte device record, then SUBMIT and UNLINK parsing and the RET_SUBMIT and RET_UNLINK
 * replies of the URB phase. Many SUBMIT tests put a 4-byte marker after the command and read it
 * back afterwards, which proves that a reader took exactly the command's bytes.
 */
#include "internal/usbip/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/uac1/device.h"
#include "internal/usbip/stream.h"

namespace usbip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// In-memory stream: hands out at most chunk bytes per read, then ends (or
// fails with failAtEnd).
class MemoryReader : public Reader {
 public:
  // The default chunk of SIZE_MAX lets each read take as much as fits. An empty failAtEnd makes
  // the end a plain close.
  explicit MemoryReader(Bytes data, std::size_t chunk = SIZE_MAX, std::string failAtEnd = "")
      : data_(std::move(data)), chunk_(chunk), failAtEnd_(std::move(failAtEnd)) {}
  IoResult read(std::span<std::uint8_t> into) override {
    ++reads;
    // Once every byte is handed out, each further call returns zero bytes with failAtEnd as its
    // error text, so an empty failAtEnd reports a close without an error.
    if (pos_ == data_.size()) return {0, failAtEnd_};
    // The smallest of room, chunk and bytes left: with 1000 bytes, a chunk of 64 and a 16-byte
    // span, 16 bytes are copied.
    const std::size_t n = std::min({into.size(), chunk_, data_.size() - pos_});
    std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    return {static_cast<std::int64_t>(n), ""};
  }
  // Counts every call, including calls at the end, so a test can prove that a parser never touched
  // the stream.
  int reads = 0;

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  std::string failAtEnd_;
};

// Collects what is written, at most chunk bytes per call; after limit bytes
// every write answers with result instead.
class MemoryWriter : public Writer {
 public:
  explicit MemoryWriter(std::size_t chunk = SIZE_MAX, std::size_t limit = SIZE_MAX, IoResult result = {0, "broken pipe"})
      : chunk_(chunk), limit_(limit), result_(std::move(result)) {}
  IoResult write(std::span<const std::uint8_t> bytes) override {
    ++writes;
    // Once limit bytes are stored, every call returns result and stores nothing. With chunk 10 and
    // limit 30, three writes succeed and the fourth fails.
    if (data.size() >= limit_) return result_;
    // Cannot underflow, because the check above returns before data reaches the limit.
    const std::size_t n = std::min({bytes.size(), chunk_, limit_ - data.size()});
    data.insert(data.end(), bytes.begin(), bytes.begin() + n);
    return {static_cast<std::int64_t>(n), ""};
  }
  Bytes data;
  // Counts failed calls as well as successful ones.
  int writes = 0;

 private:
  std::size_t chunk_, limit_;
  IoResult result_;
};

// Big-endian message builder.
struct Msg {
  Bytes b;
  Msg& u32(std::uint32_t v) {
    // Shifts 24, 16, 8 and 0 in turn, so 0x01020304 becomes 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  Msg& u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Msg& bytes(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  Msg& zeros(std::size_t n) { return bytes(Bytes(n, 0)); }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The byte values run 1, 8, 15, ... and wrap modulo 256, so a dropped, doubled or shifted byte
  // shows as a mismatch.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// ---- Stream ----

TEST(BufferedReader, ReadsExactlyAcrossChunksAndBufferSizes) {
  const Bytes data = pattern(1000);
  // Chunks range from one byte to more than the 1000 bytes, and buffers are smaller, middling and
  // larger than the pieces, so reads cross both chunk and buffer boundaries.
  for (std::size_t chunk : {1u, 3u, 64u, 5000u}) {
    for (std::size_t bufSize : {1u, 16u, 65536u}) {
      MemoryReader src(data, chunk);
      BufferedReader r(src, bufSize);
      Bytes got;
      // The pieces add up to exactly the 1000 bytes.
      for (std::size_t piece : {1u, 7u, 300u, 2u, 690u}) {
        Bytes part(piece);
        ASSERT_EQ(r.readFull(part), "") << chunk << "/" << bufSize;
        got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(got, data) << chunk << "/" << bufSize;
      Bytes more(1);
      // No byte of this request arrives, so the result is a clean end rather than kUnexpectedEnd.
      EXPECT_EQ(r.readFull(more), kEndOfStream);
    }
  }
}

TEST(BufferedReader, TellsCleanEndFromEndInsideARead) {
  const struct {
    const char* name;
    std::size_t available, want;
    std::string failAtEnd, expect;
  } cases[] = {
      {"empty stream", 0, 4, "", kEndOfStream},
      {"ends inside the read", 3, 4, "", kUnexpectedEnd},
      {"error before the first byte", 0, 4, "connection reset", "connection reset"},
      {"error inside the read", 2, 4, "connection reset", "connection reset"},
      {"zero-length read", 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    // One byte per read, so a stream that ends inside a request is met partway through it. An
    // error from the stream is passed through as it is, whether or not some bytes came first.
    MemoryReader src(pattern(c.available), 1, c.failAtEnd);
    BufferedReader r(src);
    Bytes into(c.want);
    EXPECT_EQ(r.readFull(into), c.expect) << c.name;
  }
}

// What arrives is kept after what is read ahead, however little of a
// message that is; a message larger than the buffer gets room to arrive whole.
TEST(BufferedReader, KeepsWhatArrivesAfterWhatIsReadAhead) {
  // Serves at most 3 bytes per call through both read and readReady, and reports its end with
  // kEndOfStream as the error.
  class Trickle : public Reader {
   public:
    explicit Trickle(Bytes data) : data_(std::move(data)) {}
    IoResult read(std::span<std::uint8_t> into) override { return readReady(into); }
    IoResult readReady(std::span<std::uint8_t> into) override {
      if (pos_ == data_.size()) return {0, kEndOfStream};
      const std::size_t n = std::min({into.size(), std::size_t{3}, data_.size() - pos_});
      std::memcpy(into.data(), data_.data() + pos_, n);
      pos_ += n;
      return {static_cast<std::int64_t>(n), ""};
    }

   private:
    Bytes data_;
    std::size_t pos_ = 0;
  };
  const Bytes data = pattern(40);
  Trickle src(data);
  BufferedReader r(src, 16);
  Bytes first(2);
  // The first fillReady gets 3 bytes; readFull takes 2 of them and leaves 1 buffered.
  ASSERT_TRUE(r.fillReady());
  ASSERT_EQ(r.readFull(first), "");
  // Makes room for 38 bytes in a reader created with 16, so the remaining 38 of the 40 bytes fit
  // whole.
  r.reserve(38);
  // Each fillReady adds up to 3 bytes. The loop stops when fillReady returns false, which happens
  // once the 38 bytes fill the room.
  while (r.fillReady()) {
  }
  // Full: the end of the stream is met only once there is room again.
  EXPECT_FALSE(r.ended());
  EXPECT_EQ(Bytes(r.buffered().begin(), r.buffered().end()), Bytes(data.begin() + 2, data.end()));
  Bytes rest(38);
  EXPECT_EQ(r.readFull(rest), "");
  // After the buffer is emptied, fillReady can read again, meets the end and reports it through
  // ended().
  EXPECT_TRUE(r.fillReady());
  EXPECT_TRUE(r.ended());
  EXPECT_EQ(r.readFull(first), kEndOfStream);
}

// A read that takes all the room it has may have left bytes behind.
TEST(BufferedReader, TellsWhenAReadFilledItsRoom) {
  // filledUp is true when fill used all 16 bytes of room. At exactly 16 bytes it is true although
  // nothing is left, because the reader cannot tell the two cases apart; at 40 bytes, 24 remain
  // unread.
  struct Case {
    std::size_t arrived;
    bool filledUp;
  } cases[] = {{0, false}, {10, false}, {16, true}, {40, true}};  // 0: the stream ended
  for (const auto& c : cases) {
    MemoryReader src(pattern(c.arrived));
    BufferedReader r(src, 16);
    r.fill();
    EXPECT_EQ(r.filledUp(), c.filledUp) << c.arrived;
  }
}

TEST(WriteAll, LoopsUntilEverythingIsWritten) {
  const Bytes data = pattern(100);
  for (std::size_t chunk : {1u, 7u, 1000u}) {
    MemoryWriter w(chunk);
    EXPECT_EQ(writeAll(w, data), "");
    EXPECT_EQ(w.data, data);
    // ceil(100 / chunk) calls: 100 for chunk 1, 15 for chunk 7 and 1 for chunk 1000.
    EXPECT_EQ(w.writes, static_cast<int>((data.size() + chunk - 1) / chunk));
  }
}

TEST(WriteAll, Failures) {
  const struct {
    const char* name;
    IoResult result;
    std::string expect;
  } cases[] = {
      {"error", {0, "broken pipe"}, "broken pipe"},
      {"no progress", {0, ""}, kShortWrite},
      {"negative count", {-1, ""}, kShortWrite},
  };
  for (const auto& c : cases) {
    // Three 10-byte writes store 30 bytes and the fourth meets the limit. An error text is
    // returned as it is, while zero or negative progress without an error becomes kShortWrite.
    MemoryWriter w(10, 30, c.result);
    EXPECT_EQ(writeAll(w, pattern(100)), c.expect) << c.name;
    EXPECT_EQ(w.data.size(), 30u) << c.name;
  }
  MemoryWriter w;
  // An empty span returns "" without calling write at all.
  EXPECT_EQ(writeAll(w, {}), "");
  EXPECT_EQ(w.writes, 0);
}

TEST(FixedString, ZeroFillsAndCuts) {
  const struct {
    std::string text;
    std::size_t n;
    Bytes want;
  } cases[] = {
      {"1-240", 8, {'1', '-', '2', '4', '0', 0, 0, 0}},
      {"abcd", 4, {'a', 'b', 'c', 'd'}},
      {"abcdef", 4, {'a', 'b', 'c', 'd'}},
      {"", 3, {0, 0, 0}},
  };
  // Pads with zero bytes up to n and cuts longer text without adding a terminator: "abcdef" at 4
  // gives abcd.
  for (const auto& c : cases) EXPECT_EQ(fixedString(c.text, c.n), c.want) << c.text;
  EXPECT_EQ(fixedString(std::string(40, 'x'), 32), Bytes(32, 'x'));
}

// ---- Management phase ----

TEST(OpHeader, ReadsAndRefusesOtherVersions) {
  {
    // 0x0111 is the version that is accepted; all three fields are read big-endian.
    MemoryReader src(Msg().u16(0x0111).u16(0x8005).u32(7).b);
    BufferedReader r(src);
    OpHeader h;
    ASSERT_EQ(readOpHeader(r, h), "");
    EXPECT_EQ(h.Version, 0x0111);
    EXPECT_EQ(h.Code, 0x8005);
    EXPECT_EQ(h.Status, 7u);
  }
  const struct {
    Bytes wire;
    std::string expect;
  } refusals[] = {
      {Msg().u16(0x0110).u16(0x8005).u32(0).b, "unsupported USB/IP version 0x0110"},
      {Msg().u16(0xABCD).u16(0x8003).u32(0).b, "unsupported USB/IP version 0xabcd"},
      {{}, kEndOfStream},
      {{0x01, 0x11, 0x80}, kUnexpectedEnd},
  };
  // Other versions are refused with the version as four lowercase hex digits. An empty stream
  // gives a clean end; 3 of the 8 header bytes give kUnexpectedEnd.
  for (const auto& c : refusals) {
    MemoryReader src(c.wire);
    BufferedReader r(src);
    OpHeader h;
    EXPECT_EQ(readOpHeader(r, h), c.expect);
  }
}

TEST(OpHeader, WritesVersionCodeStatus) {
  MemoryWriter w;
  ASSERT_EQ(writeOpHeader(w, kOpRepImport, 1), "");
  // Version 0x0111, the code of kOpRepImport as two bytes, and status 1 as four bytes.
  EXPECT_EQ(w.data, (Bytes{0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01}));
}

// A non-empty error from NewDevice fails the calling test.
std::unique_ptr<uac1::Device> device240() {
  std::unique_ptr<uac1::Device> d;
  EXPECT_EQ(uac1::NewDevice(240, 40, d), "");
  return d;
}

// The layout is a 256-byte path, a 32-byte bus id, three 32-bit fields, three 16-bit fields and
// six single bytes: 256 + 32 + 12 + 6 + 6 = 312.
Bytes record240() {
  Msg m;
  m.bytes(fixedString("/sys/devices/platform/brindle-wire/1-240", 256));
  m.bytes(fixedString("1-240", 32));
  m.u32(1).u32(240).u32(2);
  m.u16(0xFFFF).u16(0xCAF0).u16(0x0001);
  m.bytes({0, 0, 0, 1, 1, 3});
  return m.b;
}

TEST(DeviceRecord, IsThe312BytesOf1_240) {
  auto d = device240();
  MemoryWriter w;
  ASSERT_EQ(writeUSBDevice(w, *d), "");
  ASSERT_EQ(w.data.size(), kDeviceRecordSize);
  EXPECT_EQ(w.data, record240());
  EXPECT_EQ(w.writes, 14);  // path, bus id and twelve numeric fields
  // Index 261 is the sixth byte of the bus-id field, the first zero pad after the five characters
  // of "1-240".
  EXPECT_EQ(w.data[256 + 5], 0);
}

TEST(DeviceRecord, StopsAtTheFirstFailedWrite) {
  auto d = device240();
  // The limit lets the path and bus id through; the third write, the first number, fails, and no
  // later write is tried.
  MemoryWriter w(SIZE_MAX, 256 + 32);
  EXPECT_EQ(writeUSBDevice(w, *d), "broken pipe");
  EXPECT_EQ(w.writes, 3);
}

// ---- URB phase ----

TEST(BasicHeader, ReadsFiveBigEndianFields) {
  // Fields in wire order: command, sequence, device id, direction, endpoint.
  MemoryReader src(Msg().u32(1).u32(0x01020304).u32(0x00010002).u32(1).u32(2).b);
  BufferedReader r(src);
  BasicHeader h;
  ASSERT_EQ(readBasicHeader(r, h), "");
  EXPECT_EQ(h.Command, 1u);
  EXPECT_EQ(h.Sequence, 0x01020304u);
  EXPECT_EQ(h.DeviceID, 0x00010002u);
  EXPECT_EQ(h.Direction, 1u);
  EXPECT_EQ(h.Endpoint, 2u);
}

struct Submit {
  // The defaults are an OUT request on endpoint 1 with nothing to transfer.
  std::uint32_t direction = kDirOut, endpoint = 1, length = 0, startFrame = 0, packets = 0;
  Bytes data = {};
  std::vector<IsoPacket> iso = {};
};

// The SUBMIT after its basic header, as a client sends it, followed by a
// 4-byte marker that no reader may consume.
Bytes submitBody(const Submit& s) {
  Msg m;
  // Transfer flags, length, start frame, packet count and interval 1, then 8 setup bytes: a
  // 28-byte fixed part, or 48 bytes with the 20-byte basic header.
  m.u32(0x11223344).u32(s.length).u32(s.startFrame).u32(s.packets).u32(1);
  m.bytes({0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00});
  m.bytes(s.data);
  // Each isochronous descriptor takes 16 bytes on the wire.
  for (const IsoPacket& p : s.iso) m.u32(p.Offset).u32(p.Length).u32(p.ActualLength).u32(static_cast<std::uint32_t>(p.Status));
  m.bytes({0xDE, 0xAD, 0xBE, 0xEF});
  return m.b;
}

// Sequence 77 and device id 0x10000, with the direction and endpoint of the case.
BasicHeader basicOf(const Submit& s) { return {kCmdSubmit, 77, 0x10000, s.direction, s.endpoint}; }

std::vector<IsoPacket> isoPackets(std::size_t n) {
  std::vector<IsoPacket> p(n);
  // Offsets step by 192 (0, 192, 384, ...), and each descriptor carries status -1.
  for (std::size_t i = 0; i < n; ++i) p[i] = {static_cast<std::uint32_t>(i * 192), 192, 5, -1};
  return p;
}

// Reads exactly n bytes; any error fails the test.
Bytes remaining(BufferedReader& r, std::size_t n) {
  Bytes b(n);
  EXPECT_EQ(r.readFull(b), "");
  return b;
}

TEST(ReadSubmit, ReadsDataAndPacketsOnlyWhereTheyAre) {
  const struct {
    const char* name;
    Submit s;
    bool wantData, iso;
  } cases[] = {
      {"control OUT with data", {kDirOut, 0, 8, 0, 0, pattern(8)}, true, false},
      {"packets 0xFFFFFFFF not isochronous", {kDirOut, 1, 4, 9, 0xFFFFFFFF, pattern(4)}, true, false},
      {"isochronous IN has no data", {kDirIn, 2, 576, 9, 3, {}, isoPackets(3)}, false, true},
      {"isochronous OUT", {kDirOut, 1, 384, 9, 2, pattern(384), isoPackets(2)}, true, true},
      {"IN 1000 carries no data", {kDirIn, 2, 1000, 0, 0}, false, false},
      {"direction 2 reads no data", {2, 1, 100, 0, 0}, false, false},
      {"OUT of length 0", {kDirOut, 1, 0, 0, 0}, false, false},
      {"OUT of the largest length", {kDirOut, 1, 0x40000, 0, 0, pattern(0x40000)}, true, false},
      {"4096 packets", {kDirIn, 2, 0, 0, 4096, {}, isoPackets(4096)}, false, true},
  };
  // Chunks of 1000 bytes, so the 0x40000-byte body arrives over many reads. Data is expected only
  // for OUT with a non-zero length. Descriptors are expected only for counts from 1 to 4096; 0 and
  // 0xFFFFFFFF are not isochronous.
  for (const auto& c : cases) {
    MemoryReader src(submitBody(c.s), 1000);
    BufferedReader r(src);
    parsedSubmit p;
    ASSERT_EQ(readSubmit(r, basicOf(c.s), p), "") << c.name;
    EXPECT_EQ(p.req.Basic.Sequence, 77u) << c.name;
    EXPECT_EQ(p.req.TransferFlags, 0x11223344u) << c.name;
    EXPECT_EQ(p.req.TransferBufferLength, c.s.length) << c.name;
    EXPECT_EQ(p.req.StartFrame, c.s.startFrame) << c.name;
    EXPECT_EQ(p.req.NumberOfPackets, c.s.packets) << c.name;
    EXPECT_EQ(p.req.Interval, 1u) << c.name;
    EXPECT_EQ(p.req.Setup, (std::array<std::uint8_t, 8>{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00})) << c.name;
    EXPECT_EQ(p.req.IsIsochronous(), c.iso) << c.name;
    EXPECT_EQ(p.out, c.wantData ? c.s.data : Bytes{}) << c.name;
    ASSERT_EQ(p.packets.size(), c.s.iso.size()) << c.name;
    for (std::size_t i = 0; i < p.packets.size(); ++i) {
      EXPECT_EQ(p.packets[i].Offset, c.s.iso[i].Offset);
      EXPECT_EQ(p.packets[i].Length, 192u);
      EXPECT_EQ(p.packets[i].ActualLength, 5u);
      EXPECT_EQ(p.packets[i].Status, -1);
    }
    // readSubmit leaves the completion time at the clock's epoch.
    EXPECT_EQ(p.completeAt, std::chrono::steady_clock::time_point{}) << c.name;
    // The marker must be the next four bytes, so the reader consumed exactly the command.
    EXPECT_EQ(remaining(r, 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF})) << c.name << ": read too much or too little";
  }
}

TEST(ReadSubmit, RefusesBeforeReadingOrAllocating) {
  const struct {
    const char* name;
    Submit s;
    std::string expect;
  } cases[] = {
      {"length 0x40001 OUT", {kDirOut, 1, 0x40001, 0, 0}, "invalid transfer length 262145"},
      {"length 0x40001 IN", {kDirIn, 2, 0x40001, 0, 0}, "invalid transfer length 262145"},
      {"length 0xFFFFFFFF", {kDirIn, 2, 0xFFFFFFFF, 0, 1}, "invalid transfer length 4294967295"},
      {"4097 packets", {kDirIn, 2, 0, 0, 4097}, "invalid isochronous packet count 4097"},
      {"0xFFFFFFFE packets", {kDirIn, 2, 0, 0, 0xFFFFFFFE}, "invalid isochronous packet count 4294967294"},
  };
  for (const auto& c : cases) {
    MemoryReader src(submitBody(c.s));
    BufferedReader r(src);
    parsedSubmit p;
    // Prefilled so the test shows that a refusal clears it.
    p.out = {1};
    // Lengths above 0x40000 and counts above 4096 are refused in either direction, with the value
    // in decimal, and the marker stays unread.
    EXPECT_EQ(readSubmit(r, basicOf(c.s), p), c.expect) << c.name;
    EXPECT_TRUE(p.out.empty() && p.packets.empty() && p.req.TransferBufferLength == 0) << c.name;
    EXPECT_EQ(remaining(r, 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF})) << c.name;
  }
}

// A stream cut anywhere gives an end-of-stream error at a field boundary
// (each field is its own read) and an unexpected end inside a field.
TEST(ReadSubmit, ShortStreamsAtEveryOffset) {
  const Submit s{kDirOut, 1, 10, 0, 2, pattern(10), isoPackets(2)};
  Bytes whole = submitBody(s);
  whole.erase(whole.end() - 4, whole.end());  // the marker
  // Field ends: 0, then the five 32-bit fields (4 to 20), 28 after the setup bytes, 38 after the
  // 10 data bytes, and 54 after the first 16-byte descriptor. The body is 70 bytes, so the loop
  // never reaches the full length.
  const std::set<std::size_t> boundaries = {0, 4, 8, 12, 16, 20, 28, 38, 54};
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    // Three bytes per read, so cuts also fall across reads.
    MemoryReader src(Bytes(whole.begin(), whole.begin() + cut), 3);
    BufferedReader r(src);
    parsedSubmit p;
    EXPECT_EQ(readSubmit(r, basicOf(s), p), boundaries.count(cut) ? kEndOfStream : kUnexpectedEnd) << cut;
    EXPECT_TRUE(p.out.empty() && p.packets.empty()) << cut;
  }
}

// The size of a command is what the readers take of it, served or
// refused: the marker after it is never consumed.
TEST(UrbCommandSize, IsWhatTheReadersTake) {
  const struct {
    const char* name;
    Submit s;
    std::size_t size;
  } cases[] = {
      {"control OUT with data", {kDirOut, 0, 8, 0, 0xFFFFFFFF, pattern(8)}, 56},
      {"isochronous IN", {kDirIn, 2, 576, 0, 3, {}, isoPackets(3)}, 96},
      {"isochronous OUT", {kDirOut, 1, 384, 0, 2, pattern(384), isoPackets(2)}, 48 + 384 + 32},
      {"direction 2", {2, 1, 100, 0, 0}, 48},
      {"OUT of the largest length", {kDirOut, 1, 0x40000, 0, 0, pattern(0x40000)}, 48 + 0x40000},
      {"4096 packets", {kDirIn, 2, 0, 0, 4096, {}, isoPackets(4096)}, 48 + 4096 * 16},
      {"refused length", {kDirOut, 1, 0x40001, 0, 2}, 48},
      {"refused packet count after the data", {kDirOut, 1, 100, 0, 4097, pattern(100)}, 148},
  };
  for (const auto& c : cases) {
    const BasicHeader h = basicOf(c.s);
    const Bytes command = Msg().u32(h.Command).u32(h.Sequence).u32(h.DeviceID).u32(h.Direction).u32(h.Endpoint)
                              .bytes(submitBody(c.s)).b;
    // With the marker appended, only the command's own bytes count. Examples: 48 for the fixed
    // part, plus 8 for the control OUT data; 48 + 3 × 16 = 96 for the isochronous IN.
    EXPECT_EQ(urbCommandSize(command), c.size) << c.name;
    for (std::size_t cut : {std::size_t{0}, std::size_t{19}, std::size_t{47}})
      EXPECT_EQ(urbCommandSize(std::span(command).first(cut)), 0u) << c.name << " cut at " << cut;
    MemoryReader src(command);
    BufferedReader r(src);
    BasicHeader read;
    parsedSubmit p;
    ASSERT_EQ(readBasicHeader(r, read), "");
    // The result is ignored: refused commands too must leave exactly the marker, matching the
    // computed size.
    readSubmit(r, read, p);
    EXPECT_EQ(remaining(r, 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF})) << c.name;
  }
  // 4 + 4 + 12 + 4 + 24 = 48 bytes. The first 20 bytes are enough to size it, since an unlink has
  // a fixed length.
  const Bytes unlink = Msg().u32(kCmdUnlink).u32(1).zeros(12).u32(7).zeros(24).b;
  EXPECT_EQ(urbCommandSize(unlink), 48u);
  EXPECT_EQ(urbCommandSize(std::span(unlink).first(20)), 48u);
  EXPECT_EQ(urbCommandSize(Msg().u32(5).zeros(16).b), 20u);  // the rest is never read
}

// Counts 0 and 0xFFFFFFFF clear the vector and leave the stream untouched: reads stays 0.
TEST(ReadIsoPackets, NotIsochronousCountsReadNothing) {
  for (std::uint32_t n : {0u, 0xFFFFFFFFu}) {
    MemoryReader src(pattern(32));
    BufferedReader r(src);
    std::vector<IsoPacket> p(3);
    EXPECT_EQ(readIsoPackets(r, n, p), "");
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(src.reads, 0);
  }
}

TEST(ReadUnlink, ReadsTargetAndSkips24Bytes) {
  MemoryReader src(Msg().u32(0xCAFE).zeros(24).u32(0x01020304).b);
  BufferedReader r(src);
  std::uint32_t target = 0;
  ASSERT_EQ(readUnlinkBody(r, target), "");
  EXPECT_EQ(target, 0xCAFEu);
  // The 24 skipped bytes are consumed, and the 4 bytes after them remain.
  EXPECT_EQ(remaining(r, 4), (Bytes{1, 2, 3, 4}));
  const Bytes whole = Msg().u32(0xCAFE).zeros(24).b;
  const std::pair<std::size_t, const char*> cuts[] = {
      {0, kEndOfStream}, {2, kUnexpectedEnd}, {4, kEndOfStream}, {27, kUnexpectedEnd}};
  for (auto [cut, expect] : cuts) {
    MemoryReader shortSrc(Bytes(whole.begin(), whole.begin() + cut));
    BufferedReader shortReader(shortSrc);
    EXPECT_EQ(readUnlinkBody(shortReader, target), expect) << cut;
  }
}

// An IN request on endpoint 2 for 384 bytes, with the given start frame and packet count.
SubmitRequest request(std::uint32_t sequence, std::uint32_t startFrame, std::uint32_t packets) {
  SubmitRequest r;
  r.Basic = {kCmdSubmit, sequence, 0x10000, kDirIn, 2};
  r.TransferBufferLength = 384;
  r.StartFrame = startFrame;
  r.NumberOfPackets = packets;
  return r;
}

Msg retSubmitHeader(std::uint32_t sequence, std::int32_t status, std::uint32_t actual, std::uint32_t startFrame,
                    std::uint32_t packets, std::uint32_t errors) {
  Msg m;
  // Command 3 and the sequence, with device id, direction and endpoint written as zero.
  m.u32(3).u32(sequence).u32(0).u32(0).u32(0);
  // The status in two's complement, actual length, start frame, packet count and error count, then
  // 8 zero bytes: 48 bytes in all.
  m.u32(static_cast<std::uint32_t>(status)).u32(actual).u32(startFrame).u32(packets).u32(errors).zeros(8);
  return m;
}

TEST(RetSubmit, LayoutsByteForByte) {
  const Bytes data = pattern(384);
  const std::vector<IsoPacket> done = {{0, 192, 192, 0}, {192, 192, 192, 0}};
  const std::vector<IsoPacket> cancelled = {{0, 192, 0, -104}, {192, 192, 0, -104}};
  const std::vector<IsoPacket> stalled = {{0, 192, 0, -32}, {192, 192, 0, -32}};
  auto packetBytes = [](const std::vector<IsoPacket>& ps) {
    Msg m;
    for (const auto& p : ps) m.u32(p.Offset).u32(p.Length).u32(p.ActualLength).u32(static_cast<std::uint32_t>(p.Status));
    return m.b;
  };
  const struct {
    const char* name;
    std::int32_t status;
    std::uint32_t actual;
    Bytes data;
    std::uint32_t errors;
    SubmitRequest req;
    std::vector<IsoPacket> packets;
    Bytes want;
  } cases[] = {
      {"isochronous IN", 0, 384, data, 0, request(5, 1234, 2), done,
       retSubmitHeader(5, 0, 384, 1234, 2, 0).bytes(data).bytes(packetBytes(done)).b},
      {"control IN", 0, 18, pattern(18), 0, request(6, 1234, 0), {},
       retSubmitHeader(6, 0, 18, 0, 0xFFFFFFFF, 0).bytes(pattern(18)).b},
      {"packet count 0xFFFFFFFF", 0, 0, {}, 0, request(7, 99, 0xFFFFFFFF), {},
       retSubmitHeader(7, 0, 0, 0, 0xFFFFFFFF, 0).b},
      {"stall drops length and data", -32, 18, pattern(18), 0, request(8, 0, 0), {},
       retSubmitHeader(8, -32, 0, 0, 0xFFFFFFFF, 0).b},
      {"stalled isochronous", -32, 0, {}, 2, request(9, 50, 2), stalled,
       retSubmitHeader(9, -32, 0, 50, 2, 2).bytes(packetBytes(stalled)).b},
      {"cancelled isochronous", -104, 384, data, 2, request(10, 50, 2), cancelled,
       retSubmitHeader(10, -104, 0, 50, 2, 2).bytes(packetBytes(cancelled)).b},
      {"isochronous request, empty list", 0, 9, pattern(9), 0, request(11, 50, 3), {},
       retSubmitHeader(11, 0, 9, 50, 0, 0).bytes(pattern(9)).b},
      {"OUT reply without data", 0, 384, {}, 0, request(12, 7, 2), done,
       retSubmitHeader(12, 0, 384, 7, 2, 0).bytes(packetBytes(done)).b},
  };
  // A request with 0 packets is answered with start frame 0 and count 0xFFFFFFFF. A non-zero
  // status writes actual length 0 and no data but keeps the descriptors. An empty descriptor list
  // writes count 0 and keeps the start frame.
  for (const auto& c : cases) {
    MemoryWriter w;
    ASSERT_EQ(writeRetSubmit(w, c.status, c.actual, c.data, c.errors, c.req, c.packets), "") << c.name;
    EXPECT_EQ(w.data, c.want) << c.name;
    // Header, data and descriptors go out in a single write call.
    EXPECT_EQ(w.writes, 1) << c.name << ": one block";
  }
}

TEST(RetSubmit, WriteErrorIsReturned) {
  MemoryWriter w(16, 32);
  // The reply is 48 + 9 = 57 bytes, so it meets the 32-byte limit partway, and the writer's error
  // comes back.
  EXPECT_EQ(writeRetSubmit(w, 0, 9, pattern(9), 0, request(1, 0, 0), {}), "broken pipe");
}

TEST(RetUnlink, LayoutByteForByte) {
  // -104 goes on the wire as 0xFFFFFF98, its 32-bit two's complement.
  const std::pair<std::int32_t, std::uint32_t> cases[] = {{-104, 0xFFFFFF98}, {0, 0}};
  for (auto [status, wire] : cases) {
    MemoryWriter w;
    ASSERT_EQ(writeRetUnlink(w, {kCmdUnlink, 0xABCD, 0x10000, kDirIn, 2}, status), "");
    // Command 4 with the sequence echoed, device id, direction and endpoint zeroed, then the
    // status and 24 zero bytes: 48 bytes.
    EXPECT_EQ(w.data, Msg().u32(4).u32(0xABCD).u32(0).u32(0).u32(0).u32(wire).zeros(24).b);
    EXPECT_EQ(w.writes, 1);
  }
}

}  // namespace
}  // namespace usbip

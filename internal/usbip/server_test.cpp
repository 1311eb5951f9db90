/*
 * Drives the USB/IP server end to end over loopback TCP. Each test gets a fresh emulated audio
 * device and a server whose Serve runs on a background thread, then talks to it through a test
 * client that speaks the wire protocol. The tests cover the management phase (device list, import,
 * refusals, handshake deadline, connection limits), the URB phase (control transfers, isochronous
 * pacing, unlink, reused sequence numbers, limits) and shutdown. A capturing logger keeps every
 * server log line, so tests can wait for and count server-side effects. Subclasses override the
 * two timeout hooks, and SetUp applies them before Serve starts.
 */
#include "internal/usbip/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "internal/usbip/testing/test_client.h"
#include "tests/eventually.h"

namespace usbip {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Client;
using test::Reply;
using test::setup;

// The server logs from its own threads while the test thread reads, so every access to the stored
// lines goes through the mutex.
class CapturingLogger final : public Logger {
 public:
  // vsnprintf cuts a line at 511 characters plus the terminator, so a longer server line is stored
  // shortened and only its start can be matched.
  void Logf(const char* format, std::va_list args) override {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  // Returns a copy, so callers can scan the lines without holding the lock while the server keeps
  // appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts lines, not occurrences: a line that holds part twice still adds one.
  std::size_t count(const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  // Polls until some stored line contains part, and gives up after timeout (3 s by default).
  bool waitFor(const std::string& part, std::chrono::milliseconds timeout = 3s) {
    return tolvek_test::eventually([&] { return count(part) > 0; }, timeout);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each test gets its own device, server and serving thread. TearDown demands that Serve returned
// "", which the server gives only after a stop and not after an accept failure.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every import and log expectation below relies on this device having the bus ID 1-240.
    ASSERT_EQ(uac1::NewDevice(240, 40, device), "");
    // Port 0 leaves the choice of a free port to the system, so the real address is read back only
    // once Ready is raised.
    server = NewServer("127.0.0.1:0", {device.get()}, &logger);
    // Both timeouts are set before the serving thread starts, so Serve never reads them while they
    // change.
    server->HandshakeTimeout = handshakeTimeout();
    server->ReplyTimeout = replyTimeout();
    // serveResult starts as "not returned", so a test can tell whether Serve has ended on its own.
    serving = std::thread([this] { serveResult = server->Serve(stop.Token()); });
    // Connecting before the listener exists would fail, so SetUp waits here; if Ready is not
    // raised within 5 s, SetUp aborts.
    ASSERT_TRUE(server->Ready().WaitFor(5s));
    address = server->ListeningAddress();
  }
  void TearDown() override { EXPECT_EQ(stopServer(), ""); }
  // These defaults equal the server's own. The short-deadline fixtures override them.
  virtual std::chrono::milliseconds handshakeTimeout() const { return 30s; }
  virtual std::chrono::milliseconds replyTimeout() const { return 5s; }

  // The joinable guard lets this run twice, from a test and again from TearDown. The second call
  // only returns the stored result.
  std::string stopServer() {
    if (serving.joinable()) {
      stop.RequestStop();
      serving.join();
    }
    return serveResult;
  }

  // An ASSERT failure here returns only from this helper, so the calling test goes on and reports
  // later failures too.
  void import(Client& c) {
    ASSERT_EQ(c.connect(address), "");
    // The status starts at a value that is neither 0 nor 1, so the check proves importDevice wrote
    // it.
    std::uint32_t status = 99;
    Bytes record;
    ASSERT_EQ(c.importDevice("1-240", status, record), "");
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(record.size(), kDeviceRecordSize);
  }

  // Imports as soon as an ending import has cleared its flag.
  void importWhenFree(Client& c) {
    // An ended import clears its flag only after its connection has gone, so this retries every 2
    // ms for up to 3 s. It reconnects each time because a refused import gets its connection
    // closed.
    for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      ASSERT_EQ(c.connect(address), "");
      std::uint32_t status = 99;
      Bytes record;
      ASSERT_EQ(c.importDevice("1-240", status, record), "");
      if (status == 0) return;
    }
    FAIL() << "the import stayed busy";
  }

  // Control transfer and its reply.
  Reply control(Client& c, std::uint32_t seq, std::uint32_t dir, const std::array<std::uint8_t, 8>& s,
                std::uint32_t length, const Bytes& data = {}) {
    // This uses EXPECT rather than ASSERT because the helper returns a value. After a failed read,
    // the caller sees a default Reply.
    Reply r;
    EXPECT_EQ(c.submitControl(seq, dir, s, length, data), "");
    EXPECT_EQ(c.readReply(r), "");
    EXPECT_EQ(r.command, kRetSubmit);
    EXPECT_EQ(r.sequence, seq);
    return r;
  }

  // SET_CONFIGURATION 1 and both streams open.
  void openStreams(Client& c) {
    // Sequence numbers 900 to 902 stay clear of the small numbers the tests submit afterwards.
    EXPECT_EQ(control(c, 900, kDirOut, setup(0x00, 9, 1, 0, 0), 0).status, 0);
    EXPECT_EQ(control(c, 901, kDirOut, setup(0x01, 11, 1, 1, 0), 0).status, 0);
    EXPECT_EQ(control(c, 902, kDirOut, setup(0x01, 11, 1, 2, 0), 0).status, 0);
  }

  CapturingLogger logger;
  std::unique_ptr<uac1::Device> device;
  std::unique_ptr<Server> server;
  StopSource stop;
  std::thread serving;
  std::string serveResult = "not returned";
  std::string address;
};

// Packet lengths for an isochronous submit: n packets, each of the given length.
std::vector<std::uint32_t> lengths(std::size_t n, std::uint32_t each) { return std::vector<std::uint32_t>(n, each); }

// The next n replies, by sequence number.
std::string readReplies(Client& c, int n, std::map<std::uint32_t, Reply>& out) {
  // Replies are keyed by sequence number because transfers on different endpoints may be answered
  // in either order. A repeated number overwrites the earlier entry, and the first read error ends
  // the loop.
  for (int i = 0; i < n; ++i) {
    Reply r;
    if (auto err = c.readReply(r); !err.empty()) return err;
    out[r.sequence] = r;
  }
  return {};
}

// The offsets below split the 336-byte reply into a 12-byte header, a 312-byte device record and
// three 4-byte interface entries (12 + 312 + 12 = 336).
TEST_F(ServerTest, DeviceListIsOneRecordWithThreeInterfacesThenClose) {
  Client c;
  ASSERT_EQ(c.connect(address), "");
  Bytes reply;
  ASSERT_EQ(c.listDevices(reply), "");
  ASSERT_EQ(reply.size(), 336u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 12), (Bytes{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 1}));
  // The path is read as a C string from offset 12; the bus ID is read from 12 + 256 = 268.
  const std::string path(reinterpret_cast<const char*>(&reply[12]));
  EXPECT_EQ(path, "/sys/devices/platform/brindle-wire/1-240");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[12 + 256])), "1-240");
  EXPECT_EQ(Bytes(reply.begin() + 12 + 288, reply.begin() + 12 + 312),
            (Bytes{0, 0, 0, 1, 0, 0, 0, 240, 0, 0, 0, 2, 0xFF, 0xFF, 0xCA, 0xF0, 0x00, 0x01, 0, 0, 0, 1, 1, 3}));
  // Audio control, then two audio streaming interfaces.
  EXPECT_EQ(Bytes(reply.begin() + 324, reply.end()),
            (Bytes{0x01, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00}));
  // The logged client address ends in the client's ephemeral port, so only the text up to the
  // colon is matched.
  EXPECT_TRUE(logger.waitFor("device-list request from 127.0.0.1:"));
}

#ifndef _WIN32
// Runs the Linux usbip client's "list -r" against the server; its exit code.
int linuxUsbipList(const std::string& address, std::string& out) {
  // fopen only tests whether each candidate exists and can be read. If both exist, the later one
  // is used.
  const char* tool = nullptr;
  for (const char* candidate : {"/usr/sbin/usbip", "/usr/bin/usbip"})
    if (std::FILE* f = std::fopen(candidate, "rb")) {
      std::fclose(f);
      tool = candidate;
    }
  // Returning -1 makes the caller's check against 0 fail and print this message.
  if (tool == nullptr) {
    out = "the Linux usbip client is missing (Debian package usbip)";
    return -1;
  }
  // The port is everything after the last colon of the listening address.
  const std::string port = address.substr(address.rfind(':') + 1);
  // stderr is merged into out, so the tool's error text appears in the failure message.
  const std::string command = std::string(tool) + " --tcp-port " + port + " list -r 127.0.0.1 2>&1";
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose returns the wait status, which is 0 only when the tool exited with code 0.
  return pclose(p);
}

// The interface lines " 0 - " to " 2 - " must be present and " 3 - " absent: exactly three
// interfaces.
TEST_F(ServerTest, LinuxUsbipClientListsTheDevice) {
  std::string out;
  ASSERT_EQ(linuxUsbipList(address, out), 0) << out;
  EXPECT_NE(out.find("1-240"), std::string::npos) << out;
  EXPECT_NE(out.find("ffff:caf0"), std::string::npos) << out;
  EXPECT_NE(out.find("/sys/devices/platform/brindle-wire/1-240"), std::string::npos) << out;
  EXPECT_NE(out.find(" 0 - "), std::string::npos) << out;
  EXPECT_NE(out.find("(01/01/00)"), std::string::npos) << out;
  EXPECT_NE(out.find(" 1 - "), std::string::npos) << out;
  EXPECT_NE(out.find(" 2 - "), std::string::npos) << out;
  EXPECT_EQ(out.find(" 3 - "), std::string::npos) << out;
}

// Eight silent connections fill the connection limit tested further down, and the tool's listing
// must still get through within 2 s.
TEST_F(ServerTest, LinuxUsbipClientListsBesideEightSilentConnections) {
  std::vector<Client> silent(8);
  for (auto& c : silent) ASSERT_EQ(c.connect(address), "");
  const auto start = Clock::now();
  std::string out;
  ASSERT_EQ(linuxUsbipList(address, out), 0) << out;
  EXPECT_NE(out.find("1-240"), std::string::npos) << out;
  EXPECT_LT(Clock::now() - start, 2s);
}
#endif

// While one import holds the device, a second is answered with status 1 and closed. The first
// keeps working, and its release is asynchronous, hence importWhenFree.
TEST_F(ServerTest, OneImportAtATime) {
  Client first;
  import(first);
  EXPECT_TRUE(logger.waitFor("import accepted: 1-240 (トルベぽこ マイク), client 127.0.0.1:"));

  Client second;
  ASSERT_EQ(second.connect(address), "");
  std::uint32_t status = 0;
  Bytes record;
  ASSERT_EQ(second.importDevice("1-240", status, record), "");
  EXPECT_EQ(status, 1u);
  EXPECT_TRUE(second.closedWithin(2s));

  // The first stays usable; once it has gone, the next import succeeds.
  EXPECT_EQ(control(first, 1, kDirIn, setup(0x80, 8, 0, 0, 1), 1).status, 0);
  first.socket().close();
  Client third;
  importWhenFree(third);
}

// The second bus ID is seven bytes with a NUL inside. It must be refused rather than cut at the
// NUL, and the log writes the NUL as \x00.
TEST_F(ServerTest, UnknownBusIDIsRefusedAndFreesTheImport) {
  const std::pair<std::string, std::string> cases[] = {
      {"1-24", "client requested unknown bus ID \"1-24\""},
      {std::string("1-240\0x", 7), "client requested unknown bus ID \"1-240\\x00x\""},
  };
  for (const auto& [busID, line] : cases) {
    Client c;
    ASSERT_EQ(c.connect(address), "");
    std::uint32_t status = 0;
    Bytes record;
    ASSERT_EQ(c.importDevice(busID, status, record), "");
    EXPECT_EQ(status, 1u);
    EXPECT_TRUE(c.closedWithin(2s));
    EXPECT_TRUE(logger.waitFor(line)) << line;
  }
  // Refused imports must not leave the device busy.
  Client next;
  importWhenFree(next);
}

// Each step pairs a control request with its expected status, data and actual length. Sequence
// numbers start at 1, so the number in a failure message is also the step's position.
TEST_F(ServerTest, HostEnumerationOnEndpointZero) {
  Client c;
  import(c);
  // Expected descriptor bytes come from the device itself rather than from copies in the test.
  const auto& d = device->Descriptors;
  struct Step {
    std::uint32_t dir;
    std::array<std::uint8_t, 8> setup;
    std::uint32_t length;
    Bytes out;
    std::int32_t status;
    Bytes reply;
    std::uint32_t actual;
  } steps[] = {
      {kDirIn, setup(0x80, 6, 0x0100, 0, 64), 64, {}, 0, d.Device, 18},
      {kDirIn, setup(0x80, 6, 0x0200, 0, 9), 9, {}, 0, Bytes(d.Config.begin(), d.Config.begin() + 9), 9},
      {kDirIn, setup(0x80, 6, 0x0200, 0, 194), 194, {}, 0, d.Config, 194},
      {kDirIn, setup(0x80, 6, 0x0200, 0, 255), 9, {}, 0, Bytes(d.Config.begin(), d.Config.begin() + 9), 9},
      {kDirIn, setup(0x80, 6, 0x0300, 0, 255), 255, {}, 0, {0x04, 0x03, 0x09, 0x04}, 4},
      {kDirIn, setup(0x80, 6, 0x0301, 0x0409, 255), 255, {}, 0, d.Strings.at(1), (std::uint32_t)d.Strings.at(1).size()},
      {kDirIn, setup(0x80, 6, 0x0302, 0x0409, 255), 255, {}, 0, d.Strings.at(2), (std::uint32_t)d.Strings.at(2).size()},
      {kDirIn, setup(0x80, 6, 0x0303, 0x0409, 255), 255, {}, 0, d.Strings.at(3), (std::uint32_t)d.Strings.at(3).size()},
      {kDirIn, setup(0x80, 6, 0x0600, 0, 10), 10, {}, kStatusStall, {}, 0},
      {kDirOut, setup(0x00, 9, 1, 0, 0), 0, {}, 0, {}, 0},
      {kDirOut, setup(0x01, 11, 1, 1, 0), 0, {}, 0, {}, 0},
      {kDirOut, setup(0x01, 11, 1, 2, 0), 0, {}, 0, {}, 0},
      {kDirOut, setup(0x22, 0x01, 0x0100, 0x0001, 3), 3, {0x80, 0xBB, 0x00}, 0, {}, 3},
      {kDirIn, setup(0xA2, 0x81, 0x0100, 0x0082, 3), 3, {}, 0, {0x80, 0xBB, 0x00}, 3},
      {kDirOut, setup(0x21, 0x01, 0x0100, 0x0500, 1), 1, {0x00}, 0, {}, 1},
      {kDirIn, setup(0xA1, 0x81, 0x0100, 0x0500, 1), 1, {}, 0, {0x00}, 1},
      {kDirOut, setup(0x21, 0x01, 0x0200, 0x0500, 2), 2, {0x00, 0xF6}, 0, {}, 2},
      {kDirIn, setup(0xA1, 0x81, 0x0200, 0x0500, 2), 2, {}, 0, {0x00, 0xF6}, 2},
      {kDirIn, setup(0xA1, 0x82, 0x0200, 0x0500, 2), 2, {}, 0, {0x00, 0xC4}, 2},
      {kDirOut, setup(0x21, 0x01, 0x0200, 0x0500, 2), 2, {0x00, 0x00}, 0, {}, 2},
  };
  // The fourth step's setup asks for 255 bytes but its transfer buffer holds 9, and the reply has
  // 9. The buffer length, not wLength, bounds the answer. Steps that write a value are followed by
  // steps that read the same bytes back.
  std::uint32_t seq = 1;
  for (const auto& s : steps) {
    Reply r = control(c, seq, s.dir, s.setup, s.length, s.out);
    EXPECT_EQ(r.status, s.status) << "step " << seq;
    EXPECT_EQ(r.data, s.reply) << "step " << seq;
    EXPECT_EQ(r.actualLength, s.actual) << "step " << seq;
    EXPECT_EQ(r.numberOfPackets, kNotIsochronous);
    ++seq;
  }
  // The OUT steps in the table opened both streams, which these checks confirm.
  EXPECT_TRUE(device->PlaybackActive());
  EXPECT_TRUE(device->CaptureActive());
  // Sequence 2 is the 9-byte configuration request, so this checks the trace format of a control
  // transfer.
  EXPECT_TRUE(logger.waitFor(
      "1-240 CTRL seq=2 dir=IN bmRequestType=0x80 bRequest=0x06 wValue=0x0200 wIndex=0x0000 wLength=9"));
}

// Ten 192-byte packets (1920 bytes) go out on endpoint 1 and come back on endpoint 2. The pattern
// i * 7 + 3 changes from byte to byte, so any reordering or shift shows up.
TEST_F(ServerTest, SpeakerSamplesComeBackOnTheMicrophone) {
  Client c;
  import(c);
  openStreams(c);
  Bytes pattern(10 * 192);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const auto packetLengths = lengths(10, 192);
  ASSERT_EQ(c.submitIso(1, 1, kDirOut, packetLengths, pattern), "");
  ASSERT_EQ(c.submitIso(2, 2, kDirIn, packetLengths), "");
  std::map<std::uint32_t, Reply> replies;
  ASSERT_EQ(readReplies(c, 2, replies), "");
  EXPECT_EQ(replies[1].status, 0);
  EXPECT_EQ(replies[1].actualLength, pattern.size());
  EXPECT_EQ(test::checkIsoReply(replies[1], packetLengths, false), "");
  EXPECT_EQ(replies[2].status, 0);
  EXPECT_EQ(test::checkIsoReply(replies[2], packetLengths, true), "");
  EXPECT_EQ(replies[2].data, pattern);
  EXPECT_EQ(replies[2].startFrame, 0x1234u);
}

// Twenty 192-byte packets give 3840 bytes. The first 1920 are the pattern and the rest are zeros,
// because nothing else went into the ring.
TEST_F(ServerTest, MicrophoneSamplesAreReadAtCompletionNotAtSubmission) {
  Client c;
  import(c);
  openStreams(c);
  Bytes pattern(10 * 192);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 5 + 1);
  // The IN transfer is submitted first but completes at 20 ms, after the OUT transfer's samples
  // went into the ring.
  c.beginBatch();
  ASSERT_EQ(c.submitIso(1, 2, kDirIn, lengths(20, 192)), "");
  ASSERT_EQ(c.submitIso(2, 1, kDirOut, lengths(10, 192), pattern), "");
  ASSERT_EQ(c.endBatch(), "");
  std::map<std::uint32_t, Reply> replies;
  ASSERT_EQ(readReplies(c, 2, replies), "");
  ASSERT_EQ(replies[1].status, 0);
  ASSERT_EQ(replies[1].data.size(), 20u * 192u);
  EXPECT_EQ(Bytes(replies[1].data.begin(), replies[1].data.begin() + 1920), pattern);
  EXPECT_EQ(Bytes(replies[1].data.begin() + 1920, replies[1].data.end()), Bytes(1920, 0));
}

// Without openStreams, the OUT transfer still reports its full 576 bytes (3 × 192), but none of it
// reaches the device's buffer.
TEST_F(ServerTest, ClosedStreamsStillAnswerWithTheFullLength) {
  Client c;
  import(c);
  const auto packetLengths = lengths(3, 192);
  ASSERT_EQ(c.submitIso(1, 1, kDirOut, packetLengths, Bytes(576, 0x55)), "");
  Reply r;
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.actualLength, 576u);
  EXPECT_EQ(device->Buffer.size(), 0);

  // A transfer buffer of 400 bytes is less than the packets' 576, so the packets fill 192 + 192 +
  // 16 and the third reports 16.
  ASSERT_EQ(c.submitIso(2, 2, kDirIn, packetLengths, {}, 400), "");
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, Bytes(400, 0));
  EXPECT_EQ(test::checkIsoReply(r, packetLengths, true), "");
  EXPECT_EQ(r.packets[2].ActualLength, 16u);

  // TransferBufferLength 0: the packets' sum.
  ASSERT_EQ(c.submit(3, 2, kDirIn, 0, 3, {}, packetLengths), "");
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.actualLength, 576u);
  EXPECT_EQ(test::checkIsoReply(r, packetLengths, true), "");
}

// Non-isochronous transfers on endpoints 1 and 2 are not paced; an IN of 1000 bytes gets 1000
// bytes back.
TEST_F(ServerTest, TransfersThatAreNotPacedOrNotServed) {
  Client c;
  import(c);
  openStreams(c);
  Reply r;
  // Not isochronous on endpoints 1 and 2: served at once.
  ASSERT_EQ(c.submit(1, 1, kDirOut, 100, kNotIsochronous, Bytes(100, 1), {}), "");
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.actualLength, 100u);
  ASSERT_EQ(c.submit(2, 2, kDirIn, 1000, 0, {}, {}), "");
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.data.size(), 1000u);
  EXPECT_EQ(r.numberOfPackets, kNotIsochronous);
  // Endpoints or directions the device lacks stall, at once, every packet too.
  for (auto [ep, dir] : {std::pair{3u, kDirOut}, std::pair{1u, kDirIn}, std::pair{2u, kDirOut}}) {
    // Sequence numbers 13, 11 and 12 follow the endpoint. An OUT carries 768 bytes (4 × 192); the
    // error count of 4 is one per packet.
    ASSERT_EQ(c.submitIso(10 + ep, ep, dir, lengths(4, 192), dir == kDirOut ? Bytes(768, 0) : Bytes{}), "");
    ASSERT_EQ(c.readReply(r), "");
    EXPECT_EQ(r.status, kStatusStall);
    EXPECT_EQ(r.actualLength, 0u);
    EXPECT_EQ(r.errorCount, 4u);
    ASSERT_EQ(r.packets.size(), 4u);
    for (const auto& p : r.packets) {
      EXPECT_EQ(p.Status, kStatusStall);
      EXPECT_EQ(p.ActualLength, 0u);
    }
  }
  // A control transfer that carries packet descriptors is still a control
  // transfer: start frame echoed, packet count 0, no descriptors.
  ASSERT_EQ(c.submit(20, 0, kDirIn, 18, 2, {}, {8, 10}, setup(0x80, 6, 0x0100, 0, 18)), "");
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data.size(), 18u);
  EXPECT_EQ(r.startFrame, 0x1234u);
  EXPECT_EQ(r.numberOfPackets, 0u);
  EXPECT_TRUE(r.packets.empty());
}

// The expected times work out as one millisecond per packet on each endpoint. The three ten-packet
// transfers on endpoint 1 queue behind each other (10, 20, 30 ms), while endpoint 2's five packets
// run on their own clock and finish at 5 ms.
TEST_F(ServerTest, IsochronousTransfersArePacedPerEndpoint) {
  Client c;
  import(c);
  openStreams(c);
  const auto sent = Clock::now();
  for (std::uint32_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(c.submitIso(seq, 1, kDirOut, lengths(10, 0)), "");
  ASSERT_EQ(c.submitIso(4, 2, kDirIn, lengths(5, 0)), "");
  std::map<std::uint32_t, Clock::duration> took;
  for (int i = 0; i < 4; ++i) {
    Reply r;
    ASSERT_EQ(c.readReply(r), "");
    EXPECT_EQ(r.status, 0);
    took[r.sequence] = r.arrived - sent;
  }
  const std::pair<std::uint32_t, std::chrono::milliseconds> due[] = {{1, 10ms}, {2, 20ms}, {3, 30ms}, {4, 5ms}};
  // Never early; the slack above is for a loaded machine running the tests under Wine.
  for (auto [seq, at] : due) {
    EXPECT_GE(took[seq], at) << seq;
    EXPECT_LT(took[seq], at + 100ms) << seq;
  }
  EXPECT_LT(took[1], took[2]);
  EXPECT_LT(took[2], took[3]);

  // More than 250 packets take 250 ms.
  const auto start = Clock::now();
  ASSERT_EQ(c.submitIso(5, 1, kDirOut, lengths(300, 0)), "");
  Reply r;
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_GE(r.arrived - start, 250ms);
  EXPECT_LT(r.arrived - start, 500ms);
}

// Each case tries a wrong direction on an existing endpoint or a missing endpoint, four times.
// Each refusal is 250 packets; OUT refusals carry 48000 bytes (250 × 192).
TEST_F(ServerTest, ARefusedTransferDoesNotDelayTheNextGoodOne) {
  Client c;
  import(c);
  openStreams(c);
  struct Case {
    std::uint32_t refusedEndpoint, refusedDirection, goodEndpoint, goodDirection;
  };
  const Case cases[] = {{1, kDirIn, 1, kDirOut}, {2, kDirOut, 2, kDirIn}, {3, kDirOut, 1, kDirOut}};
  std::uint32_t seq = 1;
  for (const auto& k : cases) {
    Reply r;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(c.submitIso(seq++, k.refusedEndpoint, k.refusedDirection, lengths(250, 192),
                            k.refusedDirection == kDirOut ? Bytes(250 * 192, 0) : Bytes{}),
                "");
      ASSERT_EQ(c.readReply(r), "");
      EXPECT_EQ(r.status, kStatusStall);
    }
    const auto sent = Clock::now();
    ASSERT_EQ(c.submitIso(seq++, k.goodEndpoint, k.goodDirection, lengths(8, 0)), "");
    ASSERT_EQ(c.readReply(r), "");
    EXPECT_EQ(r.status, 0);
    // Paced from now: 8 ms, with slack for a loaded machine, far below the
    // second that four refused 250-packet transfers would have reserved.
    EXPECT_GE(r.arrived - sent, 8ms) << k.refusedEndpoint;
    EXPECT_LT(r.arrived - sent, 150ms) << k.refusedEndpoint;
  }
}

// The IN transfer's 200 packets would take 200 ms, so it is still waiting when the UNLINK arrives.
// Its cancelled reply comes first with an error count of 200, one per packet, and the RET_UNLINK
// follows within 100 ms.
TEST_F(ServerTest, UnlinkOfAWaitingTransferSendsItsReplyFirst) {
  Client c;
  import(c);
  openStreams(c);
  ASSERT_EQ(c.submitIso(1, 2, kDirIn, lengths(200, 192)), "");
  ASSERT_EQ(c.unlink(2, 1), "");
  Reply submitReply, unlinkReply;
  ASSERT_EQ(c.readReply(submitReply), "");
  ASSERT_EQ(c.readReply(unlinkReply), "");
  EXPECT_EQ(submitReply.command, kRetSubmit);
  EXPECT_EQ(submitReply.sequence, 1u);
  EXPECT_EQ(submitReply.status, kStatusCancelled);
  EXPECT_EQ(submitReply.errorCount, 200u);
  EXPECT_EQ(submitReply.actualLength, 0u);
  EXPECT_TRUE(submitReply.data.empty());
  for (const auto& p : submitReply.packets) EXPECT_EQ(p.Status, kStatusCancelled);
  EXPECT_EQ(unlinkReply.command, kRetUnlink);
  EXPECT_EQ(unlinkReply.sequence, 2u);
  EXPECT_EQ(unlinkReply.status, kStatusCancelled);
  EXPECT_LT(unlinkReply.arrived - submitReply.arrived, 100ms);

  // Unknown or finished: status 0.
  ASSERT_EQ(c.unlink(3, 1), "");
  ASSERT_EQ(c.readReply(unlinkReply), "");
  EXPECT_EQ(unlinkReply.command, kRetUnlink);
  EXPECT_EQ(unlinkReply.status, 0);
  EXPECT_TRUE(logger.waitFor("1-240 UNLINK seq=2 target=1 found=true"));
  EXPECT_TRUE(logger.waitFor("1-240 UNLINK seq=3 target=1 found=false"));
}

// The host's next command arrives in two pieces, the second only once both
// pending transfers have been answered: they are answered at their time all
// the same, and the command once it is whole.
TEST_F(ServerTest, ACommandThatHasPartlyArrivedHoldsNoTransferBack) {
  // endBatch is given size minus k.sent, and sendHeldBack later sends the held part. So only the
  // first k.sent bytes of command 3 go out before the replies are read.
  struct Case {
    const char* name;
    bool unlink;       // else an isochronous OUT SUBMIT of one 192-byte packet
    std::size_t sent;  // of its bytes, before the transfers are answered
  } cases[] = {
      {"UNLINK of the first transfer, all but its last 20 bytes", true, 28},
      {"SUBMIT, inside its basic header", false, 10},
      {"SUBMIT, inside the rest of its header", false, 30},
      {"SUBMIT, inside its data", false, 100},
      {"SUBMIT, inside its packet descriptor", false, 250},
  };
  // Each case uses a new client and therefore a new import, waiting until the previous case's
  // client has gone.
  for (const auto& k : cases) {
    Client c;
    importWhenFree(c);
    openStreams(c);
    c.beginBatch();
    ASSERT_EQ(c.submitIso(1, 2, kDirIn, lengths(20, 192)), "");
    ASSERT_EQ(c.submitIso(2, 1, kDirOut, lengths(10, 0)), "");
    ASSERT_EQ(k.unlink ? c.unlink(3, 1) : c.submitIso(3, 1, kDirOut, lengths(1, 192), Bytes(192, 7)), "");
    const std::size_t size = k.unlink ? kUrbHeaderSize : kUrbHeaderSize + 192 + kIsoPacketSize;
    ASSERT_EQ(c.endBatch(size - k.sent), "");
    // The 2 s deadline turns a server that waits for the whole command into a failed read rather
    // than a hung test.
    c.socket().setDeadline(Clock::now() + 2s);
    Reply speaker, microphone;
    ASSERT_EQ(c.readReply(speaker), "") << k.name;
    ASSERT_EQ(c.readReply(microphone), "") << k.name;
    // Ten packets put the speaker transfer (sequence 2) at 10 ms, ahead of the microphone's twenty
    // (sequence 1) at 20 ms.
    EXPECT_EQ(speaker.sequence, 2u) << k.name;
    EXPECT_EQ(speaker.status, 0) << k.name;
    EXPECT_EQ(microphone.sequence, 1u) << k.name;
    EXPECT_EQ(microphone.status, 0) << k.name;

    ASSERT_EQ(c.sendHeldBack(), "");
    Reply next;
    ASSERT_EQ(c.readReply(next), "") << k.name;
    EXPECT_EQ(next.command, k.unlink ? kRetUnlink : kRetSubmit) << k.name;
    EXPECT_EQ(next.sequence, 3u) << k.name;
    EXPECT_EQ(next.status, 0) << k.name;  // the UNLINK finds its transfer answered
    if (!k.unlink) {
      EXPECT_EQ(next.actualLength, 192u) << k.name;
    }
  }
  EXPECT_TRUE(logger.waitFor("1-240 UNLINK seq=3 target=1 found=false"));
}

// Both streams hold four 250-packet transfers, so that the next completion
// is a quarter of a second away: commands are served all the same.
TEST_F(ServerTest, CommandsAreServedWhileBothStreamsWaitFarAhead) {
  // Odd sequence numbers go to endpoint 1 and even ones to endpoint 2, four of 250 packets each,
  // so each endpoint's schedule reaches about one second out.
  Client c;
  import(c);
  openStreams(c);
  c.beginBatch();
  for (std::uint32_t seq = 1; seq <= 8; seq += 2) {
    ASSERT_EQ(c.submitIso(seq, 1, kDirOut, lengths(250, 0)), "");
    ASSERT_EQ(c.submitIso(seq + 1, 2, kDirIn, lengths(250, 0)), "");
  }
  ASSERT_EQ(c.endBatch(), "");
  std::this_thread::sleep_for(20ms);  // the server sleeps towards the first completion
  constexpr auto kPrompt = 100ms;

  auto sent = Clock::now();
  Reply r = control(c, 100, kDirIn, setup(0x80, 6, 0x0100, 0, 18), 18);
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.arrived - sent, kPrompt) << "control transfer";

  sent = Clock::now();
  // Sequence 3 is endpoint 1's second transfer. Its cancelled reply comes before the RET_UNLINK.
  ASSERT_EQ(c.unlink(101, 3), "");
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.sequence, 3u);
  EXPECT_EQ(r.status, kStatusCancelled);
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.command, kRetUnlink);
  EXPECT_EQ(r.status, kStatusCancelled);
  EXPECT_LT(r.arrived - sent, kPrompt) << "UNLINK of a waiting transfer";

  sent = Clock::now();
  ASSERT_EQ(c.unlink(102, 999), "");
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.command, kRetUnlink);
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.arrived - sent, kPrompt) << "UNLINK of an unknown number";

  // 7 wait: 121 short ones make 128, and the 129th ends the phase.
  c.beginBatch();
  // Sequences 200 to 320 are the 121 short submits; 321 is sent on its own as the 129th.
  for (std::uint32_t seq = 200; seq <= 320; ++seq) ASSERT_EQ(c.submitIso(seq, 1, kDirOut, lengths(1, 0)), "");
  ASSERT_EQ(c.submitIso(321, 1, kDirOut, lengths(1, 0)), "");
  sent = Clock::now();
  ASSERT_EQ(c.endBatch(), "");
  EXPECT_TRUE(logger.waitFor("USB/IP session closed for 1-240"));
  EXPECT_LT(Clock::now() - sent, kPrompt) << "129th SUBMIT";
}

// The first SUBMIT numbered 7 is cancelled as soon as the second arrives. Its 100 packets would
// have kept it waiting for about 100 ms.
TEST_F(ServerTest, ARepeatedSequenceNumberCancelsTheOlderTransfer) {
  Client c;
  import(c);
  openStreams(c);
  ASSERT_EQ(c.submitIso(7, 1, kDirOut, lengths(100, 0)), "");
  ASSERT_EQ(c.submitIso(7, 1, kDirOut, lengths(100, 0)), "");
  Reply r;
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.sequence, 7u);
  EXPECT_EQ(r.status, kStatusCancelled);
  // The newer one is still pending under that number and can be unlinked.
  ASSERT_EQ(c.unlink(8, 7), "");
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.command, kRetSubmit);
  EXPECT_EQ(r.status, kStatusCancelled);
  ASSERT_EQ(c.readReply(r), "");
  EXPECT_EQ(r.command, kRetUnlink);
  EXPECT_EQ(r.status, kStatusCancelled);
}

// A refused SUBMIT ends the pending transfer of its number first, and
// itself reserves nothing: an UNLINK of that number then finds none.
TEST_F(ServerTest, ARefusedIsochronousSubmitEndsThePendingTransferOfItsNumber) {
  Client c;
  import(c);
  openStreams(c);
  const std::pair<std::uint32_t, std::uint32_t> refused[] = {{3, kDirOut}, {1, kDirIn}, {2, kDirOut}};
  for (auto [endpoint, direction] : refused) {
    // The pending transfer is a 100-packet IN, so its cancelled reply has an error count of 100.
    // Number 77 is reused in each round, which works only because the previous round left nothing
    // pending under it.
    ASSERT_EQ(c.submitIso(77, 2, kDirIn, lengths(100, 192)), "");
    ASSERT_EQ(c.submitIso(77, endpoint, direction, lengths(4, 0)), "");
    Reply older, stalled, unlinked;
    ASSERT_EQ(c.readReply(older), "");
    ASSERT_EQ(c.readReply(stalled), "");
    EXPECT_EQ(older.sequence, 77u) << endpoint;
    EXPECT_EQ(older.status, kStatusCancelled) << endpoint;
    EXPECT_EQ(older.errorCount, 100u) << endpoint;
    EXPECT_EQ(stalled.sequence, 77u) << endpoint;
    EXPECT_EQ(stalled.status, kStatusStall) << endpoint;
    ASSERT_EQ(c.unlink(78, 77), "");
    ASSERT_EQ(c.readReply(unlinked), "");
    EXPECT_EQ(unlinked.command, kRetUnlink) << endpoint;
    EXPECT_EQ(unlinked.status, 0) << endpoint;
  }
}

TEST_F(ServerTest, AHostThatGoesAwayWhileTransfersWaitFreesTheImportAtOnce) {
  // The first transfer's time is 250 ms out, with one or both endpoints
  // streaming.
  const std::vector<std::uint32_t> cases[] = {{1}, {1, 2}};
  // Inside the inner block, the 20 ms read timeout proves the transfers are still waiting. The
  // client then leaves scope while they wait.
  for (const auto& endpoints : cases) {
    {
      Client gone;
      importWhenFree(gone);
      for (auto endpoint : endpoints)
        ASSERT_EQ(gone.submitIso(endpoint, endpoint, endpoint == 1 ? kDirOut : kDirIn, lengths(250, 0)), "");
      Reply none;
      gone.socket().setDeadline(Clock::now() + 20ms);
      ASSERT_EQ(gone.readReply(none), kTimeout);
    }
    const auto start = Clock::now();
    Client next;
    importWhenFree(next);
    // 150 ms is well below the 250 ms at which the transfers would complete, so the import must be
    // freed by the disconnect itself.
    EXPECT_LT(Clock::now() - start, 150ms) << endpoints.size();
  }
}

TEST_F(ServerTest, ASubmitBeyond128PendingEndsThePhase) {
  Client c;
  import(c);
  c.socket().setDeadline(Clock::now() + 30s);
  // Cancelled transfers keep their place in the schedule: eight of 250 ms put
  // the 128 below two seconds out, so that none of them has completed when
  // the 129th is read, however slowly the server runs.
  for (std::uint32_t seq = 1001; seq <= 1008; ++seq) {
    ASSERT_EQ(c.submitIso(seq, 1, kDirOut, lengths(250, 0)), "");
    ASSERT_EQ(c.unlink(seq + 1000, seq), "");
    Reply r;
    // Each UNLINK of a waiting transfer yields two replies: the cancelled RET_SUBMIT and the
    // RET_UNLINK.
    for (int reply = 0; reply < 2; ++reply) ASSERT_EQ(c.readReply(r), "");
  }
  c.beginBatch();
  for (std::uint32_t seq = 1; seq <= 128; ++seq) ASSERT_EQ(c.submitIso(seq, 1, kDirOut, lengths(250, 0)), "");
  ASSERT_EQ(c.submitIso(129, 1, kDirOut, lengths(1, 0)), "");
  ASSERT_EQ(c.endBatch(), "");
  int cancelled = 0, replies = 0;
  Reply r;
  // Replies are read until the server closes the connection. All 128 pending transfers must come
  // back cancelled, and none of them is the 129th.
  while (c.readReply(r).empty()) {
    ++replies;
    EXPECT_NE(r.sequence, 129u);
    if (r.status == kStatusCancelled) ++cancelled;
  }
  EXPECT_EQ(replies, 128);
  EXPECT_EQ(cancelled, 128);
  EXPECT_TRUE(logger.waitFor("USB/IP session closed for 1-240"));
}

// The expected log line shows kMaxTransferLength + 1 as 262145. A length or packet count over its
// limit gets no reply at all.
TEST_F(ServerTest, ASubmitRefusedForItsLengthOrPacketCountEndsThePhase) {
  const struct {
    std::uint32_t transferLength, numberOfPackets;
    const char* line;
  } cases[] = {
      {kMaxTransferLength + 1, kNotIsochronous, "1-240 could not parse SUBMIT seq=7: invalid transfer length 262145"},
      {192, 4097, "1-240 could not parse SUBMIT seq=7: invalid isochronous packet count 4097"},
  };
  for (const auto& k : cases) {
    Client c;
    importWhenFree(c);
    ASSERT_EQ(c.submit(7, 2, kDirIn, k.transferLength, k.numberOfPackets, {}, {}), "");
    Reply r;
    EXPECT_NE(c.readReply(r), "") << k.line;  // closed without a reply
    EXPECT_TRUE(logger.waitFor(k.line)) << k.line;
  }
}

TEST_F(ServerTest, UnknownCommandAndBadManagementRequestsClose) {
  Client c;
  import(c);
  // A zeroed URB header with its last command byte set to 5 is logged as command 0x00000005.
  Bytes five(kUrbHeaderSize, 0);
  five[3] = 5;
  ASSERT_EQ(c.sendRaw(five), "");
  EXPECT_TRUE(c.closedWithin(2s));
  EXPECT_TRUE(logger.waitFor("1-240 unsupported URB command 0x00000005"));

  // One request differs from a valid one in its version field and the other in its opcode, as the
  // two expected log lines show.
  const Bytes badVersion = {0x01, 0x10, 0x80, 0x05, 0, 0, 0, 0};
  const Bytes badCode = {0x01, 0x11, 0x80, 0x04, 0, 0, 0, 0};
  for (const auto& request : {badVersion, badCode}) {
    Client m;
    ASSERT_EQ(m.connect(address), "");
    ASSERT_EQ(m.sendRaw(request), "");
    Bytes reply;
    EXPECT_EQ(m.listDevices(reply), "");  // reads until the close
    EXPECT_TRUE(reply.empty());
  }
  EXPECT_TRUE(logger.waitFor("failed: unsupported USB/IP version 0x0110"));
  EXPECT_TRUE(logger.waitFor("unsupported management opcode 0x8004 from 127.0.0.1:"));
}

#ifndef _WIN32
// Lowers the process's open-files limit so that exactly one more descriptor
// can be made; the old limit comes back on destruction.
class OneDescriptorLeft {
 public:
  // dup returns the lowest free descriptor. spare takes one and lowestFree the next, and the limit
  // is set to that number. Closing spare then leaves exactly one allowed slot. For example, with 0
  // to 9 open: spare is 10, lowestFree is 11, the limit is 11, and only 10 can be made again.
  OneDescriptorLeft() {
    getrlimit(RLIMIT_NOFILE, &old_);
    const int spare = ::dup(0);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &low);
    ::close(spare);
  }
  OneDescriptorLeft(const OneDescriptorLeft&) = delete;
  // The old limit comes back when the object leaves scope, before the fixture's TearDown.
  ~OneDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// When SetUp was skipped, no server thread ran and serveResult still reads "not returned". Running
// the base TearDown would then fail its check, so it is skipped too.
class DescriptorShortageTest : public ServerTest {
 protected:
  void SetUp() override {
#ifdef TOLVEK_UBSAN
    // Its type checks open a pipe of their own and fail without one; the
    // ThreadSanitizer build runs these.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer needs descriptors itself";
#endif
    ServerTest::SetUp();
  }
  void TearDown() override {
    if (!IsSkipped()) ServerTest::TearDown();
  }
};

TEST_F(DescriptorShortageTest, AcceptWaitsAndServesOn) {
  Client c;
  {
    OneDescriptorLeft limit;
    // The client socket takes the only free descriptor, so the server's accept fails and it logs a
    // retry delay.
    ASSERT_EQ(c.connect(address), "");  // takes the last one: the server cannot accept it
    ASSERT_TRUE(logger.waitFor("; retrying in 10 ms"));
  }
  // Once the limit is restored, the waiting connection is accepted and served normally.
  Bytes reply;
  EXPECT_EQ(c.listDevices(reply), "");
  EXPECT_EQ(reply.size(), 336u);
  EXPECT_TRUE(logger.waitFor("accept failed: accept: Too many open files; retrying in 5 ms"));
  // The accept failures were retried, not returned, so Serve is still running.
  EXPECT_EQ(serveResult, "not returned");
}

TEST_F(DescriptorShortageTest, AStopEndsTheWait) {
  OneDescriptorLeft limit;
  Client c;
  ASSERT_EQ(c.connect(address), "");
  // Up to 5 s are allowed for the retries to reach the 1000 ms delay.
  ASSERT_TRUE(logger.waitFor("; retrying in 1000 ms", 5s));
  const auto start = Clock::now();
  EXPECT_EQ(stopServer(), "");
  // The stop must cut the 1000 ms wait short; 500 ms leaves room for a slow machine.
  EXPECT_LT(Clock::now() - start, 500ms);
}
#endif

// Three bytes of a header count as having talked. With eight such connections, none is evicted, so
// the ninth is closed instead.
TEST_F(ServerTest, TheNinthConnectionIsClosedAtOnceWhenEightHaveTalked) {
  std::vector<Client> talking(8);
  for (auto& c : talking) {
    ASSERT_EQ(c.connect(address), "");
    ASSERT_EQ(c.sendRaw({0x01, 0x11, 0x80}), "");  // part of a header
  }
  Client ninth;
  ASSERT_EQ(ninth.connect(address), "");
  EXPECT_TRUE(ninth.closedWithin(2s));
  EXPECT_FALSE(talking[0].closedWithin(100ms));

  talking[0].socket().close();
  Bytes reply;
  // Closing one talker frees its slot only once the server notices, so listings are retried every
  // 10 ms for up to 3 s.
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    Client next;
    ASSERT_EQ(next.connect(address), "");
    if (next.listDevices(reply).empty() && reply.size() == 336u) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(reply.size(), 336u);
}

// Eight connections that never sent a byte fill the limit. The ninth one, which lists, must
// succeed, and only the oldest silent one, silent[0], is closed.
TEST_F(ServerTest, TheLongestSilentConnectionMakesRoomForANewOne) {
  std::vector<Client> silent(8);
  for (auto& c : silent) ASSERT_EQ(c.connect(address), "");
  Client listing;
  ASSERT_EQ(listing.connect(address), "");
  Bytes reply;
  EXPECT_EQ(listing.listDevices(reply), "");
  EXPECT_EQ(reply.size(), 336u);
  EXPECT_TRUE(silent[0].closedWithin(2s));
  EXPECT_FALSE(silent[1].closedWithin(100ms));
  EXPECT_FALSE(silent[7].closedWithin(1ms));
}

// The pending transfer is 250 packets, so the URB phase would sleep about 250 ms. The stop must
// end everything within 200 ms.
TEST_F(ServerTest, StopClosesTheListenerAndEveryConnection) {
  Client idle;
  ASSERT_EQ(idle.connect(address), "");
  Client imported;
  import(imported);
  // The URB phase sleeps until the transfer's time, 250 ms out; the stop
  // wakes it.
  ASSERT_EQ(imported.submitIso(1, 1, kDirOut, lengths(250, 0)), "");
  Reply none;
  imported.socket().setDeadline(Clock::now() + 20ms);
  ASSERT_EQ(imported.readReply(none), kTimeout);
  const auto start = Clock::now();
  EXPECT_EQ(stopServer(), "");
  EXPECT_LT(Clock::now() - start, 200ms);
  EXPECT_TRUE(idle.closedWithin(2s));
  EXPECT_TRUE(imported.closedWithin(2s));
  Client late;
  // After the stop, nothing listens on the old address and ListeningAddress is empty.
  EXPECT_NE(late.connect(address), "");
  EXPECT_EQ(server->ListeningAddress(), "");
}

// The fixture's server already holds this address, so the second server's listen fails. Serve
// returns an error without any stop, and Ready stays low. No logger is passed, so its lines are
// dropped.
TEST_F(ServerTest, ListenFailureIsReturnedAndReadyStaysLow) {
  auto other = NewServer(address, {device.get()});
  StopSource s;
  EXPECT_NE(other->Serve(s.Token()), "");
  EXPECT_FALSE(other->Ready().Raised());
}

// All 1000 submits go to endpoint 3 without isochronous packets and are answered one by one. Only
// 22 trace lines result, among them #20, #500 and #1000. Their numbers go on from 300 into the
// second import.
TEST_F(ServerTest, TraceCountsNonControlSubmitsOverTheServersLife) {
  // Two imports one after the other: the count goes on across them.
  for (auto [first, last] : {std::pair{1u, 300u}, std::pair{301u, 1000u}}) {
    Client c;
    importWhenFree(c);
    Reply r;
    for (std::uint32_t seq = first; seq <= last; ++seq) {
      ASSERT_EQ(c.submit(seq, 3, kDirOut, 0, kNotIsochronous, {}, {}), "");
      ASSERT_EQ(c.readReply(r), "");
    }
  }
  EXPECT_EQ(logger.count(" URB #"), 22u);
  EXPECT_EQ(logger.count("1-240 URB #1 seq=1 ep=3 dir=OUT bytes=0 iso_packets=none"), 1u);
  EXPECT_EQ(logger.count("1-240 URB #20 seq=20 "), 1u);
  EXPECT_EQ(logger.count("1-240 URB #500 seq=500 "), 1u);
  EXPECT_EQ(logger.count("1-240 URB #1000 seq=1000 "), 1u);
}

// The fixed seed makes the 40 rounds repeatable. Even rounds zero the first three bytes and set
// the fourth to 1 or 2 in turn, so the junk starts like a SUBMIT or an UNLINK header.
TEST_F(ServerTest, BadInputAfterImportEndsTheConnection) {
  std::mt19937 random(4711);
  for (int round = 0; round < 40; ++round) {
    Client c;
    importWhenFree(c);
    Bytes junk(1 + random() % 200);
    for (auto& b : junk) b = static_cast<std::uint8_t>(random());
    if (round % 2 == 0) {  // a SUBMIT or an UNLINK, cut short
      junk.resize(std::max<std::size_t>(junk.size(), 4));
      junk[0] = junk[1] = junk[2] = 0;
      junk[3] = static_cast<std::uint8_t>(1 + (round / 2) % 2);
    }
    ASSERT_EQ(c.sendRaw(junk), "");
    c.socket().close();  // the stream ends inside the command
    // The count of session-closed lines must reach round + 1, proving that each round's connection
    // ended.
    ASSERT_TRUE(tolvek_test::eventually(
        [&] { return logger.count("USB/IP session closed for 1-240") == std::size_t(round + 1); }, 3s))
        << round;
  }
}

class ShortHandshakeTest : public ServerTest {
 protected:
  // A 200 ms handshake deadline lets the test watch connections being closed for it.
  std::chrono::milliseconds handshakeTimeout() const override { return 200ms; }
};

TEST_F(ShortHandshakeTest, IdleOrPartialHandshakeIsClosedAtTheDeadlineButAnImportIsNot) {
  Client idle, partial, imported;
  ASSERT_EQ(idle.connect(address), "");
  ASSERT_EQ(partial.connect(address), "");
  ASSERT_EQ(partial.sendRaw({0x01, 0x11, 0x80}), "");
  import(imported);
  // Idle and partial connections must go within 1 s, while the imported one outlives the deadline.
  const auto start = Clock::now();
  EXPECT_TRUE(idle.closedWithin(2s));
  EXPECT_TRUE(partial.closedWithin(2s));
  EXPECT_LT(Clock::now() - start, 1s);
  // Sleeping 300 ms takes the imported connection past the 200 ms handshake deadline before it is
  // used.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(control(imported, 1, kDirIn, setup(0x80, 8, 0, 0, 1), 1).status, 0);
  EXPECT_TRUE(logger.waitFor("management handshake from 127.0.0.1:"));
}

class ShortReplyTimeoutTest : public ServerTest {
 protected:
  // A 200 ms reply deadline lets a host that stops reading be detected quickly.
  std::chrono::milliseconds replyTimeout() const override { return 200ms; }
};

TEST_F(ShortReplyTimeoutTest, AHostThatStopsReadingLosesItsImport) {
  // 16 MiB of microphone replies, more than both ends' buffers hold, written
  // by the reading task or by the transfers' workers; the host reads none.
  const bool isochronous[] = {false, true};
  // The first pass makes non-isochronous replies and the second isochronous ones. Sixty-four IN
  // transfers of kMaxTransferLength make 16 MiB (64 × 262144 bytes) of replies.
  for (bool iso : isochronous) {
    Client stalled;
    importWhenFree(stalled);
    openStreams(stalled);
    stalled.beginBatch();
    for (std::uint32_t seq = 1; seq <= 64; ++seq) {
      const auto err = iso ? stalled.submitIso(seq, 2, kDirIn, {kMaxTransferLength})
                           : stalled.submit(seq, 2, kDirIn, kMaxTransferLength, kNotIsochronous, {}, {});
      ASSERT_EQ(err, "");
    }
    ASSERT_EQ(stalled.endBatch(), "");
    // The count of session-closed lines accumulates across both passes, hence 1 and then 2.
    EXPECT_TRUE(tolvek_test::eventually(
        [&] { return logger.count("USB/IP session closed for 1-240") == (iso ? 2u : 1u); }, 3s))
        << iso;
  }
  EXPECT_TRUE(logger.waitFor("failed: i/o timeout"));
  // The import a stalled host loses must become free for the next client.
  Client next;
  importWhenFree(next);
}

}  // namespace
}  // namespace usbip

#include "internal/usbip/urb.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/usbip/logger.h"
#include "internal/usbip/testing/test_client.h"

namespace usbip {
namespace {

using namespace std::chrono_literals;

std::vector<IsoPacket> packets(std::initializer_list<std::uint32_t> lengths) {
  std::vector<IsoPacket> out;
  std::uint32_t offset = 0;
  for (auto len : lengths) {
    out.push_back({offset, len, 99, 7});
    offset += len;
  }
  return out;
}

TEST(IsoPackets, ByteCountsSpreadInOrderAndErrorsClearEveryPacket) {
  auto p = packets({192, 192, 192});
  markIsoPackets(p, 400);
  EXPECT_EQ(p[0].ActualLength, 192u);
  EXPECT_EQ(p[1].ActualLength, 192u);
  EXPECT_EQ(p[2].ActualLength, 16u);
  for (const auto& x : p) EXPECT_EQ(x.Status, 0);
  EXPECT_EQ(p[2].Offset, 384u);
  EXPECT_EQ(p[2].Length, 192u);

  EXPECT_EQ(markIsoError(p, kStatusCancelled), 3u);
  for (const auto& x : p) {
    EXPECT_EQ(x.ActualLength, 0u);
    EXPECT_EQ(x.Status, kStatusCancelled);
  }
  std::vector<IsoPacket> none;
  EXPECT_EQ(markIsoError(none, kStatusStall), 0u);
}

TEST(IsoPackets, ResponseLengthFollowsPacketsAndTransferLength) {
  struct Case {
    std::uint32_t transferLength;
    std::vector<IsoPacket> packets;
    std::uint32_t want;
  } cases[] = {
      {576, packets({192, 192, 192}), 576},
      {400, packets({192, 192, 192}), 400},
      {0, packets({192, 192, 192}), 576},
      {1000, {}, 1000},
      {0, packets({0xFFFFFFFF, 0xFFFFFFFF}), kMaxTransferLength},  // summed without overflow
  };
  for (const auto& c : cases) {
    SubmitRequest q;
    q.TransferBufferLength = c.transferLength;
    EXPECT_EQ(responsePayloadLength(q, c.packets), c.want) << c.transferLength;
  }
}

TEST(Trace, NamesAndSetupText) {
  EXPECT_EQ(describeSetup(0x80, 0x06, 0x0200, 0, 255),
            "bmRequestType=0x80 bRequest=0x06 wValue=0x0200 wIndex=0x0000 wLength=255");
  EXPECT_STREQ(directionName(1), "IN");
  EXPECT_STREQ(directionName(0), "OUT");
  EXPECT_STREQ(directionName(2), "OUT");
  EXPECT_EQ(packetCountName(0xFFFFFFFF), "none");
  EXPECT_EQ(packetCountName(0), "0");
  EXPECT_EQ(packetCountName(8), "8");
}

TEST(IsoSchedule, TransfersOfAnEndpointCompleteBackToBack) {
  isoSchedule schedule;
  const auto t0 = Clock::now();
  EXPECT_EQ(schedule.reserveIsoCompletion(1, 10, t0), t0 + 10ms);
  EXPECT_EQ(schedule.reserveIsoCompletion(1, 10, t0), t0 + 20ms);
  EXPECT_EQ(schedule.reserveIsoCompletion(1, 10, t0), t0 + 30ms);
  // Endpoint 2 keeps its own schedule.
  EXPECT_EQ(schedule.reserveIsoCompletion(2, 8, t0), t0 + 8ms);
  // A client that fell behind restarts from now, with no burst.
  EXPECT_EQ(schedule.reserveIsoCompletion(1, 10, t0 + 100ms), t0 + 110ms);
  // More than 250 packets are paced as 250.
  EXPECT_EQ(schedule.reserveIsoCompletion(3, 300, t0), t0 + 250ms);
}

TEST(IsoSchedule, RefusedRequestsReserveNothing) {
  isoSchedule schedule;
  const auto t0 = Clock::now();
  const auto request = [](std::uint32_t endpoint, std::uint32_t direction, std::uint32_t packets) {
    SubmitRequest q;
    q.Basic.Endpoint = endpoint;
    q.Basic.Direction = direction;
    q.NumberOfPackets = packets;
    return q;
  };
  // A flood to endpoints the device lacks, then the wrong directions of its own.
  for (std::uint32_t endpoint = 3; endpoint < 10003; ++endpoint)
    ASSERT_EQ(schedule.scheduleIso(request(endpoint, kDirOut, 250), t0), Clock::time_point{});
  for (auto [endpoint, direction] : {std::pair{1u, kDirIn}, std::pair{2u, kDirOut}, std::pair{0xFFFFFFFFu, kDirIn}})
    EXPECT_EQ(schedule.scheduleIso(request(endpoint, direction, 250), t0), Clock::time_point{}) << endpoint;
  EXPECT_TRUE(schedule.isoNext.empty());
  // The streamed transfers start at once, not after the refused ones.
  EXPECT_EQ(schedule.scheduleIso(request(1, kDirOut, 8), t0), t0 + 8ms);
  EXPECT_EQ(schedule.scheduleIso(request(2, kDirIn, 8), t0), t0 + 8ms);
  EXPECT_EQ(schedule.isoNext.size(), 2u);
}

// A connection's reads, counted on their way to the URB loop.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(Reader& source) : source_(source) {}
  IoResult read(std::span<std::uint8_t> into) override {
    ++reads;
    return source_.read(into);
  }
  IoResult readReady(std::span<std::uint8_t> into) override {
    ++reads;
    return source_.readReady(into);
  }
  std::atomic<int> reads{0};

 private:
  Reader& source_;
};

// One URB phase on a real connection with its reads counted; the host's side
// is `host`.
class CountedPhase {
 public:
  CountedPhase() {
    std::unique_ptr<Socket> listener;
    if (!uac1::NewDevice(240, 40, device_).empty() || !listenTCP("127.0.0.1:0", listener).empty() ||
        !host.connect(listener->localAddress()).empty() || !listener->accept(connection_).empty())
      return;
    counted_ = std::make_unique<CountingReader>(*connection_);
    buffered_ = std::make_unique<BufferedReader>(*counted_);
    loop_ = std::thread([this] {
      connectionState(*buffered_, *connection_, *device_, DiscardLogger(), urbCount_, 5s).handleURBs();
    });
  }
  ~CountedPhase() {
    if (!loop_.joinable()) return;
    connection_->close();
    loop_.join();
  }
  bool running() const { return loop_.joinable(); }
  int reads() const { return counted_->reads; }

  test::Client host;

 private:
  std::unique_ptr<uac1::Device> device_;
  std::unique_ptr<Socket> connection_;
  std::unique_ptr<CountingReader> counted_;
  std::unique_ptr<BufferedReader> buffered_;
  std::atomic<std::uint64_t> urbCount_{0};
  std::thread loop_;
};

// Four 250-packet transfers on each endpoint complete a quarter of a second
// apart. The host says nothing between, or answers each completion with its
// next transfer: either way the loop reads when the host has spoken, not on
// a clock.
TEST(UrbLoop, AHostThatSaysLittleIsReadOnlyWhenItSpeaks) {
  const std::vector<std::uint32_t> longTransfer(250, 0);
  for (bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "answering host" : "silent host");
    CountedPhase phase;
    ASSERT_TRUE(phase.running());
    std::uint32_t seq = 0;
    phase.host.beginBatch();
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(phase.host.submitIso(++seq, kSpeakerEndpoint, kDirOut, longTransfer), "");
      ASSERT_EQ(phase.host.submitIso(++seq, kMicrophoneEndpoint, kDirIn, longTransfer), "");
    }
    ASSERT_EQ(phase.host.endBatch(), "");
    // Three rounds of completions, both endpoints in each: 750 ms.
    for (int replies = 0; replies < 6; ++replies) {
      test::Reply r;
      ASSERT_EQ(phase.host.readReply(r), "");
      ASSERT_EQ(r.status, 0);
      const bool speaker = r.sequence % 2 == 1;
      if (answers) {
        ASSERT_EQ(phase.host.submitIso(++seq, speaker ? kSpeakerEndpoint : kMicrophoneEndpoint,
                                       speaker ? kDirOut : kDirIn, longTransfer),
                  "");
      }
    }
    // The batch in a read or two, the answers of each round in one or two:
    // a read every few milliseconds would make about 190.
    EXPECT_LE(phase.reads(), 12);
  }
}

}  // namespace
}  // namespace usbip

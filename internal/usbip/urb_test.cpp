#include "internal/usbip/urb.h"

#include <gtest/gtest.h>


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

}  // namespace
}  // namespace usbip

/*
 * Stresses the device's locking. Two writer threads and two reader threads move 192-byte packets
 * while the main thread toggles stream alternates, volume, mute and the configuration. Every
 * control request must succeed, no read may report more than one packet, and the total read may
 * not exceed the total written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "internal/uac1/device.h"

namespace uac1 {
namespace {

// Control requests (stream changes, mute, volume) race the two sample paths
// as the isochronous workers and the connection task would.
TEST(DeviceConcurrency, ControlRequestsRaceTheSamplePath) {
  std::unique_ptr<Device> d;
  ASSERT_EQ(NewDevice(240, 40, d), "");
  // Configuration 1 comes first, because the loop's SET_INTERFACE calls would stall on an
  // unconfigured device.
  ASSERT_EQ(d->HandleControl(0x00, 9, 1, 0, 0, {}).status, 0);
  std::atomic<bool> stop = false;
  std::atomic<std::int64_t> written = 0;
  std::atomic<std::int64_t> read = 0;

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      std::vector<std::uint8_t> packet(192, 0x40);
      while (!stop) written += d->WritePlayback(packet);
    });
    threads.emplace_back([&] {
      std::vector<std::uint8_t> packet(192);
      while (!stop) {
        const std::int64_t n = d->ReadCapture(packet);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 192);
        read += n;
      }
    });
  }
  // Run until both paths have moved bytes (bounded, in case they never do).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // At least 3000 rounds, then more only while one path has moved nothing and the deadline has not
  // passed.
  for (int i = 0; i < 3000 || ((written == 0 || read == 0) && std::chrono::steady_clock::now() < deadline); ++i) {
    // Rounds 0..3 give (interface, alternate) = (1,0), (2,0), (1,1), (2,1), so each stream opens
    // and closes once every four rounds.
    const std::uint16_t alt = (i / 2) % 2;
    const std::uint16_t iface = 1 + i % 2;
    ASSERT_EQ(d->HandleControl(0x01, 11, alt, iface, 0, {}).status, 0);
    // Every third round sets 0xF600 = -2560 (-10 dB), and the others set 0 dB.
    const std::uint8_t volume[2] = {0x00, static_cast<std::uint8_t>(i % 3 == 0 ? 0xF6 : 0x00)};
    ASSERT_EQ(d->HandleControl(0x21, 0x01, 0x0200, iface == 1 ? 0x0200 : 0x0500, 2, volume).status, 0);
    const std::uint8_t mute[1] = {static_cast<std::uint8_t>(i % 5 == 0)};
    ASSERT_EQ(d->HandleControl(0x21, 0x01, 0x0100, 0x0500, 1, mute).status, 0);
    if (i % 100 == 0) {
      // Re-selecting configuration 1 closes both streams and empties the ring while the workers
      // are running.
      ASSERT_EQ(d->HandleControl(0x00, 9, 1, 0, 0, {}).status, 0);
    }
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(written.load(), 0);
  EXPECT_GT(read.load(), 0);
  // Ring resets only discard bytes, so the readers can never have taken more than the writers put
  // in.
  EXPECT_LE(read.load(), written.load());
}

}  // namespace
}  // namespace uac1

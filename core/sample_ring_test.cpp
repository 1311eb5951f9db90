/*
 * Tests cover SampleRing's empty start, counters running past the capacity, refusal when full, and
 * ordering across one real producer thread and one consumer thread.
 */
#include "core/sample_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>

namespace tolvek {
namespace {

TEST(SampleRingTest, StartsEmptyAndZeroedOnItsOwnCacheLines) {
  auto ring = std::make_unique<SampleRing>();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ring->samples) % 64, 0u);
  EXPECT_EQ(ring->queued(), 0u);
  float sample = 1.0f;
  EXPECT_FALSE(ring->pop(sample));
  // A failed pop leaves its out-parameter untouched.
  EXPECT_EQ(sample, 1.0f);
  for (float stored : ring->samples) ASSERT_EQ(stored, 0.0f);
}

TEST(SampleRingTest, CountersKeepGrowingPastTheCapacity) {
  auto ring = std::make_unique<SampleRing>();
  float sample = 0.0f;
  for (int i = 0; i < 70000; ++i) {
    ASSERT_TRUE(ring->push(static_cast<float>(i)));
    ASSERT_TRUE(ring->pop(sample));
    ASSERT_EQ(sample, static_cast<float>(i));
  }
  EXPECT_EQ(ring->queued(), 0u);
  EXPECT_EQ(ring->writeCount.load(), 70000u);
  EXPECT_EQ(ring->readCount.load(), 70000u);

  ASSERT_TRUE(ring->push(-0.5f));
  // Counter 70000 maps to slot 70000 mod 65536 = 4464.
  EXPECT_EQ(ring->samples[4464], -0.5f);
}

TEST(SampleRingTest, FullRingRefusesUntilTheConsumerMakesRoom) {
  auto ring = std::make_unique<SampleRing>();
  for (std::uint64_t i = 0; i < SampleRing::kCapacity; ++i) {
    ASSERT_TRUE(ring->push(static_cast<float>(i)));
  }
  EXPECT_EQ(ring->queued(), SampleRing::kCapacity);
  EXPECT_FALSE(ring->push(9.0f));
  EXPECT_EQ(ring->writeCount.load(), SampleRing::kCapacity);
  // The refused push wrote nothing: slot 0 still holds the first sample.
  EXPECT_EQ(ring->samples[0], 0.0f);

  float oldest = -1.0f;
  ASSERT_TRUE(ring->pop(oldest));
  EXPECT_EQ(oldest, 0.0f);
  EXPECT_TRUE(ring->push(9.0f));
  // Write counter 65536 wraps to slot 0, the slot the pop just freed, and the ring is full again.
  EXPECT_EQ(ring->samples[0], 9.0f);
  EXPECT_FALSE(ring->push(10.0f));
}

// One producer thread and one consumer thread: every sample arrives once, in order.
TEST(SampleRingTest, ProducerAndConsumerThreadsKeepOrder) {
  constexpr std::uint32_t kSamples = 1 << 20;
  auto ring = std::make_unique<SampleRing>();
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kSamples;) {
      // Values repeat every 65521, not every 65536, so a slot read one lap stale would differ by
      // 15 and count as misordered.
      if (ring->push(static_cast<float>(i % 65521))) ++i;
    }
  });
  std::uint32_t received = 0;
  std::uint32_t misordered = 0;
  float sample = 0.0f;
  while (received < kSamples) {
    // Both threads spin without sleeping; a failed pop only means the producer is behind.
    if (!ring->pop(sample)) continue;
    if (sample != static_cast<float>(received % 65521)) ++misordered;
    ++received;
  }
  producer.join();
  EXPECT_EQ(misordered, 0u);
  EXPECT_EQ(ring->queued(), 0u);
}

}  // namespace
}  // namespace tolvek

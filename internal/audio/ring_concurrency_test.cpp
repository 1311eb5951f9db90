#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "internal/audio/ring.h"

namespace audio {
namespace {

// Each writer sends 192-byte blocks stamped with its id and a running
// counter; a block read back whole must be one writer's block, untorn.
TEST(RingConcurrency, WritesStayWhole) {
  constexpr int kWriters = 4;
  constexpr int kBlocks = 2000;
  constexpr std::size_t kBlock = 192;
  Ring ring(kBlock * 8);

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&ring, w] {
      std::vector<std::uint8_t> block(kBlock);
      for (int i = 0; i < kBlocks; ++i) {
        for (std::size_t k = 0; k < kBlock; ++k) block[k] = static_cast<std::uint8_t>(w * 64 + (i + k) % 64);
        ring.Write(block);
      }
    });
  }
  std::atomic<int> torn = 0;
  std::atomic<int> whole = 0;
  std::atomic<bool> writersDone = false;
  std::thread reader([&] {
    std::vector<std::uint8_t> block(kBlock);
    auto readOne = [&] {
      if (ring.ReadSilence(block) != static_cast<std::int64_t>(kBlock)) return;
      // Reads and writes are whole blocks, so the ring only ever holds whole
      // blocks: a full read is exactly one block.
      const int writer = block[0] / 64;
      const int start = block[0] % 64;
      for (std::size_t k = 0; k < kBlock; ++k) {
        if (block[k] != static_cast<std::uint8_t>(writer * 64 + (start + k) % 64)) {
          ++torn;
          break;
        }
      }
      ++whole;
    };
    while (!writersDone) readOne();
    readOne();  // the writers have left the ring full
  });
  for (auto& t : threads) t.join();
  writersDone = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(whole.load(), 0);
  EXPECT_EQ(ring.size() % static_cast<std::int64_t>(kBlock), 0);
  // Every byte written was either read, dropped or is still held.
  const auto held = static_cast<std::uint64_t>(ring.size());
  EXPECT_EQ(std::uint64_t{kWriters} * kBlocks * kBlock,
            static_cast<std::uint64_t>(whole.load()) * kBlock + ring.dropped() + held);
}

TEST(RingConcurrency, ResetRacesWritesAndReads) {
  Ring ring(7680);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    std::vector<std::uint8_t> b(192, 1);
    while (!stop) ring.Write(b);
  });
  std::thread reader([&] {
    std::vector<std::uint8_t> b(192);
    while (!stop) ring.ReadSilence(b);
  });
  for (int i = 0; i < 2000; ++i) ring.Reset();
  stop = true;
  writer.join();
  reader.join();
  EXPECT_LE(ring.size(), 7680);
}

}  // namespace
}  // namespace audio

/*
 * Checks the byte ring against fixed cases and against a deque model that moves one byte at a
 * time. The fixed cases pin down overwriting of the oldest bytes, zero padding on short reads, the
 * dropped and underrun counters, zero-length calls and Reset. The randomized test compares size,
 * counters and every read with the model after each step.
 */
#include "internal/audio/ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives the bytes from, from+1 and so on, wrapping modulo 256 through the cast, so separate runs
// are easy to tell apart.
Bytes iota(std::uint8_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

Bytes read(Ring& r, std::size_t n, std::int64_t* got = nullptr) {
  // Filled with 0xEE first, so any byte that ReadSilence failed to write, whether data or zero
  // padding, shows in the comparison.
  Bytes b(n, 0xEE);
  const std::int64_t taken = r.ReadSilence(b);
  if (got) *got = taken;
  return b;
}

// Into a ring of 8 bytes: prefill, then write, then read at least what is
// held; what is held before the read, what the read gives and the counters.
struct WriteReadCase {
  const char* name;
  Bytes prefill;
  Bytes write;
  std::int64_t heldBeforeRead;
  std::size_t readLength;
  Bytes readBack;
  std::int64_t taken;
  std::uint64_t dropped;
  std::uint64_t underruns;
};

TEST(Ring, WritesOverwriteTheOldestAndReadsPadWithSilence) {
  // In the third case, 3 held bytes plus 21 written overflow by 3+21-8 = 16 bytes, and only the
  // write's last 8, values 63 to 70, remain.
  const WriteReadCase cases[] = {
      {"write past capacity drops the oldest", {}, iota(1, 10), 8, 8, iota(3, 8), 8, 2, 0},
      {"write into a full ring overwrites the oldest", iota(1, 8), iota(100, 3), 8, 8,
       Bytes{4, 5, 6, 7, 8, 100, 101, 102}, 8, 3, 0},
      {"write longer than capacity keeps its own tail", iota(1, 3), iota(50, 21), 8, 8, iota(63, 8), 8, 3 + 21 - 8, 0},
      {"read from empty gives silence and counts underruns", {}, {}, 0, 5, Bytes(5, 0), 0, 0, 5},
      {"short read pads with zeros", iota(1, 3), {}, 3, 7, Bytes{1, 2, 3, 0, 0, 0, 0}, 3, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r(8);
    r.Write(c.prefill);
    EXPECT_EQ(r.Write(c.write), static_cast<std::int64_t>(c.write.size()));
    EXPECT_EQ(r.size(), c.heldBeforeRead);
    std::int64_t got = -1;
    EXPECT_EQ(read(r, c.readLength, &got), c.readBack);
    EXPECT_EQ(got, c.taken);
    // Every case reads at least what is held, so the ring is empty afterwards.
    EXPECT_EQ(r.size(), 0);
    EXPECT_EQ(r.dropped(), c.dropped);
    EXPECT_EQ(r.underruns(), c.underruns);
  }
}

TEST(Ring, ZeroLengthOperationsChangeNothing) {
  Ring r(8);
  r.Write(iota(1, 8));
  r.Write(iota(9, 2));
  EXPECT_EQ(r.Write({}), 0);
  EXPECT_EQ(r.ReadSilence({}), 0);
  EXPECT_EQ(r.size(), 8);
  EXPECT_EQ(r.dropped(), 2u);
  EXPECT_EQ(r.underruns(), 0u);
}

TEST(Ring, ResetEmptiesButKeepsCounters) {
  Ring r(8);
  // Writing 10 bytes into 8 drops 2. The reads then take 3 and 5 bytes, and the 3 bytes the second
  // read lacks count as underruns.
  r.Write(iota(1, 10));
  read(r, 3);
  read(r, 8);
  ASSERT_EQ(r.dropped(), 2u);
  ASSERT_EQ(r.underruns(), 3u);
  r.Write(iota(20, 2));
  r.Reset();
  std::int64_t got = -1;
  // Reset discarded the 2 held bytes, so all 4 bytes are silence, which raises underruns from 3 to
  // 7.
  EXPECT_EQ(read(r, 4, &got), Bytes(4, 0));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(r.dropped(), 2u);
  EXPECT_EQ(r.underruns(), 7u);
  // The whole capacity is usable again: a full write reads back whole.
  r.Write(iota(40, 8));
  EXPECT_EQ(read(r, 8), iota(40, 8));
}

// The ring must behave exactly like moving one byte at a time.
struct Model {
  std::size_t cap;
  std::deque<std::uint8_t> q;
  std::uint64_t dropped = 0, underruns = 0;
  void write(const Bytes& b) {
    for (auto x : b) {
      // A full deque loses its front byte before each push, and a ring overwrite of the oldest
      // byte must give the same result.
      if (q.size() == cap) q.pop_front(), ++dropped;
      q.push_back(x);
    }
  }
  Bytes read(std::size_t n) {
    Bytes out(n, 0);
    for (auto& x : out) {
      if (q.empty()) {
        ++underruns;
        continue;
      }
      x = q.front();
      q.pop_front();
    }
    return out;
  }
};

TEST(Ring, MatchesByteAtATimeModel) {
  std::mt19937 rng(7);
  for (std::size_t cap : {1u, 2u, 7u, 192u}) {
    Ring r(static_cast<std::int64_t>(cap));
    Model m{cap, {}};
    for (int step = 0; step < 2000; ++step) {
      // Lengths run up to 2*cap+2, so writes and reads often cross the capacity. The fixed seed
      // makes any failing step repeatable.
      const std::size_t n = rng() % (2 * cap + 3);
      switch (rng() % 5) {
        case 0:
        case 1: {
          Bytes b = iota(static_cast<std::uint8_t>(rng()), n);
          ASSERT_EQ(r.Write(b), static_cast<std::int64_t>(n));
          m.write(b);
          break;
        }
        case 2:
        case 3: {
          // Taken before m.read, which removes the bytes it returns.
          const std::size_t held = m.q.size();
          std::int64_t got = 0;
          ASSERT_EQ(read(r, n, &got), m.read(n)) << "cap " << cap << " step " << step;
          ASSERT_EQ(got, static_cast<std::int64_t>(std::min(held, n)));
          break;
        }
        default:
          r.Reset();
          // Clearing only the deque mirrors Reset, which keeps its counters.
          m.q.clear();
      }
      ASSERT_EQ(r.size(), static_cast<std::int64_t>(m.q.size()));
      ASSERT_EQ(r.dropped(), m.dropped);
      ASSERT_EQ(r.underruns(), m.underruns);
    }
  }
}

}  // namespace
}  // namespace audio

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolvek {

// Lock-free ring of float samples for exactly one producer thread and one consumer thread.
// Both counters only grow; a counter's slot is its low 16 bits. Each side publishes its own
// counter with a release store and reads the other's with an acquire load, so a sample is
// always stored before the producer's counter admits it and read before the consumer's
// counter frees its slot.
struct alignas(64) SampleRing {
  static constexpr std::uint64_t kCapacity = 65536;

  alignas(64) float samples[kCapacity] = {};
  alignas(64) std::atomic<std::uint64_t> writeCount{0};
  alignas(64) std::atomic<std::uint64_t> readCount{0};

  // Producer side. False when the ring is full; the sample is then not stored.
  bool push(float sample) {
    const std::uint64_t written = writeCount.load(std::memory_order_acquire);
    if (written - readCount.load(std::memory_order_acquire) == kCapacity) return false;
    samples[written % kCapacity] = sample;
    writeCount.store(written + 1, std::memory_order_release);
    return true;
  }

  // Consumer side. False when the ring is empty.
  bool pop(float& sample) {
    const std::uint64_t read = readCount.load(std::memory_order_acquire);
    if (writeCount.load(std::memory_order_acquire) == read) return false;
    sample = samples[read % kCapacity];
    readCount.store(read + 1, std::memory_order_release);
    return true;
  }

  // Either side. The reader's counter is loaded first so the figure never goes negative;
  // the consumer's figure can only grow before it acts on it, the producer's only shrink.
  std::uint64_t queued() const {
    const std::uint64_t read = readCount.load(std::memory_order_acquire);
    return writeCount.load(std::memory_order_acquire) - read;
  }
};

static_assert(offsetof(SampleRing, writeCount) == SampleRing::kCapacity * sizeof(float));
static_assert(offsetof(SampleRing, readCount) == offsetof(SampleRing, writeCount) + 64);
static_assert(sizeof(SampleRing) == offsetof(SampleRing, readCount) + 64);

}  // namespace tolvek

#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace audio {

// The byte ring that loops the speaker stream back to the microphone stream.
// A full ring overwrites its oldest bytes; an empty ring reads as zeros.
// Every operation holds the ring's lock for its whole duration.
class Ring {
 public:
  // capacity: bytes, at least 1.
  explicit Ring(std::int64_t capacity);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Stores every byte in order; returns the length of bytes.
  std::int64_t Write(std::span<const std::uint8_t> bytes);
  // Fills all of into with the oldest bytes held, then zeros; returns the
  // number of bytes taken from the ring.
  std::int64_t ReadSilence(std::span<std::uint8_t> into);
  // Empties the ring; the counters keep their values.
  void Reset();

  std::int64_t capacity() const { return static_cast<std::int64_t>(buf_.size()); }
  std::int64_t size() const;
  // Bytes overwritten because the ring was full.
  std::uint64_t dropped() const;
  // Bytes of silence handed out because the ring was empty.
  std::uint64_t underruns() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::uint8_t> buf_;
  std::int64_t read_ = 0;
  std::int64_t write_ = 0;
  std::int64_t size_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t underruns_ = 0;
};

}  // namespace audio

#include "internal/audio/ring.h"

#include <algorithm>
#include <cstring>

namespace audio {

// Both operations give exactly the result of moving one byte at a time
// (overwriting the oldest byte when full, zero when empty), with at most two
// copies each.

Ring::Ring(std::int64_t capacity) : buf_(static_cast<std::size_t>(capacity)) {}

std::int64_t Ring::Write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  const std::int64_t cap = capacity();
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (n == 0) return 0;
  const std::int64_t overflow = size_ + n - cap;
  if (overflow > 0) dropped_ += static_cast<std::uint64_t>(overflow);
  // Only the last cap bytes can survive; the ones before them are overwritten.
  const std::int64_t kept = std::min(n, cap);
  const std::int64_t start = (write_ + (n - kept) % cap) % cap;
  const std::int64_t first = std::min(kept, cap - start);
  const std::uint8_t* src = bytes.data() + (n - kept);
  std::memcpy(buf_.data() + start, src, static_cast<std::size_t>(first));
  std::memcpy(buf_.data(), src + first, static_cast<std::size_t>(kept - first));
  write_ = (start + kept) % cap;
  size_ = std::min(cap, size_ + n);
  read_ = (write_ - size_ + cap) % cap;
  return n;
}

std::int64_t Ring::ReadSilence(std::span<std::uint8_t> into) {
  std::lock_guard lock(mu_);
  const std::int64_t cap = capacity();
  const auto want = static_cast<std::int64_t>(into.size());
  if (want == 0) return 0;
  const std::int64_t taken = std::min(size_, want);
  const std::int64_t first = std::min(taken, cap - read_);
  std::memcpy(into.data(), buf_.data() + read_, static_cast<std::size_t>(first));
  std::memcpy(into.data() + first, buf_.data(), static_cast<std::size_t>(taken - first));
  std::memset(into.data() + taken, 0, static_cast<std::size_t>(want - taken));
  read_ = (read_ + taken) % cap;
  size_ -= taken;
  underruns_ += static_cast<std::uint64_t>(want - taken);
  return taken;
}

void Ring::Reset() {
  std::lock_guard lock(mu_);
  read_ = 0;
  write_ = 0;
  size_ = 0;
}

std::int64_t Ring::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::uint64_t Ring::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t Ring::underruns() const {
  std::lock_guard lock(mu_);
  return underruns_;
}

}  // namespace audio

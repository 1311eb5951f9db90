/*
 * Implements BufferedReader over a Reader: buf_[begin_, end_) holds bytes read ahead, and failure_
 * records the end or error met after them, reported only once those bytes are taken. readFull
 * drains the buffer, refills it or reads straight into the caller's span; fill and fillReady
 * append to the buffer after compacting it.
 */
#include "internal/usbip/stream.h"

#include <algorithm>
#include <cstring>

namespace usbip {

BufferedReader::BufferedReader(Reader& source, std::size_t size) : source_(source), buf_(size) {}

std::string BufferedReader::readFull(std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    // A recorded end of stream turns into kUnexpectedEnd when part of into was already filled.
    if (begin_ == end_ && !failure_.empty()) {
      if (failure_ == kEndOfStream) return done == 0 ? kEndOfStream : kUnexpectedEnd;
      return failure_;
    }
    if (begin_ == end_) {
      // A read at least as large as the buffer skips it.
      const bool direct = into.size() - done >= buf_.size();
      const std::span<std::uint8_t> target = direct ? into.subspan(done) : std::span(buf_);
      const IoResult r = source_.read(target);
      if (!r.err.empty()) return r.err;
      if (r.n <= 0) return done == 0 ? kEndOfStream : kUnexpectedEnd;
      if (direct) {
        done += static_cast<std::size_t>(r.n);
        continue;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(r.n);
    }
    const std::size_t n = std::min(end_ - begin_, into.size() - done);
    std::memcpy(into.data() + done, buf_.data() + begin_, n);
    begin_ += n;
    done += n;
  }
  return {};
}

bool BufferedReader::fillReady() {
  filledUp_ = false;
  if (ended()) return false;
  const std::span<std::uint8_t> into = room();
  if (into.empty()) return false;
  const IoResult r = source_.readReady(into);
  if (r.n <= 0 && r.err.empty()) return false;  // nothing has arrived
  keep(r, into.size());
  return true;
}

void BufferedReader::fill() {
  filledUp_ = false;
  if (ended()) return;
  const std::span<std::uint8_t> into = room();
  if (into.empty()) return;
  const IoResult r = source_.read(into);
  // A zero read without error is the end of stream by the Reader contract; storing it as
  // kEndOfStream makes ended() true.
  keep(r.n <= 0 && r.err.empty() ? IoResult{0, kEndOfStream} : r, into.size());
}

void BufferedReader::reserve(std::size_t n) {
  if (n > buf_.size()) buf_.resize(n);
}

std::span<std::uint8_t> BufferedReader::room() {
  if (begin_ > 0) {
    // Compacting puts the unread bytes at index 0: with begin_ 10 and end_ 30, 20 bytes move and
    // the room starts at 20.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return std::span(buf_).subspan(end_);
}

void BufferedReader::keep(const IoResult& r, std::size_t room) {
  // Only a read that took all its room, such as 4096 of 4096 bytes, sets filledUp_, since more may
  // be waiting.
  filledUp_ = r.n > 0 && static_cast<std::size_t>(r.n) == room;
  if (r.n > 0)
    end_ += static_cast<std::size_t>(r.n);
  else
    failure_ = r.err;
}

}  // namespace usbip

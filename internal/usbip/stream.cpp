#include "internal/usbip/stream.h"

#include <algorithm>
#include <cstring>

namespace usbip {

BufferedReader::BufferedReader(Reader& source, std::size_t size) : source_(source), buf_(size) {}

std::string BufferedReader::readFull(std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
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
  if (begin_ != end_ || !failure_.empty()) return true;
  const IoResult r = source_.readReady(buf_);
  if (r.n > 0) {
    begin_ = 0;
    end_ = static_cast<std::size_t>(r.n);
    return true;
  }
  failure_ = r.err;
  return !failure_.empty();
}

}  // namespace usbip

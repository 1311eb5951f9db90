#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace usbip {

// Errors are std::string, empty on success.
inline constexpr char kEndOfStream[] = "end of stream";
inline constexpr char kUnexpectedEnd[] = "unexpected end of stream";
inline constexpr char kShortWrite[] = "short write";

struct IoResult {
  std::int64_t n = 0;  // bytes moved
  std::string err;     // empty on success
};

// A source of bytes, such as a TCP connection. read returns one of:
// {n >= 1, ""}: n bytes were stored at the start of into (into is never empty);
// {0, ""}: the stream has ended (the peer closed it);
// {0, error}: the read failed (closed locally, deadline, reset, ...).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult read(std::span<std::uint8_t> into) = 0;
  // One read of what has arrived, without waiting: {n >= 1, ""} as above,
  // {0, ""} when nothing has, {0, kEndOfStream} when the stream has ended,
  // {0, error} when the read failed. A source that cannot tell says nothing
  // has arrived.
  virtual IoResult readReady(std::span<std::uint8_t> into) {
    static_cast<void>(into);
    return {};
  }
};

// A sink of bytes, such as a TCP connection (unbuffered). write moves some of
// bytes (bytes is never empty) and returns how many, or an error. writeAll
// (protocol.h) loops over it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult write(std::span<const std::uint8_t> bytes) = 0;
};

// The connection's buffered reader: every read of a connection goes through
// one of these so that bytes read ahead are never lost.
class BufferedReader {
 public:
  static constexpr std::size_t kDefaultSize = 65536;
  explicit BufferedReader(Reader& source, std::size_t size = kDefaultSize);

  // Reads exactly into.size() bytes. Returns kEndOfStream when the stream
  // ends before the first byte, kUnexpectedEnd when it ends after some of
  // them, the source's error unchanged when a read fails.
  std::string readFull(std::span<std::uint8_t> into);
  // Takes what the source has ready without waiting and keeps it after the
  // bytes read ahead. True when something came: bytes, or the end of the
  // stream or the source's error, which readFull returns once the bytes
  // before them are taken.
  bool fillReady();
  // The same, waiting for the source's next bytes.
  void fill();
  // Bytes read ahead and not taken yet.
  std::span<const std::uint8_t> buffered() const { return std::span(buf_).subspan(begin_, end_ - begin_); }
  // True once the stream has ended or failed after the bytes read ahead.
  bool ended() const { return !failure_.empty(); }
  // True when the last fillReady or fill took all the room it had: more may
  // have arrived.
  bool filledUp() const { return filledUp_; }
  // Makes room for n bytes read ahead, growing the buffer when it is
  // smaller.
  void reserve(std::size_t n);

 private:
  // The room after the bytes read ahead, with those moved to the front.
  std::span<std::uint8_t> room();
  // Keeps what one read of the source into room bytes gave: bytes, or why
  // none came.
  void keep(const IoResult& r, std::size_t room);

  Reader& source_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // buf_[begin_, end_) holds bytes read ahead
  std::size_t end_ = 0;
  std::string failure_;  // what fillReady or fill met after the bytes read ahead
  bool filledUp_ = false;
};

}  // namespace usbip

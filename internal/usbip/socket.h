#pragma once

// TCP sockets for the USB/IP server: POSIX sockets on Linux, Winsock on
// Windows, with the same behaviour on both. close() may be called from any
// thread: a blocked accept, read or write then returns kClosed at once, and
// every later call does too. The handle itself is released by the destructor,
// so no other thread can ever see it reused.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/usbip/stream.h"

namespace usbip {

inline constexpr char kClosed[] = "use of closed network connection";
inline constexpr char kTimeout[] = "i/o timeout";

using Clock = std::chrono::steady_clock;
// A point on the monotonic clock; the zero value means no deadline.
using Deadline = Clock::time_point;

class Socket final : public Reader, public Writer {
 public:
  struct Platform;  // the native handle and what waits on it

  explicit Socket(std::unique_ptr<Platform> platform);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override;

  // Waits for the next connection on a listening socket. *exhausted tells
  // a failure for want of descriptors or buffers, which may pass, from the
  // rest.
  std::string accept(std::unique_ptr<Socket>& out, bool* exhausted = nullptr);

  std::string setNoDelay();
  // Keep-alive probes after period of silence and then every period.
  std::string setKeepAlive(std::chrono::seconds period);
  // Every read and write fails with kTimeout once the deadline has passed;
  // Deadline{} removes it.
  void setDeadline(Deadline deadline);
  // The same for writes alone.
  void setWriteDeadline(Deadline deadline);

  // One receive of at most into.size() bytes (see Reader).
  IoResult read(std::span<std::uint8_t> into) override;
  // One receive of what has arrived, without waiting (see Reader). On
  // Windows the end of the stream and a reset show only in the next read.
  IoResult readReady(std::span<std::uint8_t> into) override;
  // One send of as many bytes as the system takes at once (see Writer).
  IoResult write(std::span<const std::uint8_t> bytes) override;

  // Bytes that have arrived and not been read yet; 0 when that cannot be
  // told. Safe from any thread.
  std::size_t pendingInput() const;

  // Sleeps until the time at, to within the system's high-resolution
  // timer. True when woken before it because the socket was closed or
  // failed, or, with wakeOnInput, because bytes arrived or the stream
  // ended: its next read then returns at once. Without wakeOnInput arriving
  // bytes do not wake it; the end of the stream does on Linux only.
  bool sleepUntil(Deadline at, bool wakeOnInput = false);

  // Ends every blocked and later operation; safe from any thread, any number
  // of times.
  void close();

  // "host:port" of either end ("[host]:port" for IPv6).
  std::string localAddress() const;
  std::string remoteAddress() const;

 private:
  Deadline readDeadline() const;
#ifdef _WIN32
  bool pollInputUntil(Deadline at);
#endif
  Deadline writeDeadline() const;

  std::unique_ptr<Platform> platform_;
  std::atomic<bool> closed_{false};
  std::atomic<Deadline::rep> readDeadline_{0};
  std::atomic<Deadline::rep> writeDeadline_{0};
};

// Listens on "host:port"; port 0 picks a free port (see localAddress).
std::string listenTCP(const std::string& address, std::unique_ptr<Socket>& out);

// Connects to "host:port"; used by the tests' clients.
std::string dialTCP(const std::string& address, std::unique_ptr<Socket>& out);

}  // namespace usbip

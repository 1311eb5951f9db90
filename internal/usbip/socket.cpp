#include "internal/usbip/socket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <timeapi.h>

#include "internal/windows/handle.h"

// The wait behind SleepConditionVariableSRW, with its timeout in 100 ns
// units instead of whole milliseconds: rounding each wait up to the next
// millisecond would make the completions late by half a millisecond on
// average.
extern "C" NTSYSAPI LONG NTAPI RtlSleepConditionVariableSRW(PCONDITION_VARIABLE condition, PSRWLOCK lock,
                                                           const LARGE_INTEGER* timeout, ULONG flags);
#else
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace usbip {
namespace {

// Splits "host:port" or "[host]:port"; an empty host means every interface.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

std::string formatAddress(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (sa->sa_family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

// The wait left before a deadline in whole milliseconds, rounded up; -1 for
// no deadline, false when it has passed.
bool millisecondsLeft(Deadline deadline, int& ms) {
  ms = -1;
  if (deadline == Deadline{}) return true;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return false;
  const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  ms = rounded > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(rounded);
  return true;
}

struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head) freeaddrinfo(head);
  }
};

std::string resolve(const char* op, const std::string& address, bool passive, AddressList& out) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) return std::string(op) + " tcp " + address + ": missing port in address";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.head);
  if (rc != 0 || out.head == nullptr) return std::string(op) + " tcp " + address + ": cannot resolve address";
  return {};
}

}  // namespace

#ifdef _WIN32

// Connected sockets do overlapped I/O, each operation with its own event, so
// that a deadline or close() can cancel exactly that operation. The listening
// socket is non-blocking and waits for FD_ACCEPT.
struct Socket::Platform {
  SOCKET s = INVALID_SOCKET;
  tolvek::Handle closeEvent;   // set by close()
  tolvek::Handle readEvent;    // one operation of each kind at a time
  tolvek::Handle writeEvent;
  tolvek::Handle acceptEvent;  // listening socket only
  // sleepUntil waits on a condition variable that close() wakes, not on
  // closeEvent: its wait stays inside the process, where a wait on a kernel
  // object costs a round trip to the Wine server on every wake-up.
  SRWLOCK sleepLock = SRWLOCK_INIT;
  CONDITION_VARIABLE sleepWake = CONDITION_VARIABLE_INIT;
  // Windows rounds timed waits up to its timer tick, 15.6 ms by default; a
  // packet takes 1 ms, so the tick is 1 ms while the socket sleeps.
  bool timerResolutionRaised = false;

  SOCKET handle() const { return s; }

  ~Platform() {
    if (s != INVALID_SOCKET) closesocket(s);
    if (timerResolutionRaised) timeEndPeriod(1);
  }
};

namespace {

std::string winsockError(const char* op, int code) {
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
    text[--n] = 0;
  char line[384];
  if (n > 0)
    std::snprintf(line, sizeof line, "%s: %s (winsock error %d)", op, text, code);
  else
    std::snprintf(line, sizeof line, "%s: winsock error %d", op, code);
  return line;
}

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Takes s over, with the events its operations wait on; null when an event cannot be made
// (s is closed then).
std::unique_ptr<Socket::Platform> newPlatform(SOCKET s) {
  auto p = std::make_unique<Socket::Platform>();
  p->s = s;
  p->closeEvent = tolvek::Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  p->readEvent = tolvek::Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  p->writeEvent = tolvek::Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!p->closeEvent || !p->readEvent || !p->writeEvent) return nullptr;
  return p;
}

}  // namespace

void Socket::close() {
  if (closed_.exchange(true)) return;
  SetEvent(platform_->closeEvent.get());
  // Taken and given back so that a sleeper that has just seen closed_ false
  // is waiting before the wake-up comes.
  AcquireSRWLockExclusive(&platform_->sleepLock);
  ReleaseSRWLockExclusive(&platform_->sleepLock);
  WakeAllConditionVariable(&platform_->sleepWake);
  shutdown(platform_->s, SD_BOTH);
}

std::string listenTCP(const std::string& address, std::unique_ptr<Socket>& out) {
  startWinsock();
  AddressList addrs;
  if (auto err = resolve("listen", address, true, addrs); !err.empty()) return err;
  const addrinfo* a = addrs.head;
  SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s == INVALID_SOCKET) return winsockError("listen", WSAGetLastError());
  auto p = newPlatform(s);
  if (!p) return winsockError("listen", static_cast<int>(GetLastError()));
  // Without this another program could bind the same port beside us.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s, SOMAXCONN) != 0)
    return winsockError(("listen tcp " + address).c_str(), WSAGetLastError());
  p->acceptEvent = tolvek::Handle(WSACreateEvent());
  if (!p->acceptEvent) return winsockError("listen", WSAGetLastError());
  if (WSAEventSelect(s, p->acceptEvent.get(), FD_ACCEPT) != 0) return winsockError("listen", WSAGetLastError());
  out = std::make_unique<Socket>(std::move(p));
  return {};
}

std::string dialTCP(const std::string& address, std::unique_ptr<Socket>& out) {
  startWinsock();
  AddressList addrs;
  if (auto err = resolve("dial", address, false, addrs); !err.empty()) return err;
  const addrinfo* a = addrs.head;
  SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s == INVALID_SOCKET) return winsockError("dial", WSAGetLastError());
  auto p = newPlatform(s);
  if (!p) return winsockError("dial", static_cast<int>(GetLastError()));
  if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0)
    return winsockError(("dial tcp " + address).c_str(), WSAGetLastError());
  out = std::make_unique<Socket>(std::move(p));
  return {};
}

namespace {
constexpr DWORD kAcceptRetryMs = 50;
}  // namespace

std::string Socket::accept(std::unique_ptr<Socket>& out, bool* exhausted) {
  if (exhausted) *exhausted = false;
  for (;;) {
    if (closed_) return kClosed;
    SOCKET s = ::accept(platform_->s, nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // An accepted socket inherits the listener's event selection, which
      // it drops, and its non-blocking mode, which it keeps for readReady:
      // overlapped operations wait whatever the mode.
      WSAEventSelect(s, nullptr, 0);
      auto p = newPlatform(s);
      if (!p) {
        if (exhausted) *exhausted = true;  // out of kernel objects: it may pass
        return winsockError("accept", static_cast<int>(GetLastError()));
      }
      out = std::make_unique<Socket>(std::move(p));
      return {};
    }
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK && code != WSAECONNRESET) {
      if (closed_) return kClosed;
      if (exhausted) *exhausted = code == WSAEMFILE || code == WSAENOBUFS;
      return winsockError("accept", code);
    }
    // Wine at times leaves the accept event unset while a connection waits
    // in the backlog: a bounded wait retries accept() rather than sleeping
    // for good.
    HANDLE waits[2] = {platform_->closeEvent.get(), platform_->acceptEvent.get()};
    WaitForMultipleObjects(2, waits, FALSE, kAcceptRetryMs);
    WSANETWORKEVENTS events;
    WSAEnumNetworkEvents(platform_->s, platform_->acceptEvent.get(), &events);
  }
}

namespace {

// Runs one overlapped receive or send until it completes, the deadline
// passes or the socket is closed; a cancelled operation that completed anyway
// keeps its bytes.
IoResult overlapped(Socket::Platform& p, bool send, std::span<std::uint8_t> buffer, Deadline deadline,
                    const std::atomic<bool>& closed) {
  int ms = -1;
  if (!millisecondsLeft(deadline, ms)) return {0, kTimeout};
  WSAOVERLAPPED ov{};
  ov.hEvent = send ? p.writeEvent.get() : p.readEvent.get();  // the call resets it
  WSABUF buf{static_cast<ULONG>(buffer.size()), reinterpret_cast<char*>(buffer.data())};
  DWORD n = 0, flags = 0;
  const int rc = send ? WSASend(p.s, &buf, 1, &n, 0, &ov, nullptr) : WSARecv(p.s, &buf, 1, &n, &flags, &ov, nullptr);
  const char* op = send ? "write" : "read";
  // Done at once (the usual case for a send): no wait needed.
  if (rc == 0) return {static_cast<std::int64_t>(n), n == 0 && closed ? std::string(kClosed) : std::string()};
  if (const int code = WSAGetLastError(); code != WSA_IO_PENDING)
    return {0, closed ? std::string(kClosed) : winsockError(op, code)};
  HANDLE waits[2] = {ov.hEvent, p.closeEvent.get()};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
  if (woke != WAIT_OBJECT_0) CancelIoEx(reinterpret_cast<HANDLE>(p.s), &ov);
  if (!WSAGetOverlappedResult(p.s, &ov, &n, TRUE, &flags)) {
    const int code = WSAGetLastError();
    if (closed) return {0, kClosed};
    if (code == WSA_OPERATION_ABORTED && woke == WAIT_TIMEOUT) return {0, kTimeout};
    return {0, winsockError(op, code)};
  }
  if (n > 0) return {static_cast<std::int64_t>(n), {}};
  if (closed) return {0, kClosed};
  if (woke == WAIT_TIMEOUT) return {0, kTimeout};
  return {0, {}};
}

}  // namespace

IoResult Socket::read(std::span<std::uint8_t> into) {
  if (closed_) return {0, kClosed};
  return overlapped(*platform_, false, into, readDeadline(), closed_);
}

IoResult Socket::readReady(std::span<std::uint8_t> into) {
  if (closed_) return {0, kClosed};
  // A plain receive on the accepted socket, which stays non-blocking.
  const int n = recv(platform_->s, reinterpret_cast<char*>(into.data()), static_cast<int>(into.size()), 0);
  if (n > 0) return {n, {}};
  if (n == 0) return {0, closed_ ? std::string(kClosed) : std::string(kEndOfStream)};
  if (const int code = WSAGetLastError(); code != WSAEWOULDBLOCK)
    return {0, closed_ ? std::string(kClosed) : winsockError("read", code)};
  return {};
}

IoResult Socket::write(std::span<const std::uint8_t> bytes) {
  if (closed_) return {0, kClosed};
  auto r = overlapped(*platform_, true, {const_cast<std::uint8_t*>(bytes.data()), bytes.size()}, writeDeadline(),
                      closed_);
  if (r.n == 0 && r.err.empty()) r.err = kShortWrite;
  return r;
}

std::size_t Socket::pendingInput() const {
  u_long n = 0;
  if (ioctlsocket(platform_->s, FIONREAD, &n) != 0) return 0;
  return n;
}

// Waits until bytes arrive, the stream ends or fails, close() is called or
// the time at comes, in whole milliseconds: a receive that only peeks at
// one byte stands for the input.
bool Socket::pollInputUntil(Deadline at) {
  if (closed_) return true;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  if (ms <= 0) return false;
  Platform& p = *platform_;
  WSAOVERLAPPED ov{};
  ov.hEvent = p.readEvent.get();
  char peeked = 0;
  WSABUF buf{1, &peeked};
  DWORD n = 0, flags = MSG_PEEK;
  if (WSARecv(p.s, &buf, 1, &n, &flags, &ov, nullptr) == 0 || WSAGetLastError() != WSA_IO_PENDING) return true;
  HANDLE waits[2] = {p.readEvent.get(), p.closeEvent.get()};
  const DWORD woke =
      WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(std::min<long long>(ms, 0x7FFFFFFE)));
  if (woke != WAIT_OBJECT_0) CancelIoEx(reinterpret_cast<HANDLE>(p.s), &ov);
  WSAGetOverlappedResult(p.s, &ov, &n, TRUE, &flags);
  return woke != WAIT_TIMEOUT;
}

bool Socket::sleepUntil(Deadline at, bool wakeOnInput) {
  if (wakeOnInput) return pollInputUntil(at);
  using hundredNanoseconds = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
  Platform& p = *platform_;
  if (!p.timerResolutionRaised) p.timerResolutionRaised = timeBeginPeriod(1) == TIMERR_NOERROR;
  AcquireSRWLockExclusive(&p.sleepLock);
  bool woken = false;
  for (;;) {
    if (closed_) {
      woken = true;
      break;
    }
    const auto left = std::chrono::ceil<hundredNanoseconds>(at - Clock::now()).count();
    if (left <= 0) break;
    LARGE_INTEGER relative;
    relative.QuadPart = -left;  // negative: relative to now
    RtlSleepConditionVariableSRW(&p.sleepWake, &p.sleepLock, &relative, 0);
  }
  ReleaseSRWLockExclusive(&p.sleepLock);
  return woken;
}

std::string Socket::setNoDelay() {
  BOOL on = TRUE;
  if (setsockopt(platform_->s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return winsockError("set no-delay", WSAGetLastError());
  return {};
}

std::string Socket::setKeepAlive(std::chrono::seconds period) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(period).count());
  values.keepaliveinterval = values.keepalivetime;
  DWORD returned = 0;
  if (WSAIoctl(platform_->s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0)
    return winsockError("set keep-alive", WSAGetLastError());
  return {};
}

#else  // POSIX

struct Socket::Platform {
  int fd = -1;
  int handle() const { return fd; }
  ~Platform() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::string systemError(const std::string& op, int code) { return op + ": " + std::strerror(code); }

std::unique_ptr<Socket::Platform> newPlatform(int fd) {
  auto p = std::make_unique<Socket::Platform>();
  p->fd = fd;
  return p;
}

// Waits until fd is ready for events, the deadline passes (kTimeout) or the
// socket is closed (kClosed: shutdown wakes poll at once).
std::string waitReady(int fd, short events, Deadline deadline, const std::atomic<bool>& closed) {
  for (;;) {
    if (closed) return kClosed;
    int ms = -1;
    if (!millisecondsLeft(deadline, ms)) return kTimeout;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno != EINTR) return systemError("poll", errno);
    if (closed) return kClosed;
    if (rc > 0) return {};
  }
}

}  // namespace

void Socket::close() {
  if (closed_.exchange(true)) return;
  // Shutdown, not close: it wakes every thread blocked on the socket while
  // the descriptor stays ours until the destructor.
  ::shutdown(platform_->fd, SHUT_RDWR);
}

std::string listenTCP(const std::string& address, std::unique_ptr<Socket>& out) {
  AddressList addrs;
  if (auto err = resolve("listen", address, true, addrs); !err.empty()) return err;
  const addrinfo* a = addrs.head;
  const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (fd < 0) return systemError("listen", errno);
  auto p = newPlatform(fd);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0)
    return systemError("listen tcp " + address, errno);
  out = std::make_unique<Socket>(std::move(p));
  return {};
}

std::string dialTCP(const std::string& address, std::unique_ptr<Socket>& out) {
  AddressList addrs;
  if (auto err = resolve("dial", address, false, addrs); !err.empty()) return err;
  const addrinfo* a = addrs.head;
  const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return systemError("dial", errno);
  auto p = newPlatform(fd);
  if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) return systemError("dial tcp " + address, errno);
  out = std::make_unique<Socket>(std::move(p));
  return {};
}

std::string Socket::accept(std::unique_ptr<Socket>& out, bool* exhausted) {
  if (exhausted) *exhausted = false;
  for (;;) {
    if (auto err = waitReady(platform_->fd, POLLIN, Deadline{}, closed_); !err.empty()) return err;
    const int fd = ::accept4(platform_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      out = std::make_unique<Socket>(newPlatform(fd));
      return {};
    }
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED) continue;
    if (closed_) return kClosed;
    if (exhausted) *exhausted = code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
    return systemError("accept", code);
  }
}

IoResult Socket::read(std::span<std::uint8_t> into) {
  for (;;) {
    // Without a deadline one blocking receive does: shutdown wakes it too.
    const Deadline until = readDeadline();
    const bool timed = until != Deadline{};
    if (closed_) return {0, kClosed};
    if (timed)
      if (auto err = waitReady(platform_->fd, POLLIN, until, closed_); !err.empty()) return {0, err};
    const ssize_t n = ::recv(platform_->fd, into.data(), into.size(), timed ? MSG_DONTWAIT : 0);
    if (n > 0) return {n, {}};
    if (n == 0) return closed_ ? IoResult{0, kClosed} : IoResult{0, {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return {0, closed_ ? std::string(kClosed) : systemError("read", errno)};
  }
}

IoResult Socket::readReady(std::span<std::uint8_t> into) {
  for (;;) {
    if (closed_) return {0, kClosed};
    const ssize_t n = ::recv(platform_->fd, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return {n, {}};
    if (n == 0) return {0, closed_ ? std::string(kClosed) : std::string(kEndOfStream)};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    if (errno == EINTR) continue;
    return {0, closed_ ? std::string(kClosed) : systemError("read", errno)};
  }
}

IoResult Socket::write(std::span<const std::uint8_t> bytes) {
  if (closed_) return {0, kClosed};
  if (int ms; !millisecondsLeft(writeDeadline(), ms)) return {0, kTimeout};
  for (;;) {
    const ssize_t n = ::send(platform_->fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return {n, {}};
    if (closed_) return {0, kClosed};
    if (n == 0) return {0, kShortWrite};
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {0, systemError("write", errno)};
    if (auto err = waitReady(platform_->fd, POLLOUT, writeDeadline(), closed_); !err.empty()) return {0, err};
  }
}

std::size_t Socket::pendingInput() const {
  int n = 0;
  if (::ioctl(platform_->fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

bool Socket::sleepUntil(Deadline at, bool wakeOnInput) {
  // Linux lets a timed wait end up to 50 us late by default, to gather
  // wake-ups; a sleeper here keeps a pace, so it asks for none.
  static thread_local const bool exact = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  static_cast<void>(exact);
  for (;;) {
    if (closed_) return true;
    const auto left = at - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    // Poll always reports a hang-up or an error, and shutdown by close() is
    // a hang-up; the end of the peer's stream is asked for, arriving bytes
    // only with wakeOnInput.
    pollfd p{platform_->fd, static_cast<short>(POLLRDHUP | (wakeOnInput ? POLLIN : 0)), 0};
    const int rc = ::ppoll(&p, 1, &timeout, nullptr);
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
  }
}

std::string Socket::setNoDelay() {
  const int on = 1;
  if (setsockopt(platform_->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return systemError("set no-delay", errno);
  return {};
}

std::string Socket::setKeepAlive(std::chrono::seconds period) {
  const int on = 1;
  const int secs = static_cast<int>(period.count());
  if (setsockopt(platform_->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(platform_->fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(platform_->fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0)
    return systemError("set keep-alive", errno);
  return {};
}

#endif

namespace {

// One end's address, by getsockname or getpeername.
template <typename Query, typename Handle>
std::string endAddress(Query query, Handle handle) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (query(handle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
  return formatAddress(reinterpret_cast<sockaddr*>(&sa), len);
}

}  // namespace

std::string Socket::localAddress() const { return endAddress(getsockname, platform_->handle()); }

std::string Socket::remoteAddress() const { return endAddress(getpeername, platform_->handle()); }

Socket::Socket(std::unique_ptr<Platform> platform) : platform_(std::move(platform)) {}

Socket::~Socket() = default;

void Socket::setDeadline(Deadline deadline) {
  readDeadline_ = deadline.time_since_epoch().count();
  writeDeadline_ = deadline.time_since_epoch().count();
}

void Socket::setWriteDeadline(Deadline deadline) { writeDeadline_ = deadline.time_since_epoch().count(); }

Deadline Socket::readDeadline() const { return Deadline(Deadline::duration(readDeadline_.load())); }

Deadline Socket::writeDeadline() const { return Deadline(Deadline::duration(writeDeadline_.load())); }

}  // namespace usbip

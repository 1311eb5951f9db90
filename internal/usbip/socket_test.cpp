/*
 * Exercises Socket over loopback TCP: each test builds a listener, a dialled client and the
 * accepted server end with connectedPair, then checks byte transfer, end of stream, close from
 * another thread, deadlines, non-waiting reads, sleeps and listen failures. Timing checks pair a
 * lower bound near the requested wait with a generous upper bound, so they catch early returns and
 * hangs.
 */
#include "internal/usbip/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace usbip {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pair {
  std::unique_ptr<Socket> listener, client, server;
};

// Binding port 0 lets the system pick a free port, and the client dials whatever localAddress
// reports. EXPECT is used instead of ASSERT because gtest's ASSERT macros only work in functions
// returning void.
Pair connectedPair() {
  Pair p;
  EXPECT_EQ(listenTCP("127.0.0.1:0", p.listener), "");
  EXPECT_EQ(dialTCP(p.listener->localAddress(), p.client), "");
  EXPECT_EQ(p.listener->accept(p.server), "");
  return p;
}

TEST(Socket, MovesBytesBothWaysAndNamesBothEnds) {
  auto p = connectedPair();
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.server->remoteAddress(), p.client->localAddress());
  EXPECT_EQ(p.server->localAddress(), p.listener->localAddress());
  // rfind with position 0 tests for a prefix: it returns 0 only when the address starts with the
  // loopback host.
  EXPECT_EQ(p.server->localAddress().rfind("127.0.0.1:", 0), 0u);

  const std::vector<std::uint8_t> hello = {1, 2, 3, 4, 5};
  EXPECT_EQ(p.client->write(hello).n, 5);
  std::vector<std::uint8_t> got(16);
  auto r = p.server->read(got);
  ASSERT_EQ(r.err, "");
  // The read may return fewer than 16 bytes; shrinking got to r.n leaves exactly the received
  // bytes to compare.
  got.resize(static_cast<std::size_t>(r.n));
  EXPECT_EQ(got, hello);
  EXPECT_EQ(p.server->setNoDelay(), "");
  EXPECT_EQ(p.server->setKeepAlive(15s), "");
}

TEST(Socket, PeerCloseReadsAsEndOfStream) {
  auto p = connectedPair();
  // Destroying the client closes its end, which the server's read reports as {0, ""}, the Reader
  // contract's end of stream rather than an error.
  p.client.reset();
  std::uint8_t b[4];
  auto r = p.server->read(b);
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err, "");
}

TEST(Socket, CloseFromAnotherThreadEndsBlockedAccept) {
  std::unique_ptr<Socket> listener;
  ASSERT_EQ(listenTCP("127.0.0.1:0", listener), "");
  auto accepted = std::async(std::launch::async, [&] {
    std::unique_ptr<Socket> conn;
    return listener->accept(conn);
  });
  // The pause gives the async task time to block in accept, so that close ends a waiting call
  // rather than one that starts already closed.
  std::this_thread::sleep_for(50ms);
  listener->close();
  ASSERT_EQ(accepted.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(accepted.get(), kClosed);
}

TEST(Socket, CloseFromAnotherThreadEndsBlockedReadAndLaterCalls) {
  auto p = connectedPair();
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t b[4];
    return p.server->read(b).err;
  });
  std::this_thread::sleep_for(50ms);
  p.server->close();
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(reading.get(), kClosed);
  std::uint8_t b[1] = {0};
  EXPECT_EQ(p.server->read(b).err, kClosed);
  EXPECT_EQ(p.server->write(b).err, kClosed);
  // The peer sees the connection end.
  EXPECT_EQ(p.client->read(b).n, 0);
}

TEST(Socket, ReadDeadlineEndsAWaitAndCanBeCleared) {
  auto p = connectedPair();
  const auto start = Clock::now();
  p.server->setDeadline(start + 100ms);
  std::uint8_t b[4];
  EXPECT_EQ(p.server->read(b).err, kTimeout);
  const auto waited = Clock::now() - start;
  // 95ms rather than 100ms leaves slack for timer granularity between the deadline and the
  // measured wait.
  EXPECT_GE(waited, 95ms);
  EXPECT_LT(waited, 2s);

  // Deadline{} clears the deadline, so the next read waits for the byte instead of timing out
  // again.
  p.server->setDeadline(Deadline{});
  const std::uint8_t one[1] = {7};
  ASSERT_EQ(p.client->write(one).n, 1);
  auto r = p.server->read(b);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.n, 1);
}

TEST(Socket, WriteDeadlineRefusesOnceItHasPassed) {
  auto p = connectedPair();
  // Already passed: refused although there is room to send.
  p.server->setDeadline(Clock::now() - 1ms);
  const std::uint8_t one[1] = {7};
  const auto r = p.server->write(one);
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err, kTimeout);

  p.server->setDeadline(Clock::now() + 300ms);
  // The client never reads, so blocks of 64 KiB (up to 4096 of them, 256 MiB) fill both ends'
  // buffers until a write must wait and the 300ms deadline ends it.
  std::vector<std::uint8_t> block(1 << 16);
  std::string err;
  for (int i = 0; i < 4096 && err.empty(); ++i) err = p.server->write(block).err;  // the peer never reads
  EXPECT_EQ(err, kTimeout);
}

TEST(Socket, ReadReadyTakesWhatHasArrivedWithoutWaiting) {
  auto p = connectedPair();
  std::vector<std::uint8_t> got(16);
  const auto start = Clock::now();
  auto r = p.server->readReady(got);
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err, "");
  // With nothing sent, readReady must return {0, ""} without waiting.
  EXPECT_LT(Clock::now() - start, 100ms);

  const std::vector<std::uint8_t> hello = {1, 2, 3};
  ASSERT_EQ(p.client->write(hello).n, 3);
  // The bytes take a moment to cross loopback, so readReady is polled every millisecond for up to
  // 2s until it returns data or an error.
  for (auto until = Clock::now() + 2s; r.n == 0 && r.err.empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
    r = p.server->readReady(got);
  }
  ASSERT_EQ(r.err, "");
  got.resize(static_cast<std::size_t>(r.n));
  EXPECT_EQ(got, hello);

  p.server->close();
  EXPECT_EQ(p.server->readReady(got).err, kClosed);
}

// Sleeps end at their time, not before, whatever arrives meanwhile unless
// asked to wake for it, and at once when the socket is closed.
TEST(Socket, SleepEndsAtItsTimeOnInputWhenAskedOrAtOnceOnClose) {
  auto p = connectedPair();
  const std::vector<std::uint8_t> byte = {7};
  // Each pass first sleeps with no input and then with a byte sent 20ms in: only with wakeOnInput
  // does the byte end the sleep early, and without it the sleep runs its full 300ms.
  for (bool wakeOnInput : {false, true}) {
    auto start = Clock::now();
    EXPECT_FALSE(p.server->sleepUntil(start + 20ms, wakeOnInput));
    EXPECT_GE(Clock::now() - start, 20ms);

    auto writer = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(20ms);
      return p.client->write(byte).n;
    });
    start = Clock::now();
    EXPECT_EQ(p.server->sleepUntil(start + 300ms, wakeOnInput), wakeOnInput);
    EXPECT_EQ(writer.get(), 1);
    if (wakeOnInput) {
      EXPECT_LT(Clock::now() - start, 250ms);
    } else {
      EXPECT_GE(Clock::now() - start, 300ms);
    }
    std::uint8_t b[8];
    // Reading the byte empties the socket, so the next pass does not start with input already
    // pending.
    ASSERT_EQ(p.server->read(b).n, 1);
  }
  // A close from another thread must end the sleep long before its 10s target, whichever way
  // wakeOnInput is set.
  for (bool wakeOnInput : {false, true}) {
    auto closing = connectedPair();
    auto closer = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(20ms);
      closing.server->close();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(closing.server->sleepUntil(start + 10s, wakeOnInput));
    EXPECT_LT(Clock::now() - start, 2s) << wakeOnInput;
    closer.get();
  }
}

TEST(Socket, ListenFailsOnAPortInUseAndOnABadAddress) {
  std::unique_ptr<Socket> first, second;
  ASSERT_EQ(listenTCP("127.0.0.1:0", first), "");
  // Listening again on the first socket's exact address must fail, and second stays empty on
  // failure.
  EXPECT_NE(listenTCP(first->localAddress(), second), "");
  EXPECT_FALSE(second);
  // An address without a port fails, as does a host in the reserved .invalid domain, which never
  // resolves.
  EXPECT_NE(listenTCP("127.0.0.1", second), "");
  EXPECT_NE(listenTCP("no.such.host.invalid:1", second), "");
}

}  // namespace
}  // namespace usbip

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
  EXPECT_EQ(p.server->localAddress().rfind("127.0.0.1:", 0), 0u);

  const std::vector<std::uint8_t> hello = {1, 2, 3, 4, 5};
  EXPECT_EQ(p.client->write(hello).n, 5);
  std::vector<std::uint8_t> got(16);
  auto r = p.server->read(got);
  ASSERT_EQ(r.err, "");
  got.resize(static_cast<std::size_t>(r.n));
  EXPECT_EQ(got, hello);
  EXPECT_EQ(p.server->setNoDelay(), "");
  EXPECT_EQ(p.server->setKeepAlive(15s), "");
}

TEST(Socket, PeerCloseReadsAsEndOfStream) {
  auto p = connectedPair();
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
  EXPECT_GE(waited, 95ms);
  EXPECT_LT(waited, 2s);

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
  std::vector<std::uint8_t> block(1 << 16);
  std::string err;
  for (int i = 0; i < 4096 && err.empty(); ++i) err = p.server->write(block).err;  // the peer never reads
  EXPECT_EQ(err, kTimeout);
}

TEST(Socket, ListenFailsOnAPortInUseAndOnABadAddress) {
  std::unique_ptr<Socket> first, second;
  ASSERT_EQ(listenTCP("127.0.0.1:0", first), "");
  EXPECT_NE(listenTCP(first->localAddress(), second), "");
  EXPECT_FALSE(second);
  EXPECT_NE(listenTCP("127.0.0.1", second), "");
  EXPECT_NE(listenTCP("no.such.host.invalid:1", second), "");
}

}  // namespace
}  // namespace usbip

#include "internal/usbip/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <optional>
#include <thread>

namespace usbip {
namespace {

using namespace std::chrono_literals;

TEST(Stop, CallbacksRunOnceAndAtOnceWhenAlreadyStopped) {
  StopSource source;
  int runs = 0;
  StopCallback before(source.Token(), [&] { ++runs; });
  EXPECT_FALSE(source.Token().StopRequested());
  EXPECT_TRUE(source.RequestStop());
  EXPECT_FALSE(source.RequestStop());
  EXPECT_EQ(runs, 1);
  StopCallback after(source.Token(), [&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(StopToken().StopRequested());
}

TEST(Stop, ADeregisteredCallbackNeverRuns) {
  StopSource source;
  int runs = 0;
  { StopCallback gone(source.Token(), [&] { ++runs; }); }
  source.RequestStop();
  EXPECT_EQ(runs, 0);
}

TEST(Stop, ScopesFormATree) {
  StopSource root;
  StopScope server(root.Token());
  StopScope phase(server.Token());
  StopScope sibling(server.Token());
  phase.Cancel();
  EXPECT_TRUE(phase.Cancelled());
  EXPECT_FALSE(server.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());
  root.RequestStop();
  EXPECT_TRUE(server.Cancelled());
  EXPECT_TRUE(sibling.Cancelled());
}

TEST(Stop, DestroyingWaitsForARunOnAnotherThread) {
  StopSource source;
  std::atomic<bool> started{false}, finished{false};
  std::optional<StopCallback<std::function<void()>>> cb;
  cb.emplace(source.Token(), std::function<void()>([&] {
               started = true;
               std::this_thread::sleep_for(50ms);
               finished = true;
             }));
  std::thread stopper([&] { source.RequestStop(); });
  while (!started) std::this_thread::yield();
  cb.reset();
  EXPECT_TRUE(finished);
  stopper.join();
}

// The pattern of a server that ends because a stop closed what it waited on:
// the callback's owner destroys it right after another thread ran it.
TEST(Stop, DestroyingRightAfterARunOnAnotherThreadNeverHangs) {
  for (int round = 0; round < 300; ++round) {
    StopSource source;
    std::atomic<bool> ran{false};
    std::thread owner([&] {
      StopCallback cb(source.Token(), [&] { ran = true; });
      while (!ran) std::this_thread::yield();
    });
    source.RequestStop();
    owner.join();
  }
}

}  // namespace
}  // namespace usbip

/*
 * Tests the stop primitives: single runs of callbacks, immediate runs after a stop,
 * deregistration, scope trees, the destructor waiting for a run on another thread, and the wait
 * helpers. The race tests repeat 300 rounds to make the orderings they target likely to occur;
 * Waited bundles a mutex, condition, flag and source for the wait helpers.
 */
#include "internal/usbip/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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
  // A callback made after the stop runs in its constructor, so runs is already 2 on the next line.
  EXPECT_EQ(runs, 2);
  // A default token has no state, so it never reports a stop.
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
  // Cancelling a child stops only that scope; the root's stop reaches every descendant through the
  // links each scope registered on its parent.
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
      // The owner destroys cb right after seeing ran, possibly before requestStop has cleared
      // running_; remove must still return.
      StopCallback cb(source.Token(), [&] { ran = true; });
      while (!ran) std::this_thread::yield();
    });
    source.RequestStop();
    owner.join();
  }
}

struct Waited {
  std::mutex mu;
  std::condition_variable changed;
  bool done = false;  // guarded by mu
  StopSource stop;
};

TEST(Stop, WaitsEndWithTheirConditionAStopOrTheDeadline) {
  enum class By { Condition, Stop, StoppedBefore, Deadline };
  for (const By by : {By::Condition, By::Stop, By::StoppedBefore, By::Deadline}) {
    Waited w;
    // A stop requested before the wait covers a wake-up that is registered after the stop and runs
    // at once.
    if (by == By::StoppedBefore) w.stop.RequestStop();
    std::thread other([&] {
      std::this_thread::sleep_for(20ms);
      if (by == By::Condition) {
        std::lock_guard lock(w.mu);
        w.done = true;
        w.changed.notify_all();
      }
      if (by == By::Stop) w.stop.RequestStop();
    });
    std::unique_lock lock(w.mu);
    // Only the condition set by the other thread yields true; a stop or the 50ms deadline yields
    // false, and the lock is held again on return in every case.
    const bool done = by == By::Deadline
                          ? WaitUntilOrStop(w.changed, lock, w.stop.Token(), std::chrono::steady_clock::now() + 50ms,
                                            [&] { return w.done; })
                          : WaitOrStop(w.changed, lock, w.stop.Token(), [&] { return w.done; });
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    other.join();
    EXPECT_EQ(done, by == By::Condition) << static_cast<int>(by);
  }
}

TEST(Stop, AStopRacingAWaitIsNeverMissed) {
  for (int round = 0; round < 300; ++round) {
    Waited w;
    // The stopper may request stop before, during or after the wake-up is registered; in each case
    // WaitOrStop must return false instead of sleeping forever.
    std::thread stopper([&] { w.stop.RequestStop(); });
    std::unique_lock lock(w.mu);
    EXPECT_FALSE(WaitOrStop(w.changed, lock, w.stop.Token(), [&] { return w.done; }));
    lock.unlock();
    stopper.join();
  }
}

}  // namespace
}  // namespace usbip

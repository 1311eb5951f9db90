/*
 * Tests runBody end to end by running it on its own thread with std::async. A FakeServer is
 * steered through ServerScript, a FakeClient stands in for usbip.exe and records each run, and a
 * Logger collects its lines in memory. A test scripts the client's output, exit status or sleep
 * and sets the server ready or failing, then calls start(). It then polls the recorded calls and
 * ends with stop() or result_.get(), so the body has returned before the fixture is torn down.
 */
#include "cmd/tolvek-mic/body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include "cmd/tolvek-mic/testing/fake_client.h"
#include "tests/eventually.h"

namespace mic {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolvek_test::eventually;
using fakes::FakeClient;
using Arguments = std::vector<std::string>;

// One port, 00, whose target line equals ownPortTarget(), so ownPorts returns {"00"}: the check
// attaches nothing and the exit step detaches 00.
const std::string kOwnListing = "Port 00:\n  ->  usbip://127.0.0.1:13240/1-240\n";

// What the fake server does, steered by the test.
struct ServerScript {
  // One lock and condition serve both waiters, so that a single set() can wake serve and waitReady
  // together.
  std::mutex mu;
  std::condition_variable changed;
  // Read only by waitReady: while false, the body's wait for the server to listen goes on until a
  // stop or a cancel.
  bool ready = false;
  // While empty, serve keeps waiting; on a stop it returns this empty string, which runBody passes
  // on as "no error".
  std::string failure;  // serve returns it once set

  // set(false, msg) makes serve return msg while waitReady still waits; runBody then cancels
  // readyWait, so waitReady gives up and the failure is returned.
  void set(bool beReady, std::string fail = {}) {
    std::lock_guard lock(mu);
    ready = beReady;
    failure = std::move(fail);
    changed.notify_all();
  }
};

class FakeServer : public UsbipServer {
 public:
  explicit FakeServer(ServerScript& script) : script_(script) {}

  // Ends on a stop or once a failure is set, and returns the failure either way (empty on a plain
  // stop).
  std::string serve(usbip::StopToken stop) override {
    std::unique_lock lock(script_.mu);
    usbip::WaitOrStop(script_.changed, lock, stop, [&] { return !script_.failure.empty(); });
    return script_.failure;
  }
  // Gives what WaitOrStop returns for the `ready` predicate; the body's readyWait token is raised
  // both by a stop and by serve returning.
  bool waitReady(usbip::StopToken cancel) override {
    std::unique_lock lock(script_.mu);
    return usbip::WaitOrStop(script_.changed, lock, cancel, [&] { return script_.ready; });
  }

 private:
  ServerScript& script_;
};

// Members are declared so that client_ is built first and destroyed last: ProgramFiles points at
// the fake client for the whole life of any body.
class BodyTest : public ::testing::Test {
 protected:
  // Short stand-ins for 5 s, 10 s and 12 s.
  const BodyTiming timing{.attachCheckPeriod = 400ms,
                          .clientRunLimit = 1500ms,
                          .detachStepLimit = 2500ms};

  // makeServer wraps server_, so the test's ServerScript steers every server the body makes; `t`
  // is copied into the task.
  void start(BodyTiming t) {
    result_ = std::async(std::launch::async, [this, t] {
      return runBody(stop_.Token(), [this] { return MadeServer{std::make_unique<FakeServer>(server_), {}}; },
                     log_, t);
    });
  }
  void start() { start(timing); }

  // Stops the body and returns its result; `took` gets the time it needed.
  std::string stop(Clock::duration* took = nullptr) {
    // Timed from the request, so `took` includes both killing a running client and the exit step's
    // detach.
    auto asked = Clock::now();
    stop_.RequestStop();
    // Blocks until runBody has returned, exit step included.
    std::string error = result_.get();
    if (took) *took = Clock::now() - asked;
    return error;
  }

  // Compares whole argument lists, so a port or detach run never counts as an attach.
  bool attachRuns(size_t n) const {
    return eventually([&] { return count(Arguments(attachArguments())) >= n; });
  }
  size_t count(const Arguments& arguments) const {
    auto all = client_.argumentsOfCalls();
    // calls() leaves out a line still being written, so a count can lag a run in progress.
    return static_cast<size_t>(std::count(all.begin(), all.end(), arguments));
  }
  std::vector<std::string> lines() {
    // The sink appends from the body's thread; the copy is taken under the same lock.
    std::lock_guard lock(linesMu_);
    return lines_;
  }

  FakeClient client_;
  ServerScript server_;
  usbip::StopSource stop_;
  std::future<std::string> result_;
  std::mutex linesMu_;
  std::vector<std::string> lines_;
  // Logger's own mutex serialises sink calls, but linesMu_ is still needed because lines() reads
  // from the test thread.
  Logger log_{[this](std::string_view line) {
    std::lock_guard lock(linesMu_);
    lines_.emplace_back(line);
  }};
};

// A listing that shows a different server and bus gives no own port, so each check attaches; the
// fake attach succeeds, so nothing is logged.
TEST_F(BodyTest, AttachesWhenNoPortShowsTheDevice) {
  client_.script("port.out", "Port 00:\n-> usbip://127.0.0.1:3240/1-1\n");
  server_.set(true);
  start();
  ASSERT_TRUE(eventually([&] { return count({"port"}) >= 2; }));  // the attach run is over
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_EQ(stop(), "");

  auto calls = client_.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].arguments, Arguments{"port"});
  EXPECT_EQ(calls[1].arguments, attachArguments());
  // The exit step lists the ports, finds none of its own and runs nothing more.
  EXPECT_EQ(calls.back().arguments, Arguments{"port"});  // the exit step: nothing to detach
  for (const auto& call : calls) {
    // command runs the client in its own folder (program.parent_path()), which is
    // FakeClient::folder().
    EXPECT_TRUE(std::filesystem::equivalent(call.workingDirectory, client_.folder()));
  }
}

// An own port listed means attachCheck returns after the listing; only the exit step acts,
// detaching 00 exactly once and last.
TEST_F(BodyTest, ListedOwnPortAttachesNothingAndIsDetachedAtTheEnd) {
  client_.script("port.out", kOwnListing);
  server_.set(true);
  start();
  ASSERT_TRUE(eventually([&] { return count({"port"}) >= 2; }));
  EXPECT_EQ(stop(), "");
  EXPECT_EQ(count(attachArguments()), 0u);
  auto all = client_.argumentsOfCalls();
  EXPECT_EQ(all.back(), (Arguments{"detach", "-p", "00"}));
  EXPECT_EQ(count({"detach", "-p", "00"}), 1u);
}

TEST_F(BodyTest, FailedAttachIsLoggedOnOneLineWithTheTrimmedOutput) {
  // Leading blanks and the trailing "\r\n\n" are cut by trimmedSpace; the inner "\r\n" becomes " |
  // " through the logger's oneLine.
  client_.script("attach.out", "  usbip: error: open vhci_driver\r\nusbip: error: cannot attach\r\n\n");
  client_.script("attach.exit", "3");
  server_.set(true);
  start();
  ASSERT_TRUE(eventually([&] { return !lines().empty(); }));
  stop();
  // Expected: timestamp, then "attach failed: " + error + ": " + trimmed output, all on one line.
  std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d attach failed: exit status 3: usbip: error: open vhci_driver \| usbip: error: cannot attach\n)");
  EXPECT_TRUE(std::regex_match(lines().front(), line)) << lines().front();
}

// A failing listing makes attachCheck return before attaching and makes detachOwnPorts stop before
// detaching, so no line is logged.
TEST_F(BodyTest, FailedPortRunLogsNothingAndAttemptsNothing) {
  client_.script("port.exit", "1");
  server_.set(true);
  start();
  ASSERT_TRUE(eventually([&] { return count({"port"}) >= 2; }));
  stop();
  EXPECT_EQ(count(attachArguments()), 0u);
  EXPECT_EQ(count({"detach", "-p", "00"}), 0u);
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(BodyTest, HangingClientIsKilledAtItsLimitAndTheLoopGoesOn) {
  // The attach hangs until it is killed at clientRunLimit; the killed run's output is empty, hence
  // the line ends ": \n".
  client_.script("attach.sleep", "60000 0");
  server_.set(true);
  start();
  ASSERT_TRUE(attachRuns(2));
  stop();
  auto calls = client_.calls();
  ASSERT_FALSE(lines().empty());
  EXPECT_THAT(lines().front(), ::testing::HasSubstr("attach failed: killed: time limit reached: \n"));
  EXPECT_EQ(calls[0].arguments, Arguments{"port"});
  EXPECT_EQ(calls[1].arguments, attachArguments());
  // calls[2] is the next check's listing, which shows that the loop went on after the kill.
  EXPECT_EQ(calls[2].arguments, Arguments{"port"});
  // The limit of 1500 ms, less the client's own start, which a loaded machine under Wine slows.
  EXPECT_GE(calls[2].atMs - calls[1].atMs, 1000);
}

// With the service's 10 s run limit, ending in under 3 s shows that the stop killed the attach
// through Cancellation{stop}, not through its limit.
TEST_F(BodyTest, StopDuringAClientRunKillsItAtOnce) {
  client_.script("attach.sleep", "60000");
  server_.set(true);
  start(BodyTiming{});  // the service's own limits
  ASSERT_TRUE(attachRuns(1));
  Clock::duration took{};
  EXPECT_EQ(stop(&took), "");
  EXPECT_LT(took, 3s);
  ASSERT_FALSE(lines().empty());
  EXPECT_THAT(lines().front(), ::testing::HasSubstr("attach failed: killed: stopped: \n"));
  // The exit step uses its own Cancellation, not the raised stop, so its listing still runs.
  EXPECT_EQ(client_.argumentsOfCalls().back(), Arguments{"port"});  // the exit step
}

// The first check lists 00 and attaches nothing; after the stop, the exit step lists again and
// detaches 00, and the whole end takes under 2 s.
TEST_F(BodyTest, StopWithAResponsiveClientEndsTheBodyQuickly) {
  client_.script("port.out", kOwnListing);
  server_.set(true);
  start(BodyTiming{});
  ASSERT_TRUE(eventually([&] { return count({"port"}) >= 1; }));
  std::this_thread::sleep_for(200ms);  // the first check is over
  Clock::duration took{};
  EXPECT_EQ(stop(&took), "");
  EXPECT_EQ(client_.argumentsOfCalls().back(), (Arguments{"detach", "-p", "00"}));
  EXPECT_LT(took, 2s);
  std::printf("stop to end of body, with one port listed and detached: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Trace with a 400 ms period: the first due time is 400. Check 1 ends at about 1215, so the wait
// returns at once and nextTick steps 400→800→1200→1600. Check 2 starts at about 1215, and check 3
// waits until 1600, about 385 ms later.
TEST_F(BodyTest, TicksMissedDuringALongCheckCountAsOne) {
  client_.script("port.out", kOwnListing);
  // The first check spans three ticks of 400 ms and ends just after the third, so that check 3
  // is due about 400 ms after check 2 starts, less what the client takes to start.
  client_.script("port.sleep", "1210 0");
  server_.set(true);
  start();
  ASSERT_TRUE(eventually([&] { return count({"port"}) >= 4; }));
  stop();
  auto calls = client_.calls();
  // Check 2 takes the one waiting tick at once; check 3 waits for the next
  // tick instead of a second queued one.
  EXPECT_GE(calls[2].atMs - calls[1].atMs, 150);
}

// The server never becomes ready, so waitReady ends only on the stop. runBody returns before the
// exit step is set up, so the client never runs.
TEST_F(BodyTest, StopBeforeTheServerListensRunsNoClient) {
  start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stop(), "");
  EXPECT_THAT(client_.calls(), IsEmpty());
}

// serve returns the failure at once, the serving thread cancels readyWait, and waitReady fails.
// runBody returns events.served without a stop.
TEST_F(BodyTest, ListenFailureIsReturnedWithoutClientRuns) {
  server_.set(false, "listen tcp 127.0.0.1:13240: address already in use");
  start();
  EXPECT_EQ(result_.get(), "listen tcp 127.0.0.1:13240: address already in use");
  EXPECT_THAT(client_.calls(), IsEmpty());
}

// A failure set after start wakes the loop's wait through setServed; OnExit still runs the exit
// step before the error reaches result_.
TEST_F(BodyTest, LaterServerFailureIsReturnedAfterTheExitStep) {
  client_.script("port.out", kOwnListing);
  server_.set(true);
  start();
  ASSERT_TRUE(eventually([&] { return count({"port"}) >= 1; }));
  server_.set(true, "accept failed");
  EXPECT_EQ(result_.get(), "accept failed");
  EXPECT_EQ(client_.argumentsOfCalls().back(), (Arguments{"detach", "-p", "00"}));
}

// makeServer's error is returned before any thread starts, so runBody is called directly, without
// start().
TEST_F(BodyTest, DeviceFailureIsReturnedAtOnce) {
  std::string error = runBody(stop_.Token(), [] { return MadeServer{nullptr, "cable number must be 1..255"}; },
                              log_, timing);
  EXPECT_EQ(error, "cable number must be 1..255");
  EXPECT_THAT(client_.calls(), IsEmpty());
}

}  // namespace
}  // namespace mic

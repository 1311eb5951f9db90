/*
 * Tests execute with a recording status reporter and a capturing logger. Each test starts execute
 * on an async thread and waits until Running is reported. It then pushes change requests and
 * checks the exit code, the sequence of reported statuses and the logged lines. The last test runs
 * the program named by STUBBORN_SERVICE and expects a clean exit with "stop ignored" in its
 * output.
 */
#include "cmd/tolvek-mic/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "cmd/tolvek-mic/process.h"
#include "tests/eventually.h"

namespace mic {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Status kStartPending{.state = ServiceState::StartPending};
const Status kRunning{.state = ServiceState::Running, .acceptsStop = true};
// Matches kStopWaitHintMs, which execute sends with StopPending.
const Status kStopPending{.state = ServiceState::StopPending, .waitHintMs = 20000};

// A body that runs until its stop signal.
std::string untilStopped(const usbip::StopToken& stop) {
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  // The predicate is never true, so the wait ends only through the stop token.
  usbip::WaitOrStop(never, lock, stop, [] { return false; });
  return "closed";  // not looked at after a stop
}

class ExecuteTest : public ::testing::Test {
 protected:
  // execute blocks until the service ends, so it runs on its own thread; reports arrive from that
  // thread and are collected under mu_.
  std::future<ExitCode> start(Body body, Clock::duration grace = kStopGrace) {
    return std::async(std::launch::async, [this, body, grace] {
      return execute(body, grace, log_, requests_, [this](const Status& s) {
        std::lock_guard lock(mu_);
        reports_.push_back(s);
      });
    });
  }
  std::vector<Status> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  bool reportedRunning() {
    // Two reports, StartPending then Running, mean the body has started and execute is taking
    // requests.
    return tolvek_test::eventually([&] { return reports().size() >= 2; }, 2s);
  }

  RequestQueue requests_;
  std::mutex mu_;
  std::vector<Status> reports_;
  std::vector<std::string> lines_;
  // lines_ is read only after result.get(), by which point execute's thread has finished logging.
  Logger log_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

class StopTest : public ExecuteTest, public ::testing::WithParamInterface<Control> {};

TEST_P(StopTest, ReportsStopPendingRaisesTheStopSignalAndEndsWithZero) {
  auto result = start(untilStopped);
  ASSERT_TRUE(reportedRunning());
  requests_.push({.control = GetParam(), .current = {}});
  EXPECT_EQ(result.get(), (ExitCode{false, 0}));
  EXPECT_THAT(reports(), ElementsAre(kStartPending, kRunning, kStopPending));
  EXPECT_TRUE(lines_.empty());
}

INSTANTIATE_TEST_SUITE_P(StopAndShutdown, StopTest, ::testing::Values(Control::Stop, Control::Shutdown));

TEST_F(ExecuteTest, InterrogateReportsTheCurrentStatusAgainAndOthersAreIgnored) {
  auto result = start(untilStopped);
  ASSERT_TRUE(reportedRunning());
  // Other is dropped, and Interrogate re-reports its current field, which gives the third
  // kRunning.
  requests_.push({.control = Control::Other, .current = kRunning});
  requests_.push({.control = Control::Interrogate, .current = kRunning});
  requests_.push({.control = Control::Stop, .current = {}});
  EXPECT_EQ(result.get(), (ExitCode{false, 0}));
  EXPECT_THAT(reports(), ElementsAre(kStartPending, kRunning, kRunning, kStopPending));
}

TEST_F(ExecuteTest, FailedBodyIsLoggedAndEndsWithServiceSpecificOne) {
  // The error ends execute without any request, so it is logged once and StopPending is never
  // reported.
  auto result = start([](const usbip::StopToken&) { return std::string("listen tcp 127.0.0.1:13240: in use"); });
  EXPECT_EQ(result.get(), (ExitCode{true, 1}));
  ASSERT_EQ(lines_.size(), 1u);
  // The match allows for text the logger puts before the message and expects a newline after it.
  EXPECT_THAT(lines_[0], HasSubstr(" listen tcp 127.0.0.1:13240: in use\n"));
  EXPECT_THAT(reports(), ElementsAre(kStartPending, kRunning));
}

TEST_F(ExecuteTest, BodyEndingWithoutErrorEndsWithZero) {
  auto result = start([](const usbip::StopToken&) { return std::string(); });
  EXPECT_EQ(result.get(), (ExitCode{false, 0}));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ExecuteTest, BodyThatOutlivesTheGraceIsLeftBehind) {
  std::promise<void> release;  // the left body ends when the test is over
  auto result = start(
      [released = release.get_future().share()](const usbip::StopToken&) {
        released.wait_for(10s);  // bounded, for when an assertion ends the test early
        return std::string();
      },
      300ms);
  ASSERT_TRUE(reportedRunning());
  auto asked = Clock::now();
  requests_.push({.control = Control::Stop, .current = {}});
  EXPECT_EQ(result.get(), (ExitCode{false, 0}));
  auto took = Clock::now() - asked;
  // At least the full grace, since wait_for used all of it, and far below the body's 10 s, so
  // execute did not wait for the body.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  // Lets the left-behind body end now instead of after its 10 s wait.
  release.set_value();
}

TEST(ServiceEnd, ABodyLeftRunningAfterItsGraceNeverSeesStaticObjectsDestroyed) {
  const std::filesystem::path program = STUBBORN_SERVICE;
  // Runs from the helper's own folder with a 30 s limit; a hang would end in "killed: time limit
  // reached".
  ProcessRun run = runProcess(program, {}, program.parent_path(), Cancellation{}.within(30s));
  EXPECT_EQ(run.error, "") << run.output;
  EXPECT_THAT(run.output, HasSubstr("stop ignored"));
}

}  // namespace
}  // namespace mic

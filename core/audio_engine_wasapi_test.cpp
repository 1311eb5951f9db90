// The engine against Wine's WASAPI over PulseAudio null sinks made by the test runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/audio_engine.h"
#include "core/devices.h"
#include "core/testing/engine_states.h"
#include "core/testing/wasapi_streams.h"
#include "tests/eventually.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using testing::atRest;
using testing::endpointNamed;
using testing::kSinkA;
using testing::kSinkB;
using testing::kVirtualSink;
using tolvek_test::eventually;

// Records every distinct value that `state` takes until destroyed.
class StateWatch {
 public:
  // seen_ starts with the state at construction, and the thread records only later changes.
  // Because it polls with yield instead of waiting, a state that lasts less than one poll can go
  // unseen.
  explicit StateWatch(const AudioEngine& engine)
      : seen_{engine.state.load()}, thread_([this, &engine](std::stop_token stop) {
          EngineState last = seen_.back();
          while (!stop.stop_requested()) {
            // A value is appended only when it differs from the last one recorded. For example,
            // reads of Stopped, Stopped, Starting give {Stopped, Starting}.
            if (EngineState now = engine.state; now != last) seen_.push_back(last = now);
            std::this_thread::yield();
          }
        }) {}
  // Stops and joins the poller before copying, so seen_ is no longer being written; call it only
  // once, after the states of interest have passed.
  std::vector<EngineState> seen() {
    thread_.request_stop();
    thread_.join();
    return seen_;
  }

 private:
  // seen_ is declared before thread_ so it already holds its first element when the lambda reads
  // back(). thread_ is destroyed first, and jthread stops and joins it before seen_ goes away.
  std::vector<EngineState> seen_;
  std::jthread thread_;
};

class WasapiEngineTest : public ::testing::Test {
 protected:
  // The sink check comes first, so a badly prepared machine fails with the message below. COM is
  // initialised multithreaded on the test thread for each test and undone in TearDown.
  void SetUp() override {
    const std::string missing = testing::missingSinkEnvironment();
    ASSERT_TRUE(missing.empty())
        << "The PulseAudio test sinks are not set up: " << missing
        << " must name null sinks described \"TolvekQor Test A\" and \"TolvekQor Test B\" "
           "(and one described \"トルベぽこ マイク\"); the test runner makes them.";
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override { CoUninitialize(); }
};

// For each test sink there must be a render endpoint with its description as the name and a
// capture endpoint named "Monitor of " plus that description.
TEST_F(WasapiEngineTest, DevicesListsTheSinksByTheirDescriptions) {
  std::vector<Device> render = devices(eRender);
  std::vector<Device> capture = devices(eCapture);
  for (const wchar_t* name : {kSinkA, kSinkB, kVirtualSink}) {
    EXPECT_TRUE(std::ranges::any_of(render, [&](const Device& d) { return d.name == name; }))
        << "no render endpoint named after a test sink";
    const std::wstring monitor = std::wstring(L"Monitor of ") + name;
    EXPECT_TRUE(std::ranges::any_of(capture, [&](const Device& d) { return d.name == monitor; }))
        << "no monitor endpoint of a test sink";
  }
  for (const Device& device : render) EXPECT_FALSE(device.id.empty());
}

// The tone plays into sink A. The engine captures A's monitor and renders to sink B, and the
// recorder listens on B's monitor, so anything recorded has passed through the engine.
TEST_F(WasapiEngineTest, ABypassRunCarriesAToneFromOneSinkToTheOther) {
  const std::wstring toneOut = endpointNamed(eRender, kSinkA);
  const std::wstring input = endpointNamed(eCapture, std::wstring(L"Monitor of ") + kSinkA);
  const std::wstring output = endpointNamed(eRender, kSinkB);
  const std::wstring listen = endpointNamed(eCapture, std::wstring(L"Monitor of ") + kSinkB);
  ASSERT_FALSE(toneOut.empty() || input.empty() || output.empty() || listen.empty());

  testing::TonePlayer tone(toneOut, 440.0, 0.5f);
  testing::Recorder recorder(listen);
  AudioEngine engine;
  StateWatch watch(engine);
  ASSERT_TRUE(engine.start(input, output, 20));

  // The deadline is taken before the wait for start-up, so the 20 s covers both start-up and the
  // wait for levels.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // The result of eventually is not checked; the assertion below catches both a start that timed
  // out and a failure state, and prints the error in hex.
  eventually([&] { return engine.state != EngineState::Starting; }, 20s);
  ASSERT_EQ(engine.state, EngineState::Streaming) << "error " << std::hex << engine.error;

  // Wine delivers the first capture packets after up to 2 s; then listen one more second.
  while (std::chrono::steady_clock::now() < limit &&
         !(engine.inputLevel > 0.2f && testing::toneOf(recorder.samples()).peak > 0.4f))
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);

  const testing::Tone heard = testing::toneOf(recorder.samples());
  EXPECT_EQ(tone.failure(), S_OK);
  EXPECT_EQ(recorder.failure(), S_OK);
  // A 0.5 tone at 440 Hz must come out with peak within 0.05 and frequency within 10 Hz, so the
  // engine neither changes its level much nor shifts its pitch.
  EXPECT_NEAR(heard.peak, 0.5f, 0.05f);
  EXPECT_NEAR(heard.frequency, 440.0, 10.0);
  EXPECT_GT(engine.inputLevel, 0.2f);
  EXPECT_LE(engine.inputLevel, 0.6f);
  EXPECT_GT(engine.outputLevel, 0.2f);
  EXPECT_LE(engine.outputLevel, 0.6f);
  EXPECT_GT(engine.renderedFrames, 24000u);
  EXPECT_GT(engine.captureBufferFrames, 0u);
  EXPECT_GT(engine.renderBufferFrames, 0u);
  EXPECT_GT(engine.latencyMs, 0.0f);
  EXPECT_LT(engine.latencyMs, 1500.0f);
  EXPECT_GE(engine.loadPercent, 0.0f);
  EXPECT_LT(engine.loadPercent, 100.0f);
  // No overflow may be counted during a run this short with a steady input.
  EXPECT_EQ(engine.overflows, 0u);

  // stop only starts shutdown. The test waits until the state is at rest before reap, and only
  // then expects Stopped with the error and both levels reset to zero.
  engine.stop();
  ASSERT_TRUE(eventually([&] { return atRest(engine.state); }));
  engine.reap();
  EXPECT_EQ(engine.state, EngineState::Stopped);
  EXPECT_EQ(engine.error, 0);
  EXPECT_EQ(engine.inputLevel, 0.0f);
  EXPECT_EQ(engine.outputLevel, 0.0f);

  // Stopping may pass too quickly to be seen; the others must appear, in order.
  std::vector<EngineState> seen = watch.seen();
  // Removing Stopping makes the expected sequence hold whether or not the watcher caught that
  // brief state.
  std::erase(seen, EngineState::Stopping);
  EXPECT_EQ(seen, (std::vector<EngineState>{EngineState::Stopped, EngineState::Starting,
                                            EngineState::Streaming, EngineState::Stopped}));
}

}  // namespace
}  // namespace tolvek

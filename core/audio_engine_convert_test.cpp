// Converting runs of the engine against Wine's WASAPI over the PulseAudio null sinks made by
// the test runner, with the protocol-keeping test worker as the voice-conversion worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "core/audio_engine.h"
#include "core/testing/engine_states.h"
#include "core/testing/wasapi_streams.h"
#include "core/testing/worker_setup.h"
#include "tests/eventually.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::atRest;
using testing::endpointNamed;
using testing::kSinkA;
using testing::kSinkB;
using tolvek_test::eventually;
using tolvek_test::WorkerProcesses;
using tolvek_test::WorkerSetup;

long long msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class WasapiConvertingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = testing::missingSinkEnvironment();
    ASSERT_TRUE(missing.empty())
        << "The PulseAudio test sinks are not set up: " << missing
        << " must name null sinks described \"TolvekQor Test A\" and \"TolvekQor Test B\"; "
           "the test runner makes them.";
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    toneOut = endpointNamed(eRender, kSinkA);
    input = endpointNamed(eCapture, std::wstring(L"Monitor of ") + kSinkA);
    output = endpointNamed(eRender, kSinkB);
    listen = endpointNamed(eCapture, std::wstring(L"Monitor of ") + kSinkB);
    ASSERT_FALSE(toneOut.empty() || input.empty() || output.empty() || listen.empty());
  }
  void TearDown() override { CoUninitialize(); }

  // Starts converting the silent monitor of sink A onto sink B and waits until the worker's
  // blocks come back.
  void startConverting(AudioEngine& engine, const WorkerSetup& worker) {
    engine.configPath = worker.ini();
    engine.bypass = false;
    ASSERT_TRUE(engine.start(input, output, 20));
    ASSERT_TRUE(eventually([&] { return engine.state != EngineState::Starting; }, 20s));
    ASSERT_EQ(engine.state, EngineState::Streaming) << "error " << std::hex << engine.error;
    EXPECT_TRUE(engine.converting);
    // Wine delivers the first capture packets after up to 2 s.
    ASSERT_TRUE(eventually([&] { return engine.convertedBlocks >= 2u; }, 10s));
  }

  std::wstring toneOut, input, output, listen;
};

TEST_F(WasapiConvertingTest, AToneComesBackThroughTheWorkerAtLeastOneBlockLater) {
  WorkerSetup worker("");
  testing::Recorder recorder(listen);
  AudioEngine engine;
  startConverting(engine, worker);
  EXPECT_EQ(engine.outputLevel, 0.0f);
  const uint64_t blocksBefore = engine.convertedBlocks;

  std::optional<testing::TonePlayer> tone(std::in_place, toneOut, 440.0, 0.5f);
  std::optional<Clock::time_point> heardIn, heardOut;
  eventually(
      [&] {
        if (!heardIn && engine.inputLevel > 0.2f) heardIn = Clock::now();
        if (!heardOut && engine.outputLevel > 0.2f) heardOut = Clock::now();
        return heardIn && heardOut;
      },
      10s);
  ASSERT_TRUE(heardIn && heardOut);
  const long long delayMs = msBetween(*heardIn, *heardOut);
  std::printf("tone in to tone out: %lld ms\n", delayMs);
  EXPECT_GE(delayMs, 320);
  EXPECT_LT(delayMs, 3000);
  std::this_thread::sleep_for(1s);

  const testing::Tone heard = testing::toneOf(recorder.samples());
  EXPECT_EQ(tone->failure(), S_OK);
  EXPECT_EQ(recorder.failure(), S_OK);
  EXPECT_NEAR(heard.peak, 0.5f, 0.05f);
  EXPECT_NEAR(heard.frequency, 440.0, 10.0);
  EXPECT_GT(engine.convertedBlocks, blocksBefore);
  EXPECT_EQ(engine.inferenceMs, 12.5f);  // what the test worker reports
  EXPECT_GE(engine.latencyMs, (19200.0f + 48.0f * 12.5f) / 48.0f + 80.0f);
  EXPECT_TRUE(engine.converting);

  engine.stop();
  ASSERT_TRUE(eventually([&] { return atRest(engine.state); }, 5s));
  engine.reap();
  EXPECT_EQ(engine.state, EngineState::Stopped);
  EXPECT_EQ(engine.error, 0);
  EXPECT_FALSE(engine.converting);
}

TEST_F(WasapiConvertingTest, KillingTheWorkerFailsTheRunWithinOneBlockAndOnePass) {
  WorkerSetup worker("child 1\n");
  AudioEngine engine;
  startConverting(engine, worker);
  const WorkerProcesses processes(worker);
  ASSERT_TRUE(processes.found());

  const auto killed = Clock::now();
  ASSERT_TRUE(processes.killWorker());
  // The adapter notices at its next exchange, at most one 320 ms block later; the pass after
  // that ends the run.
  ASSERT_TRUE(eventually([&] { return atRest(engine.state); }, 5s));
  const long long endedMs = msBetween(killed, Clock::now());
  std::printf("worker killed to run failed: %lld ms\n", endedMs);
  engine.reap();
  EXPECT_EQ(engine.state, EngineState::Failed);
  EXPECT_EQ(static_cast<uint32_t>(engine.error.load()), 0x8007042Bu);
  EXPECT_LT(endedMs, 1000);
  EXPECT_FALSE(engine.converting);
  EXPECT_TRUE(processes.childGone(2000));  // the job went with the run
}

}  // namespace
}  // namespace tolvek

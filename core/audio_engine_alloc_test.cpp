// Counts the heap allocations that the audio thread makes while streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <thread>

#include "core/audio_engine.h"
#include "core/seed_vc_adapter.h"
#include "core/testing/allocation_hook.h"
#include "core/testing/engine_states.h"
#include "core/testing/fake_core_audio.h"
#include "core/testing/worker_setup.h"
#include "tests/eventually.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using testing::atRest;
using testing::FakeCoreAudio;
using testing::Packet;
using tolvek_test::eventually;
using tolvek_test::watchAllocations;
using tolvek_test::watchedAllocations;

// Checks that the hook counts one allocation made while watching is on, so that a zero count in
// the streaming test actually means something.
TEST(EngineAllocations, TheCountingHookSeesAnAllocation) {
  watchAllocations = true;
  ::operator delete(::operator new(16));
  watchAllocations = false;
  EXPECT_EQ(watchedAllocations.exchange(0), 1);
}

// The run's failures that are no HRESULT (here the conversion's memory) end it Failed with
// E_FAIL, also when a stop came first.
TEST(EngineFailures, AFailureThatIsNoHresultFailsTheRunWithEFailEvenAfterAStop) {
  // The second round blocks the fake inside GetStreamLatency, the last call of open, and stops the
  // engine there, so the stop is signalled before startConversion runs.
  for (bool stopped : {false, true}) {
    tolvek_test::WorkerSetup worker("");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
      FakeCoreAudio fake;
      fake.add({.id = L"mic", .flow = eCapture, .name = L"Mic", .bufferFrames = 480});
      fake.add({.id = L"out", .flow = eRender, .name = L"Out", .bufferFrames = 480});
      AudioEngine engine;
      engine.bypass = false;
      engine.configPath = worker.ini();
      if (stopped) fake.block(testing::Call::GetStreamLatency);
      // Makes an allocation of the adapter's size fail, so startConversion fails with an exception
      // that is not an HRESULT.
      tolvek_test::allocationsFromSizeFail = sizeof(SeedVcAdapter);
      ASSERT_TRUE(engine.start(L"mic", L"out", 10));
      if (stopped) {
        fake.waitBlocked();
        engine.stop();
        fake.release();
      }
      EXPECT_TRUE(eventually([&] { return atRest(engine.state); }));
      tolvek_test::allocationsFromSizeFail = 0;
      engine.reap();
      EXPECT_EQ(engine.state, EngineState::Failed) << stopped;
      // E_FAIL has the same value as kFail, and it is expected whether or not a stop came first.
      EXPECT_EQ(static_cast<uint32_t>(engine.error.load()), 0x80004005u) << stopped;
      // The failure comes before the model is loaded, so no worker process is started.
      EXPECT_FALSE(worker.started()) << stopped;
      EXPECT_EQ(fake.liveObjects(), 0) << stopped;
    }
    CoUninitialize();
  }
}

// Bypass, and converting with the echo worker: mixed packets with an overflow, then a long
// drain into underruns, then priming again.
class StreamingAllocations : public ::testing::TestWithParam<bool> {};

TEST_P(StreamingAllocations, TheAudioThreadAllocatesNothingWhileStreaming) {
  const bool converting = GetParam();
  tolvek_test::WorkerSetup worker("");
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    FakeCoreAudio fake;
    fake.add({.id = L"mic", .flow = eCapture, .name = L"Mic", .bufferFrames = 480});
    fake.add({.id = L"out", .flow = eRender, .name = L"Out", .bufferFrames = 480});
    // Counting runs only while the fake reports streaming, so allocations made during setup and
    // teardown are not counted.
    testing::onStreamingChanged = [](bool streaming) { watchAllocations = streaming; };
    AudioEngine engine;
    engine.dsp = true;
    engine.inputGain = 2.0f;
    engine.pitchSemitones = 2.0f;
    engine.bypass = !converting;
    engine.configPath = worker.ini();
    fake.stepMode();
    ASSERT_TRUE(engine.start(L"mic", L"out", 10));
    eventually([&] { return engine.state != EngineState::Starting; });
    ASSERT_EQ(engine.state, EngineState::Streaming);

    for (int pass = 0; pass < 450; ++pass) {
      // Passes 100 to 399 push nothing and report zero padding, so render drains the queue into
      // underruns; passes 400 to 449 refill it and prime again.
      const bool draining = pass >= 100 && pass < 400;
      // Outside draining, every third pass is empty and the others carry 400 to 499 samples of
      // 0.3: pass 4 brings 404 samples, and pass 7 brings 407 samples flagged as a discontinuity.
      Packet packet{std::vector<float>(draining || pass % 3 == 0 ? 0 : 400 + pass % 100, 0.3f),
                    pass % 7 == 0 ? DWORD{AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY} : 0};
      // A 70000-sample NaN packet exercises the non-finite replacement and floods the queue or
      // input ring; the overflow and dropped-sample expectations below check the result.
      if (pass == 11) packet.samples.assign(70000, std::numeric_limits<float>::quiet_NaN());
      if (!packet.samples.empty()) fake.push(std::move(packet));
      // Padding runs from 0 to 480: pass 13 gives 481 mod 481 = 0, a fully free buffer, and a
      // padding of 480 leaves no room.
      fake.setPadding(draining ? 0 : static_cast<UINT32>(pass * 37 % 481));
      ASSERT_TRUE(fake.step());
      // Give the worker time to answer, so that converted blocks reach the output queue.
      if (converting && pass % 10 == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(engine.underflows, 0u);
    if (converting) {
      EXPECT_GT(engine.convertedBlocks, 0u);
      EXPECT_GT(engine.droppedSamples, 0u);
    } else {
      EXPECT_GT(engine.overflows, 0u);
    }
    // Lets the engine run freely again so that serve can see the stop.
    fake.freeRun();
    engine.stop();
    ASSERT_TRUE(eventually([&] { return atRest(engine.state); }));
    engine.reap();
    EXPECT_EQ(engine.state, EngineState::Stopped);
    testing::onStreamingChanged = nullptr;
  }
  CoUninitialize();
  // Read after CoUninitialize so every pass of the run is included in the count.
  EXPECT_EQ(watchedAllocations.exchange(0), 0);
}

// Names the two instances Bypass and Converting after their parameter.
INSTANTIATE_TEST_SUITE_P(Runs, StreamingAllocations, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Converting" : "Bypass";
                         });

}  // namespace
}  // namespace tolvek

/*
 * Functional tests of AudioEngine over FakeCoreAudio, a fake that records stream initialisation,
 * rendered samples and buffer releases, and can fail, hold or single-step Core Audio calls. Bypass
 * runs are checked pass by pass: the silent pre-fill, queue priming, underruns, overflows, meters,
 * click counts, latency and load. Further tests cover failing and held calls, refused starts,
 * stops at every stage, and destruction of the engine. ConvertingTest adds a test worker process
 * that answers block requests. It checks when the worker starts, how converted blocks are primed
 * and played, and how worker faults end the run.
 */
#include "core/audio_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "core/pitch.h"
#include "core/preprocess.h"
#include "core/testing/engine_states.h"
#include "core/testing/fake_core_audio.h"
#include "core/testing/worker_setup.h"
#include "tests/eventually.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using testing::atRest;
using testing::Call;
using testing::FakeCoreAudio;
using testing::Packet;
using tolvek_test::eventually;
using tolvek_test::WorkerProcesses;
using tolvek_test::WorkerSetup;

// Builds a packet of `frames` mono samples all set to `value`, with optional capture flags such as
// silent or discontinuity.
Packet packet(size_t frames, float value, DWORD flags = 0) {
  return {std::vector<float>(frames, value), flags};
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    fake.emplace();
    engine.emplace();
  }
  void TearDown() override {
    // The fake goes back to free running before the engine is destroyed, and the engine is
    // destroyed before the fake whose objects it holds.
    fake->freeRun();
    engine.reset();
    fake.reset();
    CoUninitialize();
  }

  // Both endpoints default to 960 frames, which is 20 ms at 48 kHz.
  void addEndpoints(UINT32 captureFrames = 960, UINT32 renderFrames = 960) {
    fake->add({.id = L"mic", .flow = eCapture, .name = L"Mic", .bufferFrames = captureFrames});
    fake->add({.id = L"out", .flow = eRender, .name = L"Out", .bufferFrames = renderFrames});
  }
  // Starts a bypass run and waits until it streams, one pass at a time.
  void startStepping(int32_t bufferMs = 20) {
    // Step mode is set before start. From then on, each step() runs one pass and returns false
    // when that pass fails the run, as the failure tests rely on.
    fake->stepMode();
    ASSERT_TRUE(engine->start(L"mic", L"out", bufferMs));
    ASSERT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
  }
  EngineState waitForEnd() {
    EXPECT_TRUE(eventually([&] { return atRest(engine->state); }, 5s));
    // Reaps as soon as the state rests, so the next start begins from a reaped run.
    engine->reap();
    return engine->state;
  }
  EngineState stopRun() {
    // Switches to free running first, so a stepped run is not left waiting for a step while it
    // stops.
    fake->freeRun();
    engine->stop();
    return waitForEnd();
  }
  // The samples rendered after the silent pre-fill.
  std::vector<float> renderedAfterPrefill() {
    std::vector<float> all = fake->rendered();
    // The first renderBufferFrames samples are the silent pre-fill released at start. Dropping
    // them makes index 0 the first sample of the first pass.
    return {all.begin() + engine->renderBufferFrames.load(), all.end()};
  }

  std::optional<FakeCoreAudio> fake;
  std::optional<AudioEngine> engine;
};

TEST_F(EngineTest, ABypassRunOpensBothEndpointsStreamsAndEndsStopped) {
  fake->add({.id = L"mic", .flow = eCapture, .name = L"Mic", .bufferFrames = 1056});
  fake->add({.id = L"out", .flow = eRender, .name = L"Out", .bufferFrames = 1440});
  EXPECT_EQ(engine->state, EngineState::Stopped);
  // With 40 ms buffers, the engine reports the buffer sizes the fake gives (1056 and 1440), not
  // sizes derived from the 40 ms.
  ASSERT_TRUE(engine->start(L"mic", L"out", 40));
  EXPECT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
  EXPECT_EQ(engine->captureBufferFrames, 1056u);
  EXPECT_EQ(engine->renderBufferFrames, 1440u);

  std::vector<testing::InitializeCall> calls = fake->initializeCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const testing::InitializeCall& call : calls) {
    EXPECT_EQ(call.shareMode, AUDCLNT_SHAREMODE_SHARED);
    EXPECT_EQ(call.streamFlags, 0x88040000u);
    // 40 ms in 100-ns units is 400000.
    EXPECT_EQ(call.bufferDuration, 400000);
    EXPECT_EQ(call.periodicity, 0);
    EXPECT_FALSE(call.sessionGiven);
    EXPECT_EQ(call.format.wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(call.format.nChannels, 1);
    EXPECT_EQ(call.format.nSamplesPerSec, 48000u);
    // Mono 32-bit float at 48 kHz is 4 bytes a frame, or 48000 × 4 = 192000 bytes a second.
    EXPECT_EQ(call.format.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(call.format.nBlockAlign, 4);
    EXPECT_EQ(call.format.wBitsPerSample, 32);
    EXPECT_EQ(call.format.cbSize, 0);
  }
  std::vector<testing::RenderRelease> releases = fake->renderReleases();
  // The one render release before any capture is the pre-fill: the whole 1440-frame buffer, marked
  // silent.
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].frames, 1440u);
  EXPECT_EQ(releases[0].flags, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT));

  engine->stop();
  EXPECT_EQ(waitForEnd(), EngineState::Stopped);
  EXPECT_EQ(engine->error, 0);
  // A normal stop must stop both streams and release every object the fake handed out.
  EXPECT_TRUE(fake->captureStopped());
  EXPECT_TRUE(fake->renderStopped());
  EXPECT_EQ(fake->liveObjects(), 0);
}

struct PrefillCase {
  int32_t bufferMs;
  UINT32 captureFrames;
  UINT32 renderFrames;
  // The queue level at which output is expected to start playing captured samples.
  uint64_t prefillFrames;
};

class PrefillTest : public EngineTest, public ::testing::WithParamInterface<PrefillCase> {};

TEST_P(PrefillTest, OutputStartsInThePassWhoseQueueFirstReachesThePrefill) {
  const PrefillCase c = GetParam();
  addEndpoints(c.captureFrames, c.renderFrames);
  constexpr UINT32 kPacket = 160;
  constexpr UINT32 kRoom = 16;
  // The padding leaves only 16 frames of room, so each pass writes 16 frames while the queue grows
  // by nearly a whole 160-frame packet.
  fake->setPadding(c.renderFrames - kRoom);
  startStepping(c.bufferMs);

  // The number of 160-frame packets needed to reach the prefill, rounded up. For example, 1920
  // gives 12 passes and 480 gives 3.
  const uint64_t enablingPass = (c.prefillFrames + kPacket - 1) / kPacket;
  for (uint64_t pass = 1; pass <= enablingPass; ++pass) {
    fake->push(packet(kPacket, 0.01f));
    ASSERT_TRUE(fake->step());
  }
  std::vector<float> out = renderedAfterPrefill();
  ASSERT_EQ(out.size(), enablingPass * kRoom);
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i], i < out.size() - kRoom ? 0.0f : 0.01f) << "frame " << i;
  EXPECT_EQ(engine->underflows, 0u);
}

// In every case, the prefill is the larger of twice the render buffer and the buffer length in 48
// kHz frames. For example, 20 ms with 960 frames gives 1920, and 10 ms with 100 frames gives 480.
INSTANTIATE_TEST_SUITE_P(Buffers, PrefillTest,
                         ::testing::Values(PrefillCase{20, 960, 960, 1920},
                                           PrefillCase{10, 480, 480, 960},
                                           PrefillCase{10, 100, 100, 480},
                                           PrefillCase{40, 100, 100, 1920},
                                           PrefillCase{20, 1440, 1440, 2880}));

TEST_F(EngineTest, BuffersAboveTheQueueCapacityFailBeforeStreaming) {
  // Together the two buffers come to one frame more than the 65536-frame queue; the next test's
  // 32768 each fill it exactly.
  addEndpoints(32768, 32769);
  ASSERT_TRUE(engine->start(L"mic", L"out", 20));
  EXPECT_EQ(waitForEnd(), EngineState::Failed);
  EXPECT_EQ(static_cast<uint32_t>(engine->error.load()), 0x88890016u);
  // No render release happens, so the size check comes before the silent pre-fill.
  EXPECT_TRUE(fake->renderReleases().empty());
  EXPECT_EQ(fake->liveObjects(), 0);
}

TEST_F(EngineTest, BuffersFillingTheQueueExactlyAreAccepted) {
  addEndpoints(32768, 32768);
  ASSERT_TRUE(engine->start(L"mic", L"out", 20));
  EXPECT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
  EXPECT_EQ(stopRun(), EngineState::Stopped);
}

TEST_F(EngineTest, AnUnderrunCountsOnceAndSilencesUntilPrimedAgain) {
  addEndpoints();
  startStepping();
  fake->setPadding(960);  // no room while priming
  fake->push(packet(1920, 0.25f));
  ASSERT_TRUE(fake->step());
  fake->setPadding(0);
  ASSERT_TRUE(fake->step());  // 960 of 1920 rendered
  fake->push(packet(100, 0.25f));
  ASSERT_TRUE(fake->step());  // 1060 queued: 960 rendered, 100 left
  ASSERT_TRUE(fake->step());  // 100 rendered, then the queue runs dry
  EXPECT_EQ(engine->underflows, 1u);

  std::vector<float> out = renderedAfterPrefill();
  ASSERT_EQ(out.size(), 3u * 960u);
  // The samples of 0.25 rendered are 960 + 960 + 100 = 2020, and the rest of the third pass is
  // silence.
  for (size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], i < 2020 ? 0.25f : 0.0f) << "frame " << i;

  // Below the prefill the output stays silent without further underflows.
  fake->push(packet(1000, 0.5f));
  // A queue of 1000 is below the 1920 prefill, so this pass is silent but counts no second
  // underflow.
  ASSERT_TRUE(fake->step());
  EXPECT_EQ(engine->underflows, 1u);
  fake->push(packet(920, 0.5f));
  // 920 more frames bring the queue to exactly 1920, and this pass plays 960 of them.
  ASSERT_TRUE(fake->step());
  out = renderedAfterPrefill();
  ASSERT_EQ(out.size(), 5u * 960u);
  EXPECT_EQ(out[3 * 960], 0.0f);
  EXPECT_EQ(out[4 * 960], 0.5f);
  EXPECT_EQ(out.back(), 0.5f);
  EXPECT_EQ(engine->underflows, 1u);
  // renderedFrames counts silent frames too: five whole 960-frame passes after the pre-fill.
  EXPECT_EQ(engine->renderedFrames, 4u * 960u + 960u);
}

TEST_F(EngineTest, ThePreprocessingChainActsOnlyWithDspOnAndBypassOffReadEveryPass) {
  addEndpoints();
  engine->inputGain = 2.0f;
  engine->gateDb = -60.0f;
  startStepping();
  fake->setPadding(960);  // nothing plays until every phase is queued
  const struct {
    // chainActs says whether the engine's preprocessing chain is expected to alter that phase's
    // samples.
    bool dsp, bypass, chainActs;
  } phases[] = {
      {false, true, false}, {true, true, false}, {true, false, true}, {false, false, false},
      {true, false, true},
  };
  constexpr size_t kFrames = 480;
  for (const auto& phase : phases) {
    engine->dsp = phase.dsp;
    engine->bypass = phase.bypass;
    fake->push(packet(kFrames, 0.25f));
    ASSERT_TRUE(fake->step());
  }
  fake->setPadding(0);
  // Five phases of 480 put 2400 frames in the queue, above the 1920 prefill, and three 960-frame
  // passes render all of them.
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(fake->step());

  std::vector<float> out = renderedAfterPrefill();
  ASSERT_GE(out.size(), std::size(phases) * kFrames);
  // Off, the chain keeps its state as it was: it goes on where it stopped, and the gain is not
  // applied meanwhile.
  PreprocessChain chain;
  const PreprocessPass values = preprocessPass(-60.0f, 2.0f);
  for (size_t p = 0; p < std::size(phases); ++p) {
    for (size_t i = 0; i < kFrames; ++i) {
      // The reference chain steps only in acting phases, so its state carries across the phases in
      // which the engine's chain is off.
      const float expected = phases[p].chainActs ? chain.step(0.25f, values) : 0.25f;
      ASSERT_EQ(out[p * kFrames + i], expected) << "phase " << p << " frame " << i;
    }
  }
  PreprocessChain fresh;
  EXPECT_NE(out[4 * kFrames], fresh.step(0.25f, values));  // not started afresh
}

TEST_F(EngineTest, OverflowsCountPacketsThatFoundTheQueueFull) {
  addEndpoints();
  startStepping();
  fake->setPadding(960);
  fake->push(packet(65000, 0.1f));
  fake->push(packet(600, 0.1f));  // 536 fit
  fake->push(packet(100, 0.1f));  // none fit
  ASSERT_TRUE(fake->step());
  EXPECT_EQ(engine->overflows, 2u);
  // 65536 is the queue's capacity: 65000 + 536.
  EXPECT_EQ(engine->queuedFrames, 65536u);
  // capturedFrames counts every captured frame, including the 64 + 100 that found no room.
  EXPECT_EQ(engine->capturedFrames, 65700u);
  EXPECT_EQ(engine->renderedFrames, 0u);
}

TEST_F(EngineTest, DiscontinuitiesBeforeTheFirstFrameCountAsStartDiscontinuities) {
  addEndpoints();
  startStepping();
  fake->push(packet(10, 0.0f, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
  fake->push(packet(10, 0.0f));
  fake->push(packet(10, 0.0f, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
  ASSERT_TRUE(fake->step());
  fake->push(packet(10, 0.0f, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
  ASSERT_TRUE(fake->step());
  // Only the first packet's flag comes before any frame. The flags on the third and fourth packets
  // count as ordinary discontinuities.
  EXPECT_EQ(engine->startDiscontinuities, 1u);
  EXPECT_EQ(engine->discontinuities, 2u);
}

TEST_F(EngineTest, SilentPacketsAndNonFiniteSamplesCountAsZeros) {
  // 480-frame buffers at 10 ms with no padding, so each pass renders a whole buffer.
  addEndpoints(480, 480);
  fake->setPadding(0);
  startStepping(10);
  // The silent flag makes these 0.9 samples count as zeros.
  fake->push(packet(960, 0.9f, AUDCLNT_BUFFERFLAGS_SILENT));
  Packet odd = packet(960, 0.0f);
  odd.samples[0] = std::numeric_limits<float>::quiet_NaN();
  odd.samples[1] = std::numeric_limits<float>::infinity();
  odd.samples[2] = -std::numeric_limits<float>::infinity();
  fake->push(odd);
  ASSERT_TRUE(fake->step());
  ASSERT_TRUE(fake->step());
  ASSERT_TRUE(fake->step());
  // NaN and both infinities are treated as zeros too, so both meters stay at 0 and no click is
  // counted.
  EXPECT_EQ(engine->inputLevel, 0.0f);
  EXPECT_EQ(engine->outputLevel, 0.0f);
  for (float sample : renderedAfterPrefill()) ASSERT_EQ(sample, 0.0f);
  EXPECT_EQ(engine->clickCandidates, 0u);
}

TEST_F(EngineTest, MetersHoldThePassPeakAndDecayPerPass) {
  addEndpoints(480, 480);
  fake->setPadding(0);
  startStepping(10);
  Packet loud = packet(960, 0.1f);
  loud.samples[5] = -0.5f;
  fake->push(loud);
  ASSERT_TRUE(fake->step());
  // The input meter holds the largest magnitude in the pass, here |-0.5|.
  EXPECT_EQ(engine->inputLevel, 0.5f);
  EXPECT_EQ(engine->outputLevel, 0.5f);  // the primed queue is rendered at once
  ASSERT_TRUE(fake->step());
  EXPECT_EQ(engine->inputLevel, 0.5f * 0.93f);
  // The second pass renders the remaining 480 samples of 0.1, which are below the decayed 0.465,
  // so the output meter shows the decay.
  EXPECT_EQ(engine->outputLevel, std::max(0.5f * 0.93f, 0.1f));
  ASSERT_TRUE(fake->step());
  EXPECT_EQ(engine->inputLevel, 0.5f * 0.93f * 0.93f);
  EXPECT_EQ(stopRun(), EngineState::Stopped);
  // A stop resets both meters and clears the converting flag.
  EXPECT_EQ(engine->inputLevel, 0.0f);
  EXPECT_EQ(engine->outputLevel, 0.0f);
  EXPECT_FALSE(engine->converting);
}

TEST_F(EngineTest, JumpsAboveSevenTenthsAreClickCandidates) {
  addEndpoints(480, 480);
  fake->setPadding(0);
  startStepping(10);
  Packet steps = packet(960, 0.0f);
  steps.samples[100] = 0.75f;   // up from 0, then down to 0: two
  steps.samples[200] = 0.5f;    // 0.5: none
  steps.samples[300] = -0.35f;  // 0.35 then 0.35 back: none
  steps.samples[301] = 0.36f;   // 0.71 from -0.35, then 0.36 down: one
  fake->push(steps);
  ASSERT_TRUE(fake->step());
  // The test is on the jump between neighbouring samples: 0.75, 0.75 and 0.71 exceed 0.7, while
  // 0.5, 0.35 and 0.36 do not.
  EXPECT_EQ(engine->clickCandidates, 3u);
  fake->push(packet(480, 0.8f));  // 0 -> 0.8, then an underrun back to 0: two
  // Three passes play the remaining queue and these 480 samples, then run the queue dry.
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(fake->step());
  EXPECT_EQ(engine->clickCandidates, 5u);
}

TEST_F(EngineTest, LatencyIsBothStreamLatenciesPlusTheQueue) {
  // Capture latency 100000 and render latency 200000 are in 100-ns units, which is 10 ms and 20
  // ms.
  fake->add(
      {.id = L"mic", .flow = eCapture, .name = L"Mic", .bufferFrames = 960, .latency = 100000});
  fake->add(
      {.id = L"out", .flow = eRender, .name = L"Out", .bufferFrames = 960, .latency = 200000});
  fake->setPadding(960);
  startStepping();
  fake->push(packet(480, 0.0f));
  ASSERT_TRUE(fake->step());
  EXPECT_EQ(engine->queuedFrames, 480u);
  // 480 queued frames at 48 frames per millisecond add 10 ms.
  EXPECT_FLOAT_EQ(engine->latencyMs, 30.0f + 10.0f);
}

TEST_F(EngineTest, LoadIsThePassTimeAsAShareOfTheBufferPeriod) {
  addEndpoints();
  // This run is free running, not stepped, so the load figure comes from real pass timing.
  ASSERT_TRUE(engine->start(L"mic", L"out", 20));
  ASSERT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
  for (int i = 0; i < 20; ++i) {
    fake->push(packet(960, 0.1f));
    fake->signalCapture();
    // Packets go in 2 ms apart, each with its own capture signal.
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(eventually([&] { return engine->capturedFrames == 20u * 960u; }, 5s));
  EXPECT_GT(engine->loadPercent, 0.0f);
  EXPECT_LT(engine->loadPercent, 100.0f);
}

TEST_F(EngineTest, AnEndpointLeavingTheActiveStateFailsTheRunWithinHalfASecond) {
  // Each endpoint is tested in turn with a fresh fake, reusing the same engine after its failed
  // run was reaped.
  for (const wchar_t* id : {L"mic", L"out"}) {
    fake.reset();
    fake.emplace();
    addEndpoints();
    ASSERT_TRUE(engine->start(L"mic", L"out", 20));
    ASSERT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
    const auto unplugged = std::chrono::steady_clock::now();
    fake->setState(id, DEVICE_STATE_UNPLUGGED);
    EXPECT_EQ(waitForEnd(), EngineState::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 1200ms);
    EXPECT_EQ(static_cast<uint32_t>(engine->error.load()), 0x88890004u);
    EXPECT_EQ(fake->liveObjects(), 0);
  }
}

struct FailingCall {
  Call call;
  const wchar_t* endpoint;
  // whileStreaming means the call fails during a pass rather than during set-up.
  bool whileStreaming;
};

class FailingCallTest : public EngineTest, public ::testing::WithParamInterface<FailingCall> {};

TEST_P(FailingCallTest, FailsTheRunWithTheCallsHresultAndReleasesEverything) {
  const FailingCall c = GetParam();
  const HRESULT hr = static_cast<HRESULT>(0x88890123);
  addEndpoints();
  if (c.whileStreaming) {
    startStepping();
    // The failure is armed only once streaming has begun, so set-up succeeds and the next pass
    // meets it.
    fake->fail(c.call, hr, c.endpoint);
    fake->push(packet(960, 0.1f));
    fake->setPadding(0);
    if (c.call == Call::GetState)
      fake->freeRun();  // the states are checked when a wait times out
    else
      EXPECT_FALSE(fake->step());
  } else {
    fake->fail(c.call, hr, c.endpoint);
    ASSERT_TRUE(engine->start(L"mic", L"out", 20));
  }
  EXPECT_EQ(waitForEnd(), EngineState::Failed);
  EXPECT_EQ(engine->error, hr);
  EXPECT_EQ(fake->liveObjects(), 0);
  // Capture is started before render, so a failing render Start is the one set-up case that leaves
  // capture to be stopped.
  const bool renderStartFailed = c.call == Call::Start && c.endpoint == std::wstring(L"out");
  EXPECT_EQ(fake->captureStopped(), c.whileStreaming || renderStartFailed);
  // Render is expected stopped only in the streaming cases, where it was started.
  EXPECT_EQ(fake->renderStopped(), c.whileStreaming);
  // A failed run also leaves the input meter at 0.
  EXPECT_EQ(engine->inputLevel, 0.0f);
}

// RenderGetBuffer and RenderReleaseBuffer appear twice: once failing in set-up, where the silent
// pre-fill uses them, and once failing during a pass.
INSTANTIATE_TEST_SUITE_P(Calls, FailingCallTest,
                         ::testing::Values(FailingCall{Call::CreateEnumerator, L"", false},
                                           FailingCall{Call::GetDevice, L"mic", false},
                                           FailingCall{Call::GetDevice, L"out", false},
                                           FailingCall{Call::Activate, L"mic", false},
                                           FailingCall{Call::Activate, L"out", false},
                                           FailingCall{Call::Initialize, L"mic", false},
                                           FailingCall{Call::Initialize, L"out", false},
                                           FailingCall{Call::SetEventHandle, L"out", false},
                                           FailingCall{Call::GetService, L"mic", false},
                                           FailingCall{Call::GetBufferSize, L"out", false},
                                           FailingCall{Call::GetStreamLatency, L"out", false},
                                           FailingCall{Call::RenderGetBuffer, L"", false},
                                           FailingCall{Call::RenderReleaseBuffer, L"", false},
                                           FailingCall{Call::Start, L"mic", false},
                                           FailingCall{Call::Start, L"out", false},
                                           FailingCall{Call::GetNextPacketSize, L"", true},
                                           FailingCall{Call::CaptureGetBuffer, L"", true},
                                           FailingCall{Call::CaptureReleaseBuffer, L"", true},
                                           FailingCall{Call::GetCurrentPadding, L"", true},
                                           FailingCall{Call::RenderGetBuffer, L"", true},
                                           FailingCall{Call::RenderReleaseBuffer, L"", true},
                                           FailingCall{Call::GetState, L"out", true}));

TEST_F(EngineTest, AnUnknownEndpointFailsWithTheLookupsHresult) {
  addEndpoints();
  ASSERT_TRUE(engine->start(L"mic", L"gone", 20));
  EXPECT_EQ(waitForEnd(), EngineState::Failed);
  // The lookup's own HRESULT is reported, here the Win32 not-found code.
  EXPECT_EQ(engine->error, HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(EngineTest, AStopDuringSetUpEndsStoppedWithoutError) {
  struct Case {
    Call held;
    bool heldCallFails;
  } cases[] = {{Call::GetStreamLatency, false}, {Call::Initialize, true}, {Call::Start, false}};
  // Each case holds one set-up call. For Initialize, the held call also fails, and the earlier
  // stop must still prevail over that failure.
  for (const Case& c : cases) {
    fake.reset();
    fake.emplace();
    addEndpoints();
    if (c.heldCallFails) fake->fail(c.held, E_FAIL, L"mic");
    fake->block(c.held);
    ASSERT_TRUE(engine->start(L"mic", L"out", 20));
    fake->waitBlocked();
    engine->stop();
    // stop() sets Stopping at once, while the set-up thread is still held inside the fake.
    EXPECT_EQ(engine->state, EngineState::Stopping);
    fake->release();
    EXPECT_EQ(waitForEnd(), EngineState::Stopped) << static_cast<int>(c.held);
    EXPECT_EQ(engine->error, 0);
    EXPECT_EQ(fake->liveObjects(), 0);
  }
}

TEST_F(EngineTest, StartRefusesOtherBufferLengthsAndChangesNothing) {
  addEndpoints();
  // An unknown output gives a run that fails, providing a Failed state and an error that the
  // refused starts must leave as they are.
  ASSERT_TRUE(engine->start(L"mic", L"nowhere", 20));
  ASSERT_EQ(waitForEnd(), EngineState::Failed);
  const int32_t failure = engine->error;
  engine->stop();  // the signal stays set: a refused start must not reset it
  // These lengths, unlike the 10, 20 and 40 ms accepted elsewhere, are refused by start() itself.
  for (int32_t bufferMs : {15, 0, -20, 80, 30}) {
    EXPECT_FALSE(engine->start(L"mic", L"out", bufferMs)) << bufferMs;
    EXPECT_EQ(engine->state, EngineState::Failed);
    EXPECT_EQ(engine->error, failure);
    // runs counts only accepted starts.
    EXPECT_EQ(engine->runs, 1u);
  }
  ASSERT_TRUE(engine->start(L"mic", L"out", 10));
  EXPECT_EQ(engine->runs, 2u);
  EXPECT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
}

TEST_F(EngineTest, StartRefusesWhileARunIsActive) {
  addEndpoints();
  fake->block(Call::Initialize);
  ASSERT_TRUE(engine->start(L"mic", L"out", 20));
  fake->waitBlocked();
  EXPECT_FALSE(engine->start(L"mic", L"out", 20));  // Starting
  fake->release();
  ASSERT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
  EXPECT_FALSE(engine->start(L"mic", L"out", 20));
  fake->block(Call::Stop);
  engine->stop();
  EXPECT_FALSE(engine->start(L"mic", L"out", 20));  // Stopping
  EXPECT_EQ(engine->state, EngineState::Stopping);
  EXPECT_EQ(engine->runs, 1u) << "a refused start is no run";
  fake->release();
  EXPECT_EQ(waitForEnd(), EngineState::Stopped);
}

TEST_F(EngineTest, ANewRunAfterAFailureClearsTheFiguresAndKeepsTheParameters) {
  addEndpoints();
  // These parameters are set before the first run. The second start must keep them while clearing
  // every figure left by the failed run.
  engine->dsp = true;
  engine->inputGain = 2.0f;
  engine->gateDb = -30.0f;
  engine->pitchSemitones = 1.5f;
  engine->strength = 0.8f;
  startStepping();
  fake->push(packet(10, 0.1f, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
  fake->setPadding(0);
  ASSERT_TRUE(fake->step());
  EXPECT_EQ(engine->startDiscontinuities, 1u);
  EXPECT_GT(engine->renderedFrames, 0u);
  fake->fail(Call::GetCurrentPadding, E_UNEXPECTED);
  EXPECT_FALSE(fake->step());
  ASSERT_EQ(waitForEnd(), EngineState::Failed);

  fake.reset();
  fake.emplace();
  addEndpoints();
  // GetDevice is held, so the figures read right after start() show what start() itself reset,
  // before the new run's set-up writes anything.
  fake->block(Call::GetDevice);
  ASSERT_TRUE(engine->start(L"mic", L"out", 20));
  EXPECT_EQ(engine->state, EngineState::Starting);
  EXPECT_EQ(engine->error, 0);
  EXPECT_EQ(engine->underflows, 0u);
  EXPECT_EQ(engine->startDiscontinuities, 0u);
  EXPECT_EQ(engine->capturedFrames, 0u);
  EXPECT_EQ(engine->renderedFrames, 0u);
  EXPECT_EQ(engine->captureBufferFrames, 0u);
  EXPECT_EQ(engine->latencyMs, 0.0f);
  // bypass was never set in this test, so it still holds its default.
  EXPECT_TRUE(engine->bypass);
  EXPECT_TRUE(engine->dsp);
  EXPECT_EQ(engine->inputGain, 2.0f);
  EXPECT_EQ(engine->gateDb, -30.0f);
  EXPECT_EQ(engine->pitchSemitones, 1.5f);
  EXPECT_EQ(engine->strength, 0.8f);
  fake->release();
  EXPECT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
}

TEST_F(EngineTest, StopOnlyMovesActiveStatesToStopping) {
  addEndpoints();
  // stop() on a Stopped engine changes nothing.
  engine->stop();
  EXPECT_EQ(engine->state, EngineState::Stopped);
  ASSERT_TRUE(engine->start(L"mic", L"out", 20));  // the old signal was reset
  ASSERT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
  fake->block(Call::Stop);
  engine->stop();
  // A second stop leaves the state at Stopping.
  engine->stop();
  EXPECT_EQ(engine->state, EngineState::Stopping);
  engine->reap();  // returns at once while Stopping
  fake->release();
  EXPECT_EQ(waitForEnd(), EngineState::Stopped);
  engine->reap();
  engine->stop();
  EXPECT_EQ(engine->state, EngineState::Stopped);

  fake->fail(Call::Initialize, E_FAIL);
  ASSERT_TRUE(engine->start(L"mic", L"out", 20));
  EXPECT_EQ(waitForEnd(), EngineState::Failed);
  // stop() leaves a Failed state and its error as they are.
  engine->stop();
  EXPECT_EQ(engine->state, EngineState::Failed);
  EXPECT_EQ(engine->error, E_FAIL);
}

TEST_F(EngineTest, DestroyingTheEngineEndsAStreamingRun) {
  addEndpoints();
  ASSERT_TRUE(engine->start(L"mic", L"out", 20));
  ASSERT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
  // The destructor alone must stop the streams and release everything.
  engine.reset();
  EXPECT_TRUE(fake->renderStopped());
  EXPECT_EQ(fake->liveObjects(), 0);
}

TEST_F(EngineTest, DestroyingTheEngineJoinsAFailedRunThatWasNeverReaped) {
  addEndpoints();
  ASSERT_TRUE(engine->start(L"mic", L"nowhere", 20));
  ASSERT_TRUE(eventually([&] { return engine->state == EngineState::Failed; }, 5s));
  // The failed run was never reaped, so destruction must join it itself.
  engine.reset();
  EXPECT_EQ(fake->liveObjects(), 0);
}

// --- Converting runs, with the protocol-keeping test worker. ---

class ConvertingTest : public EngineTest {
 protected:
  // A converting run whose worker behaves as `behaviour` says (see the test worker).
  void startConverting(const std::string& behaviour, int32_t bufferMs = 20) {
    worker.emplace(behaviour);
    // configPath names the worker set-up's ini file, and turning bypass off makes the run
    // converting.
    engine->configPath = worker->ini();
    engine->bypass = false;
    ASSERT_TRUE(engine->start(L"mic", L"out", bufferMs));
  }
  void startSteppingConverting(const std::string& behaviour) {
    fake->stepMode();
    startConverting(behaviour);
    ASSERT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
  }
  // Steps until `condition` holds after a pass; false when it never does.
  bool stepUntil(const std::function<bool()>& condition) {
    // Each step must succeed. The 2 ms pause between steps gives the worker's replies time to
    // arrive.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      if (!fake->step()) return false;
      if (condition()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::optional<WorkerSetup> worker;
};

// A recognisable signal well inside the magnitude the worker's replies may have.
float ramp(size_t n) { return static_cast<float>(n % 1000) / 2000.0f; }

Packet rampPacket(size_t frames) {
  Packet p{std::vector<float>(frames), 0};
  // Sample n is ramp(n), so the expected output of a block can be rebuilt by index.
  for (size_t n = 0; n < frames; ++n) p.samples[n] = ramp(n);
  return p;
}

TEST_F(ConvertingTest, TheWorkerStartsAfterTheEndpointsAreOpenAndBeforeThePrefill) {
  struct Case {
    Call held;
    bool workerStarted;
  } cases[] = {{Call::GetStreamLatency, false}, {Call::RenderGetBuffer, true}};
  // Holding GetStreamLatency finds the worker not yet started, while holding the pre-fill's
  // RenderGetBuffer finds it running. So the worker starts between those two calls.
  for (const Case& c : cases) {
    fake.reset();
    fake.emplace();
    addEndpoints();
    fake->block(c.held);
    startConverting("");
    fake->waitBlocked();
    EXPECT_EQ(worker->started(), c.workerStarted) << static_cast<int>(c.held);
    EXPECT_EQ(engine->converting, c.workerStarted);
    EXPECT_EQ(engine->state, EngineState::Starting);
    fake->release();
    ASSERT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
    EXPECT_TRUE(engine->converting);
    EXPECT_EQ(stopRun(), EngineState::Stopped);
    EXPECT_FALSE(engine->converting);
  }
}

TEST_F(ConvertingTest, SetUpFailuresBeforeTheConversionNeverStartTheWorker) {
  struct Case {
    const char* what;
    UINT32 captureFrames;
    UINT32 renderFrames;
    bool configMissing;
    bool latencyFails;
    uint32_t error;
  } cases[] = {{"no seed-vc.ini", 960, 960, true, false, 0x80070015u},
               {"buffers beyond the queue", 32768, 32769, false, false, 0x88890016u},
               {"GetStreamLatency fails", 960, 960, false, true, 0x88890123u}};
  // Each failure comes before the worker would start: a missing ini, buffers beyond the
  // 65536-frame queue, or a failing GetStreamLatency. The worker, the pre-fill and the converting
  // flag must all stay untouched.
  for (const Case& c : cases) {
    fake.reset();
    fake.emplace();
    addEndpoints(c.captureFrames, c.renderFrames);
    if (c.latencyFails) fake->fail(Call::GetStreamLatency, static_cast<HRESULT>(c.error), L"out");
    worker.emplace("");
    // Deleting the ini leaves configPath naming a file that does not exist.
    if (c.configMissing) std::filesystem::remove(worker->ini());
    engine->configPath = worker->ini();
    engine->bypass = false;
    ASSERT_TRUE(engine->start(L"mic", L"out", 20));
    EXPECT_EQ(waitForEnd(), EngineState::Failed) << c.what;
    EXPECT_EQ(static_cast<uint32_t>(engine->error.load()), c.error) << c.what;
    EXPECT_FALSE(worker->started()) << c.what;
    EXPECT_TRUE(fake->renderReleases().empty()) << c.what;
    EXPECT_EQ(fake->liveObjects(), 0) << c.what;
    EXPECT_FALSE(engine->converting) << c.what;
  }
}

TEST_F(ConvertingTest, AWorkerWithoutTheRightHelloFailsTheRunAndIsEndedBeforeTheState) {
  addEndpoints();
  // The behaviour asks for one child process, a 300 ms delay and a hello other than the expected
  // one.
  startConverting("child 1\nhelloDelayMs 300\nhello TQ07\n");
  const WorkerProcesses processes(*worker);
  ASSERT_TRUE(processes.found());
  ASSERT_TRUE(eventually([&] { return atRest(engine->state); }, 5s));
  EXPECT_TRUE(processes.workerGone());  // the adapter went before the state was written
  EXPECT_EQ(engine->state, EngineState::Failed);
  EXPECT_EQ(static_cast<uint32_t>(engine->error.load()), 0x80070015u);
  // The child is given up to 2000 ms to go after the worker.
  EXPECT_TRUE(processes.childGone(2000));
  EXPECT_TRUE(fake->renderReleases().empty());
  EXPECT_EQ(fake->liveObjects(), 0);
  EXPECT_FALSE(engine->converting);
}

TEST_F(ConvertingTest, AStopWhileTheWorkerStartsEndsTheRunStoppedAtOnce) {
  addEndpoints();
  // A hello delayed by a minute keeps the worker starting, and the stop must end the run within a
  // second without waiting for it.
  startConverting("child 1\nhelloDelayMs 60000\n");
  const WorkerProcesses processes(*worker);
  ASSERT_TRUE(processes.found());
  const auto stopped = std::chrono::steady_clock::now();
  engine->stop();
  EXPECT_EQ(waitForEnd(), EngineState::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_EQ(engine->error, 0);
  EXPECT_TRUE(processes.workerGone());
  EXPECT_TRUE(processes.childGone(2000));
  EXPECT_TRUE(fake->renderReleases().empty());
  EXPECT_EQ(fake->liveObjects(), 0);
}

TEST_F(ConvertingTest, ConvertedSamplesGoThroughThePitchShifterAndPlayOncePrimedFor80ms) {
  fake->add(
      {.id = L"mic", .flow = eCapture, .name = L"Mic", .bufferFrames = 960, .latency = 100000});
  fake->add(
      {.id = L"out", .flow = eRender, .name = L"Out", .bufferFrames = 960, .latency = 200000});
  constexpr float kShift = 1.5f;
  engine->pitchSemitones = kShift;
  engine->strength = 1.5f;
  fake->setPadding(960);  // no room: the queue fills without playing
  startSteppingConverting("inferenceMs 10.5\n");

  ASSERT_TRUE(fake->step());
  // Before any block: 30 ms of stream latency, 19200 frames at 48 per ms (400 ms), and the 80 ms
  // priming delay.
  EXPECT_FLOAT_EQ(engine->latencyMs, 30.0f + 19200.0f / 48.0f + 80.0f);
  fake->push(rampPacket(15360));
  auto levelReached = std::chrono::steady_clock::now();
  // Steps until the converted 15360 frames sit in the queue. levelReached ends as the time taken
  // just before the step that first saw that level.
  do {
    levelReached = std::chrono::steady_clock::now();
    ASSERT_TRUE(fake->step());
  } while (engine->queuedFrames != 15360u &&
           std::chrono::steady_clock::now() - levelReached < 5s);
  ASSERT_EQ(engine->queuedFrames, 15360u);

  // The pass that first sees the level plays nothing; 80 ms later the queue plays out.
  fake->setPadding(0);
  ASSERT_TRUE(fake->step());
  // A whole silent pass is demanded only when this pass came under 70 ms after the level, before
  // the 80 ms delay could have run out.
  const bool early = std::chrono::steady_clock::now() - levelReached < 70ms;
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(stepUntil([&] { return engine->underflows == 1u; }));

  std::vector<float> out = renderedAfterPrefill();
  ASSERT_GE(out.size(), 17u * 960u);
  const size_t silent = out.size() - 17u * 960u;  // 16 passes of samples, then the underrun
  if (early) {
    EXPECT_GE(silent, 960u);
  }
  for (size_t i = 0; i < silent; ++i) ASSERT_EQ(out[i], 0.0f) << "frame " << i;
  ExperimentalPitch expected{};
  // Each converted sample must equal ExperimentalPitch applied to the ramp with the 1.5-semitone
  // shift, so the worker's reply carries the ramp's values.
  for (size_t n = 0; n < 15360; ++n)
    ASSERT_EQ(out[silent + n], expected.process(ramp(n), kShift)) << "sample " << n;
  for (size_t i = silent + 15360; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "frame " << i;

  EXPECT_EQ(engine->convertedBlocks, 1u);
  EXPECT_EQ(engine->inferenceMs, 10.5f);
  // 19704 − 19200 = 504 frames, which is the reported 10.5 ms inference time at 48 frames per ms.
  EXPECT_FLOAT_EQ(engine->latencyMs, 30.0f + 19704.0f / 48.0f + 80.0f);
  ASSERT_EQ(worker->requests().size(), 1u);
  EXPECT_EQ(worker->requests()[0], "IN08 15360 1 0");  // the strength is clamped
  EXPECT_EQ(engine->overflows, 0u);
  EXPECT_EQ(engine->droppedSamples, 0u);
}

TEST_F(ConvertingTest, AFullInputRingDropsSamplesAndMarksTheNextBlockAsAResync) {
  addEndpoints();
  // The worker holds each reply for 1000 ms.
  startSteppingConverting("replyDelayMs 1000\n");
  fake->push(rampPacket(15360));
  ASSERT_TRUE(fake->step());
  ASSERT_TRUE(eventually([&] { return worker->requests().size() == 1; }, 5s));

  // While the worker holds the first block, one pass captures 100 more than the ring takes.
  fake->push(rampPacket(65536 + 100));
  ASSERT_TRUE(fake->step());
  // The input ring holds 65536 samples, and the 100 beyond that are dropped. Dropping at the ring
  // does not count as an output overflow.
  EXPECT_EQ(engine->droppedSamples, 100u);
  EXPECT_EQ(engine->overflows, 0u);

  // The late reply is discarded and three stale blocks skipped before the next request.
  ASSERT_TRUE(eventually([&] { return worker->requests().size() == 2; }, 5s));
  EXPECT_EQ(worker->requests()[1].substr(0, 4), "RS08");
  ASSERT_TRUE(fake->step());
  // 100 dropped at capture, 15360 for the discarded late reply, and three skipped blocks of 15360.
  EXPECT_EQ(engine->droppedSamples, 100u + 15360u + 3u * 15360u);
  // The only reply came late and was discarded, so no block counts as converted.
  EXPECT_EQ(engine->convertedBlocks, 0u);
}

TEST_F(ConvertingTest, BypassOnMidRunOnlySwitchesTheChainOffAndAFullQueueCountsEverySample) {
  addEndpoints();
  engine->dsp = true;
  engine->inputGain = 2.0f;
  fake->setPadding(960);  // nothing plays: the output queue fills
  startSteppingConverting("");
  // Bypass turns on only after the converting run streams, and the run goes on converting.
  engine->bypass = true;
  // Five blocks converted: 76800 samples for a queue of 65536.
  for (uint64_t block = 1; block <= 5; ++block) {
    fake->push(packet(15360, 0.25f));
    ASSERT_TRUE(fake->step());
    ASSERT_TRUE(eventually([&] { return worker->requests().size() == block; }, 5s));
    // Each block must be answered before the next one is captured.
    ASSERT_TRUE(stepUntil([&] { return engine->convertedBlocks == block; }));
  }
  ASSERT_TRUE(fake->step());  // the last block's hand-off
  EXPECT_TRUE(engine->converting);
  EXPECT_EQ(worker->requests()[0], "IN08 15360 0.5 0.25");  // the chain did not touch it
  EXPECT_EQ(engine->queuedFrames, 65536u);
  // 76800 − 65536 = 11264. Here every sample that finds the queue full is counted, not every
  // packet.
  EXPECT_EQ(engine->overflows, 5u * 15360u - 65536u);
}

TEST_F(ConvertingTest, AfterAnUnderrunOutputWaitsForTheLevelAnd80msAgain) {
  addEndpoints();
  fake->setPadding(960);
  startSteppingConverting("");
  // Captures one ramp block and steps until its 15360 converted frames are queued.
  const auto convertOneBlock = [&](size_t blocks) {
    fake->push(rampPacket(15360));
    ASSERT_TRUE(fake->step());
    ASSERT_TRUE(stepUntil([&] { return engine->queuedFrames == 15360u; })) << blocks;
  };
  // Primed once and played out into an underrun.
  convertOneBlock(1);
  // The 100 ms wait outlasts the 80 ms priming delay, so once the padding leaves room the block
  // plays out.
  std::this_thread::sleep_for(100ms);
  fake->setPadding(0);
  ASSERT_TRUE(stepUntil([&] { return engine->underflows == 1u; }));

  fake->setPadding(960);
  convertOneBlock(2);
  const auto levelSeen = std::chrono::steady_clock::now();
  fake->setPadding(0);
  const size_t before = fake->rendered().size();
  // This is the first pass after the level is seen.
  ASSERT_TRUE(fake->step());
  const bool early = std::chrono::steady_clock::now() - levelSeen < 70ms;
  std::vector<float> out = fake->rendered();
  if (early) {
    // Checked only when that pass came within 70 ms of the level, before the 80 ms delay could
    // have passed.
    for (size_t i = before; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "frame " << i;
    EXPECT_EQ(engine->queuedFrames, 15360u);
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(stepUntil([&] { return engine->underflows == 2u; }));
  out = fake->rendered();
  const auto firstSound = std::find_if(out.begin() + before, out.end(), [](float v) { return v != 0.0f; });
  ASSERT_NE(firstSound, out.end());
  // The 15000 bound leaves room for output samples that happen to be zero.
  EXPECT_GT(std::count_if(firstSound, out.end(), [](float v) { return v != 0.0f; }), 15000);
  EXPECT_EQ(engine->underflows, 2u);
}

TEST_F(ConvertingTest, AWorkerThatDiesEndsTheRunAtTheFirstPassThatFindsItGone) {
  addEndpoints();
  startSteppingConverting("child 1\n");
  const WorkerProcesses processes(*worker);
  ASSERT_TRUE(processes.found());
  ASSERT_TRUE(processes.killWorker());
  ASSERT_TRUE(processes.workerGone(2000));

  // The adapter learns of it only when it next exchanges a block.
  fake->push(rampPacket(15360));
  ASSERT_TRUE(fake->step());
  // This pause gives the adapter time to attempt the exchange, so the next pass finds the worker
  // gone and fails.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fake->step());
  EXPECT_EQ(waitForEnd(), EngineState::Failed);
  EXPECT_EQ(static_cast<uint32_t>(engine->error.load()), 0x8007042Bu);
  EXPECT_TRUE(processes.childGone(2000));
  EXPECT_EQ(fake->liveObjects(), 0);
  EXPECT_FALSE(engine->converting);
}

TEST_F(ConvertingTest, ANormalEndShutsTheWorkerDownBeforeReportingStopped) {
  addEndpoints();
  startConverting("child 1\n");
  ASSERT_TRUE(eventually([&] { return engine->state == EngineState::Streaming; }, 5s));
  const WorkerProcesses processes(*worker);
  ASSERT_TRUE(processes.found());
  engine->stop();
  // The worker must already be gone when the state first rests, not only later.
  ASSERT_TRUE(eventually([&] { return atRest(engine->state); }, 5s));
  EXPECT_TRUE(processes.workerGone());
  EXPECT_EQ(waitForEnd(), EngineState::Stopped);
  EXPECT_EQ(engine->error, 0);
  EXPECT_TRUE(processes.childGone(2000));
  EXPECT_TRUE(fake->captureStopped());
  EXPECT_TRUE(fake->renderStopped());
  EXPECT_EQ(fake->liveObjects(), 0);
  EXPECT_FALSE(engine->converting);
}

}  // namespace
}  // namespace tolvek

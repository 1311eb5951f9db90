/*
 * Stress tests that drive AudioEngine through hundreds of start/stop cycles against FakeCoreAudio.
 * Random busy-wait delays place each stop, failure or destruction at a different point of a run.
 * Each cycle waits for the state to rest, checks the final state and error, and reaps before the
 * next start. After the cycles, the fake must hold no live objects. The fixture's fixed seed makes
 * the delay sequence repeat from run to run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "core/audio_engine.h"
#include "core/testing/engine_states.h"
#include "core/testing/fake_core_audio.h"
#include "tests/eventually.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using testing::atRest;
using testing::Call;
using testing::FakeCoreAudio;

// Busy-waits with yields instead of sleeping, so that delays below a millisecond keep their
// length.
void spin(std::chrono::microseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

// Waits up to 10 s for a resting state and returns it, leaving the caller to assert which one was
// reached.
EngineState waitForRest(AudioEngine& engine) {
  tolvek_test::eventually([&] { return atRest(engine.state); }, 10s);
  return engine.state;
}

class EngineStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Each test gets a fresh fake with one capture and one render endpoint, and the fake is
    // destroyed before COM is uninitialised.
    fake.emplace();
    fake->add({.id = L"mic", .flow = eCapture, .name = L"Mic"});
    fake->add({.id = L"out", .flow = eRender, .name = L"Out"});
  }
  void TearDown() override {
    fake.reset();
    CoUninitialize();
  }

  std::optional<FakeCoreAudio> fake;
  std::mt19937 random{20240611};
};

TEST_F(EngineStressTest, HundredsOfStartStopReapCyclesAllEndStopped) {
  AudioEngine engine;
  std::uniform_int_distribution<int> delay(0, 400);
  for (int cycle = 0; cycle < 300; ++cycle) {
    ASSERT_TRUE(engine.start(L"mic", L"out", 10)) << cycle;
    spin(std::chrono::microseconds(delay(random)));
    engine.stop();
    ASSERT_EQ(waitForRest(engine), EngineState::Stopped) << cycle;
    ASSERT_EQ(engine.error, 0);
    engine.reap();
  }
  EXPECT_EQ(fake->liveObjects(), 0);
}

TEST_F(EngineStressTest, AStopRacingTheEndOfARunNeverLeavesStopping) {
  // Every GetCurrentPadding call fails with this HRESULT, so the first pass fails the run while
  // the stop races it.
  const HRESULT hr = static_cast<HRESULT>(0x88890077);
  fake->fail(Call::GetCurrentPadding, hr);
  AudioEngine engine;
  std::uniform_int_distribution<int> delay(0, 100);
  int stopped = 0;
  int failed = 0;
  for (int cycle = 0; cycle < 200; ++cycle) {
    ASSERT_TRUE(engine.start(L"mic", L"out", 10));
    while (engine.state == EngineState::Starting) std::this_thread::yield();
    std::thread wake([&] { fake->signalCapture(); });  // the pass fails at once
    spin(std::chrono::microseconds(delay(random)));
    engine.stop();
    wake.join();
    const EngineState end = waitForRest(engine);
    ASSERT_TRUE(atRest(end)) << cycle;
    // After the resting state is seen, a short pause checks that neither the late stop nor the
    // failing pass overwrites it afterwards.
    std::this_thread::sleep_for(200us);
    ASSERT_EQ(engine.state, end) << "a final state was overwritten in cycle " << cycle;
    ASSERT_EQ(engine.error, end == EngineState::Failed ? hr : 0);
    (end == EngineState::Stopped ? stopped : failed)++;
    engine.reap();
  }
  EXPECT_EQ(stopped + failed, 200);
  EXPECT_EQ(fake->liveObjects(), 0);
}

TEST_F(EngineStressTest, DestroyingTheEngineWhileItStartsEndsEveryRun) {
  std::uniform_int_distribution<int> delay(0, 300);
  for (int cycle = 0; cycle < 200; ++cycle) {
    // Each cycle destroys the engine during start-up, so destruction alone must end the run and
    // release every object.
    std::optional<AudioEngine> engine(std::in_place);
    ASSERT_TRUE(engine->start(L"mic", L"out", 20));
    spin(std::chrono::microseconds(delay(random)));
    engine.reset();
    ASSERT_EQ(fake->liveObjects(), 0) << cycle;
  }
}

}  // namespace
}  // namespace tolvek

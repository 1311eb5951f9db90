// Measures the engine's loadPercent in a bypass run with 10 ms buffers over the PulseAudio
// test sinks (see core/testing/wasapi_streams.h): prints the median, 90th percentile and
// maximum of the figure sampled every 10 ms for five seconds.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/audio_engine.h"
#include "core/testing/wasapi_streams.h"

using namespace std::chrono_literals;

int main() {
  // A non-empty result names what is missing, and exit code 2 sets that case apart from a failed
  // run, which returns 1.
  if (const std::string missing = tolvek::testing::missingSinkEnvironment(); !missing.empty()) {
    std::fprintf(stderr, "missing test sinks: %s\n", missing.c_str());
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  using tolvek::testing::endpointNamed;
  const std::wstring sinkA = tolvek::testing::kSinkA;
  // The engine captures from the monitor of sink A, where the tone plays, and renders to sink B,
  // so its input carries the tone.
  const std::wstring input = endpointNamed(eCapture, L"Monitor of " + sinkA);
  const std::wstring output = endpointNamed(eRender, tolvek::testing::kSinkB);
  // The player plays a 440 Hz tone at half amplitude into sink A and lives until main returns, so
  // the input stays busy for the whole probe.
  tolvek::testing::TonePlayer tone(endpointNamed(eRender, sinkA), 440.0, 0.5f);

  tolvek::AudioEngine engine;
  if (!engine.start(input, output, 10)) return 1;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // Sampling starts only once the run streams and the input meter reads at least 0.2, which shows
  // the tone is reaching the capture side. A Failed state, or 20 s without that, ends the probe.
  while (engine.state != tolvek::EngineState::Streaming || engine.inputLevel < 0.2f) {
    if (std::chrono::steady_clock::now() > limit || engine.state == tolvek::EngineState::Failed) {
      std::fprintf(stderr, "no signal; state %d error 0x%08x\n",
                   static_cast<int>(engine.state.load()),
                   static_cast<unsigned>(engine.error.load()));
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }

  std::vector<float> loads;
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    loads.push_back(engine.loadPercent);
  }
  std::printf("buffers: capture %u, render %u frames; underflows %llu\n",
              engine.captureBufferFrames.load(), engine.renderBufferFrames.load(),
              static_cast<unsigned long long>(engine.underflows.load()));
  engine.stop();
  std::sort(loads.begin(), loads.end());
  // With 500 sorted samples, the median is index 250 and the 90th percentile is index 450.
  std::printf("loadPercent over %zu samples: median %.4f, p90 %.4f, max %.4f\n", loads.size(),
              loads[loads.size() / 2], loads[loads.size() * 9 / 10], loads.back());
  return 0;
}

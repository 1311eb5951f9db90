#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "core/pitch.h"
#include "core/preprocess.h"

namespace {

// One 10 ms buffer of a voice-like signal: two tones and a little noise.
std::vector<float> voiceBuffer() {
  std::vector<float> samples(480);
  unsigned noise = 12345;
  for (size_t n = 0; n < samples.size(); ++n) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(n) / 48000.0;
    samples[n] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 180.0 * t) +
                                    0.1 * std::sin(2.0 * std::numbers::pi * 1400.0 * t) +
                                    0.01 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
  }
  return samples;
}

void setPerSample(benchmark::State& state, size_t samplesPerIteration) {
  const auto samples = static_cast<double>(state.iterations() * samplesPerIteration);
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  // Rate inverted gives seconds per sample; scaling the count by 1e-9 turns it into nanoseconds.
  state.counters["ns_per_sample"] =
      benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void PreprocessChainStep(benchmark::State& state) {
  const std::vector<float> input = voiceBuffer();
  tolvek::PreprocessChain chain;
  const tolvek::PreprocessPass pass = tolvek::preprocessPass(-48.0f, static_cast<float>(state.range(0)));
  for (auto _ : state) {
    for (float x : input) benchmark::DoNotOptimize(chain.step(x, pass));
  }
  setPerSample(state, input.size());
}
// Gain 1 keeps the limiter idle; gain 4 drives it (cube root) on the peaks.
BENCHMARK(PreprocessChainStep)->Arg(1)->Arg(4);

void PitchShift(benchmark::State& state) {
  const std::vector<float> input = voiceBuffer();
  static tolvek::ExperimentalPitch pitch{};
  const float semitones = static_cast<float>(state.range(0));
  for (auto _ : state) {
    for (float x : input) benchmark::DoNotOptimize(pitch.process(x, semitones));
  }
  setPerSample(state, input.size());
}
BENCHMARK(PitchShift)->Arg(0)->Arg(2)->Arg(-3);

}  // namespace

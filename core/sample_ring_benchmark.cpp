#include "core/sample_ring.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace tolvek {
namespace {

// One push and one pop per sample, as the audio thread and the I/O thread each do per sample.
void BM_PushPop(benchmark::State& state) {
  auto ring = std::make_unique<SampleRing>();
  const auto block = static_cast<int>(state.range(0));
  float sample = 0.0f;
  for (auto _ : state) {
    for (int i = 0; i < block; ++i) ring->push(static_cast<float>(i));
    for (int i = 0; i < block; ++i) ring->pop(sample);
    benchmark::DoNotOptimize(sample);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_PushPop)->Arg(1)->Arg(960)->Arg(15360);

}  // namespace
}  // namespace tolvek

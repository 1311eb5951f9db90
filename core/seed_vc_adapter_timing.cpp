// Times one exchange with the echo test worker: from the I/O thread taking a block to the
// converted block being in outputRing. Two blocks are kept queued, so the I/O thread goes from
// one exchange straight into the next and the gap between two completed blocks is one exchange.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/seed_vc_adapter.h"
#include "core/testing/worker_setup.h"

namespace {

constexpr int kExchanges = 500;
constexpr ULONGLONG kGiveUpMs = 60000;

void pushBlock(tolvek::SeedVcAdapter& adapter) {
  for (std::uint32_t i = 0; i < tolvek::SeedVcAdapter::kBlockSamples; ++i) {
    adapter.inputRing.push(0.25f);
  }
}

void popBlock(tolvek::SeedVcAdapter& adapter) {
  float sample;
  for (std::uint32_t i = 0; i < tolvek::SeedVcAdapter::kBlockSamples; ++i) {
    adapter.outputRing.pop(sample);
  }
}

// Spins until `blocks` blocks are converted; false when the exchange failed or took far too long.
bool waitForBlocks(const tolvek::SeedVcAdapter& adapter, std::uint64_t blocks) {
  const ULONGLONG start = GetTickCount64();
  while (adapter.convertedBlocks.load() < blocks) {
    if (adapter.health() != tolvek::Running || GetTickCount64() - start > kGiveUpMs) return false;
  }
  return true;
}

double ticksToMs(LONGLONG ticks, LONGLONG frequency) { return ticks * 1000.0 / frequency; }

}  // namespace

int main() {
  tolvek_test::WorkerSetup setup("");
  auto adapter = std::make_unique<tolvek::SeedVcAdapter>();
  adapter->loadModel(setup.ini());
  if (!adapter->initialize({48000, 960})) {
    std::fprintf(stderr, "the echo worker did not start\n");
    return 1;
  }
  LARGE_INTEGER frequency, previous, now;
  QueryPerformanceFrequency(&frequency);
  pushBlock(*adapter);
  pushBlock(*adapter);
  if (!waitForBlocks(*adapter, 1)) return 1;
  QueryPerformanceCounter(&previous);
  std::vector<double> exchangeMs;
  for (std::uint64_t done = 1; done <= kExchanges; ++done) {
    popBlock(*adapter);
    pushBlock(*adapter);
    if (!waitForBlocks(*adapter, done + 1)) {
      std::fprintf(stderr, "exchange %llu failed\n", static_cast<unsigned long long>(done));
      return 1;
    }
    QueryPerformanceCounter(&now);
    exchangeMs.push_back(ticksToMs(now.QuadPart - previous.QuadPart, frequency.QuadPart));
    previous = now;
  }
  std::sort(exchangeMs.begin(), exchangeMs.end());
  std::printf("exchanges %d  median %.3f ms  p99 %.3f ms  max %.3f ms  dropped %llu\n",
              kExchanges, exchangeMs[exchangeMs.size() / 2],
              exchangeMs[exchangeMs.size() * 99 / 100], exchangeMs.back(),
              static_cast<unsigned long long>(adapter->droppedSamples.load()));
  return 0;
}

// Pacing accuracy and CPU cost of the server under a host's streaming load.

#include <benchmark/benchmark.h>

#include "internal/usbip/testing/streaming_load.h"

namespace usbip::test {
namespace {

void report(benchmark::State& state, const StreamingRun& r) {
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const StreamingSummary s = summarize(r);
  state.counters["transfers"] = static_cast<double>(s.transfers);
  state.counters["late_p50_ms"] = s.lateP50Ms;
  state.counters["late_p99_ms"] = s.lateP99Ms;
  state.counters["late_max_ms"] = s.lateMaxMs;
  state.counters["server_cpu_ms_per_s"] = s.serverCpuMsPerSecond;
  state.counters["server_wake_ups_per_s"] = s.serverWakeUpsPerSecond;
  if (!r.commandMs.empty()) {
    state.counters["command_p50_ms"] = s.commandP50Ms;
    state.counters["command_p99_ms"] = s.commandP99Ms;
    state.counters["command_max_ms"] = s.commandMaxMs;
  }
}

// 2000 transfers of 8 packets on each of endpoints 1 and 2 at once.
void BM_PacingEightPacketTransfers(benchmark::State& state) {
  RunningServer server;
  for (auto _ : state) report(state, streamBothWays(server.address, {.speakerPackets = 8, .microphonePackets = 8}));
}
BENCHMARK(BM_PacingEightPacketTransfers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same beside other clients' short connections, 380 a second.
void BM_PacingBesideShortConnections(benchmark::State& state) {
  RunningServer server;
  for (auto _ : state) {
    const StreamingRun r = streamBothWays(
        server.address, {.speakerPackets = 8, .microphonePackets = 8, .shortConnectionsPerSecond = 380});
    report(state, r);
    state.counters["short_connections_per_s"] = summarize(r).shortConnectionsPerSecond;
  }
}
BENCHMARK(BM_PacingBesideShortConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A host's two streams: 8-packet speaker transfers, 1-packet microphone ones.
void BM_ServerCpuTwoStreams(benchmark::State& state) {
  RunningServer server;
  for (auto _ : state)
    report(state, streamBothWays(server.address, {.speakerPackets = 8, .microphonePackets = 1, .seconds = 5}));
}
BENCHMARK(BM_ServerCpuTwoStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A host that keeps four 250-packet transfers queued on each endpoint: it
// sends one SUBMIT per endpoint a quarter of a second and nothing else.
void BM_LongTransfers(benchmark::State& state) {
  RunningServer server;
  for (auto _ : state)
    report(state, streamBothWays(server.address,
                                 {.speakerPackets = 250, .microphonePackets = 250, .inFlight = 4, .seconds = 8}));
}
BENCHMARK(BM_LongTransfers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same with 20 commands a second that are answered at once: how long
// they wait for the server to read them.
void BM_CommandsBesideLongTransfers(benchmark::State& state) {
  RunningServer server;
  for (auto _ : state)
    report(state, streamBothWays(server.address, {.speakerPackets = 250,
                                                  .microphonePackets = 250,
                                                  .inFlight = 4,
                                                  .seconds = 8,
                                                  .commandsPerSecond = 20}));
}
BENCHMARK(BM_CommandsBesideLongTransfers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The floor: one timed wake-up of the URB loop, 1 ms ahead.
void BM_UrbLoopWakeUp(benchmark::State& state) {
  for (auto _ : state) {
    const WakeUpCost cost = measureWakeUps(2000);
    state.counters["cpu_us_per_wake_up"] = cost.cpuMicroseconds;
    state.counters["late_p50_ms"] = cost.lateP50Ms;
    state.counters["late_p99_ms"] = cost.lateP99Ms;
  }
}
BENCHMARK(BM_UrbLoopWakeUp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace usbip::test

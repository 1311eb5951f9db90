// The server benchmarks as a plain program, for the Windows build under Wine.
//   usbip_server_timing              server and client in this process
//   usbip_server_timing serve        a server alone: prints its address, then
//                                    its CPU seconds for every input line
//   usbip_server_timing drive ADDR [pacing|two_streams]
//                                    the client alone, against ADDR
//   usbip_server_timing wake_ups     the cost of one timed wake-up
// serve and drive let a native client measure a server that runs under Wine
// without the client's own cost under Wine in the figures.

#include <cstdio>
#include <cstring>

#include "internal/usbip/testing/streaming_load.h"

using namespace usbip::test;

namespace {

const StreamShape kPacing{.speakerPackets = 8, .microphonePackets = 8};
const StreamShape kTwoStreams{.speakerPackets = 8, .microphonePackets = 1, .seconds = 5};

int drive(const char* name, const std::string& address, const StreamShape& shape, bool withCpu) {
  const StreamingRun r = streamBothWays(address, shape);
  if (!r.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", name, r.error.c_str());
    return 1;
  }
  const StreamingSummary s = summarize(r);
  std::printf("%s: transfers=%zu late_p50_ms=%.3f late_p99_ms=%.3f late_max_ms=%.3f", name, s.transfers,
              s.lateP50Ms, s.lateP99Ms, s.lateMaxMs);
  if (withCpu) std::printf(" server_cpu_ms_per_s=%.2f", s.serverCpuMsPerSecond);
  std::printf(" seconds=%.3f\n", r.seconds);
  std::fflush(stdout);
  return 0;
}

int wakeUps() {
  const WakeUpCost cost = measureWakeUps(2000);
  std::printf("wake_ups: cpu_us_per_wake_up=%.2f late_p50_ms=%.3f late_p99_ms=%.3f\n", cost.cpuMicroseconds,
              cost.lateP50Ms, cost.lateP99Ms);
  return 0;
}

int serve() {
  RunningServer server;
  if (!server.error.empty()) {
    std::fprintf(stderr, "%s\n", server.error.c_str());
    return 1;
  }
  std::printf("%s\n", server.address.c_str());
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    std::printf("%.6f\n", processCpuSeconds());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return serve();
  if (argc == 2 && std::strcmp(argv[1], "wake_ups") == 0) return wakeUps();
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "drive") == 0) {
    const char* only = argc == 4 ? argv[3] : "";
    int failed = 0;
    if (std::strcmp(only, "two_streams") != 0) failed |= drive("pacing_8_packet_transfers", argv[2], kPacing, false);
    if (std::strcmp(only, "pacing") != 0) failed |= drive("two_streams", argv[2], kTwoStreams, false);
    return failed;
  }
  int failed = 0;
  for (auto [name, shape] : {std::pair{"pacing_8_packet_transfers", kPacing}, std::pair{"two_streams", kTwoStreams}}) {
    RunningServer server;
    failed |= server.error.empty() ? drive(name, server.address, shape, true) : 1;
  }
  return failed;
}

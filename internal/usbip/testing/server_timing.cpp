// The server benchmarks as a plain program, for the Windows build under Wine.
//   usbip_server_timing              server and client in this process
//   usbip_server_timing serve        a server alone: prints its address, then
//                                    its CPU seconds for every input line
//   usbip_server_timing drive ADDR [SHAPE [PID...]]
//                                    the client alone, against ADDR: every
//                                    shape, or the one named, counting the
//                                    wake-ups of the Linux processes PID
//   usbip_server_timing wake_ups     the cost of one timed wake-up
// serve and drive let a native client measure a server that runs under Wine
// without the client's own cost under Wine in the figures.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/usbip/testing/streaming_load.h"

using namespace usbip::test;

namespace {

struct NamedShape {
  const char* name;
  StreamShape shape;
};

const NamedShape kShapes[] = {
    {"pacing", {.speakerPackets = 8, .microphonePackets = 8}},
    {"two_streams", {.speakerPackets = 8, .microphonePackets = 1, .seconds = 5}},
    // Four 250-packet transfers kept queued on each endpoint: one SUBMIT per
    // endpoint a quarter of a second.
    {"long_transfers", {.speakerPackets = 250, .microphonePackets = 250, .inFlight = 4, .seconds = 8}},
    // The same with 20 commands a second answered at once.
    {"commands",
     {.speakerPackets = 250, .microphonePackets = 250, .inFlight = 4, .seconds = 8, .commandsPerSecond = 20}},
};

int drive(const char* name, const std::string& address, const StreamShape& shape, bool withCpu,
          const std::vector<int>& watched = {}) {
  const StreamingRun r = streamBothWays(address, shape, watched);
  if (!r.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", name, r.error.c_str());
    return 1;
  }
  const StreamingSummary s = summarize(r);
  std::printf("%s: transfers=%zu late_p50_ms=%.3f late_p99_ms=%.3f late_max_ms=%.3f", name, s.transfers,
              s.lateP50Ms, s.lateP99Ms, s.lateMaxMs);
  if (!r.commandMs.empty())
    std::printf(" command_p50_ms=%.3f command_p99_ms=%.3f command_max_ms=%.3f", s.commandP50Ms, s.commandP99Ms,
                s.commandMaxMs);
  if (withCpu) std::printf(" server_cpu_ms_per_s=%.2f", s.serverCpuMsPerSecond);
  if (withCpu && s.serverWakeUpsPerSecond >= 0) std::printf(" server_wake_ups_per_s=%.1f", s.serverWakeUpsPerSecond);
  // In the order the processes were named.
  for (std::size_t i = 0; i < r.watchedWakeUps.size(); ++i)
    std::printf("%s%.1f", i == 0 ? " watched_wake_ups_per_s=" : "/", r.watchedWakeUps[i] / r.seconds);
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
  if (argc >= 3 && std::strcmp(argv[1], "drive") == 0) {
    std::vector<int> watched;
    for (int i = 4; i < argc; ++i) watched.push_back(std::atoi(argv[i]));
    int failed = 0;
    for (const auto& [name, shape] : kShapes)
      if (argc == 3 || std::strcmp(argv[3], name) == 0) failed |= drive(name, argv[2], shape, false, watched);
    return failed;
  }
  int failed = 0;
  for (const auto& [name, shape] : kShapes) {
    RunningServer server;
    failed |= server.error.empty() ? drive(name, server.address, shape, true) : 1;
  }
  return failed;
}

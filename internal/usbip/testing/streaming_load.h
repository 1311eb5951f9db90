#pragma once

// Drives a server the way a host's audio stack does, for the benchmarks: a
// speaker stream of isochronous OUT transfers on endpoint 1 and a microphone
// stream of IN transfers on endpoint 2, each with transfers kept in flight.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/uac1/device.h"
#include "internal/usbip/server.h"

namespace usbip::test {

struct StreamShape {
  int speakerPackets = 8;
  int microphonePackets = 8;
  int inFlight = 12;  // per endpoint
  int seconds = 16;   // of audio on each endpoint
  // Other clients' connections beside the stream, made and ended one after
  // another: device listings, imports refused while the stream holds the
  // device, and connections closed unused, in turn.
  int shortConnectionsPerSecond = 0;
  // Commands on the stream's connection that the server answers at once,
  // control requests and UNLINKs of unknown numbers in turn, at a steady
  // rate.
  int commandsPerSecond = 0;
};

struct StreamingRun {
  std::string error;
  // Completion minus scheduled time of every transfer, in milliseconds.
  std::vector<double> latenessMs;
  // Reply minus sending time of every command, in milliseconds.
  std::vector<double> commandMs;
  double seconds = 0;          // wall time of the run
  double serverCpuSeconds = 0; // CPU time of every thread but the client's and the short connections'
  // Times those threads went to sleep and woke again; negative where the
  // system does not tell.
  double serverWakeUps = -1;
  // The same for each watched process, all its threads.
  std::vector<double> watchedWakeUps;
  std::size_t replies = 0;
  std::size_t shortConnections = 0;
};

// The figures reported for a run.
struct StreamingSummary {
  std::size_t transfers = 0;
  double lateP50Ms = 0;
  double lateP99Ms = 0;
  double lateMaxMs = 0;
  double serverCpuMsPerSecond = 0;  // of server CPU time per second of the run
  double serverWakeUpsPerSecond = -1;
  double shortConnectionsPerSecond = 0;
  double commandP50Ms = 0;
  double commandP99Ms = 0;
  double commandMaxMs = 0;
};

StreamingSummary summarize(const StreamingRun& run);

// A server on a free loop-back port with the service's device, serving on
// a thread of its own until destroyed.
class RunningServer {
 public:
  RunningServer();
  ~RunningServer();
  std::string error;
  std::string address;

 private:
  std::unique_ptr<uac1::Device> device_;
  std::unique_ptr<Server> server_;
  StopSource stop_;
  std::thread serving_;
};

// Imports the device, opens both streams and streams shape.seconds of
// audio each way. The wake-ups of the watched processes (Linux process ids)
// are counted over the streaming, while the connection is still open.
StreamingRun streamBothWays(const std::string& address, const StreamShape& shape,
                            const std::vector<int>& watchedProcesses = {});

// What one timed wake-up of a connection's URB loop costs on this machine:
// the floor under the server's CPU time, which wakes at least once per
// completion time.
struct WakeUpCost {
  double cpuMicroseconds = 0;  // per wake-up, of the waiting thread
  double lateP50Ms = 0;
  double lateP99Ms = 0;
};

// Sleeps count times until a point 1 ms ahead, as the URB loop sleeps.
WakeUpCost measureWakeUps(int count);

// CPU time of the whole process so far.
double processCpuSeconds();

// The value below which the fraction q of the sorted samples lie.
double percentile(std::vector<double> samples, double q);

}  // namespace usbip::test

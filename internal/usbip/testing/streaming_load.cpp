/*
 * Measures how a server keeps pace with streamed USB audio and what CPU time and wake-ups it
 * spends doing so. RunningServer hosts the server on a thread in this process. streamBothWays
 * imports its device, keeps isochronous transfers queued on two endpoints, and records each
 * transfer's lateness against a schedule the client can compute. Meanwhile shortConnections may
 * add other clients from a second thread. The server's CPU time and wake-ups are what remains of
 * the process totals after the client thread's and that second thread's own figures are
 * subtracted. summarize and percentile turn a run into the reported figures.
 */
#include "internal/usbip/testing/streaming_load.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/usbip/testing/test_client.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <time.h>
#endif

namespace usbip::test {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using CpuTimesOf = BOOL(WINAPI*)(HANDLE, FILETIME*, FILETIME*, FILETIME*, FILETIME*);

// Kernel plus user time of a process or a thread.
double cpuSeconds(CpuTimesOf times, HANDLE of) {
  FILETIME created, exited, kernel, user;
  times(of, &created, &exited, &kernel, &user);
  // FILETIME counts 100-nanosecond units, so the 64-bit sum divided by 1e7 gives seconds.
  auto ticks = [](FILETIME t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

double threadCpuSeconds() { return cpuSeconds(GetThreadTimes, GetCurrentThread()); }
#else
// The clock chosen picks the scope: the calling thread's CPU time or the whole process's.
double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double threadCpuSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
#endif

// How often every thread of a process on this machine went to sleep and was
// woken again, as far as its living threads tell; negative where the system
// does not tell.
double voluntarySwitchesOf([[maybe_unused]] int pid) {
#ifdef _WIN32
  return -1;
#else
  std::error_code error;
  double sum = 0;
  // Each directory under /proc/PID/task is one living thread. A thread that has ended no longer
  // has a status file, so its switches drop out of the sum.
  for (const auto& thread : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(thread.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) sum += std::stod(line.substr(line.find(':') + 1));
  }
  // An unreadable task directory, for example for a process that has exited, yields -1 rather than
  // a partial sum.
  return error ? -1 : sum;
#endif
}

// How often a thread, or all threads of the process, went to sleep and were
// woken again; negative where the system does not tell.
double voluntarySwitches([[maybe_unused]] bool wholeProcess) {
#ifdef _WIN32
  return -1;
#else
  rusage usage{};
  // RUSAGE_THREAD counts only the calling thread. The caller uses this to separate its own sleeps
  // from the rest of the process.
  getrusage(wholeProcess ? RUSAGE_SELF : RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_nvcsw);
#endif
}

// Other clients' short connections to a server, made on a thread of their
// own at a steady rate until finished.
class shortConnections {
 public:
  // No thread is started for a rate of zero or less. finish then has nothing to join, and made
  // stays 0.
  shortConnections(const std::string& address, int perSecond) {
    if (perSecond > 0) thread_ = std::thread([this, address, perSecond] { run(address, perSecond); });
  }
  ~shortConnections() { finish(); }
  // The destructor also calls this, so an early return from streamBothWays still stops and joins
  // the thread. Joining makes the fields below safe to read.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Read once finished.
  std::size_t made = 0;
  double cpuSeconds = 0;
  double wakeUps = 0;

 private:
  void run(const std::string& address, int perSecond) {
    const double cpu0 = threadCpuSeconds();
    const double switches0 = voluntarySwitches(false);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond));
    auto next = Clock::now();
    for (std::size_t i = 0; !stop_; ++i) {
      std::this_thread::sleep_until(next);
      // If the thread woke late, the next slot is pulled no further back than one period before
      // now. The thread then catches up by at most one extra connection instead of a burst. At 380
      // a second the period is about 2.63 ms.
      next = std::max(next + period, Clock::now() - period);
      Client c;
      // A failed connection is not counted in made, but i still advances, so the request pattern
      // shifts.
      if (!c.connect(address).empty()) continue;
      Bytes reply;
      std::uint32_t status = 0;
      // i cycles through three kinds of connection: a device listing, an import, and (for i % 3 ==
      // 2) one that sends nothing.
      if (i % 3 == 0) c.listDevices(reply);
      if (i % 3 == 1) c.importDevice("1-240", status, reply);  // refused: the stream holds the device
      ++made;
    }
    // These deltas cover only this thread, which streamBothWays subtracts from the process totals.
    cpuSeconds = threadCpuSeconds() - cpu0;
    wakeUps = voluntarySwitches(false) - switches0;
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

#ifdef _WIN32
double processCpuSeconds() { return cpuSeconds(GetProcessTimes, GetCurrentProcess()); }
#else
double processCpuSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
#endif

RunningServer::RunningServer() {
  // On failure no serving thread exists, address stays empty, and the destructor's joinable check
  // skips the join.
  if (error = uac1::NewDevice(240, 40, device_); !error.empty()) return;
  server_ = NewServer("127.0.0.1:0", {device_.get()});
  serving_ = std::thread([this] { server_->Serve(stop_.Token()); });
  // If the server is not ready within 5 s, error is set but the serving thread keeps running. The
  // destructor still stops and joins it.
  if (!server_->Ready().WaitFor(5s)) {
    error = "server did not start";
    return;
  }
  address = server_->ListeningAddress();
}

RunningServer::~RunningServer() {
  stop_.RequestStop();
  if (serving_.joinable()) serving_.join();
}

// A connected loop-back socket pair gives the server-side socket something real to wait on. If any
// step fails, every figure is returned as zero.
WakeUpCost measureWakeUps(int count) {
  std::unique_ptr<Socket> listener, client, server;
  if (!listenTCP("127.0.0.1:0", listener).empty() || !dialTCP(listener->localAddress(), client).empty() ||
      !listener->accept(server).empty())
    return {};
  std::vector<double> lateMs;
  lateMs.reserve(static_cast<std::size_t>(count));
  const double cpu0 = threadCpuSeconds();
  for (int i = 0; i < count; ++i) {
    const auto at = Clock::now() + 1ms;
    server->sleepUntil(at);
    lateMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
  }
  // CPU time is averaged per wake-up: 0.02 s over 2000 sleeps gives 10 µs.
  return {.cpuMicroseconds = (threadCpuSeconds() - cpu0) / count * 1e6,
          .lateP50Ms = percentile(lateMs, 0.50),
          .lateP99Ms = percentile(lateMs, 0.99)};
}

double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(i, samples.size() - 1)];
}

StreamingSummary summarize(const StreamingRun& run) {
  return {.transfers = run.replies,
          .lateP50Ms = percentile(run.latenessMs, 0.50),
          .lateP99Ms = percentile(run.latenessMs, 0.99),
          .lateMaxMs = percentile(run.latenessMs, 1.0),
          .serverCpuMsPerSecond = 1000 * run.serverCpuSeconds / run.seconds,
          .serverWakeUpsPerSecond = run.serverWakeUps < 0 ? -1 : run.serverWakeUps / run.seconds,
          .shortConnectionsPerSecond = static_cast<double>(run.shortConnections) / run.seconds,
          .commandP50Ms = percentile(run.commandMs, 0.50),
          .commandP99Ms = percentile(run.commandMs, 0.99),
          .commandMaxMs = percentile(run.commandMs, 1.0)};
}

StreamingRun streamBothWays(const std::string& address, const StreamShape& shape,
                            const std::vector<int>& watchedProcesses) {
  StreamingRun result;
  Client c;
  if (result.error = c.connect(address); !result.error.empty()) return result;
  std::uint32_t status = 1;
  Bytes record;
  if (result.error = c.importDevice("1-240", status, record); !result.error.empty()) return result;
  if (status != 0) {
    result.error = "import refused";
    return result;
  }
  std::uint32_t seq = 0;
  // These are the standard USB SET_CONFIGURATION 1, then SET_INTERFACE selecting alternate setting
  // 1 on interfaces 1 and 2, which opens both streams before any isochronous transfer.
  for (auto s : {setup(0x00, 9, 1, 0, 0), setup(0x01, 11, 1, 1, 0), setup(0x01, 11, 1, 2, 0)}) {
    Reply r;
    if (result.error = c.submitControl(++seq, kDirOut, s, 0); !result.error.empty()) return result;
    if (result.error = c.readReply(r); !result.error.empty()) return result;
  }

  struct Stream {
    std::uint32_t endpoint;
    std::uint32_t direction;
    std::vector<std::uint32_t> lengths;
    Bytes data;
    int total = 0, submitted = 0, replied = 0;
    // The server's schedule as the client can know it: each transfer
    // completes its duration after the previous one or after it was sent,
    // whichever is later. Sent is before the server reads it, so this is
    // never later than the server's own time.
    Clock::time_point lastScheduled{};
  };
  Stream streams[2] = {
      {.endpoint = 1,
       .direction = kDirOut,
       .lengths = std::vector<std::uint32_t>(shape.speakerPackets, 192),
       .data = Bytes(shape.speakerPackets * 192, 0x11)},
      {.endpoint = 2, .direction = kDirIn, .lengths = std::vector<std::uint32_t>(shape.microphonePackets, 192), .data = {}},
  };
  // Each packet stands for 1 ms of audio. 16 s at 8 packets gives 2000 transfers per endpoint, and
  // 8 s at 250 packets gives 32.
  for (auto& s : streams) s.total = static_cast<int>(shape.seconds * 1000 / static_cast<int>(s.lengths.size()));
  std::map<std::uint32_t, std::pair<Stream*, Clock::time_point>> sent;  // sequence -> stream, scheduled
  auto submitNext = [&](Stream& s) {
    const auto duration = std::chrono::milliseconds(s.lengths.size());
    // A transfer is due its duration after the later of the previous transfer's due time and now.
    // With 4 transfers of 250 packets in flight, the queue holds 1 s of audio.
    s.lastScheduled = std::max(s.lastScheduled, Clock::now()) + duration;
    sent[++seq] = {&s, s.lastScheduled};
    ++s.submitted;
    return c.submitIso(seq, s.endpoint, s.direction, s.lengths, s.data);
  };

  std::map<std::uint32_t, Clock::time_point> commandsSent;  // sequence -> sent
  const auto commandPeriod = shape.commandsPerSecond > 0
                                 ? std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(1.0 / shape.commandsPerSecond))
                                 : Clock::duration::max() / 2;
  Clock::time_point nextCommand = Clock::now() + commandPeriod;
  auto sendCommand = [&] {
    // Commands share the sequence counter with the transfers. Replies are told apart only by which
    // map holds their number.
    commandsSent[++seq] = Clock::now();
    // The device descriptor, or an UNLINK of a number that is not pending.
    return seq % 2 ? c.submitControl(seq, kDirIn, setup(0x80, 6, 0x0100, 0, 18), 18) : c.unlink(seq, 0xFFFFFFFFu);
  };

  // The deadline runs 20 s past the audio's length, so a stalled server makes a read fail instead
  // of hanging the run.
  c.socket().setDeadline(Clock::now() + std::chrono::seconds(shape.seconds) + 20s);
  const double clientCpu0 = threadCpuSeconds();
  const double clientSwitches0 = voluntarySwitches(false);
  const double processCpu0 = processCpuSeconds();
  const double processSwitches0 = voluntarySwitches(true);
  std::vector<double> watched0;
  for (int pid : watchedProcesses) watched0.push_back(voluntarySwitchesOf(pid));
  // Baselines are taken before the first submit, so the first transfers' costs count.
  const auto wall0 = Clock::now();
  for (auto& s : streams)
    for (int i = 0; i < shape.inFlight; ++i)
      if (result.error = submitNext(s); !result.error.empty()) return result;
  // Short connections start only after the streams are queued, and run until the streaming loop
  // ends.
  shortConnections others(address, shape.shortConnectionsPerSecond);
  while (streams[0].replied < streams[0].total || streams[1].replied < streams[1].total) {
    if (Clock::now() >= nextCommand) {
      nextCommand += commandPeriod;
      if (result.error = sendCommand(); !result.error.empty()) return result;
    }
    // Waking at the next command time lets a due command go out even while no reply arrives.
    if (!c.socket().sleepUntil(nextCommand, true)) continue;
    Reply r;
    if (result.error = c.readReply(r); !result.error.empty()) return result;
    // Command replies are matched first and are not checked for status, since an UNLINK of an
    // unknown number may be answered with a nonzero status.
    if (auto command = commandsSent.find(r.sequence); command != commandsSent.end()) {
      result.commandMs.push_back(std::chrono::duration<double, std::milli>(r.arrived - command->second).count());
      commandsSent.erase(command);
      continue;
    }
    auto it = sent.find(r.sequence);
    if (it == sent.end() || r.status != 0) {
      result.error = "unexpected reply";
      return result;
    }
    auto [s, scheduled] = it->second;
    sent.erase(it);
    result.latenessMs.push_back(std::chrono::duration<double, std::milli>(r.arrived - scheduled).count());
    ++s->replied;
    ++result.replies;
    // Each reply triggers at most one new submit, so the number in flight stays at inFlight until
    // the stream's total has been submitted.
    if (s->submitted < s->total)
      if (result.error = submitNext(*s); !result.error.empty()) return result;
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
  // Watched processes are sampled before others.finish, while the stream's connection is still
  // open.
  for (std::size_t i = 0; i < watchedProcesses.size(); ++i)
    result.watchedWakeUps.push_back(voluntarySwitchesOf(watchedProcesses[i]) - watched0[i]);
  others.finish();
  result.shortConnections = others.made;
  // Server CPU is whatever the process spent beyond this thread and the short-connection thread.
  // This holds only because the server runs in this process.
  result.serverCpuSeconds =
      (processCpuSeconds() - processCpu0) - (threadCpuSeconds() - clientCpu0) - others.cpuSeconds;
  // On a system without switch counts the baseline is -1, and serverWakeUps keeps its -1.
  if (processSwitches0 >= 0)
    result.serverWakeUps = (voluntarySwitches(true) - processSwitches0) -
                           (voluntarySwitches(false) - clientSwitches0) - others.wakeUps;
  return result;
}

}  // namespace usbip::test

/*
 * Runs a voice-conversion worker as a separate Python process and trades fixed-size sample blocks
 * with it over two anonymous pipes. initialize reads the worker's paths from the configuration
 * file, starts it suspended inside a kill-on-close job, waits for its greeting and then starts the
 * I/O thread in run. The audio thread touches only the two lock-free rings, through process; run
 * pops a full block from inputRing, sends a header and the samples, reads back a header and a
 * converted block, and pushes it into outputRing. shutdown stops the thread before closing the
 * handles it uses.
 */
#include "core/seed_vc_adapter.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "internal/windows/process.h"

namespace tolvek {
namespace {

// Size passed to CreatePipe for each direction; one block of samples is 15360 * 4 = 61440 bytes.
constexpr DWORD kPipeBytes = 131072;
constexpr DWORD kPollMs = 2;
constexpr DWORD kWorkerExitWaitMs = 2000;
constexpr int kWorkerLatencySamples = 19200;  // 400 ms at 48 kHz
// A converted sample with a magnitude over this ends the run.
constexpr float kMaxSampleMagnitude = 1.01f;
constexpr DWORD kProfileChars = 32768;

// Returned as the description in every LoadResult, whatever the health.
const wchar_t kDescription[] =
    L"\u6a19\u6e96\u58f0 v0 / 08 \u2014 "
    L"\u958b\u59cb\u6642\u306b\u30ed\u30fc\u30ab\u30eb\u30e2\u30c7\u30eb\u3092"
    L"\u8aad\u307f\u8fbc\u307f\u307e\u3059";

// The 12 bytes in front of every request and reply block.
struct BlockHeader {
  char tag[4];
  std::uint32_t count;
  float value;  // strength in a request, inference time in milliseconds in a reply
};
// Twelve bytes with no padding, so the struct goes through the pipe as raw bytes.
static_assert(sizeof(BlockHeader) == 12);

bool signalled(HANDLE handle) {
  return handle != nullptr && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

std::wstring profileValue(const std::filesystem::path& file, const wchar_t* key) {
  std::vector<wchar_t> buffer(kProfileChars);
  const DWORD length = GetPrivateProfileStringW(L"seed-vc", key, L"", buffer.data(),
                                                kProfileChars, file.c_str());
  // A missing key yields the empty default, which the callers reject; a value longer than the
  // buffer comes back cut to fit.
  return std::wstring(buffer.data(), length);
}

// A value of "python", "worker" or "config" must name an existing regular file and must not
// break out of its quotes on the command line.
bool usableFile(const std::wstring& value) {
  if (value.empty() || value.find(L'"') != std::wstring::npos) return false;
  return std::filesystem::is_regular_file(std::filesystem::status(value));
}

std::wstring workerCommandLine(const std::wstring& python, const std::wstring& worker,
                               const std::wstring& config) {
  // -I runs Python in isolated mode, -X utf8 turns on UTF-8 mode and -u leaves its standard
  // streams unbuffered.
  return L"\"" + python + L"\" -I -X utf8 -u \"" + worker + L"\" --config \"" + config + L"\"";
}

// Starts the worker suspended with exactly the three given handles as its standard handles,
// after making `job` a kill-on-close job. The three are closed on return, whatever happened.
StartedProcess createSuspendedWorker(Handle input, Handle output, Handle error, Handle& job,
                                     const std::wstring& python, std::wstring commandLine,
                                     const std::wstring& folder) {
  // The job exists before the process, so initialize can put the worker into it while it is still
  // suspended.
  job = Handle(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits)) {
    return {};
  }
  // A relative worker path has no folder: it is relative to our own working directory.
  return startWithHandles(python, std::move(commandLine), folder,
                          {input.get(), output.get(), error.get()},
                          CREATE_NO_WINDOW | CREATE_SUSPENDED, false);
}

// Writes everything, in as many calls as the pipe needs; a stop seen before any call fails.
bool writeAll(HANDLE pipe, const void* data, DWORD size, const std::atomic<bool>& stopRequested,
              HANDLE stopEvent) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (stopRequested.load() || signalled(stopEvent)) return false;
    DWORD written = 0;
    // A write that reports zero bytes counts as failure, so the loop cannot spin without progress.
    if (!WriteFile(pipe, bytes, size, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

bool validReplyHeader(const BlockHeader& header) {
  return std::memcmp(header.tag, "OUT8", 4) == 0 && header.count == SeedVcAdapter::kBlockSamples &&
         std::isfinite(header.value) && !(header.value < 0.0f);
}

bool validSample(float sample) {
  return std::isfinite(sample) && std::fabs(sample) <= kMaxSampleMagnitude;
}

}  // namespace

SeedVcAdapter::~SeedVcAdapter() { shutdown(); }

LoadResult SeedVcAdapter::loadModel(const std::filesystem::path& path) {
  // Comparing addresses skips self-assignment when the adapter's own configPath is passed in.
  if (&path != &configPath) configPath = path;
  const bool present = std::filesystem::is_regular_file(std::filesystem::status(configPath));
  currentHealth.store(present ? Idle : Unavailable);
  return LoadResult{currentHealth.load(), kDescription};
}

bool SeedVcAdapter::initialize(const EngineConfig& config) {
  // loadModel must have set configPath first; an empty path or another rate fails before anything
  // is created.
  if (config.sampleRateHz != kStreamRateHz || configPath.empty()) return false;
  const std::wstring python = profileValue(configPath, L"python");
  const std::wstring worker = profileValue(configPath, L"worker");
  const std::wstring workerConfig = profileValue(configPath, L"config");
  const std::wstring logPath = profileValue(configPath, L"log");
  if (!usableFile(python) || !usableFile(worker) || !usableFile(workerConfig)) return false;

  // Each handle has its owner from the moment it exists: a later step may still throw.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle workerInput;
  // toWorker and fromWorker are members and outlive the early returns; the worker's ends are
  // locals and close when initialize returns.
  if (!CreatePipe(workerInput.put(), toWorker.put(), &inheritable, kPipeBytes)) return false;
  Handle workerOutput;
  if (!CreatePipe(fromWorker.put(), workerOutput.put(), &inheritable, kPipeBytes)) return false;
  // Our own ends lose inheritability so the worker receives only its ends of the pipes.
  SetHandleInformation(toWorker.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(fromWorker.get(), HANDLE_FLAG_INHERIT, 0);
  if (logPath.empty()) return false;
  Handle workerError(CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!workerError) return false;

  StartedProcess started = createSuspendedWorker(
      std::move(workerInput), std::move(workerOutput), std::move(workerError), workerJob, python,
      workerCommandLine(python, worker, workerConfig),
      std::filesystem::path(worker).parent_path().wstring());
  if (!started.process) return false;
  workerProcess = std::move(started.process);
  // The worker is still suspended here; if it cannot join the job it is terminated before its
  // thread is resumed.
  if (!AssignProcessToJobObject(workerJob.get(), workerProcess.get())) {
    TerminateProcess(workerProcess.get(), 1);
    return false;
  }
  ResumeThread(started.thread.get());

  char hello[4];
  // The worker has up to 180 s to send the four bytes TQ08.
  if (!readBytes(hello, sizeof hello, kHelloTimeoutMs) || std::memcmp(hello, "TQ08", 4) != 0) {
    return false;
  }
  currentHealth.store(Running);
  ioThread = std::thread(&SeedVcAdapter::run, this);
  return true;
}

void SeedVcAdapter::process(std::span<const float> input, std::span<float> output) {
  for (const float sample : input) {
    // A full ring drops the sample instead of waiting and flags a resync, so the next request is
    // tagged RS08.
    if (!inputRing.push(sample)) {
      droppedSamples.fetch_add(1);
      resyncPending.store(true);
    }
  }
  for (float& sample : output) {
    // An empty output ring, as before the first reply, yields silence.
    if (!outputRing.pop(sample)) sample = 0.0f;
  }
}

void SeedVcAdapter::setStrength(float value) {
  strength.store(value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value);
}

void SeedVcAdapter::setPitchOffset(float) {}

void SeedVcAdapter::setFormantOffset(float) {}

int SeedVcAdapter::latencySamples() const {
  // The worker may report any finite time; an absurd one must not overflow the figure.
  constexpr float kLargest =
      static_cast<float>(std::numeric_limits<int>::max() - kWorkerLatencySamples);
  // kLargest leaves room for the 19200-sample addition; the negated comparison also sends a NaN
  // product to the maximum.
  const float samples = static_cast<float>(kStreamFramesPerMs) * inferenceMs.load();
  if (!(samples < kLargest)) return std::numeric_limits<int>::max();
  return static_cast<int>(samples) + kWorkerLatencySamples;
}

int SeedVcAdapter::health() const { return currentHealth.load(); }

void SeedVcAdapter::shutdown() {
  // Order: set the flag, kill the job, join the thread, then close the handles it was using; a
  // second call finds them all empty and only stores the flags again.
  stopRequested.store(true);
  if (workerJob) TerminateJobObject(workerJob.get(), 0);
  if (ioThread.joinable()) ioThread.join();
  if (workerProcess) WaitForSingleObject(workerProcess.get(), kWorkerExitWaitMs);
  toWorker = Handle();
  fromWorker = Handle();
  workerProcess = Handle();
  workerJob = Handle();
  currentHealth.store(Unavailable);
}

// Never blocks inside the pipe: it only asks for bytes that are already waiting, so a stop,
// the worker's exit and the time-out are all noticed within one polling interval.
bool SeedVcAdapter::readBytes(void* buffer, std::uint32_t count, std::uint32_t timeoutMs) {
  // The time-out counts from the start of the call, not from the last byte received.
  const ULONGLONG start = GetTickCount64();
  auto* bytes = static_cast<char*>(buffer);
  std::uint32_t done = 0;
  while (done < count) {
    if (stopRequested.load() || signalled(stopEvent)) return false;
    DWORD waiting = 0;
    if (!PeekNamedPipe(fromWorker.get(), nullptr, 0, nullptr, &waiting, nullptr)) return false;
    if (waiting > 0) {
      DWORD got = 0;
      // Asking for no more than PeekNamedPipe reported keeps ReadFile from blocking.
      if (!ReadFile(fromWorker.get(), bytes + done, std::min<DWORD>(waiting, count - done), &got,
                    nullptr) ||
          got == 0) {
        return false;
      }
      done += got;
      continue;
    }
    // Worker exit is checked only when nothing is waiting, so bytes it wrote before exiting are
    // still read.
    if (signalled(workerProcess.get()) || GetTickCount64() - start > timeoutMs) return false;
    Sleep(kPollMs);
  }
  return true;
}

void SeedVcAdapter::run() noexcept {
  float request[kBlockSamples] = {};
  float reply[kBlockSamples] = {};
  if (stopRequested.load()) return;
  for (;;) {
    if (signalled(stopEvent)) return;
    if (inputRing.queued() < kBlockSamples) {
      Sleep(kPollMs);
      if (stopRequested.load()) return;
      continue;
    }

    bool discontinuity = resyncPending.exchange(false);
    // Dropping whole blocks until fewer than 30720 remain always leaves at least 15360, a full
    // request: 50000 becomes 34640, then 19280.
    if (inputRing.queued() > kOverloadSamples) {
      float stale;
      do {
        // These pops cannot fail, since more than a block is queued; their values are discarded.
        for (std::uint32_t i = 0; i < kBlockSamples; ++i) inputRing.pop(stale);
        droppedSamples.fetch_add(kBlockSamples);
      } while (inputRing.queued() >= kOverloadSamples);
      discontinuity = true;
    }
    for (float& sample : request) inputRing.pop(sample);

    BlockHeader header{{}, kBlockSamples, strength.load()};
    // RS08 goes out after dropped input or a flagged resync, IN08 otherwise.
    std::memcpy(header.tag, discontinuity ? "RS08" : "IN08", 4);
    if (!writeAll(toWorker.get(), &header, sizeof header, stopRequested, stopEvent) ||
        !writeAll(toWorker.get(), request, sizeof request, stopRequested, stopEvent)) {
      break;
    }

    BlockHeader answer{};
    if (!readBytes(&answer, sizeof answer, replyTimeoutMs) || !validReplyHeader(answer)) break;
    if (!readBytes(reply, sizeof reply, replyTimeoutMs)) break;
    // Stored only after the whole reply has arrived and validReplyHeader has ruled out non-finite
    // and negative values.
    inferenceMs.store(answer.value);
    if (!std::all_of(std::begin(reply), std::end(reply), validSample)) break;

    // When either ring is overloaded the converted block is discarded and the next request is
    // tagged as a resync.
    if (inputRing.queued() > kOverloadSamples || outputRing.queued() > kOverloadSamples) {
      droppedSamples.fetch_add(kBlockSamples);
      resyncPending.store(true);
    } else {
      for (const float sample : reply) outputRing.push(sample);
      convertedBlocks.fetch_add(1);
    }
    // A stop returns without touching health; shutdown sets it to Unavailable.
    if (stopRequested.load()) return;
  }
  // Reached only through a break: a failed write or read, a bad header or a bad sample leaves the
  // adapter Idle with its I/O thread finished.
  currentHealth.store(Idle);
}

}  // namespace tolvek

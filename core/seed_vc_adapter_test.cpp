/*
 * Tests SeedVcAdapter on Windows: its audio-side rings and counters, its start of a scripted
 * worker process, the block exchange its I/O thread runs with that worker, and its shutdown. Tests
 * without a worker touch the rings, atomics and Handle directly, and the ReadBytesTest fixture
 * feeds readBytes from an anonymous pipe. The other tests start the test worker through
 * WorkerSetup, whose behaviour text (hello, delays, faulty replies, exits) sets how it answers.
 * They then watch health(), the rings, the counters and the requests the worker recorded. Most
 * checks poll with eventually, since the I/O thread runs on its own and results appear later.
 */
#include "core/seed_vc_adapter.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/worker_setup.h"
#include "internal/windows/text.h"
#include "tests/eventually.h"

namespace tolvek {

// Lets the tests call the adapter's readBytes; each call just forwards its arguments and result.
struct SeedVcAdapterTestAccess {
  static bool readBytes(SeedVcAdapter& adapter, void* buffer, std::uint32_t count,
                        std::uint32_t timeoutMs) {
    return adapter.readBytes(buffer, count, timeoutMs);
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvek_test::eventually;
using tolvek_test::WorkerSetup;
using Clock = std::chrono::steady_clock;

// One exchange carries this many samples; the worker's recorded requests show it as 15360.
constexpr std::uint32_t kBlock = SeedVcAdapter::kBlockSamples;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sample n of a recognisable test signal, well inside the accepted magnitude.
float signal(std::uint64_t n) { return static_cast<float>(n % 1000) / 1000.0f; }

// Pushes signal(from) to signal(from + count - 1), so a later pop can be matched to the sample's
// position. A refused push fails the test and returns only from this helper.
void pushSignal(SampleRing& ring, std::uint64_t from, std::uint64_t count) {
  for (std::uint64_t n = from; n < from + count; ++n) ASSERT_TRUE(ring.push(signal(n)));
}

// Discards count samples, failing the test if the ring runs empty first.
void popSamples(SampleRing& ring, std::uint64_t count) {
  float sample;
  for (std::uint64_t i = 0; i < count; ++i) ASSERT_TRUE(ring.pop(sample));
}

// Every worker test starts here: an adapter loaded with the setup's ini, ready for initialize.
std::unique_ptr<SeedVcAdapter> loadedAdapter(const WorkerSetup& setup) {
  auto adapter = std::make_unique<SeedVcAdapter>();
  adapter->loadModel(setup.ini());
  return adapter;
}

// GetHandleInformation fails for a value that no longer names an open handle, so this tells
// whether the adapter really closed what it held.
bool isOpen(void* handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

// No process holds the pipe end opposite ours: the worker is gone and we kept none of its ends.
bool pipesBroken(const SeedVcAdapter& adapter) {
  // PeekNamedPipe reports ERROR_BROKEN_PIPE only once every write end of fromWorker is closed. A
  // write to toWorker fails only once every read end is closed. Both must hold before the pipes
  // count as broken.
  DWORD waiting = 0, written = 0;
  const char byte = 0;
  const bool peekFailed = !PeekNamedPipe(adapter.fromWorker.get(), nullptr, 0, nullptr, &waiting,
                                         nullptr) &&
                          GetLastError() == ERROR_BROKEN_PIPE;
  const bool writeFailed = !WriteFile(adapter.toWorker.get(), &byte, 1, &written, nullptr);
  return peekFailed && writeFailed;
}

// Nobody, the worker included, still has the file open.
bool closedEverywhere(const fs::path& file) {
  // Share mode 0 makes CreateFileW fail while any process still has the file open. A missing file
  // also gives false.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}


// The first four characters of a recorded request are its tag, such as IN08 or RS08.
std::string tagOf(const std::string& request) { return request.substr(0, 4); }

// --- The adapter without a worker. ---

TEST(SeedVcAdapterTest, StartsWithZeroedRingsOnTheirOwnLines) {
  auto adapter = std::make_unique<SeedVcAdapter>();
  // The adapter and both sample arrays must start on a 64-byte boundary. This holds for the heap
  // object that make_unique returns, not only for one placed by the compiler.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(adapter.get()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(adapter->inputRing.samples) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(adapter->outputRing.samples) % 64, 0u);
  EXPECT_EQ(adapter->inputRing.queued() + adapter->outputRing.queued(), 0u);
  // The last slot of the output array is read straight from memory. It must already be zero with
  // nothing ever pushed.
  EXPECT_EQ(adapter->outputRing.samples[65535], 0.0f);
}

TEST(SeedVcAdapterTest, LoadModelReportsWhetherTheConfigurationIsARegularFile) {
  tolvek_test::TempDir dir;
  // The content does not matter; only whether the path names a regular file decides the state.
  std::ofstream(dir.path() / L"seed-vc.ini") << "anything at all";
  const struct {
    fs::path path;
    int expected;
  } cases[] = {
      {dir.path() / L"seed-vc.ini", Idle},
      {dir.path() / L"missing.ini", Unavailable},
      {dir.path(), Unavailable},
  };
  // Each case gets a fresh adapter. configPath is stored even when the path is unusable, and the
  // description text is the same whichever state results.
  for (const auto& c : cases) {
    auto adapter = std::make_unique<SeedVcAdapter>();
    const LoadResult result = adapter->loadModel(c.path);
    EXPECT_EQ(result.loadState, c.expected) << c.path;
    EXPECT_EQ(adapter->health(), c.expected) << c.path;
    EXPECT_EQ(adapter->configPath, c.path);
    EXPECT_EQ(result.description,
              L"\u6a19\u6e96\u58f0 v0 / 08 \u2014 \u958b\u59cb\u6642\u306b\u30ed\u30fc\u30ab"
              L"\u30eb\u30e2\u30c7\u30eb\u3092\u8aad\u307f\u8fbc\u307f\u307e\u3059");
    // The description is 32 wide characters long, so a change to its text is also caught by
    // length.
    EXPECT_EQ(result.description.size(), 32u);
    // loadModel only checks the path; it never starts the I/O thread.
    EXPECT_FALSE(adapter->ioThread.joinable());
  }
}

TEST(SeedVcAdapterTest, LoadModelWithItsOwnPathKeepsIt) {
  tolvek_test::TempDir dir;
  std::ofstream(dir.path() / L"seed-vc.ini") << "";
  auto adapter = std::make_unique<SeedVcAdapter>();
  // The argument refers to the very member that loadModel assigns. The path must survive that
  // aliasing unchanged.
  adapter->configPath = dir.path() / L"seed-vc.ini";
  EXPECT_EQ(adapter->loadModel(adapter->configPath).loadState, Idle);
  EXPECT_EQ(adapter->configPath, dir.path() / L"seed-vc.ini");
}

TEST(SeedVcAdapterTest, ProcessPadsWithZerosAndNeverPassesInputThrough) {
  auto adapter = std::make_unique<SeedVcAdapter>();
  std::vector<float> output(240, 7.0f);
  const std::vector<float> input(50, 0.5f);
  // Before any conversion the output gets zeros, never the input. All 50 input samples still wait
  // in inputRing for the I/O thread.
  adapter->process(input, output);
  for (float sample : output) ASSERT_EQ(sample, 0.0f);
  EXPECT_EQ(adapter->inputRing.queued(), 50u);

  pushSignal(adapter->outputRing, 1, 100);
  std::fill(output.begin(), output.end(), 7.0f);
  // With 100 converted samples queued and 240 wanted, the first 100 are played in order and the
  // other 140 are zeros. Running short of output counts as no drop and asks for no resync.
  adapter->process({}, output);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(output[i], signal(1 + i)) << i;
  for (int i = 100; i < 240; ++i) EXPECT_EQ(output[i], 0.0f) << i;
  EXPECT_EQ(adapter->droppedSamples.load(), 0u);
  EXPECT_FALSE(adapter->resyncPending.load());
}

TEST(SeedVcAdapterTest, ProcessDropsWhatAFullInputRingRefusesAndMarksAResync) {
  auto adapter = std::make_unique<SeedVcAdapter>();
  // This leaves exactly one free slot. Of the three samples, 0.1f fills it and the other two are
  // refused.
  pushSignal(adapter->inputRing, 0, SampleRing::kCapacity - 1);
  const float input[] = {0.1f, 0.2f, 0.3f};
  adapter->process(input, {});
  EXPECT_EQ(adapter->droppedSamples.load(), 2u);
  EXPECT_TRUE(adapter->resyncPending.load());
  // The sample that fit went into index 65535, the last slot, so the next push wraps to index 0.
  EXPECT_EQ(adapter->inputRing.samples[65535], 0.1f);

  popSamples(adapter->inputRing, 1);
  const float next[] = {0.4f};
  // After one pop there is room again: the new sample lands at index 0 and the drop count stays at
  // 2.
  adapter->process(next, {});
  EXPECT_EQ(adapter->droppedSamples.load(), 2u);
  EXPECT_EQ(adapter->inputRing.samples[0], 0.4f);
}

TEST(SeedVcAdapterTest, SetStrengthClampsToZeroToOne) {
  const struct {
    float given, stored;
  } cases[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.25f, 0.25f}, {1.0f, 1.0f}, {0.0f, 0.0f}};
  auto adapter = std::make_unique<SeedVcAdapter>();
  for (const auto& c : cases) {
    // Out-of-range values are clamped, not rejected: 1.5 is stored as 1 and -0.2 as 0.
    adapter->setStrength(c.given);
    EXPECT_EQ(adapter->strength.load(), c.stored) << c.given;
  }
  adapter->setPitchOffset(3.0f);
  adapter->setFormantOffset(3.0f);
  // The last case left strength at 0. Pitch and formant offsets must not change it.
  EXPECT_EQ(adapter->strength.load(), 0.0f);
}

TEST(SeedVcAdapterTest, LatencyIsTheInferenceTimeInSamplesPlus400Ms) {
  const struct {
    float inferenceMs;
    // At 48 samples per ms, 400 ms is 19200 samples. 10.5 ms adds 504, giving 19704, and 0.03 ms
    // adds 1.44, kept as 1. 1e30 ms would overflow an int, so the result stops at its maximum.
    int samples;
  } cases[] = {{0.0f, 19200},
               {10.5f, 19704},
               {0.03f, 19201},
               {1e30f, std::numeric_limits<int>::max()}};
  auto adapter = std::make_unique<SeedVcAdapter>();
  for (const auto& c : cases) {
    adapter->inferenceMs.store(c.inferenceMs);
    EXPECT_EQ(adapter->latencySamples(), c.samples) << c.inferenceMs;
  }
}

TEST(SeedVcAdapterTest, HandlesTakeNullAndInvalidAsNoneAndCloseWhatTheyHold) {
  // Both a null value and INVALID_HANDLE_VALUE count as holding nothing.
  EXPECT_FALSE(Handle(nullptr));
  EXPECT_FALSE(Handle(INVALID_HANDLE_VALUE));
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE copy = event.get();
  ASSERT_TRUE(isOpen(copy));
  // Assigning an empty Handle closes the event it held. isOpen on the old value shows the close
  // really happened.
  event = Handle();
  EXPECT_FALSE(event);
  EXPECT_FALSE(isOpen(copy));
}

TEST(SeedVcAdapterTest, ShutdownWithoutAWorkerOnlySetsTheFlagAndHealth) {
  tolvek_test::TempDir dir;
  std::ofstream(dir.path() / L"seed-vc.ini") << "";
  auto adapter = std::make_unique<SeedVcAdapter>();
  adapter->loadModel(dir.path() / L"seed-vc.ini");
  ASSERT_EQ(adapter->health(), Idle);
  // With no worker there is nothing to stop. shutdown still sets the flag and makes health
  // Unavailable, and a second call changes nothing.
  adapter->shutdown();
  EXPECT_TRUE(adapter->stopRequested.load());
  EXPECT_EQ(adapter->health(), Unavailable);
  adapter->shutdown();
  EXPECT_EQ(adapter->health(), Unavailable);
}

// --- readBytes against a pipe the test writes. ---

class ReadBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The adapter reads from fromWorker, and the test writes through writer_ into the same pipe.
    // The pipe buffer is sized at 131072 bytes.
    ASSERT_TRUE(CreatePipe(adapter_->fromWorker.put(), writer_.put(), nullptr, 131072));
  }

  bool readBytes(void* buffer, std::uint32_t count, std::uint32_t timeoutMs) {
    return SeedVcAdapterTestAccess::readBytes(*adapter_, buffer, count, timeoutMs);
  }
  void write(const void* data, DWORD size) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer_.get(), data, size, &written, nullptr));
    ASSERT_EQ(written, size);
  }

  std::unique_ptr<SeedVcAdapter> adapter_ = std::make_unique<SeedVcAdapter>();
  Handle writer_;
};

// A zero count succeeds before any stop check and leaves the buffer untouched, even with a stop
// requested and a zero timeout.
TEST_F(ReadBytesTest, CountZeroSucceedsEvenWhenAStopIsRequested) {
  adapter_->stopRequested.store(true);
  char buffer[1] = {'x'};
  EXPECT_TRUE(readBytes(buffer, 0, 0));
  EXPECT_EQ(buffer[0], 'x');
}

TEST_F(ReadBytesTest, GathersTricklingBytesAndReturnsOnTheLast) {
  const char message[] = "OUT8 trickle";
  std::thread writer([&] {
    // The 12 bytes arrive one every 5 ms or so. readBytes must keep adding partial reads until it
    // has all 12.
    for (char c : std::string(message, 12)) {
      Sleep(5);
      write(&c, 1);
    }
  });
  char buffer[12] = {};
  const auto start = Clock::now();
  EXPECT_TRUE(readBytes(buffer, sizeof buffer, 5000));
  // It returns once the last byte is in, far sooner than the 5000 ms timeout.
  EXPECT_LT(msSince(start), 2000);
  writer.join();
  EXPECT_EQ(std::string(buffer, 12), std::string(message, 12));
}

TEST_F(ReadBytesTest, GivesUpAfterTheTimeOutWhileNothingArrives) {
  write("ab", 2);
  char buffer[4];
  const auto start = Clock::now();
  // Only 2 of the 4 bytes ever arrive. The call gives up after at least 100 ms, and within 1000
  // ms.
  EXPECT_FALSE(readBytes(buffer, sizeof buffer, 100));
  EXPECT_GE(msSince(start), 100);
  EXPECT_LT(msSince(start), 1000);
}

TEST_F(ReadBytesTest, GivesUpOnAStopRequestOrASignalledStopEvent) {
  write("abcd", 4);
  char buffer[4];
  adapter_->stopRequested.store(true);
  // Data is waiting, yet the stop flag alone makes the read fail.
  EXPECT_FALSE(readBytes(buffer, 4, 1000));
  adapter_->stopRequested.store(false);
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  adapter_->stopEvent = stop;
  // A signalled stop event has the same effect as the flag. Once both are cleared, the same 4
  // bytes are read.
  EXPECT_FALSE(readBytes(buffer, 4, 1000));
  adapter_->stopEvent = nullptr;
  CloseHandle(stop);
  EXPECT_TRUE(readBytes(buffer, 4, 1000));
}

TEST_F(ReadBytesTest, ReadsWhatIsLeftAfterTheWriterClosedThenFailsAtOnce) {
  write("abcdef", 6);
  writer_ = Handle();
  char buffer[4];
  // Bytes written before the writer closed can still be read.
  EXPECT_TRUE(readBytes(buffer, 4, 1000));
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  const auto start = Clock::now();
  // Only "ef" is left and no writer remains. The broken pipe ends the read at once instead of
  // after 10 s.
  EXPECT_FALSE(readBytes(buffer, 4, 10000));
  EXPECT_LT(msSince(start), 100);
}

// --- initialize with the test worker. ---

TEST(SeedVcInitializeTest, RefusesAnotherRateOrAnEmptyConfigurationBeforeStartingAnything) {
  WorkerSetup setup("");
  auto adapter = loadedAdapter(setup);
  // 44100 Hz is refused, and so is an adapter that never loaded a configuration. Both checks
  // happen before any pipe is made or the worker is started.
  EXPECT_FALSE(adapter->initialize({44100, 960}));
  auto unloaded = std::make_unique<SeedVcAdapter>();
  EXPECT_FALSE(unloaded->initialize({48000, 960}));
  EXPECT_FALSE(adapter->toWorker);
  EXPECT_FALSE(unloaded->toWorker);
  EXPECT_EQ(adapter->health(), Idle);
  EXPECT_FALSE(setup.started());
}

TEST(SeedVcInitializeTest, RefusesUnusableProgramWorkerOrConfigValuesWithoutMakingAnything) {
  WorkerSetup setup("");
  const std::wstring python = setup.python().wstring();
  const std::wstring worker = setup.workerFile().wstring();
  const std::wstring config = setup.configFile().wstring();
  const std::wstring log = setup.logFile().wstring();
  const std::wstring missing = (setup.root() / L"missing.exe").wstring();
  const std::wstring folder = setup.root().wstring();
  const struct {
    const char* name;
    std::wstring python, worker, config;
  } cases[] = {
      {"python with a double quote", L"\"" + python, worker, config},
      {"python with a double quote inside", python + L"\"x", worker, config},
      {"empty python", L"", worker, config},
      {"missing python", missing, worker, config},
      {"python names a folder", folder, worker, config},
      {"missing worker", python, missing, config},
      {"worker with a double quote", python, worker + L"\"", config},
      {"empty config", python, worker, L""},
      {"missing config", python, worker, missing},
  };
  for (const auto& c : cases) {
    // Each case rewrites the ini with one bad value: a quote in a path, an empty or missing file,
    // or a folder where a program should be. A fresh adapter then loads it.
    setup.writeIni(c.python, c.worker, c.config, log);
    auto adapter = loadedAdapter(setup);
    EXPECT_FALSE(adapter->initialize({48000, 960})) << c.name;
    EXPECT_FALSE(adapter->toWorker) << c.name;
    EXPECT_FALSE(adapter->workerJob) << c.name;
    // Every bad case fails before pipes or a job object exist. The worker never runs and the log
    // file is never created.
    EXPECT_EQ(adapter->health(), Idle) << c.name;
  }
  EXPECT_FALSE(setup.started());
  EXPECT_FALSE(fs::exists(setup.logFile()));
}

TEST(SeedVcInitializeTest, EmptyLogFailsAfterThePipesWereMadeAndShutdownClosesThem) {
  WorkerSetup setup("");
  // An empty log path is checked later than the others, after the pipes already exist.
  setup.writeIni(setup.python().wstring(), setup.workerFile().wstring(),
                 setup.configFile().wstring(), L"");
  auto adapter = loadedAdapter(setup);
  EXPECT_FALSE(adapter->initialize({48000, 960}));
  // The pipe handles are copied now so the test can still check them after shutdown clears the
  // members.
  void* const ours[] = {adapter->toWorker.get(), adapter->fromWorker.get()};
  EXPECT_TRUE(isOpen(ours[0]));
  EXPECT_TRUE(isOpen(ours[1]));
  // The pipes stay ours but are broken, which shows the adapter kept none of the worker's ends.
  EXPECT_TRUE(pipesBroken(*adapter));
  EXPECT_FALSE(adapter->workerJob);
  adapter->shutdown();
  EXPECT_FALSE(adapter->toWorker);
  EXPECT_FALSE(adapter->fromWorker);
  EXPECT_FALSE(isOpen(ours[0]));
  EXPECT_FALSE(isOpen(ours[1]));
  EXPECT_FALSE(setup.started());
}

TEST(SeedVcInitializeTest, StartsTheWorkerWithItsExactCommandLineFolderAndLog) {
  WorkerSetup setup("stderr worker says hello on stderr\n");
  std::ofstream(setup.logFile()) << "an older run's text that must go";
  auto adapter = loadedAdapter(setup);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  EXPECT_EQ(adapter->health(), Running);
  EXPECT_TRUE(adapter->ioThread.joinable());

  // The exact command line: quoted python, the flags -I -X utf8 -u, the quoted worker file, and
  // --config with the quoted config file.
  const std::wstring expected = L"\"" + setup.python().wstring() + L"\" -I -X utf8 -u \"" +
                                setup.workerFile().wstring() + L"\" --config \"" +
                                setup.configFile().wstring() + L"\"";
  EXPECT_EQ(setup.record(L"commandline.txt"), toUtf8(expected));
  EXPECT_EQ(setup.record(L"cwd.txt"), toUtf8(setup.folder().wstring()));
  // The worker's stderr goes to the log. The older text was written first, so an exact match shows
  // the log was truncated at start.
  EXPECT_TRUE(eventually([&] { return !tolvek_test::readFile(setup.logFile()).empty(); }));
  EXPECT_EQ(tolvek_test::readFile(setup.logFile()), "worker says hello on stderr");
}

TEST(SeedVcInitializeTest, AcceptsALateHelloThatTrickles) {
  // The hello starts after 300 ms and its bytes come 60 ms apart. At least 300 + 3 * 60 ms pass
  // before initialize succeeds.
  WorkerSetup setup("helloDelayMs 300\nhelloByteGapMs 60\n");
  auto adapter = loadedAdapter(setup);
  const auto start = Clock::now();
  EXPECT_TRUE(adapter->initialize({48000, 960}));
  EXPECT_GE(msSince(start), 300 + 3 * 60);
  EXPECT_EQ(adapter->health(), Running);
}

TEST(SeedVcInitializeTest, RefusesAWrongHelloAndLeavesTheWorkerToShutdown) {
  // The worker answers with a hello the adapter does not accept.
  WorkerSetup setup("hello TQ07\n");
  auto adapter = loadedAdapter(setup);
  EXPECT_FALSE(adapter->initialize({48000, 960}));
  EXPECT_EQ(adapter->health(), Idle);
  EXPECT_FALSE(adapter->ioThread.joinable());
  ASSERT_TRUE(adapter->workerProcess);
  // On refusal the worker is left running, and its process handle is kept for shutdown to end it.
  EXPECT_EQ(WaitForSingleObject(adapter->workerProcess.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE worker = nullptr;
  // A duplicate with SYNCHRONIZE lets the test wait on the worker after shutdown closed the
  // adapter's own handle.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), adapter->workerProcess.get(), GetCurrentProcess(),
                              &worker, SYNCHRONIZE, FALSE, 0));
  adapter->shutdown();
  EXPECT_EQ(WaitForSingleObject(worker, 0), WAIT_OBJECT_0);
  CloseHandle(worker);
}

TEST(SeedVcInitializeTest, GivesUpAtOnceWhenTheWorkerExitsMidHello) {
  // The worker sends part of the hello and then exits. The broken pipe ends the wait long before
  // any timeout.
  WorkerSetup setup("hello TQ\nexitAfterBlocks 0\n");
  auto adapter = loadedAdapter(setup);
  const auto start = Clock::now();
  EXPECT_FALSE(adapter->initialize({48000, 960}));
  EXPECT_LT(msSince(start), 2000);
  EXPECT_TRUE(setup.started());
}

TEST(SeedVcInitializeTest, AStopEventEndsTheHelloWaitWithinAFewMs) {
  // This worker never says hello, so only the stop event can end initialize.
  WorkerSetup setup("hello none\n");
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto adapter = loadedAdapter(setup);
  adapter->stopEvent = stop;
  Clock::time_point signalledAt;
  std::thread stopper([&] {
    // The event is set 100 ms after the worker started, so the wait is already running when it
    // fires.
    ASSERT_TRUE(eventually([&] { return setup.started(); }));
    Sleep(100);
    signalledAt = Clock::now();
    SetEvent(stop);
  });
  EXPECT_FALSE(adapter->initialize({48000, 960}));
  const auto endedAt = Clock::now();
  stopper.join();
  const auto stoppedAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - signalledAt).count();
  EXPECT_LT(stoppedAfter, 50);
  std::printf("hello wait ended %lld ms after the stop event\n", stoppedAfter);
  adapter->shutdown();
  // shutdown must not reset the borrowed event: it is still signalled.
  EXPECT_EQ(WaitForSingleObject(stop, 0), WAIT_OBJECT_0);
  CloseHandle(stop);
}

// --- The I/O thread with the test worker. ---

TEST(SeedVcExchangeTest, ConvertsBlocksInOrderWithTheStrengthOfTheMoment) {
  // The worker returns each sample times 0.5 and reports 12.5 ms of inference.
  WorkerSetup setup("scale 0.5\ninferenceMs 12.5\n");
  auto adapter = loadedAdapter(setup);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  adapter->setStrength(0.25f);
  pushSignal(adapter->inputRing, 0, kBlock + 100);
  ASSERT_TRUE(eventually([&] { return adapter->convertedBlocks.load() == 1; }));
  // With kBlock + 100 queued, the I/O thread takes exactly one block and leaves 100 samples.
  EXPECT_EQ(adapter->inputRing.queued(), 100u);
  pushSignal(adapter->inputRing, kBlock + 100, kBlock - 100);
  ASSERT_TRUE(eventually([&] { return adapter->convertedBlocks.load() == 2; }));
  EXPECT_EQ(adapter->inputRing.queued(), 0u);
  ASSERT_EQ(adapter->outputRing.queued(), 2 * kBlock);
  float sample;
  for (std::uint64_t n = 0; n < 2 * kBlock; ++n) {
    ASSERT_TRUE(adapter->outputRing.pop(sample));
    // Both blocks come back whole and in order. Each sample is its input times the worker's 0.5.
    ASSERT_EQ(sample, signal(n) * 0.5f) << n;
  }
  EXPECT_EQ(adapter->inferenceMs.load(), 12.5f);
  // 19200 + 12.5 * 48 = 19800.
  EXPECT_EQ(adapter->latencySamples(), 19800);
  EXPECT_EQ(adapter->droppedSamples.load(), 0u);
  EXPECT_EQ(adapter->health(), Running);
  // Each request carries the strength set before it was sent, 0.25.
  EXPECT_EQ(setup.requests(),
            (std::vector<std::string>{"IN08 15360 0.25 0", "IN08 15360 0.25 0.36"}));
}

struct ReplyCase {
  const char* name;
  const char* behaviour;
  // Running when the reply was accepted; Idle when the adapter ended the exchange over it.
  int health;          // after the first exchange
  float inferenceMs;   // what the adapter kept
};

class ReplyCheckTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCheckTest, KeepsOrEndsTheExchange) {
  const ReplyCase& c = GetParam();
  WorkerSetup setup(std::string("inferenceMs 12.5\n") + c.behaviour);
  auto adapter = loadedAdapter(setup);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  pushSignal(adapter->inputRing, 0, kBlock);
  ASSERT_TRUE(eventually(
      [&] { return adapter->convertedBlocks.load() == 1 || adapter->health() != Running; }));
  EXPECT_EQ(adapter->health(), c.health);
  EXPECT_EQ(adapter->convertedBlocks.load(), c.health == Running ? 1u : 0u);
  // Bits are compared because -0.0f equals 0.0f as a float. Only the bit pattern shows the sign
  // was kept.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(adapter->inferenceMs.load()),
            std::bit_cast<std::uint32_t>(c.inferenceMs));
  // An accepted reply adds exactly one block; a refused one adds nothing.
  EXPECT_EQ(adapter->outputRing.queued(), c.health == Running ? kBlock : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyCheckTest,
    ::testing::Values(
        ReplyCase{"Echo", "", Running, 12.5f},
        ReplyCase{"NegativeZeroTime", "inferenceMs -0\n", Running, -0.0f},
        ReplyCase{"NegativeTime", "inferenceMs -1\n", Idle, 0.0f},
        ReplyCase{"InfiniteTime", "inferenceMs inf\n", Idle, 0.0f},
        ReplyCase{"NotANumberTime", "inferenceMs nan\n", Idle, 0.0f},
        ReplyCase{"WrongTag", "replyTag OUT9\n", Idle, 0.0f},
        ReplyCase{"WrongCount", "replyCount 15359\n", Idle, 0.0f},
        ReplyCase{"SampleOf1Point01", "firstSampleBits 3f8147ae\n", Running, 12.5f},
        ReplyCase{"SampleOfMinus1Point01", "firstSampleBits bf8147ae\n", Running, 12.5f},
        ReplyCase{"SampleJustAbove1Point01", "firstSampleBits 3f8147af\n", Idle, 12.5f},
        ReplyCase{"SampleJustBelowMinus1Point01", "firstSampleBits bf8147af\n", Idle, 12.5f},
        ReplyCase{"InfiniteSample", "firstSampleBits 7f800000\n", Idle, 12.5f},
        ReplyCase{"NotANumberSample", "firstSampleBits 7fc00000\n", Idle, 12.5f},
        ReplyCase{"WorkerExitsWithoutReplying", "exitAfterBlocks 0\n", Idle, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SeedVcExchangeTest, ThresholdsAreTheNearestFloatsTo1Point01) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(1.01f), 0x3f8147aeu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(std::nextafter(1.01f, 2.0f)), 0x3f8147afu);
}

TEST(SeedVcExchangeTest, AReplyHeaderOrItsSamplesLatePastTheLimitEndTheExchange) {
  // The default limit is 10 s; the test lowers it to 300 ms.
  EXPECT_EQ(SeedVcAdapter().replyTimeoutMs, 10000u);
  const struct {
    const char* behaviour;
  } cases[] = {{"replyDelayMs 900\n"}, {"samplesDelayMs 900\n"}};
  for (const auto& c : cases) {
    WorkerSetup setup(c.behaviour);
    auto adapter = loadedAdapter(setup);
    adapter->replyTimeoutMs = 300;
    ASSERT_TRUE(adapter->initialize({48000, 960}));
    pushSignal(adapter->inputRing, 0, kBlock);
    const auto start = Clock::now();
    ASSERT_TRUE(eventually([&] { return adapter->health() != Running; }, 5000ms)) << c.behaviour;
    // 290 instead of 300 leaves room for timer granularity.
    EXPECT_GE(msSince(start), 290) << c.behaviour;
    EXPECT_EQ(adapter->health(), Idle) << c.behaviour;
    EXPECT_EQ(adapter->convertedBlocks.load(), 0u) << c.behaviour;
  }
}

TEST(SeedVcExchangeTest, AStopInsideAnExchangeEndsItIdle) {
  // The reply would take 5 s, so the stop is sure to fall inside the exchange.
  WorkerSetup setup("replyDelayMs 5000\n");
  auto adapter = loadedAdapter(setup);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  pushSignal(adapter->inputRing, 0, kBlock);
  ASSERT_TRUE(eventually([&] { return setup.requests().size() == 1; }));
  const Handle stop(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  adapter->stopEvent = stop.get();
  const auto start = Clock::now();
  ASSERT_TRUE(eventually([&] { return adapter->health() != Running; }, 2000ms));
  // A stop set mid-exchange ends it within 1 s and leaves health Idle.
  EXPECT_LT(msSince(start), 1000);
  EXPECT_EQ(adapter->health(), Idle);
  adapter->shutdown();
  adapter->stopEvent = nullptr;
}

TEST(SeedVcExchangeTest, AStopWhileWaitingForInputEndsTheThreadRunning) {
  WorkerSetup setup("");
  auto adapter = loadedAdapter(setup);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  // One sample short of a block, so the thread is waiting for input when the stop comes.
  pushSignal(adapter->inputRing, 0, kBlock - 1);
  const Handle stop(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  adapter->stopEvent = stop.get();
  auto ended = std::async(std::launch::async, [&] { adapter->ioThread.join(); });
  ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
  // Stopping while waiting for input is not a failure: health stays Running, and no request was
  // sent.
  EXPECT_EQ(adapter->health(), Running);
  EXPECT_TRUE(setup.requests().empty());
  adapter->shutdown();
  adapter->stopEvent = nullptr;
}

TEST(SeedVcExchangeTest, AWorkerKilledMidRunEndsTheExchange) {
  WorkerSetup setup("");
  auto adapter = loadedAdapter(setup);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  pushSignal(adapter->inputRing, 0, kBlock);
  ASSERT_TRUE(eventually([&] { return adapter->convertedBlocks.load() == 1; }));
  ASSERT_TRUE(TerminateProcess(adapter->workerProcess.get(), 9));
  WaitForSingleObject(adapter->workerProcess.get(), 5000);
  // Wine's console host lets go of the worker's handles a few ms after the worker ends.
  EXPECT_TRUE(eventually([&] { return pipesBroken(*adapter); }, 1000ms));
  EXPECT_TRUE(eventually([&] { return closedEverywhere(setup.logFile()); }, 1000ms));
  pushSignal(adapter->inputRing, kBlock, kBlock);
  ASSERT_TRUE(eventually([&] { return adapter->health() != Running; }));
  EXPECT_EQ(adapter->health(), Idle);
}

TEST(SeedVcExchangeTest, AWorkerThatClosesItsInputButRunsOnEndsTheExchangeAtTheNextWrite) {
  WorkerSetup setup("closeInput 1\n");
  auto adapter = loadedAdapter(setup);
  // Far beyond the wait below: only the failed write can end the exchange in time.
  adapter->replyTimeoutMs = 60000;
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  // The worker records when it has closed its input. Only then is a block queued.
  ASSERT_TRUE(eventually([&] { return !setup.record(L"input-closed.txt").empty(); }));
  pushSignal(adapter->inputRing, 0, kBlock);
  const auto start = Clock::now();
  ASSERT_TRUE(eventually([&] { return adapter->health() != Running; }, 5s));
  std::printf("the exchange ended %lld ms after the block was queued\n", msSince(start));
  EXPECT_EQ(adapter->health(), Idle);
  EXPECT_EQ(WaitForSingleObject(adapter->workerProcess.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The block was taken from the ring before the write failed. It is gone, nothing was converted,
  // and the worker is still alive.
  EXPECT_EQ(adapter->inputRing.queued(), 0u);
  EXPECT_EQ(adapter->convertedBlocks.load(), 0u);
  EXPECT_EQ(adapter->outputRing.queued(), 0u);
}

TEST(SeedVcExchangeTest, SkipsStaleInputWhenMoreThanTwoBlocksWait) {
  WorkerSetup setup("");
  auto adapter = loadedAdapter(setup);
  // 46079 is one sample short of three blocks, yet more than two blocks, 30720. One block is
  // dropped as stale, the next is converted, and 15359 remain.
  pushSignal(adapter->inputRing, 0, 46079);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  ASSERT_TRUE(eventually([&] { return adapter->convertedBlocks.load() == 1; }));
  EXPECT_EQ(adapter->droppedSamples.load(), kBlock);
  EXPECT_EQ(adapter->inputRing.queued(), 15359u);
  float first;
  ASSERT_TRUE(adapter->outputRing.pop(first));
  // The first converted sample is signal(kBlock), so the block dropped was the oldest one.
  EXPECT_EQ(first, signal(kBlock));
  ASSERT_EQ(setup.requests().size(), 1u);
  // The skipped block makes the request an RS08 instead of IN08.
  EXPECT_EQ(tagOf(setup.requests()[0]), "RS08");
}

TEST(SeedVcExchangeTest, TwoWaitingBlocksAreNotStale) {
  // The delay keeps the second block waiting while the first is converted. The test can then see
  // that exactly two waiting blocks are not stale.
  WorkerSetup setup("replyDelayMs 200\n");
  auto adapter = loadedAdapter(setup);
  pushSignal(adapter->inputRing, 0, 2 * kBlock);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  ASSERT_TRUE(eventually([&] { return setup.requests().size() == 1; }));
  EXPECT_EQ(adapter->inputRing.queued(), kBlock);
  EXPECT_EQ(tagOf(setup.requests()[0]), "IN08");
  ASSERT_TRUE(eventually([&] { return adapter->convertedBlocks.load() == 2; }));
  EXPECT_EQ(adapter->droppedSamples.load(), 0u);
  EXPECT_EQ(tagOf(setup.requests()[1]), "IN08");
}

TEST(SeedVcExchangeTest, DiscardsAReplyThatFindsTheInputOverloaded) {
  WorkerSetup setup("replyDelayMs 300\n");
  auto adapter = loadedAdapter(setup);
  pushSignal(adapter->inputRing, 0, kBlock);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  ASSERT_TRUE(eventually([&] { return setup.requests().size() == 1; }));
  // While the reply is delayed, 30721 samples arrive, more than two blocks. The reply is thrown
  // away and counted as one dropped block.
  pushSignal(adapter->inputRing, kBlock, 30721);
  ASSERT_TRUE(eventually([&] { return adapter->droppedSamples.load() >= kBlock; }));
  EXPECT_EQ(adapter->convertedBlocks.load(), 0u);
  EXPECT_EQ(adapter->inferenceMs.load(), 12.5f);
  // The next block also skips the one stale block that the overload left behind.
  ASSERT_TRUE(eventually([&] { return adapter->convertedBlocks.load() == 1; }));
  // One more stale block is skipped: 30721 - 15360 - 15360 leaves 1 sample, and 2 * kBlock have
  // been dropped.
  EXPECT_EQ(adapter->droppedSamples.load(), 2 * kBlock);
  EXPECT_EQ(adapter->inputRing.queued(), 1u);
  const auto requests = setup.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(tagOf(requests[0]), "IN08");
  EXPECT_EQ(tagOf(requests[1]), "RS08");
}

TEST(SeedVcExchangeTest, DiscardsRepliesWhileTheOutputIsNotConsumed) {
  WorkerSetup setup("");
  auto adapter = loadedAdapter(setup);
  // The output already holds 30721 unplayed samples, more than two blocks. Each reply that follows
  // is dropped instead of queued.
  pushSignal(adapter->outputRing, 0, 30721);
  pushSignal(adapter->inputRing, 0, 2 * kBlock);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  ASSERT_TRUE(eventually([&] { return adapter->droppedSamples.load() == 2 * kBlock; }));
  EXPECT_EQ(adapter->convertedBlocks.load(), 0u);
  EXPECT_EQ(adapter->outputRing.queued(), 30721u);
  const auto requests = setup.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(tagOf(requests[0]), "IN08");
  // The first drop marks a resync, so the second request is RS08.
  EXPECT_EQ(tagOf(requests[1]), "RS08");
}

TEST(SeedVcExchangeTest, ASampleThatFoundTheInputRingFullMarksTheNextBlock) {
  WorkerSetup setup("");
  auto adapter = loadedAdapter(setup);
  pushSignal(adapter->inputRing, 0, SampleRing::kCapacity);
  const float refused[] = {0.5f};
  // The ring is full, so this sample is refused. That counts one drop and sets resyncPending
  // before the worker even starts.
  adapter->process(refused, {});
  // Exactly one block is left for the first exchange.
  popSamples(adapter->inputRing, SampleRing::kCapacity - kBlock);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  ASSERT_TRUE(eventually([&] { return adapter->convertedBlocks.load() == 1; }));
  EXPECT_EQ(adapter->droppedSamples.load(), 1u);
  ASSERT_EQ(setup.requests().size(), 1u);
  EXPECT_EQ(tagOf(setup.requests()[0]), "RS08");
  // Sending the block as RS08 clears the pending resync.
  EXPECT_FALSE(adapter->resyncPending.load());
}

// --- shutdown. ---

TEST(SeedVcShutdownTest, EndsTheWorkerAndItsChildAndLeavesNoHandleOpen) {
  // The worker starts a child process of its own. shutdown must end that child too.
  WorkerSetup setup("child 1\n");
  auto adapter = loadedAdapter(setup);
  ASSERT_TRUE(adapter->initialize({48000, 960}));
  const tolvek_test::WorkerProcesses processes(setup);
  ASSERT_TRUE(processes.found());
  EXPECT_FALSE(processes.childGone());
  // The handles are copied now, since shutdown clears the members. The job handle is among them.
  void* const ours[] = {adapter->toWorker.get(), adapter->fromWorker.get(),
                        adapter->workerProcess.get(), adapter->workerJob.get()};

  adapter->shutdown();
  EXPECT_TRUE(processes.workerGone());
  // The child may take longer to go than the worker, hence the wait of up to 2000 ms.
  EXPECT_TRUE(processes.childGone(2000));
  EXPECT_EQ(adapter->health(), Unavailable);
  EXPECT_FALSE(adapter->ioThread.joinable());
  EXPECT_FALSE(adapter->workerProcess);
  EXPECT_FALSE(adapter->workerJob);
  EXPECT_FALSE(adapter->toWorker);
  EXPECT_FALSE(adapter->fromWorker);
  for (void* handle : ours) EXPECT_FALSE(isOpen(handle));
  EXPECT_TRUE(closedEverywhere(setup.logFile()));

  // A second shutdown finds nothing left to stop and keeps Unavailable.
  adapter->shutdown();
  EXPECT_EQ(adapter->health(), Unavailable);
}

TEST(SeedVcShutdownTest, NeverSignalsOrClosesTheBorrowedStopEvent) {
  WorkerSetup setup("");
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    auto adapter = loadedAdapter(setup);
    adapter->stopEvent = stop;
    ASSERT_TRUE(adapter->initialize({48000, 960}));
  }
  EXPECT_EQ(WaitForSingleObject(stop, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(CloseHandle(stop));
}

}  // namespace
}  // namespace tolvek

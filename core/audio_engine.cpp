/*
 * Runs one capture-to-render stream per start on its own audio thread. AudioEngine::start resets
 * the shared atomic figures and spawns run. run builds a Session that opens both endpoints in
 * shared, event-driven mode, optionally starts voice conversion, prefills the render buffer with
 * silence and starts both clients before serve's wait loop. Each capture or render event drives
 * one pass: capture goes through the optional preprocess chain into the conversion's input ring or
 * the output queue, converted samples are pitch-shifted into the queue, and the render buffer is
 * fed from the queue once it has primed. A thrown HRESULT ends the run Failed with that code
 * unless a stop was already signalled; any other exception ends it Failed with kFail.
 */
#include "core/audio_engine.h"

#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/com_ptr.h"
#include "core/pitch.h"
#include "core/preprocess.h"
#include "core/sample_ring.h"
#include "core/seed_vc_adapter.h"
#include "core/stream_format.h"

namespace tolvek {
namespace {

// Reported when the run's events cannot be created or the audio thread cannot be started.
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015);   // ERROR_NOT_READY
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);  // ERROR_CANCELLED
// Thrown by open when the needed prefill level is larger than the output queue can hold.
constexpr HRESULT kBufferSizeError = static_cast<HRESULT>(0x88890016);
// Thrown by checkEndpointsActive once either endpoint is in any state other than active.
constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88890004);
// Thrown by pass when the conversion adapter no longer reports Running, so a dead worker ends the
// run within one pass.
constexpr HRESULT kWorkerEnded = static_cast<HRESULT>(0x8007042B);  // ERROR_PROCESS_ABORTED

// Both clients signal their events instead of being polled, and the shared-mode engine converts
// between the mono float stream format and the endpoint's own format.
constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                               AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                               AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
static_assert(kStreamFlags == 0x88040000);
// The queue level a converting run needs before it renders, whatever the buffer length; open
// raises it to at least the two endpoint buffers together.
constexpr uint64_t kConvertingPrefillFrames = 15360;
// A converting run waits this long after the queue first reaches the prefill level.
constexpr ULONGLONG kConvertingPrimeMs = 80;
// Added to the worker's own estimate in the latency figure: the priming wait.
constexpr float kConversionLatencyMs = 80.0f;
// Both the wait timeout in serve and the interval between endpoint state checks.
constexpr DWORD kStateCheckMs = 500;
constexpr float kMeterDecay = 0.93f;
// An output jump larger than this between neighbouring samples counts as a click candidate, for
// example 0.3 followed by -0.5.
constexpr float kClickJump = 0.7f;

// One 32-bit float per frame, so a frame is 4 bytes in both buffers; drainCapture and render rely
// on this when they read and write the data as floats.
WAVEFORMATEX streamFormat() {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  format.nChannels = 1;
  format.nSamplesPerSec = kStreamRateHz;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  format.wBitsPerSample = 32;
  format.cbSize = 0;
  return format;
}

// Everything one run owns besides its events, made afresh for every run. The COM members are
// declared in the reverse of the order in which they are released.
class Session {
 public:
  // The session keeps a reference to the engine; run owns the session and releases it before it
  // returns.
  Session(AudioEngine& engine, int32_t bufferMs) : engine_(engine), bufferMs_(bufferMs) {}
  // Stops clients that still run before anything of the run is released.
  ~Session() {
    if (clientsStarted_) stopClients();
  }

  void open(const std::wstring& input, const std::wstring& output, HANDLE captureEvent,
            HANDLE renderEvent);
  // Starts the run's voice conversion: the worker and the adapter's I/O thread.
  void startConversion(HANDLE stopEvent);
  // Hands the whole render buffer back marked silent before the clients start, so rendering begins
  // from a full buffer of silence.
  void prefillSilence();
  // If render fails to start, capture is stopped again and clientsStarted_ stays false, so the
  // destructor does not stop the clients a second time.
  void startClients();
  void stopClients();
  // Ends the worker and the I/O thread; the adapter itself goes with the session.
  void shutdownConversion();
  // The wait loop; returns when the stop event is signalled, throws on failure.
  void serve(HANDLE stopEvent, HANDLE captureEvent, HANDLE renderEvent);

 private:
  void checkEndpointsActive();
  void pass();
  float drainCapture(UINT32 packetFrames, bool chainOn, float gateDb, float inputGain);
  void handOffConverted();
  float render();
  void updateFigures(float inputPeak, float outputPeak, LONGLONG passStart);

  AudioEngine& engine_;
  // Requested buffer length for both clients; it also sets the block size for conversion and the
  // period used for the load figure.
  const int32_t bufferMs_;
  // Set only after both clients have started, so the destructor stops only clients that are
  // actually running.
  bool clientsStarted_ = false;

  // Released last, after the device and client interfaces declared below it.
  Com<IMMDeviceEnumerator> enumerator_;
  Com<IMMDevice> captureDevice_;
  Com<IMMDevice> renderDevice_;
  Com<IAudioClient> captureAudio_;
  Com<IAudioClient> renderAudio_;
  Com<IAudioCaptureClient> capture_;
  Com<IAudioRenderClient> render_;

  UINT32 renderFrames_ = 0;
  // Stream latencies in 100-ns units; updateFigures adds them into latencyMs.
  REFERENCE_TIME captureLatency_ = 0;
  REFERENCE_TIME renderLatency_ = 0;
  // A snapshot of engine.bypass taken in open: it fixes the prefill level and whether conversion
  // runs for the whole run, while pass rereads the live flag only to gate the chain.
  bool bypass_ = true;
  uint64_t prefillFrames_ = 0;
  // Samples waiting to be rendered; the audio thread is both its producer and its consumer.
  SampleRing queue_;
  ExperimentalPitch pitch_{};
  PreprocessChain chain_;
  // True while render pulls from the queue; an underrun clears it.
  bool primed_ = false;
  // Tick at which the queue first reached the prefill level; zero means not reached yet, and an
  // underrun resets it.
  ULONGLONG primeTick_ = 0;
  // Last rendered sample, kept across passes so that a jump at a buffer boundary also counts as a
  // click.
  float previousOutput_ = 0.0f;
  // Starts at 1 so the load division never divides by zero before serve sets the real counter
  // frequency.
  LONGLONG frequency_ = 1;
  float period_ = 0.0f;
  // Declared after the COM members so that it goes before them.
  std::unique_ptr<SeedVcAdapter> conversion_;
};

// Opens the endpoints by ID and publishes both buffer sizes. The prefill is the larger of the
// wanted level and the two buffers together: with 480-frame buffers, a converting run needs
// max(15360, 960) = 15360 queued frames.
void Session::open(const std::wstring& input, const std::wstring& output, HANDLE captureEvent,
                   HANDLE renderEvent) {
  check(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                         out(enumerator_)));
  check(enumerator_->GetDevice(input.c_str(), captureDevice_.put()));
  check(enumerator_->GetDevice(output.c_str(), renderDevice_.put()));
  check(captureDevice_->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, out(captureAudio_)));
  check(renderDevice_->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, out(renderAudio_)));

  const WAVEFORMATEX format = streamFormat();
  // REFERENCE_TIME counts 100-ns units, so 20 ms becomes 200000.
  const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(bufferMs_) * 10000;
  check(captureAudio_->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, duration, 0, &format,
                                  nullptr));
  check(renderAudio_->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, duration, 0, &format,
                                 nullptr));
  check(captureAudio_->SetEventHandle(captureEvent));
  check(renderAudio_->SetEventHandle(renderEvent));
  check(captureAudio_->GetService(IID_IAudioCaptureClient, out(capture_)));
  check(renderAudio_->GetService(IID_IAudioRenderClient, out(render_)));
  UINT32 captureFrames = 0;
  check(captureAudio_->GetBufferSize(&captureFrames));
  check(renderAudio_->GetBufferSize(&renderFrames_));
  engine_.captureBufferFrames.store(captureFrames);
  engine_.renderBufferFrames.store(renderFrames_);

  bypass_ = engine_.bypass.load();
  const uint64_t wanted =
      bypass_ ? uint64_t{kStreamFramesPerMs} * bufferMs_ : kConvertingPrefillFrames;
  prefillFrames_ = std::max<uint64_t>(wanted, uint64_t{captureFrames} + renderFrames_);
  // The queue must be able to hold the whole prefill, or priming could never happen.
  if (prefillFrames_ > SampleRing::kCapacity) throw kBufferSizeError;

  check(captureAudio_->GetStreamLatency(&captureLatency_));
  check(renderAudio_->GetStreamLatency(&renderLatency_));
}

// Does nothing in bypass. The adapter is given the stop event, and converting is set only after
// both loading and initialization succeed. kNotReady ends the run Failed unless a stop has come
// first.
void Session::startConversion(HANDLE stopEvent) {
  if (bypass_) return;
  conversion_ = std::make_unique<SeedVcAdapter>();
  conversion_->stopEvent = stopEvent;
  if (conversion_->loadModel(engine_.configPath).loadState == Unavailable) throw kNotReady;
  // One conversion block is one device period, framesPerMs × bufferMs frames.
  const EngineConfig config{.sampleRateHz = kStreamRateHz,
                            .bufferFrames = kStreamFramesPerMs * bufferMs_};
  if (!conversion_->initialize(config)) throw kNotReady;
  engine_.converting.store(true);
}

void Session::shutdownConversion() {
  if (conversion_) conversion_->shutdown();
}

void Session::prefillSilence() {
  BYTE* data = nullptr;
  // No samples are written: the silent flag makes the engine treat the whole buffer as silence.
  check(render_->GetBuffer(renderFrames_, &data));
  check(render_->ReleaseBuffer(renderFrames_, AUDCLNT_BUFFERFLAGS_SILENT));
}

void Session::startClients() {
  check(captureAudio_->Start());
  if (HRESULT hr = renderAudio_->Start(); FAILED(hr)) {
    captureAudio_->Stop();
    throw hr;
  }
  clientsStarted_ = true;
}

// Results of Stop are ignored, so the destructor can call this during unwinding without throwing.
void Session::stopClients() {
  captureAudio_->Stop();
  renderAudio_->Stop();
  clientsStarted_ = false;
}

// The stop event is the first handle, so it wins when it is signalled together with an audio
// event. Endpoint checks run on a timeout or once 500 ms have passed, even while events keep
// arriving.
void Session::serve(HANDLE stopEvent, HANDLE captureEvent, HANDLE renderEvent) {
  const HANDLE waits[] = {stopEvent, captureEvent, renderEvent};
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  frequency_ = frequency.QuadPart;
  ULONGLONG deadline = GetTickCount64() + kStateCheckMs;
  // The pass period in seconds: 20 ms gives 0.02.
  period_ = static_cast<float>(bufferMs_) / 1000.0f;

  for (;;) {
    const DWORD woke = WaitForMultipleObjects(3, waits, FALSE, kStateCheckMs);
    if (woke == WAIT_OBJECT_0) return;
    if (woke == WAIT_FAILED) throw HRESULT_FROM_WIN32(GetLastError());
    const bool timedOut = woke == WAIT_TIMEOUT;
    // A timeout only checks the endpoints; an audio event that arrives after the deadline checks
    // them and then still runs its pass.
    if (timedOut || GetTickCount64() >= deadline) {
      checkEndpointsActive();
      deadline = GetTickCount64() + kStateCheckMs;
      if (timedOut) continue;
    }
    // Capture and render events both run the same whole pass, so a pass can find no capture packet
    // or no render room.
    pass();
  }
}

void Session::checkEndpointsActive() {
  DWORD captureState = 0;
  check(captureDevice_->GetState(&captureState));
  DWORD renderState = 0;
  check(renderDevice_->GetState(&renderState));
  if (captureState != DEVICE_STATE_ACTIVE || renderState != DEVICE_STATE_ACTIVE)
    throw kDeviceInvalidated;
}

// Parameters are read once per pass. The worker's health is checked before capture is drained. The
// order matters: captured samples reach the queue, converted samples are added, and only then is
// the render buffer filled from the queue.
void Session::pass() {
  LARGE_INTEGER passStart;
  QueryPerformanceCounter(&passStart);
  UINT32 packetFrames = 0;
  check(capture_->GetNextPacketSize(&packetFrames));
  const bool chainOn = engine_.dsp.load() && !engine_.bypass.load();
  const float inputGain = engine_.inputGain.load();
  const float gateDb = engine_.gateDb.load();
  if (conversion_) {
    if (conversion_->health() != Running) throw kWorkerEnded;
    conversion_->setStrength(engine_.strength.load());
  }
  const float inputPeak = drainCapture(packetFrames, chainOn, gateDb, inputGain);
  if (conversion_) handOffConverted();
  const float outputPeak = render();
  updateFigures(inputPeak, outputPeak, passStart.QuadPart);
}

// Takes every waiting capture packet into the conversion's input ring, or in bypass into the
// output queue; returns the raw input's peak.
float Session::drainCapture(UINT32 packetFrames, bool chainOn, float gateDb, float inputGain) {
  float peak = 0.0f;
  if (packetFrames == 0) return peak;
  // Gate and gain are turned into chain values once per drain, not once per sample.
  const PreprocessPass chainValues = preprocessPass(gateDb, inputGain);
  // Loops until no packet is waiting; each GetBuffer is paired with its ReleaseBuffer before the
  // next size is asked for.
  while (packetFrames != 0) {
    BYTE* data = nullptr;
    DWORD flags = 0;
    check(capture_->GetBuffer(&data, &packetFrames, &flags, nullptr, nullptr));
    // A discontinuity before any frame has been counted is a start discontinuity, kept apart from
    // the ones that come later in the run.
    if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) {
      auto& counter = engine_.capturedFrames.load() == 0 ? engine_.startDiscontinuities
                                                         : engine_.discontinuities;
      counter.fetch_add(1);
    }
    const auto* samples = reinterpret_cast<const float*>(data);
    const bool silent = flags & AUDCLNT_BUFFERFLAGS_SILENT;
    bool overflowed = false;
    for (UINT32 i = 0; i < packetFrames; ++i) {
      float sample = silent ? 0.0f : samples[i];
      // Non-finite input becomes zero before the meter and the chain see it, so one bad sample
      // cannot poison the filter state or the peak.
      if (!std::isfinite(sample)) sample = 0.0f;
      peak = std::max(peak, std::fabs(sample));
      if (chainOn) sample = chain_.step(sample, chainValues);
      if (conversion_) {
        // When the conversion input ring is full, the sample is dropped and counted, and a resync
        // is flagged for the adapter.
        if (!conversion_->inputRing.push(sample)) {
          conversion_->droppedSamples.fetch_add(1);
          conversion_->resyncPending.store(true);
        }
      } else if (!queue_.push(sample)) {
        overflowed = true;
      }
    }
    // In bypass, a full queue counts one overflow per packet, however many samples that packet
    // lost.
    if (overflowed) engine_.overflows.fetch_add(1);
    // Counts every frame taken from the endpoint, including frames that were dropped.
    engine_.capturedFrames.fetch_add(packetFrames);
    check(capture_->ReleaseBuffer(packetFrames));
    check(capture_->GetNextPacketSize(&packetFrames));
  }
  return peak;
}

// Moves what the conversion's output ring holds now through the pitch shifter into the output
// queue, then copies the conversion's figures.
void Session::handOffConverted() {
  const float semitones = engine_.pitchSemitones.load();
  SampleRing& converted = conversion_->outputRing;
  uint64_t dropped = 0;
  // Takes only the count queued when the loop starts; samples added while it runs wait for the
  // next pass.
  for (uint64_t n = converted.queued(); n != 0; --n) {
    float sample = 0.0f;
    converted.pop(sample);
    // Here each dropped sample counts as one overflow, unlike the per-packet count in
    // drainCapture.
    if (!queue_.push(pitch_.process(sample, semitones))) ++dropped;
  }
  if (dropped != 0) engine_.overflows.fetch_add(dropped);
  engine_.inferenceMs.store(conversion_->inferenceMs.load());
  engine_.convertedBlocks.store(conversion_->convertedBlocks.load());
  engine_.droppedSamples.store(conversion_->droppedSamples.load());
}

// Fills the render buffer's room from the queue once it is primed; returns the output peak.
float Session::render() {
  UINT32 padding = 0;
  check(renderAudio_->GetCurrentPadding(&padding));
  // Padding at or above the buffer size leaves no room rather than wrapping the unsigned
  // subtraction.
  const UINT32 room = padding < renderFrames_ ? renderFrames_ - padding : 0;

  // Bypass plays as soon as the queue reaches the prefill level. A converting run also waits 80
  // ms: if the level is first reached at tick 1000, playback starts at the first pass at or after
  // tick 1080.
  bool enabled = primed_;
  if (!enabled && queue_.queued() >= prefillFrames_) {
    const ULONGLONG now = GetTickCount64();
    if (primeTick_ == 0) primeTick_ = now;
    enabled = !conversion_ || now - primeTick_ >= kConvertingPrimeMs;
  }

  float peak = 0.0f;
  if (room != 0) {
    BYTE* data = nullptr;
    check(render_->GetBuffer(room, &data));
    auto* frames = reinterpret_cast<float*>(data);
    bool underrun = false;
    uint64_t clicks = 0;
    for (UINT32 i = 0; i < room; ++i) {
      float sample = 0.0f;
      // Until playback is enabled, zeros are written; an empty queue also writes zero and marks an
      // underrun.
      if (enabled && !queue_.pop(sample)) underrun = true;
      if (std::fabs(sample - previousOutput_) > kClickJump) ++clicks;
      peak = std::max(peak, std::fabs(sample));
      previousOutput_ = sample;
      frames[i] = sample;
    }
    if (clicks != 0) engine_.clickCandidates.fetch_add(clicks);
    // An underrun unprimes the queue and restarts the prime wait, so it must refill to the prefill
    // level before it plays again.
    if (underrun) {
      engine_.underflows.fetch_add(1);
      primeTick_ = 0;
      enabled = false;
    }
    check(render_->ReleaseBuffer(room, 0));
    engine_.renderedFrames.fetch_add(room);
  }
  // Stored even when there was no room, so priming can complete in a pass that writes nothing.
  primed_ = enabled;
  return peak;
}

void Session::updateFigures(float inputPeak, float outputPeak, LONGLONG passStart) {
  // Peak hold with decay: a level of 0.5 and a pass peak of 0.1 give max(0.465, 0.1) = 0.465.
  engine_.inputLevel.store(std::max(engine_.inputLevel.load() * kMeterDecay, inputPeak));
  engine_.outputLevel.store(std::max(engine_.outputLevel.load() * kMeterDecay, outputPeak));
  const uint64_t queued = queue_.queued();
  engine_.queuedFrames.store(static_cast<uint32_t>(queued));
  // Converting adds the adapter's latency to the 80 ms priming wait; bypass uses the queued
  // frames, converted to milliseconds.
  const float pipelineMs =
      conversion_ ? static_cast<float>(conversion_->latencySamples()) /
                            static_cast<float>(kStreamFramesPerMs) +
                        kConversionLatencyMs
                  : static_cast<float>(queued) / static_cast<float>(kStreamFramesPerMs);
  // Stream latencies are in 100-ns units: 100000 + 100000 adds 20 ms.
  engine_.latencyMs.store(static_cast<float>(captureLatency_ + renderLatency_) / 10000.0f +
                          pipelineMs);
  LARGE_INTEGER passEnd;
  QueryPerformanceCounter(&passEnd);
  // Pass time as a share of the period: a 2 ms pass in a 20 ms period reads 10%.
  engine_.loadPercent.store(static_cast<float>(passEnd.QuadPart - passStart) * 100.0f /
                            static_cast<float>(frequency_) / period_);
}

}  // namespace

// The stop event is manual reset and starts unsignalled; start clears it again before each run.
AudioEngine::AudioEngine() : stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!stopEvent) throw std::runtime_error("CreateEvent failed");
}

// The set event ends the wait in serve, or makes run stop before streaming, so the join cannot
// wait on a stream that keeps running.
AudioEngine::~AudioEngine() {
  stop();
  if (audioThread.joinable()) audioThread.join();
}

// reap first joins a run that has already ended. A thread still joinable after that means a run is
// still live. The figures are reset only after that check, so no audio thread is writing them at
// the same time.
bool AudioEngine::start(const std::wstring& input, const std::wstring& output, int32_t bufferMs) {
  reap();
  if (audioThread.joinable()) return false;
  if (bufferMs != 10 && bufferMs != 20 && bufferMs != 40) return false;

  // Clearing the stop event before the thread starts keeps the previous run's stop from ending
  // this run.
  ResetEvent(stopEvent.get());
  error.store(0);
  underflows.store(0);
  overflows.store(0);
  discontinuities.store(0);
  startDiscontinuities.store(0);
  clickCandidates.store(0);
  capturedFrames.store(0);
  renderedFrames.store(0);
  droppedSamples.store(0);
  inputLevel.store(0.0f);
  outputLevel.store(0.0f);
  converting.store(false);
  inferenceMs.store(0.0f);
  convertedBlocks.store(0);
  queuedFrames.store(0);
  latencyMs.store(0.0f);
  loadPercent.store(0.0f);
  captureBufferFrames.store(0);
  renderBufferFrames.store(0);
  runs.fetch_add(1);
  state.store(EngineState::Starting);

  try {
    // If the thread cannot be created, the run is reported as Failed with kOutOfMemory.
    audioThread = std::thread(&AudioEngine::run, this, input, output, bufferMs);
  } catch (...) {
    state.store(EngineState::Failed);
    error.store(kOutOfMemory);
    return false;
  }
  return true;
}

// run stores Stopped or Failed before its last cleanup, so this join may still wait for the
// session and COM to be released.
void AudioEngine::reap() {
  const EngineState now = state.load();
  if ((now == EngineState::Stopped || now == EngineState::Failed) && audioThread.joinable())
    audioThread.join();
}

// A failed compare_exchange reloads seen and tests it again, so a concurrent Starting-to-Streaming
// change cannot lose the stop. Stopped and Failed are left as they are, and the event is set in
// every case.
void AudioEngine::stop() {
  EngineState seen = state.load();
  while ((seen == EngineState::Starting || seen == EngineState::Streaming) &&
         !state.compare_exchange_strong(seen, EngineState::Stopping)) {
  }
  SetEvent(stopEvent.get());
}

bool AudioEngine::stopSignalled() const {
  return WaitForSingleObject(stopEvent.get(), 0) == WAIT_OBJECT_0;
}

void AudioEngine::run(std::wstring input, std::wstring output, int32_t bufferMs) {
  // Flush-to-zero and denormals-are-zero: a decaying filter tail would otherwise settle on
  // subnormal values after speech and keep every pass on the processor's slow path.
  _mm_setcsr(_mm_getcsr() | 0x8040);
  // The result is kept so that CoUninitialize runs only after a successful initialization; a
  // failure is thrown inside the try and reported like any other.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Auto-reset events: each client signal wakes serve exactly once.
  Handle captureEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle renderEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE task = nullptr;
  std::unique_ptr<Session> session;
  try {
    if (FAILED(com)) throw com;
    if (!captureEvent || !renderEvent) throw kOutOfMemory;
    session = std::make_unique<Session>(*this, bufferMs);
    session->open(input, output, captureEvent.get(), renderEvent.get());
    session->startConversion(stopEvent.get());
    // A stop during open or conversion start ends here as Stopped, before any client has started.
    if (stopSignalled()) throw kCancelled;
    session->prefillSilence();
    DWORD taskIndex = 0;
    // A failed registration leaves task null; the run goes on without it.
    task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    session->startClients();
    // Only a run still in Starting moves to Streaming; a stop that has already set Stopping is
    // kept.
    if (!stopSignalled()) {
      EngineState starting = EngineState::Starting;
      state.compare_exchange_strong(starting, EngineState::Streaming);
    }
    session->serve(stopEvent.get(), captureEvent.get(), renderEvent.get());
    session->stopClients();
    session->shutdownConversion();
    state.store(EngineState::Stopped);
    session.reset();
  } catch (HRESULT hr) {
    session.reset();
    // An HRESULT failure after a stop is reported as a plain Stop, and error stays 0.
    if (stopSignalled()) {
      state.store(EngineState::Stopped);
    } else {
      error.store(hr);
      state.store(EngineState::Failed);
    }
  } catch (...) {
    session.reset();
    error.store(kFail);
    state.store(EngineState::Failed);
  }

  if (task) AvRevertMmThreadCharacteristics(task);
  captureEvent = Handle();
  renderEvent = Handle();
  if (SUCCEEDED(com)) CoUninitialize();
  // Meters and the converting flag are cleared so the window shows no stale values from the ended
  // run.
  inputLevel.store(0.0f);
  outputLevel.store(0.0f);
  converting.store(false);
}

}  // namespace tolvek

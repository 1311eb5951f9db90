#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <thread>

#include "core/com_ptr.h"
#include "core/sample_ring.h"
#include "core/voice_conversion.h"

namespace tolvek {

// Bridges the audio thread and the voice-conversion worker process. The audio thread pushes
// microphone samples into inputRing and pops converted samples from outputRing without ever
// blocking; the adapter's I/O thread exchanges them with the worker over two anonymous pipes,
// one block of 15360 samples at a time.
//
// Holds 512 KiB of ring storage: always make it on the heap (operator new honours its 64-byte
// alignment, so each ring counter keeps its cache line to itself).
class SeedVcAdapter final : public VoiceConversionEngine {
 public:
  static constexpr std::uint32_t kBlockSamples = 15360;     // 320 ms at 48 kHz
  static constexpr std::uint64_t kOverloadSamples = 30720;  // two blocks, in either ring
  static constexpr std::uint32_t kHelloTimeoutMs = 180000;
  static constexpr std::uint32_t kReplyTimeoutMs = 10000;

  SeedVcAdapter() = default;
  SeedVcAdapter(const SeedVcAdapter&) = delete;
  SeedVcAdapter& operator=(const SeedVcAdapter&) = delete;
  ~SeedVcAdapter() override;

  LoadResult loadModel(const std::filesystem::path& configPath) override;
  bool initialize(const EngineConfig& config) override;
  void process(std::span<const float> input, std::span<float> output) override;
  void setStrength(float value) override;
  void setPitchOffset(float semitones) override;
  void setFormantOffset(float offset) override;
  int latencySamples() const override;
  int health() const override;
  void shutdown() override;

  SampleRing inputRing;   // producer: audio thread; consumer: I/O thread
  SampleRing outputRing;  // producer: I/O thread; consumer: audio thread
  Handle workerProcess;
  Handle workerJob;  // kills the worker and its children when closed
  Handle toWorker;
  Handle fromWorker;
  void* stopEvent = nullptr;  // borrowed from the engine: never signalled or closed here
  std::thread ioThread;
  std::atomic<bool> stopRequested{false};
  std::atomic<std::int32_t> currentHealth{Unavailable};
  std::atomic<float> strength{0.5f};
  std::atomic<bool> resyncPending{false};
  std::filesystem::path configPath;
  std::atomic<float> inferenceMs{0.0f};
  std::atomic<std::uint64_t> convertedBlocks{0};
  std::atomic<std::uint64_t> droppedSamples{0};
  std::uint32_t replyTimeoutMs = kReplyTimeoutMs;  // for the header and for the samples; tests shorten it

 private:
  friend struct SeedVcAdapterTestAccess;

  bool readBytes(void* buffer, std::uint32_t count, std::uint32_t timeoutMs);
  void run() noexcept;
};

}  // namespace tolvek

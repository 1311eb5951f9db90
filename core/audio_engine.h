#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/windows/handle.h"

namespace tolvek {

enum class EngineState : int32_t {
  Stopped = 0,
  Starting = 1,
  Streaming = 2,
  Stopping = 3,
  Failed = 4,
};

// The real-time audio path: one audio thread per run captures the microphone and renders to
// the output endpoint. The window thread writes the parameters and reads the results through
// the public atomic fields; nothing else is shared and no lock is taken.
class AudioEngine {
 public:
  AudioEngine();
  // Stops and joins a running audio thread.
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Starts one run; false while a previous run's thread still runs, for a buffer length
  // other than 10, 20 or 40 ms, or when the thread cannot be started.
  bool start(const std::wstring& input, const std::wstring& output, int32_t bufferMs);
  // Asks the current run to end; never blocks.
  void stop();
  // Joins the audio thread once its run has ended.
  void reap();

  // Runs begun: `start` counts each start that passes its checks. A run that fails at once
  // ends in the state the run before it ended in; this count still tells them apart.
  std::atomic<uint64_t> runs{0};

  // Results, written by the audio thread.
  std::atomic<EngineState> state{EngineState::Stopped};
  std::atomic<int32_t> error{0};  // HRESULT of the last failure
  std::atomic<uint64_t> underflows{0};
  std::atomic<uint64_t> overflows{0};
  std::atomic<uint64_t> discontinuities{0};
  std::atomic<uint64_t> startDiscontinuities{0};
  std::atomic<uint64_t> clickCandidates{0};
  std::atomic<uint64_t> capturedFrames{0};
  std::atomic<uint64_t> renderedFrames{0};
  std::atomic<float> inputLevel{0.0f};
  std::atomic<float> outputLevel{0.0f};
  std::atomic<float> latencyMs{0.0f};
  std::atomic<float> loadPercent{0.0f};

  // Parameters, written by the window and read by the audio thread in every pass.
  std::atomic<bool> bypass{true};
  std::atomic<bool> dsp{false};
  std::atomic<float> pitchSemitones{0.0f};
  std::atomic<float> inputGain{1.0f};
  std::atomic<float> gateDb{-48.0f};
  std::atomic<float> strength{0.5f};

  std::atomic<uint32_t> captureBufferFrames{0};
  std::atomic<uint32_t> renderBufferFrames{0};
  std::atomic<uint32_t> queuedFrames{0};
  // "seed-vc.ini" in the data root; set once, before the first start.
  std::filesystem::path configPath;
  std::atomic<bool> converting{false};
  std::atomic<float> inferenceMs{0.0f};
  std::atomic<uint64_t> convertedBlocks{0};
  std::atomic<uint64_t> droppedSamples{0};

 private:
  // The audio thread's body: one run, reported only through `state` and `error`.
  void run(std::wstring input, std::wstring output, int32_t bufferMs);
  bool stopSignalled() const;

  std::thread audioThread;
  Handle stopEvent;  // manual reset; lent to the run's conversion engine
};

}  // namespace tolvek

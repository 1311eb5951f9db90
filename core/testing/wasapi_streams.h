#pragma once

#include <mmdeviceapi.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tolvek::testing {

// The PulseAudio null sinks that the test runner makes: their names come from
// TOLVEK_TEST_SINK_A and TOLVEK_TEST_SINK_B; Wine lists each as a render endpoint named
// by its description and a capture endpoint "Monitor of <description>".
inline constexpr const wchar_t* kSinkA = L"TolvekQor Test A";
inline constexpr const wchar_t* kSinkB = L"TolvekQor Test B";
inline constexpr const wchar_t* kVirtualSink = L"トルベぽこ マイク";

// What a recording holds of a sine tone: its peak level (the 99th percentile of the
// magnitudes) and its frequency (from the median period between rising zero crossings).
// Both stand up to the silence before the tone and the short gaps Wine leaves in a stream.
struct Tone {
  float peak = 0.0f;
  double frequency = 0.0;
};
Tone toneOf(std::vector<float> samples);

// Empty when both variables are set, else a text naming what is missing.
std::string missingSinkEnvironment();

// The identifier of the active endpoint of `flow` with exactly this friendly name, or empty.
std::wstring endpointNamed(EDataFlow flow, const std::wstring& name);

// Plays a sine wave into a render endpoint (48 kHz mono float, shared) until destroyed.
class TonePlayer {
 public:
  TonePlayer(std::wstring endpoint, double frequency, float amplitude);
  ~TonePlayer();
  // 0 while playing, else the HRESULT that ended it.
  HRESULT failure() const { return failure_; }

 private:
  void play(std::stop_token stop);

  std::wstring endpoint_;
  double frequency_;
  float amplitude_;
  std::atomic<HRESULT> failure_{S_OK};
  std::jthread thread_;
};

// Records a capture endpoint (48 kHz mono float, shared) until destroyed.
class Recorder {
 public:
  explicit Recorder(std::wstring endpoint);
  ~Recorder();
  std::vector<float> samples() const;
  HRESULT failure() const { return failure_; }

 private:
  void record(std::stop_token stop);

  std::wstring endpoint_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::atomic<HRESULT> failure_{S_OK};
  std::jthread thread_;
};

}  // namespace tolvek::testing

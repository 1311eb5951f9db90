#pragma once

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tolvek::testing {

// The Core Audio calls a script can make fail.
enum class Call {
  CreateEnumerator,
  EnumAudioEndpoints,
  GetCount,
  Item,
  GetId,
  OpenPropertyStore,
  GetValue,
  GetDevice,
  GetState,
  Activate,
  Initialize,
  SetEventHandle,
  GetService,
  GetBufferSize,
  GetStreamLatency,
  Start,
  Stop,
  GetCurrentPadding,
  GetNextPacketSize,
  CaptureGetBuffer,
  CaptureReleaseBuffer,
  RenderGetBuffer,
  RenderReleaseBuffer,
};

enum class NameKind { Text, Missing, NotText };

struct Endpoint {
  std::wstring id;
  EDataFlow flow = eRender;
  std::wstring name;
  NameKind nameKind = NameKind::Text;
  DWORD state = DEVICE_STATE_ACTIVE;
  UINT32 bufferFrames = 960;
  REFERENCE_TIME latency = 0;
};

struct Packet {
  std::vector<float> samples;
  DWORD flags = 0;
};

// What the product passed to IAudioClient::Initialize.
struct InitializeCall {
  AUDCLNT_SHAREMODE shareMode;
  DWORD streamFlags;
  REFERENCE_TIME bufferDuration;
  REFERENCE_TIME periodicity;
  WAVEFORMATEX format;
  bool sessionGiven;
};

struct RenderRelease {
  UINT32 frames;
  DWORD flags;
};

// Scripted stand-ins for the system's audio endpoints, registered for this process as the
// MMDeviceEnumerator class so that CoCreateInstance hands them to the product. Construct
// and destroy on a thread in the multithreaded apartment.
//
// Stepping: in step mode the audio thread parks at the start of every pass (its first
// GetNextPacketSize) until step() lets one pass run; step() returns once that pass has
// ended and the thread is parked again, so the engine's fields are settled.
class FakeCoreAudio {
 public:
  FakeCoreAudio();
  ~FakeCoreAudio();
  FakeCoreAudio(const FakeCoreAudio&) = delete;
  FakeCoreAudio& operator=(const FakeCoreAudio&) = delete;

  void add(Endpoint endpoint);
  void setState(const std::wstring& id, DWORD state);
  // Makes `call` fail with `hr` on the endpoint `id` (any endpoint when `id` is empty).
  void fail(Call call, HRESULT hr, const std::wstring& id = L"");
  // Holds the audio thread inside `call` until release(); for stopping during set-up.
  void block(Call call);
  void waitBlocked();
  void release();

  void push(Packet packet);
  void setPadding(UINT32 frames);

  void stepMode();
  // Runs one pass; false when the run ended instead.
  bool step();
  void freeRun();
  // Signals the capture event once without stepping.
  void signalCapture();

  std::vector<float> rendered() const;
  std::vector<RenderRelease> renderReleases() const;
  std::vector<InitializeCall> initializeCalls() const;
  bool captureStopped() const;
  bool renderStopped() const;
  // COM objects the product still holds.
  long liveObjects() const { return live_.load(); }

  // Below: the script, public only for the fake objects in fake_core_audio.cpp, which read
  // and change these fields themselves while holding mutex_; Access adds the scripted result
  // of a call and the endpoint lookup. Tests use the functions above.
  struct Access;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Endpoint> endpoints_;
  std::map<std::pair<Call, std::wstring>, HRESULT> failures_;
  Call blockedCall_ = Call::CreateEnumerator;
  bool blocking_ = false;
  bool blocked_ = false;

  std::deque<Packet> packets_;
  UINT32 padding_ = 0;
  HANDLE captureEvent_ = nullptr;
  UINT32 renderBufferFrames_ = 0;
  std::vector<float> renderBuffer_;
  std::vector<float> rendered_;
  std::vector<RenderRelease> releases_;
  std::vector<InitializeCall> initializeCalls_;
  bool captureStopped_ = false;
  bool renderStopped_ = false;

  bool stepping_ = false;
  bool passOpen_ = false;
  int tokens_ = 0;
  uint64_t arrivals_ = 0;
  uint64_t consumed_ = 0;

  std::atomic<long> live_{0};
  IClassFactory* factory_ = nullptr;
  DWORD cookie_ = 0;
};

// Called on the audio thread when the render client starts and when it stops, for tests
// that watch what that thread does while streaming.
extern void (*onStreamingChanged)(bool streaming);

}  // namespace tolvek::testing

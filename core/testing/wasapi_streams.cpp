/*
 * Runs real shared-mode WASAPI streams for tests. TonePlayer renders a sine wave and Recorder
 * captures samples, each on its own jthread inside a multithreaded COM apartment. Both open their
 * endpoint through openClient as a mono float stream at kStreamRateHz. A failing call throws its
 * HRESULT through check; the thread stores it in failure_ and ends. toneOf measures a recording,
 * and missingSinkEnvironment and endpointNamed locate the test sinks.
 */
#include "core/testing/wasapi_streams.h"

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "core/com_ptr.h"
#include "core/devices.h"
#include "core/stream_format.h"

namespace tolvek::testing {
namespace {

// REFERENCE_TIME counts 100-nanosecond units, so 1,000,000 units is 100 ms.
constexpr REFERENCE_TIME kBuffer = 1000000;  // 100 ms

WAVEFORMATEX monoFloat() {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  format.nChannels = 1;
  format.nSamplesPerSec = kStreamRateHz;
  // One 32-bit float per frame for a single channel, so a frame is 4 bytes and the byte rate is
  // the sample rate times 4.
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  format.wBitsPerSample = 32;
  return format;
}

Com<IAudioClient> openClient(const std::wstring& endpoint) {
  Com<IMMDeviceEnumerator> enumerator;
  check(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                         out(enumerator)));
  Com<IMMDevice> device;
  check(enumerator->GetDevice(endpoint.c_str(), device.put()));
  Com<IAudioClient> client;
  check(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, out(client)));
  const WAVEFORMATEX format = monoFloat();
  // AUTOCONVERTPCM with SRC_DEFAULT_QUALITY lets a shared stream open in this format even when the
  // engine's mix format differs.
  check(client->Initialize(
      AUDCLNT_SHAREMODE_SHARED,
      AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY, kBuffer, 0,
      &format, nullptr));
  return client;
}

// Declared before the try block in each thread, so CoUninitialize runs only after every Com
// pointer inside it has been released.
struct ComApartment {
  ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComApartment() { CoUninitialize(); }
};

}  // namespace

std::string missingSinkEnvironment() {
  std::string missing;
  for (const char* name : {"TOLVEK_TEST_SINK_A", "TOLVEK_TEST_SINK_B"}) {
    const char* value = std::getenv(name);
    // An unset or empty variable counts as missing; with both missing the result is
    // "TOLVEK_TEST_SINK_A, TOLVEK_TEST_SINK_B".
    if (!value || !*value) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  return missing;
}

std::wstring endpointNamed(EDataFlow flow, const std::wstring& name) {
  // The first device with an exact name match wins.
  for (const Device& device : devices(flow))
    if (device.name == name) return device.id;
  return {};
}

TonePlayer::TonePlayer(std::wstring endpoint, double frequency, float amplitude)
    : endpoint_(std::move(endpoint)),
      frequency_(frequency),
      amplitude_(amplitude),
      thread_([this](std::stop_token stop) { play(stop); }) {}

TonePlayer::~TonePlayer() = default;

void TonePlayer::play(std::stop_token stop) {
  ComApartment apartment;
  try {
    Com<IAudioClient> client = openClient(endpoint_);
    Com<IAudioRenderClient> render;
    check(client->GetService(IID_IAudioRenderClient, out(render)));
    UINT32 size = 0;
    check(client->GetBufferSize(&size));
    check(client->Start());
    uint64_t position = 0;
    while (!stop.stop_requested()) {
      UINT32 padding = 0;
      check(client->GetCurrentPadding(&padding));
      // room is the number of free frames; filling all of it keeps the buffer full, and a full
      // buffer skips the write. position keeps counting across passes, so the sine continues
      // without a jump.
      if (const UINT32 room = size - padding; room != 0) {
        BYTE* data = nullptr;
        check(render->GetBuffer(room, &data));
        auto* frames = reinterpret_cast<float*>(data);
        for (UINT32 i = 0; i < room; ++i, ++position)
          frames[i] = amplitude_ * static_cast<float>(std::sin(2 * std::numbers::pi * frequency_ *
                                                               position / kStreamRateHz));
        check(render->ReleaseBuffer(room, 0));
      }
      // Polls every 5 ms instead of waiting on an event.
      Sleep(5);
    }
    client->Stop();
  } catch (HRESULT hr) {
    failure_ = hr;
  }
}

Recorder::Recorder(std::wstring endpoint)
    : endpoint_(std::move(endpoint)), thread_([this](std::stop_token stop) { record(stop); }) {}

Recorder::~Recorder() = default;

std::vector<float> Recorder::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

void Recorder::record(std::stop_token stop) {
  ComApartment apartment;
  try {
    Com<IAudioClient> client = openClient(endpoint_);
    Com<IAudioCaptureClient> capture;
    check(client->GetService(IID_IAudioCaptureClient, out(capture)));
    check(client->Start());
    while (!stop.stop_requested()) {
      UINT32 frames = 0;
      check(capture->GetNextPacketSize(&frames));
      while (frames != 0) {
        BYTE* data = nullptr;
        DWORD flags = 0;
        // GetBuffer replaces frames with this packet's size; a silent packet is stored as zeros
        // without reading data.
        check(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
        const auto* samples = reinterpret_cast<const float*>(data);
        {
          std::lock_guard lock(mutex_);
          for (UINT32 i = 0; i < frames; ++i)
            samples_.push_back((flags & AUDCLNT_BUFFERFLAGS_SILENT) ? 0.0f : samples[i]);
        }
        check(capture->ReleaseBuffer(frames));
        // Drains every queued packet before sleeping again.
        check(capture->GetNextPacketSize(&frames));
      }
      Sleep(5);
    }
    client->Stop();
  } catch (HRESULT hr) {
    failure_ = hr;
  }
}

Tone toneOf(std::vector<float> samples) {
  std::vector<size_t> periods;
  size_t lastRise = 0;
  // lastRise 0 means no rise has been seen yet; i starts at 1, so no rise can fall at index 0.
  // Rises at 100 and 209 give a period of 109 samples.
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (lastRise != 0) periods.push_back(i - lastRise);
      lastRise = i;
    }
  }
  Tone tone;
  if (!periods.empty()) {
    // The median period resists stray crossings from gaps; frequency is the rate divided by it.
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    tone.frequency = double{kStreamRateHz} / static_cast<double>(periods[periods.size() / 2]);
  }
  for (float& s : samples) s = std::fabs(s);
  if (!samples.empty()) {
    // For 1000 samples the index is 990, so the loudest 1% are ignored.
    auto at = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() * 99 / 100);
    std::nth_element(samples.begin(), at, samples.end());
    tone.peak = *at;
  }
  return tone;
}

}  // namespace tolvek::testing

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/audio/ring.h"
#include "internal/uac1/descriptors.h"

namespace uac1 {

// Transfer status of a stalled control request (negated EPIPE).
inline constexpr std::int32_t statusStall = -32;

// The fields of an 8-byte SETUP packet.
struct Setup {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
};

// Decodes a SETUP packet (little-endian); fewer than 8 bytes give
// "setup packet too short" and a zero Setup.
std::string ParseSetup(std::span<const std::uint8_t> bytes, Setup& out);

struct ControlResult {
  std::vector<std::uint8_t> reply;  // empty for OUT requests and stalls
  std::int32_t status = 0;          // 0 or statusStall
};

// The emulated USB Audio Class 1 device: control requests, stream state and
// the sample path through its loop-back ring. Safe to use from any thread.
class Device {
 public:
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::int64_t Number;
  const std::string BusID;  // "1-<Number>"
  const uac1::Descriptors Descriptors;
  audio::Ring Buffer;

  ControlResult HandleControl(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                              std::uint16_t wIndex, std::uint16_t wLength,
                              std::span<const std::uint8_t> outData);

  bool PlaybackActive() const;
  bool CaptureActive() const;
  // Speaker-side bytes into the ring; returns bytes accepted, 0 when the
  // speaker stream is closed. The caller's bytes are not changed.
  std::int64_t WritePlayback(std::span<const std::uint8_t> bytes);
  // Fills into from the ring (silence where it ran dry); returns bytes taken
  // from the ring. A closed microphone stream gives zeros and 0.
  std::int64_t ReadCapture(std::span<std::uint8_t> into);
  const std::string& Product() const { return Descriptors.Product; }

 private:
  friend std::string NewDevice(std::int64_t, std::int64_t, std::unique_ptr<Device>&);
  Device(std::int64_t number, uac1::Descriptors descriptors, std::int64_t ringBytes);

  static constexpr std::size_t kUnits = 6;
  ControlResult standardRequest(std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex);
  ControlResult classRequest(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                             std::uint16_t wIndex, std::span<const std::uint8_t> outData);
  ControlResult sampleRateRequest(std::uint8_t bRequest, std::span<const std::uint8_t> outData);
  ControlResult featureRequest(std::uint8_t unit, std::uint8_t selector, std::uint8_t bRequest,
                               std::span<const std::uint8_t> outData);
  // A feature unit's settings, read together under the lock.
  struct Feature {
    bool muted = false;
    std::int16_t volume = 0;  // 1/256 dB
    // Unmuted at or above 0 dB: the samples pass unchanged.
    bool unity() const { return !muted && volume >= 0; }
  };
  Feature feature(std::uint8_t unit) const;
  static void applyFeature(std::span<std::uint8_t> samples, Feature feature);

  mutable std::mutex mu_;
  std::uint8_t configuration_ = 0;
  std::array<std::uint8_t, 3> altSetting_{};  // interfaces 0, 1, 2
  std::uint32_t sampleRate_ = 48000;
  std::array<bool, kUnits> mute_{};
  std::array<std::int16_t, kUnits> volume_{};  // 1/256 dB
};

// Makes the device with that number (its cable number) and a loop-back ring
// of ringMs milliseconds (clamped to 10..2000); returns an error and no device
// when the number is not 1..255.
std::string NewDevice(std::int64_t number, std::int64_t ringMs, std::unique_ptr<Device>& out);

// The bus identifier of the device with this number: "1-<number>".
std::string BusIDOf(std::int64_t number);

}  // namespace uac1

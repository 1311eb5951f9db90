/*
 * Emulates a USB Audio Class 1 device's control endpoint and its sample path. HandleControl takes
 * the mutex once and sends standard requests to standardRequest and all others to classRequest.
 * classRequest picks sampleRateRequest for the two streaming endpoints or featureRequest for
 * feature units 2 and 5, and HandleControl then trims the reply to wLength. Configuration,
 * alternate settings, sample rate, mute and volume live behind mu_, and stream changes empty the
 * ring Buffer. WritePlayback and ReadCapture read that state under the lock, then move bytes
 * through the ring outside it, muting or scaling them with applyFeature.
 */
#include "internal/uac1/device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace uac1 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Standard requests.
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kSetAddress = 5;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;
constexpr std::uint8_t kSynchFrame = 12;

// Audio-class requests.
constexpr std::uint8_t kSetCur = 0x01;
constexpr std::uint8_t kGetCur = 0x81;
constexpr std::uint8_t kGetMin = 0x82;
constexpr std::uint8_t kGetMax = 0x83;
constexpr std::uint8_t kGetRes = 0x84;

// Recipient values from the low five bits of bmRequestType.
constexpr std::uint8_t kRecipientInterface = 1;
constexpr std::uint8_t kRecipientEndpoint = 2;
// Control selectors arrive in the high byte of wValue. Unit IDs arrive in the high byte of wIndex.
constexpr std::uint8_t kSamplingFreqControl = 1;
constexpr std::uint8_t kMuteControl = 1;
constexpr std::uint8_t kVolumeControl = 2;
constexpr std::uint8_t kSpeakerUnit = 2;
constexpr std::uint8_t kMicrophoneUnit = 5;

constexpr std::uint32_t kSampleRate = 48000;
// -15360 / 256 = -60 dB. GET_MIN reports this value, and applyFeature clamps any lower setting up
// to it.
constexpr std::int16_t kMinVolume = -15360;  // -60 dB in 1/256 dB
// 48000 samples * 2 channels * 2 bytes / 1000 ms = 192. NewDevice multiplies the ring length in ms
// by this.
constexpr std::int64_t kBytesPerMs = 192;    // 48 kHz, 2 channels, 16 bits
// WritePlayback copies to mute or scale into this much stack before it needs
// the heap (about 20 ms of audio: every transfer of a normal stream).
constexpr std::size_t kStackCopy = 4096;

std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }

// Nearest integer, halves away from zero, for |x| < 2^31; x - trunc(x) is
// exact, so the halfway test is too. Faster than std::lround per sample.
int roundHalfAwayFromZero(double x) {
  // The cast truncates toward zero, so fraction has the same sign as x. For 2.5: whole 2, fraction
  // 0.5, result 3. For -2.5: whole -2, fraction -0.5, result -3.
  const int whole = static_cast<int>(x);
  const double fraction = x - whole;
  if (fraction >= 0.5) return whole + 1;
  if (fraction <= -0.5) return whole - 1;
  return whole;
}

// Status 0 with an optional reply. A stall carries no reply bytes.
ControlResult ok(Bytes reply = {}) { return {std::move(reply), 0}; }
ControlResult stall() { return {{}, statusStall}; }

}  // namespace

// Reads only the first 8 bytes, so longer input is accepted. On short input out is reset, so no
// fields are left from an earlier parse.
std::string ParseSetup(std::span<const std::uint8_t> b, Setup& out) {
  if (b.size() < 8) {
    out = {};
    return "setup packet too short";
  }
  out.bmRequestType = b[0];
  out.bRequest = b[1];
  // Low byte first: bytes 00 02 give 0x0200.
  out.wValue = static_cast<std::uint16_t>(b[2] | b[3] << 8);
  out.wIndex = static_cast<std::uint16_t>(b[4] | b[5] << 8);
  out.wLength = static_cast<std::uint16_t>(b[6] | b[7] << 8);
  return {};
}

// "1-" plus at most 20 characters for a long long, plus the terminator, fits in 32 bytes.
std::string BusIDOf(std::int64_t number) {
  char id[32];
  std::snprintf(id, sizeof id, "1-%lld", static_cast<long long>(number));
  return id;
}

// Descriptors are built first, so a bad number returns its error before out is touched. The ring
// is sized in bytes after clamping: 5 ms becomes 10 ms, giving 1920 bytes, and 40 ms gives 7680.
std::string NewDevice(std::int64_t number, std::int64_t ringMs, std::unique_ptr<Device>& out) {
  uac1::Descriptors descriptors;
  if (std::string err = NewDescriptors(number, descriptors); !err.empty()) return err;
  const std::int64_t ms = std::clamp<std::int64_t>(ringMs, 10, 2000);
  // new is called directly because the constructor is private and only this friend may reach it.
  out.reset(new Device(number, std::move(descriptors), ms * kBytesPerMs));
  return {};
}

Device::Device(std::int64_t number, uac1::Descriptors descriptors, std::int64_t ringBytes)
    : Number(number), BusID(BusIDOf(number)), Descriptors(std::move(descriptors)), Buffer(ringBytes) {}

ControlResult Device::HandleControl(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                                    std::uint16_t wIndex, std::uint16_t wLength,
                                    std::span<const std::uint8_t> outData) {
  // One lock covers dispatch and every state change, so feature() and the stream checks never see
  // a request half applied.
  std::lock_guard lock(mu_);
  // Bits 5..6 give the request type. Only 0 (standard) is split off; class and vendor types both
  // go to classRequest.
  const bool standard = (bmRequestType & 0x60) == 0;
  ControlResult r = standard ? standardRequest(bRequest, wValue, wIndex)
                             : classRequest(bmRequestType, bRequest, wValue, wIndex, outData);
  // Replies longer than the host asked for are cut. GET_STATUS with wLength 1 returns one byte,
  // and wLength 0 returns none.
  if (r.reply.size() > wLength) r.reply.resize(wLength);
  return r;
}

ControlResult Device::standardRequest(std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex) {
  switch (bRequest) {
    // Status and SYNCH_FRAME answer two zero bytes. The feature and address requests are accepted
    // without storing anything.
    case kGetStatus:
    case kSynchFrame:
      return ok({0, 0});
    case kClearFeature:
    case kSetFeature:
    case kSetAddress:
      return ok();
    case kGetDescriptor: {
      // The descriptor type is in wValue's high byte and the index in its low byte. wIndex, which
      // holds the language for strings, is ignored.
      const Bytes* d = Descriptors.GetDescriptor(hi(wValue), lo(wValue));
      return d ? ok(*d) : stall();
    }
    case kGetConfiguration:
      return ok({configuration_});
    case kSetConfiguration:
      // Only configurations 0 and 1 exist, and wValue's high byte is ignored. Any accepted
      // SET_CONFIGURATION, even a repeat of 1, returns every interface to alternate 0 and empties
      // the ring, which closes both streams.
      if (lo(wValue) > 1) return stall();
      configuration_ = lo(wValue);
      altSetting_ = {};
      Buffer.Reset();
      return ok();
    case kGetInterface:
      // Readable in any configuration. The interface comes from wIndex's low byte, so 0x0102 reads
      // interface 2.
      if (lo(wIndex) >= altSetting_.size()) return stall();
      return ok({altSetting_[lo(wIndex)]});
    case kSetInterface: {
      const std::uint8_t iface = lo(wIndex);
      const std::uint8_t alt = lo(wValue);
      // Needs configuration 1. Interface 0 has only alternate 0, and interfaces 1 and 2 have
      // alternates 0 and 1. Setting interface 0 leaves the ring alone. Setting interface 1 or 2
      // empties it, even when the alternate does not change.
      if (configuration_ != 1 || iface > 2 || alt > 1 || (iface == 0 && alt == 1)) return stall();
      altSetting_[iface] = alt;
      if (iface != 0) Buffer.Reset();
      return ok();
    }
    default:
      return stall();
  }
}

ControlResult Device::classRequest(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                                   std::uint16_t wIndex, std::span<const std::uint8_t> outData) {
  // Sampling-frequency requests must name endpoint 0x01 or 0x82 in wIndex's low byte. Feature
  // requests must name interface 0 with unit 2 or 5 in the high byte. Every other class request
  // stalls.
  const std::uint8_t recipient = bmRequestType & 0x1F;
  const std::uint8_t selector = hi(wValue);
  if (recipient == kRecipientEndpoint && selector == kSamplingFreqControl &&
      (lo(wIndex) == 0x01 || lo(wIndex) == 0x82)) {
    return sampleRateRequest(bRequest, outData);
  }
  if (recipient == kRecipientInterface && lo(wIndex) == 0 &&
      (hi(wIndex) == kSpeakerUnit || hi(wIndex) == kMicrophoneUnit)) {
    return featureRequest(hi(wIndex), selector, bRequest, outData);
  }
  return stall();
}

ControlResult Device::sampleRateRequest(std::uint8_t bRequest, std::span<const std::uint8_t> outData) {
  switch (bRequest) {
    case kSetCur: {
      // A data stage under 3 bytes is accepted and ignored. Only exactly 48000 is stored; any
      // other rate stalls and leaves sampleRate_ as it was.
      if (outData.size() < 3) return ok();
      // 24-bit little-endian: 80 BB 00 = 0xBB80 = 48000. Bytes past the third are ignored.
      const std::uint32_t rate = outData[0] | outData[1] << 8 | outData[2] << 16;
      if (rate != kSampleRate) return stall();
      sampleRate_ = rate;
      return ok();
    }
    case kGetCur:
      return ok({static_cast<std::uint8_t>(sampleRate_), static_cast<std::uint8_t>(sampleRate_ >> 8),
                 static_cast<std::uint8_t>(sampleRate_ >> 16)});
    case kGetMin:
    case kGetMax:
      // Minimum and maximum are both 48000, with a resolution of 1 Hz.
      return ok({0x80, 0xBB, 0x00});
    case kGetRes:
      return ok({0x01, 0x00, 0x00});
    default:
      return stall();  // an endpoint is no feature unit
  }
}

ControlResult Device::featureRequest(std::uint8_t unit, std::uint8_t selector, std::uint8_t bRequest,
                                     std::span<const std::uint8_t> outData) {
  // Mute: any nonzero byte mutes, and SET_CUR with no data changes nothing. The channel in
  // wValue's low byte is not looked at, so all channels of a unit share one setting.
  if (selector == kMuteControl) {
    if (bRequest == kSetCur) {
      if (!outData.empty()) mute_[unit] = outData[0] != 0;
      return ok();
    }
    if (bRequest == kGetCur) return ok({static_cast<std::uint8_t>(mute_[unit] ? 1 : 0)});
    return stall();
  }
  if (selector == kVolumeControl) {
    // v is taken before any SET_CUR; it only feeds GET_CUR. GET_RES 00 01 = 0x0100 = 256, that is
    // 1 dB. GET_MIN 00 C4 = 0xC400 = -15360.
    const auto v = static_cast<std::uint16_t>(volume_[unit]);
    switch (bRequest) {
      case kSetCur:
        // Stored without a range check, positive values and -32768 included. Fewer than two bytes
        // leaves the volume unchanged.
        if (outData.size() >= 2) volume_[unit] = static_cast<std::int16_t>(outData[0] | outData[1] << 8);
        return ok();
      case kGetCur:
        return ok({lo(v), hi(v)});
      case kGetMin:
        return ok({lo(static_cast<std::uint16_t>(kMinVolume)), hi(static_cast<std::uint16_t>(kMinVolume))});
      case kGetMax:
        return ok({0x00, 0x00});
      case kGetRes:
        return ok({0x00, 0x01});
      default:
        return stall();
    }
  }
  return stall();
}

// Playback is open only while configuration 1 has interface 1 on alternate 1. Capture is open
// likewise, with interface 2.
bool Device::PlaybackActive() const {
  std::lock_guard lock(mu_);
  return configuration_ == 1 && altSetting_[1] == 1;
}

bool Device::CaptureActive() const {
  std::lock_guard lock(mu_);
  return configuration_ == 1 && altSetting_[2] == 1;
}

std::int64_t Device::WritePlayback(std::span<const std::uint8_t> bytes) {
  // A closed speaker stream stores nothing and returns 0.
  if (!PlaybackActive()) return 0;
  const Feature speaker = feature(kSpeakerUnit);
  // At unity the caller's bytes go straight in. Otherwise a copy is muted or scaled, so the
  // caller's span is never written.
  if (speaker.unity()) return Buffer.Write(bytes);
  std::array<std::uint8_t, kStackCopy> stack;
  Bytes heap;
  std::span<std::uint8_t> copy;
  // Up to 4096 bytes use the stack array. Larger writes get a heap vector of exactly their size,
  // so the whole write is scaled.
  if (bytes.size() <= stack.size()) {
    copy = std::span(stack).first(bytes.size());
  } else {
    heap.resize(bytes.size());
    copy = heap;
  }
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  applyFeature(copy, speaker);
  return Buffer.Write(copy);
}

std::int64_t Device::ReadCapture(std::span<std::uint8_t> into) {
  // A closed microphone stream zero-fills into and leaves the ring untouched.
  if (!CaptureActive()) {
    std::fill(into.begin(), into.end(), 0);
    return 0;
  }
  // The return counts only bytes that came from the ring. Mute or volume then acts on the whole
  // span, so a muted microphone still drains the ring.
  const std::int64_t taken = Buffer.ReadSilence(into);
  applyFeature(into, feature(kMicrophoneUnit));
  return taken;
}

Device::Feature Device::feature(std::uint8_t unit) const {
  std::lock_guard lock(mu_);
  return {mute_[unit], volume_[unit]};
}

// Mute zeros every byte, including an odd last one. Volumes at or above 0 are left at unity.
// Otherwise gain = 10^((volume/256)/20) = 10^(volume/5120). For -2560: 10^-0.5 = 0.3162, so 10000
// becomes 3162. Volumes below -15360 use -15360, a gain of 0.001.
void Device::applyFeature(std::span<std::uint8_t> samples, Feature feature) {
  if (feature.muted) {
    std::fill(samples.begin(), samples.end(), 0);
    return;
  }
  if (feature.volume >= 0) return;  // never amplify
  const double gain = std::pow(10.0, std::max(feature.volume, kMinVolume) / 5120.0);
  // Walks 16-bit little-endian samples and leaves an odd last byte unchanged. The gain is below 1,
  // so every rounded result fits back into 16 bits.
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    const auto s = static_cast<std::int16_t>(samples[i] | samples[i + 1] << 8);
    const auto scaled = static_cast<std::uint16_t>(roundHalfAwayFromZero(s * gain));
    samples[i] = lo(scaled);
    samples[i + 1] = hi(scaled);
  }
}

}  // namespace uac1

/*
 * Exercises Device through its public calls: NewDevice, SETUP parsing, standard and class control
 * requests, and the loop-back sample path with mute and volume. Requests are built as Request
 * values and sent with send, and expectControl compares the status and the reply after the wLength
 * cut. Sample-path tests first call openStreams, which selects configuration 1 and alternate 1 on
 * both streaming interfaces. Without that, WritePlayback and ReadCapture move nothing. Volumes are
 * in 1/256 dB, so -2560 is -10 dB and -5120 is -20 dB.
 */
#include "internal/uac1/device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace uac1 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// bmRequestType values: direction | type | recipient.
constexpr std::uint8_t kStdOut = 0x00, kStdIn = 0x80, kStdInterfaceOut = 0x01;
// 0x80 marks device-to-host, 0x20 class type and 0x40 vendor type. The low bits name the
// recipient: 0 device, 1 interface, 2 endpoint.
constexpr std::uint8_t kClassInterfaceOut = 0x21, kClassInterfaceIn = 0xA1;
constexpr std::uint8_t kClassEndpointOut = 0x22, kClassEndpointIn = 0xA2;
constexpr std::uint8_t kVendorEndpointIn = 0xC2, kClassDeviceOut = 0x20;
constexpr std::uint8_t kSetCur = 0x01, kGetCur = 0x81, kGetMin = 0x82, kGetMax = 0x83, kGetRes = 0x84;

struct Request {
  std::uint8_t type, request;
  std::uint16_t value, index, length;
  Bytes data = {};
};

struct Want {
  Bytes reply;
  std::int32_t status = 0;
};

// A stalled request returns no reply bytes.
const Want kStall{{}, statusStall};

// Cable 240 in every test. The ring is 40 ms unless a test needs up to 2000 ms to hold a large
// write.
std::unique_ptr<Device> makeDevice(std::int64_t ringMs = 40) {
  std::unique_ptr<Device> d;
  EXPECT_EQ(NewDevice(240, ringMs, d), "");
  return d;
}

ControlResult send(Device& d, const Request& r) {
  return d.HandleControl(r.type, r.request, r.value, r.index, r.length, r.data);
}

void expectControl(Device& d, const Request& r, const Want& w, const std::string& what) {
  const ControlResult got = send(d, r);
  EXPECT_EQ(got.status, w.status) << what;
  EXPECT_EQ(got.reply, w.reply) << what;
}

// SET_CONFIGURATION carries the value in wValue. SET_INTERFACE goes to an interface recipient,
// with the alternate in wValue and the interface in wIndex.
Request setConfiguration(std::uint16_t value) { return {kStdOut, 9, value, 0, 0}; }
Request setInterface(std::uint16_t iface, std::uint16_t alt) { return {kStdInterfaceOut, 11, alt, iface, 0}; }

void openStreams(Device& d) {
  ASSERT_EQ(send(d, setConfiguration(1)).status, 0);
  ASSERT_EQ(send(d, setInterface(1, 1)).status, 0);
  ASSERT_EQ(send(d, setInterface(2, 1)).status, 0);
}

// Each int becomes a 16-bit little-endian sample: 300 gives 2C 01, and -2 gives FE FF.
Bytes samples(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  }
  return b;
}

// Volume SET_CUR: selector 2 in wValue's high byte, the unit in wIndex's high byte with interface
// 0 in the low byte. -2560 goes out as 00 F6.
void setVolume(Device& d, std::uint8_t unit, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  const Request r{kClassInterfaceOut, kSetCur, 0x0200, static_cast<std::uint16_t>(unit << 8), 2,
                  {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8)}};
  ASSERT_EQ(send(d, r).status, 0);
}

// Mute SET_CUR uses selector 1 and a one-byte data stage.
void setMute(Device& d, std::uint8_t unit, bool on) {
  ASSERT_EQ(send(d, {kClassInterfaceOut, kSetCur, 0x0100, static_cast<std::uint16_t>(unit << 8), 1,
                     {static_cast<std::uint8_t>(on)}})
                .status,
            0);
}

// A fresh device reports configuration 0, alternate 0 on every interface and the 48000 rate (80 BB
// 00). Its ring holds 40 * 192 = 7680 bytes, and both streams are closed.
TEST(NewDevice, MakesAnUnconfiguredDevice) {
  auto d = makeDevice(40);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Number, 240);
  EXPECT_EQ(d->BusID, "1-240");
  EXPECT_EQ(d->Product(), "トルベぽこ マイク");
  EXPECT_EQ(d->Buffer.capacity(), 7680);
  expectControl(*d, {kClassEndpointIn, kGetCur, 0x0100, 0x82, 3}, {{0x80, 0xBB, 0x00}}, "sample rate");
  expectControl(*d, {kStdIn, 8, 0, 0, 1}, {{0}}, "configuration");
  for (std::uint16_t i = 0; i < 3; ++i) expectControl(*d, {0x81, 10, 0, i, 1}, {{0}}, "interface");
  EXPECT_FALSE(d->PlaybackActive());
  EXPECT_FALSE(d->CaptureActive());
}

// Below 10 ms clamps to 10, giving 1920 bytes. Above 2000 ms clamps to 2000, giving 384000 bytes.
TEST(NewDevice, RingLengthIsClamped) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{-1, 1920}, {5, 1920}, {10, 1920}, {40, 7680},
                                                         {2000, 384000}, {5000, 384000}};
  for (auto [ms, bytes] : cases) EXPECT_EQ(makeDevice(ms)->Buffer.capacity(), bytes) << ms;
}

// On a refused number, out is left empty.
TEST(NewDevice, PassesOnTheDescriptorsError) {
  for (std::int64_t n : {0, 256}) {
    std::unique_ptr<Device> d;
    EXPECT_EQ(NewDevice(n, 40, d), "cable number must be 1..255");
    EXPECT_FALSE(d);
  }
}

// The ninth byte is ignored, and 00 02 decodes to 0x0200. Seven bytes fail and zero the whole
// Setup, wiping the values from the first parse.
TEST(ParseSetup, DecodesLittleEndianFields) {
  uac1::Setup s;
  EXPECT_EQ(ParseSetup(Bytes{0xA1, 0x81, 0x00, 0x02, 0x00, 0x05, 0x02, 0x00, 0xEE}, s), "");
  EXPECT_EQ(s.bmRequestType, 0xA1);
  EXPECT_EQ(s.bRequest, 0x81);
  EXPECT_EQ(s.wValue, 0x0200);
  EXPECT_EQ(s.wIndex, 0x0500);
  EXPECT_EQ(s.wLength, 2);
  EXPECT_EQ(ParseSetup(Bytes(7, 0xFF), s), "setup packet too short");
  EXPECT_EQ(s.bmRequestType, 0);
  EXPECT_EQ(s.wLength, 0);
}

// Runs on an unconfigured device. Replies are cut to wLength, and a descriptor lookup stalls for
// any type/index pair that does not exist. Request codes 2, 4, 7, 13 and 255 have no case and
// stall.
TEST(HandleControl, StandardRequests) {
  auto d = makeDevice();
  const Bytes device = d->Descriptors.Device;
  const Bytes config = d->Descriptors.Config;
  const struct {
    const char* name;
    Request r;
    Want w;
  } cases[] = {
      {"GET_STATUS", {kStdIn, 0, 0, 0, 2}, {{0, 0}}},
      {"GET_STATUS cut", {kStdIn, 0, 0, 0, 1}, {{0}}},
      {"CLEAR_FEATURE", {kStdOut, 1, 0, 0, 0}, {}},
      {"SET_FEATURE", {kStdOut, 3, 1, 0, 0}, {}},
      {"SET_ADDRESS", {kStdOut, 5, 7, 0, 0}, {}},
      {"device descriptor", {kStdIn, 6, 0x0100, 0, 64}, {device}},
      {"device descriptor cut to 8", {kStdIn, 6, 0x0100, 0, 8}, {Bytes(device.begin(), device.begin() + 8)}},
      {"device descriptor wLength 0", {kStdIn, 6, 0x0100, 0, 0}, {}},
      {"device descriptor, recipient bits ignored", {0x81, 6, 0x0100, 0, 18}, {device}},
      {"configuration cut to 9", {kStdIn, 6, 0x0200, 0, 9}, {{0x09, 0x02, 0xC2, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32}}},
      {"configuration whole", {kStdIn, 6, 0x0200, 0, 255}, {config}},
      {"string 0, language ignored", {kStdIn, 6, 0x0300, 0x0411, 255}, {{0x04, 0x03, 0x09, 0x04}}},
      {"string 3", {kStdIn, 6, 0x0303, 0x0409, 255}, {d->Descriptors.Strings.at(3)}},
      {"string 4", {kStdIn, 6, 0x0304, 0x0409, 255}, kStall},
      {"device qualifier", {kStdIn, 6, 0x0600, 0, 10}, kStall},
      {"device descriptor index 1", {kStdIn, 6, 0x0101, 0, 18}, kStall},
      {"GET_CONFIGURATION", {kStdIn, 8, 0, 0, 1}, {{0}}},
      {"GET_INTERFACE 3", {0x81, 10, 0, 3, 1}, kStall},
      {"SET_CONFIGURATION 2", setConfiguration(2), kStall},
      {"SET_INTERFACE unconfigured", setInterface(1, 1), kStall},
      {"SYNCH_FRAME", {0x82, 12, 0, 0x82, 2}, {{0, 0}}},
      {"request 2", {kStdIn, 2, 0, 0, 2}, kStall},
      {"request 4", {kStdIn, 4, 0, 0, 2}, kStall},
      {"SET_DESCRIPTOR", {kStdOut, 7, 0x0100, 0, 0}, kStall},
      {"request 13", {kStdIn, 13, 0, 0, 2}, kStall},
      {"request 255", {kStdIn, 255, 0, 0, 2}, kStall},
  };
  for (const auto& c : cases) expectControl(*d, c.r, c.w, c.name);
}

// Each step runs on the same device; the stream state after it is checked.
TEST(HandleControl, ConfigurationAndInterfacesOpenAndCloseStreams) {
  // Order matters: each row sees the state left by the rows before it. 0x0101 selects
  // configuration 1 because only the low byte is read. A stalled request leaves both flags as they
  // were. Reconfiguring 1 closes both streams, so the microphone has to be reopened.
  auto d = makeDevice();
  const struct {
    const char* name;
    Request r;
    std::int32_t status;
    bool playback, capture;
  } steps[] = {
      {"SET_INTERFACE before configuration", setInterface(1, 1), statusStall, false, false},
      {"SET_CONFIGURATION 1, high byte ignored", setConfiguration(0x0101), 0, false, false},
      {"open speaker", setInterface(1, 1), 0, true, false},
      {"interface 0 alternate 1", setInterface(0, 1), statusStall, true, false},
      {"interface 0 alternate 0", setInterface(0, 0), 0, true, false},
      {"interface 3", setInterface(3, 0), statusStall, true, false},
      {"alternate 2", setInterface(2, 2), statusStall, true, false},
      {"open microphone", setInterface(2, 1), 0, true, true},
      {"SET_CONFIGURATION 2", setConfiguration(2), statusStall, true, true},
      {"close speaker", setInterface(1, 0), 0, false, true},
      {"reopen speaker", setInterface(1, 1), 0, true, true},
      {"SET_CONFIGURATION 1 again closes both", setConfiguration(1), 0, false, false},
      {"open microphone again", setInterface(2, 1), 0, false, true},
      {"SET_CONFIGURATION 0", setConfiguration(0), 0, false, false},
      {"SET_INTERFACE unconfigured again", setInterface(2, 1), statusStall, false, false},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(send(*d, s.r).status, s.status) << s.name;
    EXPECT_EQ(d->PlaybackActive(), s.playback) << s.name;
    EXPECT_EQ(d->CaptureActive(), s.capture) << s.name;
  }
}

// GET_INTERFACE reads wIndex's low byte. After SET_CONFIGURATION 0 the alternates read back as 0
// rather than stalling.
TEST(HandleControl, GetInterfaceReportsAlternateSettings) {
  auto d = makeDevice();
  openStreams(*d);
  expectControl(*d, {0x81, 10, 0, 0, 1}, {{0}}, "interface 0");
  expectControl(*d, {0x81, 10, 0, 1, 1}, {{1}}, "interface 1");
  expectControl(*d, {0x81, 10, 0, 0x0102, 1}, {{1}}, "interface 2, high byte ignored");
  expectControl(*d, {kStdIn, 8, 0, 0, 1}, {{1}}, "configuration");
  ASSERT_EQ(send(*d, setConfiguration(0)).status, 0);
  expectControl(*d, {0x81, 10, 0, 1, 1}, {{0}}, "reset by SET_CONFIGURATION, readable unconfigured");
}

// Each case starts from a configured device whose ring holds 100 bytes. Every accepted
// SET_CONFIGURATION empties the ring, and so does every SET_INTERFACE on interface 1 or 2, even
// one that keeps the alternate. Interface 0, stalled requests and reads keep the bytes.
TEST(HandleControl, RingIsEmptiedByEveryStreamChange) {
  const struct {
    const char* name;
    Request r;
    bool empties;
  } cases[] = {
      {"SET_CONFIGURATION 1", setConfiguration(1), true},
      {"SET_CONFIGURATION 0", setConfiguration(0), true},
      {"speaker opens", setInterface(1, 1), true},
      {"microphone opens", setInterface(2, 1), true},
      {"speaker stays closed", setInterface(1, 0), true},
      {"interface 0", setInterface(0, 0), false},
      {"stalled SET_CONFIGURATION 2", setConfiguration(2), false},
      {"stalled alternate 2", setInterface(1, 2), false},
      {"GET_CONFIGURATION", {kStdIn, 8, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    auto d = makeDevice();
    ASSERT_EQ(send(*d, setConfiguration(1)).status, 0);
    d->Buffer.Write(Bytes(100, 7));
    send(*d, c.r);
    EXPECT_EQ(d->Buffer.size(), c.empties ? 0 : 100) << c.name;
  }
}

// Endpoint requests need selector 1 and endpoint 0x01 or 0x82 in wIndex's low byte. SET_CUR reads
// the first three bytes, ignores a shorter data stage, and stalls on any rate but 48000. A
// vendor-type request reaches the same handler, because only the standard type is split off.
TEST(HandleControl, SamplingFrequencyRequests) {
  auto d = makeDevice();
  const Bytes rate = {0x80, 0xBB, 0x00};
  const struct {
    const char* name;
    Request r;
    Want w;
  } cases[] = {
      {"SET_CUR 48000 on 0x82", {kClassEndpointOut, kSetCur, 0x0100, 0x82, 3, rate}, {}},
      {"SET_CUR 48000 on 0x01, extra bytes", {kClassEndpointOut, kSetCur, 0x0100, 0x01, 4, {0x80, 0xBB, 0x00, 9}}, {}},
      {"SET_CUR, high byte of wIndex ignored", {kClassEndpointOut, kSetCur, 0x0100, 0x0582, 3, rate}, {}},
      {"SET_CUR 44100", {kClassEndpointOut, kSetCur, 0x0100, 0x82, 3, {0x44, 0xAC, 0x00}}, kStall},
      {"SET_CUR short data stage", {kClassEndpointOut, kSetCur, 0x0100, 0x82, 2, {0x44, 0xAC}}, {}},
      {"SET_CUR on endpoint 0x02", {kClassEndpointOut, kSetCur, 0x0100, 0x02, 3, rate}, kStall},
      {"GET_CUR", {kClassEndpointIn, kGetCur, 0x0100, 0x01, 3}, {rate}},
      {"GET_CUR cut to 2", {kClassEndpointIn, kGetCur, 0x0100, 0x01, 2}, {{0x80, 0xBB}}},
      {"GET_MIN", {kClassEndpointIn, kGetMin, 0x0100, 0x82, 3}, {rate}},
      {"GET_MAX", {kClassEndpointIn, kGetMax, 0x0100, 0x82, 3}, {rate}},
      {"GET_RES", {kClassEndpointIn, kGetRes, 0x0100, 0x82, 3}, {{0x01, 0x00, 0x00}}},
      {"other request falls through and stalls", {kClassEndpointIn, 0x85, 0x0100, 0x82, 3}, kStall},
      {"vendor type uses the class table", {kVendorEndpointIn, kGetCur, 0x0100, 0x82, 3}, {rate}},
      {"pitch selector", {kClassEndpointIn, kGetCur, 0x0200, 0x82, 1}, kStall},
      {"addressed to an interface", {kClassInterfaceIn, kGetCur, 0x0100, 0x82, 3}, kStall},
  };
  for (const auto& c : cases) expectControl(*d, c.r, c.w, c.name);
  // The stalled 44100 did not replace the stored rate.
  expectControl(*d, {kClassEndpointIn, kGetCur, 0x0100, 0x82, 3}, {rate}, "rate unchanged by the stall");
}

// The steps share one device. Mute and volume are kept per unit, and the channel byte is not
// checked. Short SET_CUR data stages change nothing, and volume is stored without range checks.
// Mute answers only SET_CUR and GET_CUR, so its GET_MIN stalls. Volume GET_MIN 00 C4 is -15360,
// that is -60 dB. Unit 3, interface 1 and recipients other than an interface all stall.
TEST(HandleControl, FeatureUnitRequests) {
  auto d = makeDevice();
  const struct {
    const char* name;
    Request r;
    Want w;
  } steps[] = {
      {"mute 5", {kClassInterfaceOut, kSetCur, 0x0100, 0x0500, 1, {1}}, {}},
      {"mute 5 read, any channel", {kClassInterfaceIn, kGetCur, 0x0102, 0x0500, 1}, {{1}}},
      {"mute 2 untouched", {kClassInterfaceIn, kGetCur, 0x0100, 0x0200, 1}, {{0}}},
      {"mute SET_CUR without data", {kClassInterfaceOut, kSetCur, 0x0100, 0x0500, 0}, {}},
      {"mute still set", {kClassInterfaceIn, kGetCur, 0x0100, 0x0500, 1}, {{1}}},
      {"unmute 5 with 0", {kClassInterfaceOut, kSetCur, 0x0100, 0x0500, 1, {0}}, {}},
      {"unmuted", {kClassInterfaceIn, kGetCur, 0x0100, 0x0500, 1}, {{0}}},
      {"mute GET_MIN", {kClassInterfaceIn, kGetMin, 0x0100, 0x0500, 1}, kStall},
      {"volume 5 to -10 dB", {kClassInterfaceOut, kSetCur, 0x0200, 0x0500, 2, {0x00, 0xF6}}, {}},
      {"volume 5 read", {kClassInterfaceIn, kGetCur, 0x0200, 0x0500, 2}, {{0x00, 0xF6}}},
      {"volume SET_CUR one byte", {kClassInterfaceOut, kSetCur, 0x0200, 0x0500, 1, {0x00}}, {}},
      {"volume unchanged", {kClassInterfaceIn, kGetCur, 0x0200, 0x0500, 2}, {{0x00, 0xF6}}},
      {"volume -32768 stored unchecked", {kClassInterfaceOut, kSetCur, 0x0200, 0x0500, 2, {0x00, 0x80}}, {}},
      {"volume -32768 read", {kClassInterfaceIn, kGetCur, 0x0200, 0x0500, 2}, {{0x00, 0x80}}},
      {"volume positive stored", {kClassInterfaceOut, kSetCur, 0x0200, 0x0200, 2, {0x00, 0x06}}, {}},
      {"volume positive read", {kClassInterfaceIn, kGetCur, 0x0200, 0x0200, 2}, {{0x00, 0x06}}},
      {"volume GET_MIN", {kClassInterfaceIn, kGetMin, 0x0200, 0x0200, 2}, {{0x00, 0xC4}}},
      {"volume GET_MAX", {kClassInterfaceIn, kGetMax, 0x0200, 0x0200, 2}, {{0x00, 0x00}}},
      {"volume GET_RES", {kClassInterfaceIn, kGetRes, 0x0200, 0x0200, 2}, {{0x00, 0x01}}},
      {"volume GET_RES cut to 1", {kClassInterfaceIn, kGetRes, 0x0200, 0x0200, 1}, {{0x00}}},
      {"volume other request", {kClassInterfaceIn, 0x85, 0x0200, 0x0200, 2}, kStall},
      {"bass control", {kClassInterfaceIn, kGetCur, 0x0300, 0x0200, 1}, kStall},
      {"unit 3", {kClassInterfaceIn, kGetCur, 0x0100, 0x0300, 1}, kStall},
      {"interface 1", {kClassInterfaceIn, kGetCur, 0x0100, 0x0201, 1}, kStall},
      {"addressed to the device", {kClassDeviceOut, kSetCur, 0x0100, 0x0200, 1, {1}}, kStall},
      {"addressed to an endpoint", {kClassEndpointOut, kSetCur, 0x0100, 0x0200, 1, {1}}, kStall},
  };
  for (const auto& s : steps) expectControl(*d, s.r, s.w, s.name);
  // The stalled device- and endpoint-addressed mute requests left unit 2 unmuted.
  expectControl(*d, {kClassInterfaceIn, kGetCur, 0x0100, 0x0200, 1}, {{0}}, "stalled requests changed nothing");
}

// Stream changes reset the alternates and the ring but leave mute and volume as set.
TEST(HandleControl, FeatureSettingsSurviveStreamChanges) {
  auto d = makeDevice();
  setVolume(*d, 5, -2560);
  setMute(*d, 2, true);
  openStreams(*d);
  ASSERT_EQ(send(*d, setConfiguration(0)).status, 0);
  expectControl(*d, {kClassInterfaceIn, kGetCur, 0x0200, 0x0500, 2}, {{0x00, 0xF6}}, "volume");
  expectControl(*d, {kClassInterfaceIn, kGetCur, 0x0100, 0x0200, 1}, {{1}}, "mute");
}

// Unity gain passes bytes unchanged, extremes included. The four bytes past the data come back as
// zeros and are not counted.
TEST(SamplePath, LoopsSpeakerBytesToTheMicrophone) {
  auto d = makeDevice();
  openStreams(*d);
  const Bytes in = samples({1, -2, 300, -32768, 32767});
  EXPECT_EQ(d->WritePlayback(in), static_cast<std::int64_t>(in.size()));
  Bytes out(in.size() + 4, 0xEE);
  EXPECT_EQ(d->ReadCapture(out), static_cast<std::int64_t>(in.size()));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + in.size()), in);
  EXPECT_EQ(Bytes(out.begin() + in.size(), out.end()), Bytes(4, 0));
}

// Unit 5's volume acts when reading. Buffer.Write fills the ring directly, so only the microphone
// setting applies. At -20 dB the gain is 0.1: 25 gives 2.5, rounded to 3; -15 gives -1.5, rounded
// to -2; 5 gives 0.5, rounded to 1. At the clamp, 10000 * 0.001 = 10. 0x0064 = 100 becomes 10, and
// the odd byte 0xAB is kept.
TEST(SamplePath, MicrophoneVolumeScalesSamples) {
  const struct {
    const char* name;
    std::int16_t volume;
    Bytes in, want;
  } cases[] = {
      {"-10 dB", -2560, samples({10000, -10000}), samples({3162, -3162})},
      {"-32768 acts as -60 dB", -32768, samples({10000, -10000}), samples({10, -10})},
      {"-60 dB", -15360, samples({10000}), samples({10})},
      {"halves round away from zero", -5120, samples({25, -15, 15, -25, 5}), samples({3, -2, 2, -3, 1})},
      {"odd last byte kept", -5120, {0x64, 0x00, 0xAB}, {0x0A, 0x00, 0xAB}},
      {"positive volume never amplifies", 1536, samples({10000, -32768}), samples({10000, -32768})},
      {"0 dB unchanged", 0, samples({12345}), samples({12345})},
  };
  for (const auto& c : cases) {
    auto d = makeDevice();
    openStreams(*d);
    setVolume(*d, 5, c.volume);
    d->Buffer.Write(c.in);
    Bytes out(c.in.size());
    EXPECT_EQ(d->ReadCapture(out), static_cast<std::int64_t>(c.in.size())) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// Every 16-bit value at four volumes is compared with std::lround, which also rounds halves away
// from zero. The 2000 ms ring (384000 bytes) holds all 65536 samples, 131072 bytes.
TEST(SamplePath, EverySampleValueRoundsToNearestHalvesAwayFromZero) {
  Bytes all;
  for (int v = -32768; v <= 32767; ++v) all.insert(all.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  for (std::int16_t volume : {-1, -2560, -5120, -15359}) {
    auto d = makeDevice(2000);
    openStreams(*d);
    setVolume(*d, 5, volume);
    d->Buffer.Write(all);
    Bytes out(all.size());
    d->ReadCapture(out);
    // Computed without the -60 dB clamp. That matches only because every volume here is above
    // -15360.
    const double gain = std::pow(10.0, volume / 5120.0);
    for (int v = -32768, i = 0; v <= 32767; ++v, i += 2) {
      ASSERT_EQ(static_cast<std::int16_t>(out[i] | out[i + 1] << 8), std::lround(v * gain)) << volume << " " << v;
    }
  }
}

TEST(SamplePath, SpeakerVolumeActsOnAStoredCopy) {
  auto d = makeDevice();
  openStreams(*d);
  setVolume(*d, 2, -2560);
  const Bytes in = samples({10000, 25});
  const Bytes original = in;
  EXPECT_EQ(d->WritePlayback(in), 4);
  EXPECT_EQ(in, original);
  Bytes out(4);
  d->ReadCapture(out);
  EXPECT_EQ(out, samples({3162, 8}));
}

// 20000 bytes are more than the 4096-byte stack copy, so this write goes through the heap copy.
// Each sample 0x6464 = 25700 at gain 0.1 must come back as 2570.
TEST(SamplePath, LargeWriteIsScaledWhole) {
  auto d = makeDevice(2000);
  openStreams(*d);
  setVolume(*d, 2, -5120);
  const Bytes in(20000, 100);  // each sample 0x6464 = 25700 -> 2570
  EXPECT_EQ(d->WritePlayback(in), 20000);
  Bytes out(20000);
  EXPECT_EQ(d->ReadCapture(out), 20000);
  for (std::size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i] | out[i + 1] << 8, 2570) << i;
}

// A muted speaker still stores and counts every byte, an odd count included, but as zeros.
TEST(SamplePath, MutedSpeakerStoresSilence) {
  auto d = makeDevice();
  openStreams(*d);
  setMute(*d, 2, true);
  EXPECT_EQ(d->WritePlayback(Bytes{1, 2, 3, 4, 5}), 5);
  EXPECT_EQ(d->Buffer.size(), 5);
  Bytes out(5, 0xEE);
  EXPECT_EQ(d->ReadCapture(out), 5);
  EXPECT_EQ(out, Bytes(5, 0));
}

// Reading 6 of the 10 bytes takes and counts them even though the output is zeros, leaving 4 in
// the ring.
TEST(SamplePath, MutedMicrophoneStillDrainsTheRing) {
  auto d = makeDevice();
  openStreams(*d);
  setMute(*d, 5, true);
  d->WritePlayback(Bytes(10, 9));
  Bytes out(6, 0xEE);
  EXPECT_EQ(d->ReadCapture(out), 6);
  EXPECT_EQ(out, Bytes(6, 0));
  EXPECT_EQ(d->Buffer.size(), 4);
}

// Configured, but no streaming alternate is set. Writes store nothing, and reads zero-fill without
// touching the ring or counting an underrun.
TEST(SamplePath, ClosedStreamsMoveNothing) {
  auto d = makeDevice();
  ASSERT_EQ(send(*d, setConfiguration(1)).status, 0);
  EXPECT_EQ(d->WritePlayback(Bytes(8, 1)), 0);
  EXPECT_EQ(d->Buffer.size(), 0);
  d->Buffer.Write(Bytes(8, 1));
  Bytes out(8, 0xEE);
  EXPECT_EQ(d->ReadCapture(out), 0);
  EXPECT_EQ(out, Bytes(8, 0));
  EXPECT_EQ(d->Buffer.size(), 8);
  EXPECT_EQ(d->Buffer.underruns(), 0u);
}

}  // namespace
}  // namespace uac1

/*
 * Times the sample path of one device at unity gain and at -10 dB. It measures a playback write
 * alone, a capture read alone, and a write followed by a read. Each Loop opens both streams and
 * sets both feature units through HandleControl before timing starts.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/uac1/device.h"

namespace uac1 {
namespace {

// One 1 ms packet of 48 kHz stereo 16-bit audio each way, with both streams
// open and both feature units at the volume given (1/256 dB).
struct Loop {
  explicit Loop(std::int16_t volume) {
    // Cable 240 with a 40 ms ring: 40 * 192 = 7680 bytes.
    NewDevice(240, 40, device);
    // SET_CONFIGURATION 1 comes first, because SET_INTERFACE stalls on an unconfigured device.
    // Alternate 1 is then set on interfaces 1 and 2.
    device->HandleControl(0x00, 9, 1, 0, 0, {});
    device->HandleControl(0x01, 11, 1, 1, 0, {});
    device->HandleControl(0x01, 11, 1, 2, 0, {});
    const auto v = static_cast<std::uint16_t>(volume);
    const std::uint8_t data[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    // Volume SET_CUR, with selector 2 in wValue and unit 2 or 5 in wIndex's high byte.
    for (std::uint16_t unit : {0x0200, 0x0500}) device->HandleControl(0x21, 0x01, 0x0200, unit, 2, data);
    // Varied bytes, so scaling works on nonzero samples of mixed sign.
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 37);
  }
  std::unique_ptr<Device> device;
  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(192);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(192);
};

void BM_WritePlayback(benchmark::State& state) {
  Loop loop(static_cast<std::int16_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(loop.device->WritePlayback(loop.packet));
    loop.device->Buffer.Reset();  // keep the ring from overwriting
  }
}

void BM_ReadCapture(benchmark::State& state) {
  Loop loop(static_cast<std::int16_t>(state.range(0)));
  for (auto _ : state) {
    // Writing the ring directly skips the speaker path, so only ReadCapture's work is timed.
    loop.device->Buffer.Write(loop.packet);
    benchmark::DoNotOptimize(loop.device->ReadCapture(loop.out));
  }
}

void BM_RoundTrip(benchmark::State& state) {
  Loop loop(static_cast<std::int16_t>(state.range(0)));
  for (auto _ : state) {
    loop.device->WritePlayback(loop.packet);
    benchmark::DoNotOptimize(loop.device->ReadCapture(loop.out));
  }
}

// 0: unity gain; -2560: -10 dB.
BENCHMARK(BM_WritePlayback)->Arg(0)->Arg(-2560);
BENCHMARK(BM_ReadCapture)->Arg(0)->Arg(-2560);
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(-2560);

}  // namespace
}  // namespace uac1

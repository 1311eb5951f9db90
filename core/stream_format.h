#pragma once

// The format of the audio the engine moves: its WASAPI streams (shared, event-driven) and the
// blocks it hands the voice-conversion worker are mono 32-bit float at this one rate.
#include <cstdint>

namespace tolvek {

inline constexpr std::int32_t kStreamRateHz = 48000;
inline constexpr std::int32_t kStreamFramesPerMs = kStreamRateHz / 1000;

}  // namespace tolvek

#pragma once

#include <cstdint>

namespace tolvek {

// Pitch shifter of the converted voice: two cross-faded taps on a rotating delay line.
// A plain record without a constructor; the audio thread zeroes it (`pitch = {}`) at the
// start of every run.
struct ExperimentalPitch {
  float history[4096];
  uint64_t writePos;  // 0 .. 4095: the slot the next sample goes to
  double phase;       // [0, 1)

  // Shift by `semitones` (clamped to -3 .. 3). Non-finite or |semitones| <= 0.001 passes
  // the sample through undelayed and leaves `phase` alone. Non-finite samples count as 0.
  float process(float sample, float semitones);
};

}  // namespace tolvek

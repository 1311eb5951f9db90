/*
 * Converts the engine's gate decibels and input gain into one pass's chain values.
 */
#include "core/preprocess.h"

#include <algorithm>
#include <cmath>

namespace tolvek {

PreprocessPass preprocessPass(float gateDb, float inputGain) {
  const float gain = std::isnan(inputGain) ? 1.0f : std::clamp(inputGain, 0.25f, 4.0f);
  // A NaN gateDb gives a NaN threshold, which no envelope exceeds.
  return {std::pow(10.0f, gateDb / 20.0f), gain};
}

}  // namespace tolvek

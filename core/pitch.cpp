#include "core/pitch.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tolvek {
namespace {

constexpr double kWindow = 1920.0;   // 40 ms
constexpr double kBaseDelay = 128.0;
constexpr uint64_t kHistory = 4096;
constexpr float kDeadZone = 0.001f;  // semitones
constexpr float kMaxShift = 3.0f;    // semitones

// x minus its floor, for the small magnitudes met here. Built on truncation because
// std::floor is a library call on baseline x86-64 and would dominate the cost per sample.
double fraction(double x) {
  const double truncated = static_cast<double>(static_cast<int64_t>(x));
  return x - (truncated > x ? truncated - 1.0 : truncated);
}

float tap(const float (&history)[kHistory], uint64_t writePos, double delay) {
  double p = static_cast<double>(writePos) - delay;
  while (p < 0.0) p += static_cast<double>(kHistory);
  const uint64_t i = static_cast<uint64_t>(p) % kHistory;
  const uint64_t j = i == kHistory - 1 ? 0 : i + 1;
  const float f = static_cast<float>(fraction(p));
  return history[i] + (history[j] - history[i]) * f;
}

}  // namespace

float ExperimentalPitch::process(float sample, float semitones) {
  if (!std::isfinite(sample)) sample = 0.0f;
  history[writePos] = sample;

  float output = sample;
  if (std::isfinite(semitones) && std::fabs(semitones) > kDeadZone) {
    const double ratio = std::exp2(static_cast<double>(std::clamp(semitones, -kMaxShift, kMaxShift)) / 12.0);
    phase = fraction(phase + (1.0 - ratio) / kWindow);
    // A tiny negative sum rounds up to exactly 1.0; keep the phase in [0, 1).
    if (phase >= 1.0) phase = 0.0;
    const double otherPhase = fraction(phase + 0.5);
    const double weight = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * phase);
    const float first = tap(history, writePos, kWindow * phase + kBaseDelay);
    const float second = tap(history, writePos, kWindow * otherPhase + kBaseDelay);
    output = static_cast<float>(weight * first + (1.0 - weight) * second);
  }

  writePos = (writePos + 1) % kHistory;
  return output;
}

}  // namespace tolvek

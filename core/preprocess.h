#pragma once

#include <algorithm>
#include <cmath>

namespace tolvek {

// Values the chain takes from the engine once per pass.
struct PreprocessPass {
  float gateThreshold;  // linear amplitude
  float gainTarget;     // 0.25 .. 4.0
};

// Gate threshold 10^(gateDb / 20); gain target inputGain clamped to 0.25 .. 4.0.
// A not-a-number inputGain counts as 1.0; a not-a-number gateDb keeps the gate closed.
PreprocessPass preprocessPass(float gateDb, float inputGain);

// Equaliser delay elements (transposed direct form II).
struct EqualiserState {
  float z1 = 0.0f;
  float z2 = 0.0f;
};

// Microphone conditioning at 48 kHz: DC blocker, high-pass, noise gate, smoothed gain,
// two peaking equalisers, soft limiter, clamp. Value-initialise (`chain = {}`) at the
// start of every run; within a run the state changes only through `step`.
struct PreprocessChain {
  float previousInput = 0.0f;
  float dcOutput = 0.0f;
  float previousDcOutput = 0.0f;
  float highPassOutput = 0.0f;
  float envelope = 0.0f;
  float gateGain = 0.0f;  // fades in the first samples of a run
  float smoothedGain = 1.0f;
  EqualiserState lowCut;
  EqualiserState presence;

  // One finite sample in, one sample in -0.95 .. 0.95 out. Defined here so that the
  // capture loop can keep the state in registers: the step is a handful of serial
  // recurrences, and a call per sample would double its cost.
  float step(float x, const PreprocessPass& pass);

 private:
  struct Equaliser {
    float b0, b1, b2, a1, a2;  // normalised, a0 = 1
  };
  // RBJ peaking equalisers at 48 kHz, Q 0.8: 320 Hz -2 dB and 2800 Hz +1.5 dB.
  static constexpr Equaliser kLowCut{0.9941326f, -1.9412397f, 0.9488113f, -1.9412397f, 0.94294393f};
  static constexpr Equaliser kPresence{1.0321274f, -1.5489306f, 0.627002f, -1.5489306f, 0.65912944f};
  static constexpr float kLimiterThreshold = 0.2512f;  // about -12 dBFS
  static constexpr float kCeiling = 0.95f;

  static float equalise(const Equaliser& eq, EqualiserState& s, float v);
  static float limit(float y);
};

inline float PreprocessChain::equalise(const Equaliser& eq, EqualiserState& s, float v) {
  const float y = eq.b0 * v + s.z1;
  s.z1 = eq.b1 * v - eq.a1 * y + s.z2;
  s.z2 = eq.b2 * v - eq.a2 * y;
  return y;
}

inline float PreprocessChain::limit(float y) {
  const float magnitude = std::fabs(y);
  if (magnitude <= kLimiterThreshold) return y;
  return std::copysign(kLimiterThreshold * std::pow(magnitude / kLimiterThreshold, 0.33333334f), y);
}

inline float PreprocessChain::step(float x, const PreprocessPass& pass) {
  dcOutput = 0.995f * dcOutput + x - previousInput;
  highPassOutput = 0.99023f * (highPassOutput + dcOutput - previousDcOutput);  // corner near 75 Hz
  previousDcOutput = dcOutput;
  previousInput = x;

  // Envelope: attack about 1 ms, release about 52 ms.
  const float magnitude = std::fabs(highPassOutput);
  envelope += (magnitude - envelope) * (magnitude > envelope ? 0.02f : 0.0004f);

  // Gate: open 1.0 or closed 0.08 (about -22 dB); opening about 4 ms, closing about 104 ms.
  const float gateTarget = envelope > pass.gateThreshold ? 1.0f : 0.08f;
  gateGain += (gateTarget - gateGain) * (gateTarget > gateGain ? 0.005f : 0.0002f);

  smoothedGain += (pass.gainTarget - smoothedGain) * 0.0002f;  // about 104 ms

  const float v = (highPassOutput * gateGain) * smoothedGain;
  const float y = equalise(kPresence, presence, equalise(kLowCut, lowCut, v));
  return std::clamp(limit(y), -kCeiling, kCeiling);
}

}  // namespace tolvek

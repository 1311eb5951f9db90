/*
 * Tests drive PreprocessChain::step sample by sample with generated 48 kHz sines and constants,
 * covering exact silence, DC removal, the start-of-run fade, the limiter curve and ceiling, the
 * gate and gain targets, and preprocessPass's conversions.
 */
#include "core/preprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tolvek {
namespace {

constexpr int kRate = 48000;

float sine(int n, float amplitude, float hz = 1000.0f) {
  return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * n / kRate));
}

// Largest output magnitude over the second half of `samples` of a sine.
float settledPeak(PreprocessChain& chain, const PreprocessPass& pass, float amplitude, int samples) {
  float peak = 0.0f;
  for (int n = 0; n < samples; ++n) {
    const float y = chain.step(sine(n, amplitude), pass);
    if (n >= samples / 2) peak = std::max(peak, std::fabs(y));
  }
  return peak;
}

TEST(PreprocessChain, SilenceFromTheStartGivesExactZero) {
  // Every recurrence starts at zero and zero input keeps it there, so even with gain 4 the output
  // is exactly 0.0, not merely small.
  PreprocessChain chain;
  const PreprocessPass pass = preprocessPass(-48.0f, 4.0f);
  for (int n = 0; n < kRate; ++n) ASSERT_EQ(chain.step(0.0f, pass), 0.0f) << "sample " << n;
}

TEST(PreprocessChain, ConstantInputDecaysToZero) {
  PreprocessChain chain;
  const PreprocessPass pass = preprocessPass(-70.0f, 4.0f);
  float y = 1.0f;
  // The DC blocker sees x - previousInput, which is 0 after the first sample; dcOutput then
  // shrinks by 0.995 a sample, so 96000 samples leave far below 1e-6.
  for (int n = 0; n < 2 * kRate; ++n) y = chain.step(0.5f, pass);
  EXPECT_LT(std::fabs(y), 1e-6f);
}

TEST(PreprocessChain, FirstSamplesOfARunFadeInEvenAboveTheThreshold) {
  PreprocessChain chain;
  const PreprocessPass pass = preprocessPass(-70.0f, 1.0f);
  float firstPeak = 0.0f;
  // gateGain starts at 0 and closes the gap by 0.005 a sample, so after 24 samples it is about 1 -
  // 0.995^24 ≈ 0.11, under the 0.15 bound although the envelope is past the -70 dB threshold.
  for (int n = 0; n < 24; ++n) firstPeak = std::max(firstPeak, std::fabs(chain.step(sine(n, 0.2f), pass)));
  PreprocessChain settled;
  EXPECT_LT(firstPeak, 0.15f * settledPeak(settled, pass, 0.2f, kRate));
}

TEST(PreprocessChain, FullScaleSineStaysBelowCeilingAndIsBentAboveLimiterThreshold) {
  const PreprocessPass pass = preprocessPass(-48.0f, 4.0f);
  PreprocessChain loudChain;
  float loudPeak = 0.0f;
  for (int n = 0; n < 2 * kRate; ++n) {
    const float y = loudChain.step(sine(n, 1.0f), pass);
    ASSERT_LE(std::fabs(y), 0.95f) << "sample " << n;
    if (n >= kRate) loudPeak = std::max(loudPeak, std::fabs(y));
  }
  PreprocessChain quietChain;
  const float quietPeak = settledPeak(quietChain, pass, 0.01f, 2 * kRate);

  EXPECT_GT(loudPeak, 0.2512f);
  EXPECT_LT(quietPeak, 0.2512f);
  // The quiet tone passes linearly; the loud one, 100 times as strong, comes out on the cube-root curve.
  const float linearPeak = quietPeak * 100.0f;
  // For example, a linear peak of 4 would come out as 0.2512 * cbrt(4 / 0.2512) ≈ 0.63, still
  // under the 0.95 ceiling.
  const float expected = 0.2512f * std::cbrt(linearPeak / 0.2512f);
  EXPECT_NEAR(loudPeak, expected, 0.02f * expected);
}

TEST(PreprocessChain, OverRangeInputIsClampedAtCeiling) {
  // Float capture can exceed full scale; past the limiter the clamp holds 0.95.
  PreprocessChain chain;
  // Roughly 8 * 4 = 32 in front of the limiter gives about 0.2512 * cbrt(127) ≈ 1.26, so the clamp
  // returns exactly 0.95.
  EXPECT_EQ(settledPeak(chain, preprocessPass(-48.0f, 4.0f), 8.0f, kRate), 0.95f);
}

struct GateCase {
  float amplitude;
  float settledGate;
};

class Gate : public testing::TestWithParam<GateCase> {};

TEST_P(Gate, SteadyToneDrivesGateTowardsItsTarget) {
  PreprocessChain chain;
  const PreprocessPass pass = preprocessPass(-20.0f, 1.0f);
  for (int n = 0; n < 2 * kRate; ++n) chain.step(sine(n, GetParam().amplitude), pass);
  // The gate starts at 0 with both targets above it, so it rises at the opening rate 0.005 a
  // sample; two seconds leave no visible remainder.
  EXPECT_NEAR(chain.gateGain, GetParam().settledGate, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(PreprocessChain, Gate,
                         testing::Values(GateCase{0.05f, 0.08f},   // envelope below 0.1
                                         GateCase{0.5f, 1.0f}));  // envelope above 0.1

struct PassCase {
  float gateDb;
  float inputGain;
  float threshold;
  float gainTarget;
};

class PassValues : public testing::TestWithParam<PassCase> {};

TEST_P(PassValues, ThresholdFromDecibelsAndGainClamped) {
  const PassCase c = GetParam();
  const PreprocessPass pass = preprocessPass(c.gateDb, c.inputGain);
  EXPECT_NEAR(pass.gateThreshold, c.threshold, c.threshold * 1e-4f);
  // Exact equality holds because std::clamp returns the bound itself and passes an in-range gain
  // unchanged.
  EXPECT_EQ(pass.gainTarget, c.gainTarget);
}

INSTANTIATE_TEST_SUITE_P(PreprocessChain, PassValues,
                         testing::Values(PassCase{-20.0f, 10.0f, 0.1f, 4.0f},
                                         PassCase{-48.0f, 0.1f, 0.0039810717f, 0.25f},
                                         PassCase{-70.0f, 0.25f, 0.00031622776f, 0.25f},
                                         PassCase{-20.0f, 4.0f, 0.1f, 4.0f},
                                         PassCase{-20.0f, 1.5f, 0.1f, 1.5f},
                                         PassCase{-20.0f, std::numeric_limits<float>::quiet_NaN(), 0.1f,
                                                  1.0f}));

TEST(PreprocessChain, NotANumberGateDbKeepsGateClosed) {
  PreprocessChain chain;
  const PreprocessPass pass = preprocessPass(std::numeric_limits<float>::quiet_NaN(), 1.0f);
  for (int n = 0; n < 2 * kRate; ++n) ASSERT_TRUE(std::isfinite(chain.step(sine(n, 0.5f), pass)));
  // Every comparison with the NaN threshold is false, so the target stays 0.08; the threshold
  // feeds nothing else, so the output stays finite.
  EXPECT_NEAR(chain.gateGain, 0.08f, 1e-3f);
}

struct GainCase {
  float inputGain;
  float settledGain;
};

class Gain : public testing::TestWithParam<GainCase> {};

TEST_P(Gain, SmoothedGainFollowsClampedTargetWithinAboutAHundredMilliseconds) {
  const GainCase c = GetParam();
  PreprocessChain chain;
  const PreprocessPass pass = preprocessPass(-48.0f, c.inputGain);
  // The coefficient 0.0002 is a time constant of 5000 samples, about 104 ms; here 48000 * 104 /
  // 1000 = 4992 samples.
  const int timeConstant = kRate * 104 / 1000;
  for (int n = 0; n < timeConstant; ++n) chain.step(0.0f, pass);
  // smoothedGain does not depend on the signal, so zero input is enough; after one time constant
  // it has covered 1 - e^-1 ≈ 0.632 of the way from 1.
  const float followed = (chain.smoothedGain - 1.0f) / (c.settledGain - 1.0f);
  EXPECT_NEAR(followed, 1.0f - std::exp(-1.0f), 0.01f);
  for (int n = timeConstant; n < kRate; ++n) chain.step(0.0f, pass);
  // At one second, about 9.6 time constants, the gap left is near e^-9.6 ≈ 7e-5 of the step, well
  // inside 1%.
  EXPECT_NEAR(chain.smoothedGain, c.settledGain, 0.01f * std::fabs(c.settledGain - 1.0f));
}

INSTANTIATE_TEST_SUITE_P(PreprocessChain, Gain,
                         testing::Values(GainCase{10.0f, 4.0f}, GainCase{0.1f, 0.25f}, GainCase{2.0f, 2.0f}));

}  // namespace
}  // namespace tolvek

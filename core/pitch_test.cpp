/*
 * Tests pin down ExperimentalPitch::process through its public fields: the dead zone and
 * non-finite handling, the clamp to three semitones, the range and direction of phase, wrap-around
 * of writePos and of an interpolated tap. Several tests take the per-sample phase step as (1 -
 * 2^(s/12)) / 1920 and the tap delay as 128 + 1920 * phase samples, and set phase directly to
 * reach a chosen case.
 */
#include "core/pitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvek {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A shifter that has already run for a while: ramp history, phase off zero.
ExperimentalPitch runningShifter() {
  // Value-initialised like the audio thread's reset; 5000 calls write every one of the 4096
  // history slots and leave writePos at 5000 mod 4096 = 904.
  ExperimentalPitch pitch{};
  for (int n = 0; n < 5000; ++n) pitch.process(static_cast<float>(n % 100) / 100.0f, 2.0f);
  return pitch;
}

class DeadZone : public testing::TestWithParam<float> {};

TEST_P(DeadZone, ReturnsInputUndelayedAndKeepsPhase) {
  ExperimentalPitch pitch = runningShifter();
  const double phase = pitch.phase;
  const uint64_t slot = pitch.writePos;
  EXPECT_EQ(pitch.process(0.7f, GetParam()), 0.7f);
  EXPECT_EQ(pitch.phase, phase);
  EXPECT_EQ(pitch.history[slot], 0.7f);
  EXPECT_EQ(pitch.writePos, (slot + 1) % 4096);
}

// The ±0.001 values check that the boundary itself lies inside the dead zone; the infinities and
// NaN check that non-finite shifts behave like zero.
INSTANTIATE_TEST_SUITE_P(ExperimentalPitch, DeadZone,
                         testing::Values(0.0f, 0.0005f, -0.0005f, 0.001f, -0.001f, kInf, -kInf, kNaN));

TEST(ExperimentalPitch, ShiftJustOutsideDeadZoneMovesPhase) {
  ExperimentalPitch pitch = runningShifter();
  const double phase = pitch.phase;
  pitch.process(0.7f, 0.0011f);
  EXPECT_NE(pitch.phase, phase);
}

TEST(ExperimentalPitch, NonFiniteSampleIsStoredAndReturnedAsZero) {
  for (float sample : {kInf, -kInf, kNaN}) {
    ExperimentalPitch pitch{};
    // Pre-filling slot 0 shows that the non-finite sample overwrote it with 0 rather than skipping
    // the write.
    pitch.history[0] = 1.0f;
    EXPECT_EQ(pitch.process(sample, 0.0f), 0.0f);
    EXPECT_EQ(pitch.history[0], 0.0f);
  }
}

struct ClampCase {
  float asked;
  float acts;
};

class ShiftRange : public testing::TestWithParam<ClampCase> {};

TEST_P(ShiftRange, ShiftBeyondThreeSemitonesActsAsThree) {
  ExperimentalPitch asked = runningShifter();
  ExperimentalPitch clamped = asked;
  for (int n = 0; n < 3000; ++n) {
    const float sample = std::sin(0.01f * static_cast<float>(n));
    // Outputs and phase must match bit for bit over 3000 samples, so the clamped value has to be
    // the only one process ever uses.
    ASSERT_EQ(asked.process(sample, GetParam().asked), clamped.process(sample, GetParam().acts)) << n;
  }
  EXPECT_EQ(asked.phase, clamped.phase);
}

INSTANTIATE_TEST_SUITE_P(ExperimentalPitch, ShiftRange,
                         testing::Values(ClampCase{5.0f, 3.0f}, ClampCase{-7.0f, -3.0f}));

TEST(ExperimentalPitch, PhaseStaysInUnitRangeAndRunsAgainstTheShift) {
  for (float semitones : {3.0f, -3.0f}) {
    ExperimentalPitch pitch{};
    pitch.process(0.0f, semitones);
    // At +3 semitones the step is about -0.18921 / 1920 ≈ -9.9e-5, so the first call takes phase
    // from 0 to just under 1.
    EXPECT_EQ(pitch.phase > 0.5, semitones > 0) << "up runs backwards from 0, down forwards";
    for (int n = 0; n < 20000; ++n) {
      pitch.process(0.0f, semitones);
      ASSERT_GE(pitch.phase, 0.0);
      ASSERT_LT(pitch.phase, 1.0);
    }
  }
}

TEST(ExperimentalPitch, PhaseLandingJustBelowZeroStaysInUnitRange) {
  // phase + step is a tiny negative number here; one minus it rounds to exactly 1.0.
  const double step = (1.0 - std::exp2(1.0 / 12.0)) / 1920.0;
  ExperimentalPitch pitch{};
  pitch.phase = std::nextafter(-step, 0.0);
  pitch.process(0.0f, 1.0f);
  EXPECT_GE(pitch.phase, 0.0);
  EXPECT_LT(pitch.phase, 1.0);
}

TEST(ExperimentalPitch, WritePositionWrapsAfterLastSlot) {
  ExperimentalPitch pitch{};
  pitch.writePos = 4095;
  pitch.process(0.25f, 1.0f);
  EXPECT_EQ(pitch.history[4095], 0.25f);
  EXPECT_EQ(pitch.writePos, 0u);
}

TEST(ExperimentalPitch, TapBetweenLastAndFirstSlotInterpolates) {
  // Shift by one semitone so that the first tap (weight nearly 1) ends up 1087.5 samples
  // behind slot 1087: half-way between slot 4095 and slot 0.
  const double ratio = std::exp2(1.0 / 12.0);
  // With delay 128 + 1920 * phase, a delay of 1087.5 needs phase = 959.5 / 1920 ≈ 0.49974.
  const double targetPhase = (1087.5 - 128.0) / 1920.0;
  ExperimentalPitch pitch{};
  pitch.writePos = 1087;
  // Set one step earlier, because the expected phase after the call is the target: 0.49974 +
  // 3.1e-5 going in.
  pitch.phase = targetPhase - (1.0 - ratio) / 1920.0;
  pitch.history[4095] = 1.0f;
  pitch.history[0] = 3.0f;

  // Reading 1087.5 samples behind slot 1087 lands at -0.5, half-way between slot 4095 (1.0) and
  // slot 0 (3.0), giving 2.0; the tolerance allows for the first tap's weight being just short of
  // 1.
  EXPECT_NEAR(pitch.process(0.0f, 1.0f), 2.0f, 1e-3f);
  EXPECT_NEAR(pitch.phase, targetPhase, 1e-12);
}

TEST(ExperimentalPitch, SwitchingShiftOnReadsDelayedHistory) {
  ExperimentalPitch pitch{};
  // Shift 0 lies in the dead zone, so these 4096 calls only fill history, and writePos ends back
  // at 0.
  for (int n = 0; n < 4096; ++n) pitch.process(n < 4096 - 2048 ? 0.0f : 1.0f, 0.0f);
  // The last 2048 samples are 1, older ones 0: any tap 128..2048 samples old reads 1,
  // and the newest input (here -1) is not heard.
  EXPECT_NEAR(pitch.process(-1.0f, 2.0f), 1.0f, 1e-6f);
}

}  // namespace
}  // namespace tolvek

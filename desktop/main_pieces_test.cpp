// The window code's pure pieces, compiled together with the window code itself.
#include "desktop/main.cpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/files.h"
#include "tests/temp_dir.h"

namespace {

// The cases trace a −60…0 dB scale truncated to whole steps: 0.01 is −40 dB, so (−40+60)/60·100 =
// 33.3 gives 33; 0.5 is about −6.02 dB and gives 89. Levels above 1 stop at 100, while 0.001 (−60
// dB), negatives and NaN all give 0.
TEST(MeterPosition, SpansMinusSixtyToZeroDecibels) {
  const struct {
    float level;
    int position;
  } cases[] = {{0.0f, 0},   {0.000001f, 0}, {0.001f, 0},  {0.01f, 33}, {0.1f, 66},
               {0.5f, 89},  {1.0f, 100},    {1.5f, 100},  {-1.0f, 0},  {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(meterPosition(c.level), c.position) << c.level;
}

// Tenths become one decimal in both directions, so −1 shows as "-0.1" and keeps its sign even
// though the integer part is zero.
TEST(PitchLabel, OneDigitAndOneDecimalForEveryPosition) {
  const struct {
    int tenths;
    const wchar_t* number;
  } cases[] = {{0, L"0.0"}, {15, L"1.5"}, {30, L"3.0"}, {-1, L"-0.1"}, {-30, L"-3.0"}, {-15, L"-1.5"}};
  for (const auto& c : cases) {
    EXPECT_EQ(pitchLabelText(c.tenths), std::wstring(L"低く ←  ") + c.number + L" 半音  → 高く");
  }
}

TEST(StrengthLabel, ValueBetweenTwoBlanksEachSide) {
  EXPECT_EQ(strengthLabelText(0), L"トルベ度  0  （50が標準・声質への寄せ具合）");
  EXPECT_EQ(strengthLabelText(100), L"トルベ度  100  （50が標準・声質への寄せ具合）");
}

// Gain is converted from decibels as 10^(dB/20), so −12 gives 0.2511886 and −6 gives 0.5011872.
// Strength 0…100 becomes a fraction, and the pitch tenths reach the engine only while the box is
// ticked, otherwise 0.
TEST(EngineParameters, GainFromDecibelsStrengthAsAFractionPitchOnlyWhileTicked) {
  const struct {
    int gainDb, strength, pitchTenths;
    bool pitchOn;
    float inputGain, fraction, semitones;
  } cases[] = {{-12, 0, 15, false, 0.2511886f, 0.0f, 0.0f},
               {0, 50, -30, true, 1.0f, 0.5f, -3.0f},
               {12, 100, 30, false, 3.981072f, 1.0f, 0.0f},
               {-6, 73, -1, true, 0.5011872f, 0.73f, -0.1f}};
  for (const auto& c : cases) {
    Settings chosen;
    chosen.gainDb = c.gainDb;
    chosen.strength = c.strength;
    const EngineParameters parameters = engineParameters(chosen, c.pitchTenths, c.pitchOn);
    EXPECT_FLOAT_EQ(parameters.inputGain, c.inputGain) << c.gainDb;
    EXPECT_FLOAT_EQ(parameters.strength, c.fraction) << c.strength;
    EXPECT_FLOAT_EQ(parameters.pitchSemitones, c.semitones) << c.pitchTenths << " " << c.pitchOn;
  }
  // A second, default-constructed Settings shows that bypass, dsp and gateDb pass through as they
  // are, with the gate turned into a float.
  Settings chosen;
  chosen.bypass = true;
  chosen.dsp = true;
  chosen.gateDb = -31;
  const EngineParameters parameters = engineParameters(chosen, 0, false);
  EXPECT_TRUE(parameters.bypass);
  EXPECT_TRUE(parameters.dsp);
  EXPECT_EQ(parameters.gateDb, -31.0f);
}

// Index 0 means 10 ms and index 2 means 40 ms; CB_ERR, index 1 and any index past the list all
// fall back to 20 ms.
TEST(BufferList, NoSelectionAndUnknownItemsMeanTwentyMilliseconds) {
  const std::pair<int, int32_t> cases[] = {{CB_ERR, 20}, {0, 10}, {1, 20}, {2, 40}, {3, 20}};
  for (const auto& [index, bufferMs] : cases) EXPECT_EQ(bufferMsOfIndex(index), bufferMs) << index;
}

TEST(DiagnosticText, NineLinesWithTheirNumberFormats) {
  DiagnosticFigures figures;
  figures.bufferMs = 20;
  figures.captureBufferFrames = 1440;
  figures.renderBufferFrames = 960;
  figures.latencyMs = 12.04f;
  figures.underflows = 1;
  figures.overflows = 2;
  figures.discontinuities = 3;
  figures.clickCandidates = 4;
  figures.loadPercent = 0.44f;
  figures.gainDb = -12;
  figures.gateDb = -48;
  figures.processors = 8;
  figures.gpuName = L"取得できません";
  figures.startDiscontinuities = 5;
  figures.inferenceMs = 187.25f;
  figures.convertedBlocks = 18446744073709551615ull;
  figures.droppedSamples = 95;
  EXPECT_EQ(diagnosticText(figures),
            L"WASAPI shared / 48,000 Hz / mono float\r\n"
            L"要求 20 ms ・実バッファ 入 1440 / 出 960 samples\r\n"
            L"推定遅延 12.0 ms（往復実測ではありません）\r\n"
            L"XRUN: underflow 1 / overflow 2 / discontinuity 3\r\n"
            L"クリック候補 4 ・処理時間 / 要求周期 0.4%\r\n"
            L"入力gain -12 dB ・gate -48 dB ・CPU論理数 8\r\n"
            L"GPU: 取得できません ・開始時discontinuity 5\r\n"
            L"Seed-VC / 08: 推論 187.2 ms / 320 ms・変換 18446744073709551615 blocks\r\n"
            L"負荷超過で間引いた音声 1 ms（停止せず追いつきます）");
}

// Samples are divided by 48 and truncated, so 47 still shows 0 ms.
TEST(DroppedAudio, WholeMillisecondsAtFortyEightSamplesEach) {
  for (auto [samples, shown] : {std::pair{47ull, L" 0 ms"}, {48ull, L" 1 ms"}, {96ull, L" 2 ms"}}) {
    DiagnosticFigures figures;
    figures.droppedSamples = samples;
    EXPECT_NE(diagnosticText(figures).find(std::wstring(L"間引いた音声") + shown), std::wstring::npos)
        << samples;
  }
}

// Height is the work area less 40, capped at 1090: 1130 gives 1090, and so does 1200.
TEST(TallForm, HeightAndScrollRangeFollowTheWorkArea) {
  const struct {
    int workArea;
    int height;
  } cases[] = {{1040, 1000}, {1100, 1060}, {1130, 1090}, {1200, 1090}, {768, 728}};
  for (const auto& c : cases) EXPECT_EQ(tallHeight(c.workArea), c.height) << c.workArea;
}

// A line moves 35 and a page 180. Results are not clamped here, so a page up from 50 gives −130.
// Only SB_THUMBTRACK takes the thumb; SB_THUMBPOSITION and the other codes keep the offset.
TEST(Scrolling, RequestsMoveByLinePageThumbOrNothing) {
  const struct {
    int code;
    int thumb;
    int offset;
    int target;
  } cases[] = {{SB_LINEUP, 0, 50, 15},     {SB_LINEDOWN, 0, 50, 85},   {SB_PAGEUP, 0, 50, -130},
               {SB_PAGEDOWN, 0, 50, 230},  {SB_THUMBTRACK, 77, 50, 77}, {SB_THUMBPOSITION, 77, 50, 50},
               {SB_ENDSCROLL, 0, 50, 50},  {SB_TOP, 0, 50, 50},         {SB_BOTTOM, 0, 50, 50}};
  for (const auto& c : cases) {
    EXPECT_EQ(scrollRequestTarget(c.code, c.thumb, c.offset), c.target) << c.code;
  }
}

// Each whole notch of 120 moves 70 against the delta's sign: 240 from 50 gives −90. Remainders are
// dropped, so 30 and −119 leave 50 unchanged.
TEST(Scrolling, WheelCountsWholeNotchesOnly) {
  const struct {
    int delta;
    int target;
  } cases[] = {{120, -20}, {-120, 120}, {240, -90}, {30, 50}, {-119, 50}, {-360, 260}};
  for (const auto& c : cases) EXPECT_EQ(wheelTarget(c.delta, 50), c.target) << c.delta;
}

// An empty range (0 to 0) pins every position to 0.
TEST(Scrolling, PositionsAreClampedToTheRange) {
  EXPECT_EQ(clampScroll(-35, 0, 90), 0);
  EXPECT_EQ(clampScroll(40, 0, 90), 40);
  EXPECT_EQ(clampScroll(65535, 0, 90), 90);
  EXPECT_EQ(clampScroll(35, 0, 0), 0);
}

// Both paths are quoted because they hold blanks. The forward slash inside the script path is kept
// exactly as given.
TEST(ScriptParameters, UpdateAndSetUpTextsByteForByte) {
  const fs::path script = L"C:\\Program Files\\トルベ ぽこ\\scripts/update-app.ps1";
  EXPECT_EQ(updateParameters(script, false, L"C:\\data root\\update-result.ini", L"C:\\data root", 4242),
            L"-NoProfile -ExecutionPolicy Bypass -File \"C:\\Program Files\\トルベ ぽこ\\scripts/update-app.ps1\" "
            L"-Mode Check -CurrentVersion 0.1.0-beta.3 -ResultFile \"C:\\data root\\update-result.ini\" "
            L"-DataRoot \"C:\\data root\" -ParentId 4242");
  EXPECT_NE(updateParameters(script, true, L"r", L"d", 1).find(L" -Mode Install "), std::wstring::npos);
  EXPECT_EQ(setupParameters(L"D:\\x y\\scripts/setup-virtual-mic.ps1"),
            L"-NoProfile -ExecutionPolicy Bypass -File \"D:\\x y\\scripts/setup-virtual-mic.ps1\"");
}

// Matching is a plain substring search for the name with an ASCII blank. An ideographic space or
// half-width katakana therefore does not match.
TEST(VirtualEndpoint, NameContainsTheDeviceNameCodeUnitForCodeUnit) {
  const struct {
    const wchar_t* name;
    bool isVirtualEndpoint;
  } cases[] = {{L"トルベぽこ マイク", true},
               {L"Monitor of トルベぽこ マイク", true},
               {L"スピーカー (トルベぽこ マイク) 2", true},
               {L"トルベぽこ\u3000マイク", false},  // ideographic space
               {L"ﾄﾙﾍﾞぽこ マイク", false},          // half-width katakana
               {L"トルベぽこ", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isVirtual(Device{L"id", c.name}), c.isVirtualEndpoint);
  }
}

// Only a text equal to the last one logged is suppressed, so the same failure is logged again
// after a different one comes between.
TEST(FailureLog, ARepeatingFailureIsLoggedOnceUntilItsTextChanges) {
  tolvek_test::TempDir folder;
  // logFailure writes under the global root, whose logs folder has to exist beforehand.
  root = folder.path();
  fs::create_directories(root / L"logs");
  for (const char* text : {"Settings save failed", "Settings save failed", "Invalid settings",
                           "Invalid settings", "Settings save failed"}) {
    logFailure(text);
  }
  // root is reset so that it no longer points at this test's temporary folder.
  root.clear();
  std::vector<std::string> messages;
  std::istringstream lines(tolvek_test::readFile(folder.path() / L"logs" / L"app.log"));
  for (std::string line; std::getline(lines, line);) {
    // Log lines end in CR LF, and getline leaves the CR behind.
    line.pop_back();  // the CR of the line end
    // Whatever comes before the first blank is dropped, leaving only the logged text.
    messages.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Settings save failed", "Invalid settings",
                                                "Settings save failed"}));
}

}  // namespace

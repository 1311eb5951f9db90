// The window with real endpoints: PulseAudio null sinks that Wine lists as audio endpoints.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <sstream>
#include <string>
#include <vector>

#include "core/devices.h"
#include "core/testing/wasapi_streams.h"
#include "desktop/testing/desktop_session.h"
#include "desktop/testing/pulse_sink.h"
#include "tests/eventually.h"
#include "tests/files.h"

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvek_test::eventually;

// Each text must equal, character for character, the one the program shows: the tests compare
// status lines and captions by equality, so a change to a text in main.cpp has to be repeated
// here.
constexpr wchar_t kPreparingDevices[] = L"音声デバイスを準備しています…";
constexpr wchar_t kPreparingVoice[] = L"08の声を準備しています…（初回は1分程度・停止できます）";
constexpr wchar_t kBypassing[] = L"バイパス中 — 元の声をそのまま出力しています";
constexpr wchar_t kConverting[] = L"変換中 — 標準声 v0 / 08（ローカル・実験版）";
constexpr wchar_t kStopping[] = L"停止しています…";
constexpr wchar_t kStopped[] = L"停止しました — マイクは解放されています";
constexpr wchar_t kFailed[] = L"音声を停止しました。デバイス・GPU・詳細設定のログを確認してください。";
constexpr wchar_t kChooseDevices[] =
    L"マイクと出力を選択してください。以前のデバイスが外れている可能性があります。";
constexpr wchar_t kStopCaption[] = L"元に戻る / Stop";
constexpr wchar_t kBypassCaption[] = L"地声を出す / Start";
constexpr wchar_t kVoiceCaption[] = L"変身する / Start";
// The name the GoneSink environment gives its sink; tests find its render endpoint by it and
// expect it as the shown output entry.
constexpr wchar_t kGoneSink[] = L"TolvekQor Test Gone";

// The capture endpoint that carries what is played into `sink`; with the monitor of A as
// microphone, a tone played to A reaches the input meter without passing through output B.
std::wstring monitorOf(const std::wstring& sink) { return L"Monitor of " + sink; }

// Every other field keeps its default; the result is saved before a launch so the program starts
// with these endpoint ids chosen.
Settings withEndpoints(const std::wstring& input, const std::wstring& output) {
  Settings settings;
  settings.input = input;
  settings.output = output;
  return settings;
}

// The endpoints as the test process sees them.
class Endpoints {
 public:
  // COM stays initialized for the life of the fixture; `endpoints_` is the first member, so it is
  // up before SetUp looks endpoints up and goes last.
  Endpoints() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~Endpoints() { CoUninitialize(); }
  // The result is stored in Settings::input and Settings::output, which the program compares with
  // Device::id; an empty result makes SetUp fail.
  std::wstring render(const std::wstring& name) const { return endpointNamed(eRender, name); }
  std::wstring capture(const std::wstring& name) const { return endpointNamed(eCapture, name); }
};

// Controls that the poll disables while the engine runs, and those it never disables.
constexpr int kRestOnly[] = {kPitchCheck,   kPitchResetButton, kMicBox,       kOutputBox,
                             kRefreshButton, kBufferBox,       kBypassCheck, kMicSetupButton,
                             kPitchSlider};
// applyEnabling never touches these; the toggle is disabled only while Stopping or installing an
// update, which no test here reaches.
constexpr int kAlwaysEnabled[] = {kStrengthSlider, kGainSlider,      kGateSlider,
                                  kDspCheck,       kAdvancedButton,  kOpenLogsButton,
                                  kOpenModelsButton, kAutoUpdateCheck, kToggle};

class DesktopAudio : public ::testing::Test {
 protected:
  // Every test here needs the PulseAudio sinks, so a missing one stops the test before any
  // endpoint lookup.
  void SetUp() override {
    const std::string missing = missingSinkEnvironment();
    ASSERT_TRUE(missing.empty()) << "the PulseAudio test sinks are not set up: " << missing;
    // `outA_` is where the tests play their tone, `outB_` where the program plays; the input
    // therefore hears A while the output meter shows what the program copies to B.
    micA_ = endpoints_.capture(monitorOf(kSinkA));
    outB_ = endpoints_.render(kSinkB);
    outA_ = endpoints_.render(kSinkA);
    ASSERT_FALSE(micA_.empty() || outB_.empty() || outA_.empty());
  }

  // Starts a bypass run from the microphone "Monitor of A" to output B, as a user does:
  // advanced section open, bypass ticked, toggle pressed.
  void startBypassRun(Session& session) {
    // Saved before the launch so that refresh() at start-up selects these two entries.
    session.save(withEndpoints(micA_, outB_));
    ASSERT_TRUE(session.launch());
    const Desktop& app = *session.app;
    // The bypass check is one of the advanced controls, hidden until the advanced section opens.
    app.click(kAdvancedButton);
    app.click(kBypassCheck);
    // The click only gathers the check into `settings`; the caption follows on the next poll,
    // which this tick runs.
    app.tick();
    EXPECT_EQ(app.text(kToggle), kBypassCaption);
    app.click(kToggle);
    // toggleEngine sets this status before returning, so it is read at once; the streaming text
    // comes later from the poll, hence the wait below.
    EXPECT_EQ(app.status(), kPreparingDevices);
    ASSERT_TRUE(eventually([&] { return app.status() == kBypassing; }, 15s)) << app.status();
  }

  // Launches the program set to convert from "Monitor of A" to output B with the test worker,
  // which behaves as `worker` says.
  void launchConverting(Session& session, const std::string& worker) {
    // The test worker is started from this config; `worker` is the text it is given, such as
    // "inferenceMs 12.5\n".
    session.data.writeWorkerConfig(builtProgram(TOLVEK_TEST_WORKER), worker);
    session.save(withEndpoints(micA_, outB_));
    ASSERT_TRUE(session.launch());
  }

  Endpoints endpoints_;
  std::wstring micA_, outB_, outA_;
};

// Wine orders the endpoints differently from one process to the next, so the lists are
// compared as sets.
std::vector<std::wstring> sorted(std::vector<std::wstring> names) {
  std::ranges::sort(names);
  return names;
}

// Checks that refresh() drops virtual capture endpoints but keeps the virtual render endpoint, and
// that saved ids select their entries.
TEST_F(DesktopAudio, ListsLeaveTheVirtualMicrophoneOutAndSelectTheSavedEndpoints) {
  std::vector<std::wstring> microphones, outputs;
  for (const Device& device : devices(eCapture))
    if (device.name.find(kVirtualSink) == std::wstring::npos) microphones.push_back(device.name);
  for (const Device& device : devices(eRender)) outputs.push_back(device.name);
  // The virtual sink stays among the outputs, exactly once.
  ASSERT_EQ(std::ranges::count(outputs, std::wstring(kVirtualSink)), 1);
  // At least one capture endpoint carries the virtual name, so the filter above must have removed
  // something.
  ASSERT_LT(microphones.size(), devices(eCapture).size()) << "a virtual microphone is listed";

  struct Case {
    std::wstring input, output;
    std::wstring micShown, outputShown;  // empty: the first entry
  };
  // Nothing saved selects entry 0 in both boxes; the third case proves the virtual output can be
  // chosen while virtual microphones stay out.
  const Case cases[] = {
      {L"", L"", L"", L""},
      {micA_, outB_, monitorOf(kSinkA), kSinkB},
      {endpoints_.capture(monitorOf(kSinkB)), endpoints_.render(kVirtualSink), monitorOf(kSinkB),
       kVirtualSink},
  };
  for (const Case& c : cases) {
    // `&c - cases` is the index of the case, 0 to 2.
    SCOPED_TRACE(::testing::Message() << "case " << &c - cases);
    Session session;
    session.save(withEndpoints(c.input, c.output));
    ASSERT_TRUE(session.launch());
    const Desktop& app = *session.app;
    EXPECT_EQ(sorted(app.items(kMicBox)), sorted(microphones));
    EXPECT_EQ(sorted(app.items(kOutputBox)), sorted(outputs));
    if (c.micShown.empty()) {
      EXPECT_EQ(app.selection(kMicBox), 0);
      EXPECT_EQ(app.selection(kOutputBox), 0);
    } else {
      EXPECT_EQ(app.selectedItem(kMicBox), c.micShown);
      EXPECT_EQ(app.selectedItem(kOutputBox), c.outputShown);
    }
    // refresh() runs once at start-up and logs once; nothing else refreshes here.
    EXPECT_EQ(session.data.logCount("devices refreshed: input=" +
                                    std::to_string(microphones.size()) +
                                    " output=" + std::to_string(outputs.size())),
              1u);
  }
}

TEST_F(DesktopAudio, BypassRunStartsAndStops) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(startBypassRun(session));
  const Desktop& app = *session.app;
  // A 440 Hz sine at 0.5 peaks at -6 dBFS, which meterPosition maps to 89; even its RMS of -9 dBFS
  // maps to 84, both above 50.
  const TonePlayer tone(outA_, 440.0, 0.5f);
  // Caption and enabled states are set by the poll, so a tick is needed before reading them.
  app.tick();
  EXPECT_EQ(app.text(kToggle), kStopCaption);
  for (int id : kRestOnly) EXPECT_FALSE(app.enabled(id)) << "control " << id;
  for (int id : kAlwaysEnabled) EXPECT_TRUE(app.enabled(id)) << "control " << id;
  EXPECT_TRUE(eventually([&] { return app.meter(kInMeterRow) > 50; }, 10s))
      << "a tone at half scale shows in the input meter";
  EXPECT_TRUE(eventually([&] { return app.meter(kOutMeterRow) > 50; }, 10s));
  const auto diagnostic = lines(app.rowText(kDiagnosticRow));
  ASSERT_EQ(diagnostic.size(), 9u);
  EXPECT_EQ(diagnostic[1].find(L" 入 0 "), std::wstring::npos) << "buffer sizes are shown";
  // showStateChange logs only when the state or run count changes, so Streaming (state 2) with no
  // error is logged once.
  EXPECT_EQ(session.data.logCount("audio state=2 hr=0"), 1u);

  app.click(kToggle);
  EXPECT_EQ(app.status(), kStopping);
  ASSERT_TRUE(eventually([&] { return app.status() == kStopped; }, 10s)) << app.status();
  app.tick();
  EXPECT_EQ(app.text(kToggle), kBypassCaption);
  for (int id : kRestOnly) {
    // At rest the pitch slider is enabled only while the pitch box is ticked, and it is unticked
    // here.
    if (id != kPitchSlider) {
      EXPECT_TRUE(app.enabled(id)) << "control " << id;
    }
  }
  EXPECT_EQ(session.data.logCount("audio state=0 hr=0"), 1u);
}

// A close stops the engine and the window goes once it is at rest, also when the close cannot
// save: the failure is logged and the settings saved last stay.
TEST_F(DesktopAudio, CloseWhileStreamingStopsTheEngineFirst) {
  for (const bool savesFail : {false, true}) {
    SCOPED_TRACE(savesFail ? "saves fail" : "saves work");
    Session session;
    ASSERT_NO_FATAL_FAILURE(startBypassRun(session));
    // A folder in the way of settings.ini.tmp makes every save throw from here on, as the
    // expectations below show.
    if (savesFail) fs::create_directories(session.data.file(L"settings.ini.tmp"));
    // The slide marks the settings dirty; the close's persistOrReport then tries to save 64.
    session.app->slide(kStrengthSlider, 64);
    EXPECT_TRUE(session.closeAndWait());
    const auto log = session.data.logMessages();
    ASSERT_GE(log.size(), 3u);
    // The poll destroys the window only once the engine is at rest, so the stop's state line
    // precedes the exit line.
    EXPECT_EQ(log[log.size() - 1], "application exit");
    EXPECT_EQ(log[log.size() - 2], "audio state=0 hr=0");
    // The poll retries the save on every tick, yet logFailure logs the repeated text once.
    EXPECT_EQ(session.data.logCount("Settings save failed"), savesFail ? 1u : 0u);
    const Settings saved = session.saved();
    // With saves failing, the value kept is 50, from the persist toggleEngine did when the run
    // started.
    EXPECT_EQ(saved.strength, savesFail ? 50 : 64);
    EXPECT_TRUE(saved.bypass);
    EXPECT_EQ(saved.input, micA_);
    EXPECT_EQ(saved.output, outB_);
  }
}

// Wine reads the endpoint list of a process once, at its first enumeration: a sink made
// later never shows up in that process, and one removed later stays listed. So the sink that
// the tests remove is made before anything here enumerates, and the program sees a removal
// only when it opens the endpoint or when it starts after it.
class GoneSink : public ::testing::Environment {
 public:
  // Runs before any test, so the sink exists before this process first enumerates.
  void SetUp() override { reload(); }
  void TearDown() override { sink_.reset(); }
  // Any previous sink is dropped before a new one is made under the same name; true when the new
  // one loaded.
  static bool reload() {
    sink_.reset();
    sink_.emplace("tq_gone", "TolvekQor Test Gone");
    return sink_->loaded();
  }
  // False when no sink is held or its unload fails.
  static bool unload() { return sink_ && sink_->unload(); }

 private:
  static inline std::optional<NullSink> sink_;
};
// Registration happens during static initialization; the pointer is kept only so the call runs.
const auto* const kGoneSinkEnvironment = ::testing::AddGlobalTestEnvironment(new GoneSink);

TEST_F(DesktopAudio, OutputThatDisappearsEndsTheRunAndStaysChosen) {
  const std::wstring gone = endpoints_.render(kGoneSink);
  ASSERT_FALSE(gone.empty());
  // startBypassRun plays to `outB_`, so the run targets the sink that will be removed.
  outB_ = gone;
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "removed while streaming" : "removed at rest, then started");
    Session session;
    if (streaming) {
      ASSERT_NO_FATAL_FAILURE(startBypassRun(session));
      ASSERT_TRUE(GoneSink::unload());
    } else {
      session.save(withEndpoints(micA_, gone));
      ASSERT_TRUE(session.launch());
      EXPECT_EQ(session.app->selectedItem(kOutputBox), kGoneSink);
      ASSERT_TRUE(GoneSink::unload());
      session.app->click(kAdvancedButton);
      session.app->click(kBypassCheck);
      // No tick is needed here: toggleEngine's persist gathers the bypass check before the start.
      session.app->click(kToggle);
    }
    const Desktop& app = *session.app;
    EXPECT_TRUE(eventually([&] { return app.status() == kFailed; }, 15s)) << app.status();
    const auto log = session.data.logMessages();
    EXPECT_NE(std::ranges::find_if(log, [](const std::string& line) {
                // rfind from position 0 is a prefix test; "hr=-" requires a negative error code.
                return line.rfind("audio state=4 hr=-", 0) == 0;
              }),
              log.end())
        << "the failure is logged with its negative code";
    app.tick();
    // The bypass check stays ticked after the failure, so the start caption is the bypass one.
    EXPECT_EQ(app.text(kToggle), kBypassCaption);
    EXPECT_TRUE(app.enabled(kMicBox));
    EXPECT_TRUE(app.enabled(kOutputBox));
    EXPECT_EQ(session.saved().output, gone);
    // Each iteration and each later test needs the sink back.
    ASSERT_TRUE(GoneSink::reload());
  }
}

// The log lines that begin with `prefix`, in order.
std::vector<std::string> logLines(const DataRoot& data, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : data.logMessages())
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

// One line per Failed outcome that carries a negative error code.
size_t failedStateLines(const DataRoot& data) { return logLines(data, "audio state=4 hr=-").size(); }

// A start that fails within a tick ends in the state the failure before it left: each press
// still shows and logs its own outcome.
TEST_F(DesktopAudio, EveryStartThatFailsAtOnceShowsAndLogsItsFailure) {
  const std::wstring gone = endpoints_.render(kGoneSink);
  ASSERT_FALSE(gone.empty());
  struct Case {
    const char* name;
    bool bypass;  // with the output removed; otherwise converting with no seed-vc.ini
    const wchar_t* caption;
  };
  for (const Case& c : {Case{"conversion not set up", false, kVoiceCaption},
                        Case{"bypass to a removed output", true, kBypassCaption}}) {
    SCOPED_TRACE(c.name);
    Session session;
    session.save(withEndpoints(micA_, c.bypass ? gone : outB_));
    ASSERT_TRUE(session.launch());
    const Desktop& app = *session.app;
    if (c.bypass) {
      ASSERT_TRUE(GoneSink::unload());
      app.click(kAdvancedButton);
      app.click(kBypassCheck);
    }
    // showStateChange also compares the run count, so a Failed that follows a Failed is still
    // logged and shown each press.
    for (size_t press = 1; press <= 4; ++press) {
      app.click(kToggle);
      EXPECT_TRUE(eventually([&] { return failedStateLines(session.data) == press; }, 10s))
          << "press " << press << ": " << failedStateLines(session.data) << " failures logged";
      // The status and the log line come from the same poll, so a short wait suffices once the
      // line is there.
      EXPECT_TRUE(eventually([&] { return app.status() == kFailed; }, 1s)) << "press " << press;
    }
    app.tick();
    // The converting case leaves bypass unticked, so its caption is the conversion one.
    EXPECT_EQ(app.text(kToggle), c.caption);
    EXPECT_EQ(failedStateLines(session.data), 4u) << "each failure is logged once";
    if (c.bypass) {
      ASSERT_TRUE(GoneSink::reload());
    }
  }
}

TEST_F(DesktopAudio, SavedOutputMissingAtStartIsKeptAndNothingStarts) {
  const std::wstring gone = endpoints_.render(kGoneSink);
  ASSERT_FALSE(gone.empty());
  // Removed before the launch, so the new program process never lists it.
  ASSERT_TRUE(GoneSink::unload());
  Session session;
  session.save(withEndpoints(micA_, gone));
  ASSERT_TRUE(session.launch());
  const Desktop& app = *session.app;
  EXPECT_EQ(std::ranges::count(app.items(kOutputBox), std::wstring(kGoneSink)), 0);
  // fillList finds no entry with the saved id and selects -1, which reads back as CB_ERR.
  EXPECT_EQ(app.selection(kOutputBox), CB_ERR);
  EXPECT_EQ(app.selectedItem(kMicBox), monitorOf(kSinkA));
  app.click(kToggle);
  // toggleEngine refuses to start while either box has no selection; gather leaves settings.output
  // as it was because no device is selected.
  EXPECT_EQ(app.status(), kChooseDevices);
  app.tick();
  EXPECT_EQ(app.text(kToggle), kVoiceCaption) << "nothing started";
  EXPECT_EQ(session.saved().output, gone) << "the missing endpoint stays chosen";
  ASSERT_TRUE(GoneSink::reload());
}

TEST_F(DesktopAudio, SilentWorkerLeavesTheWindowResponsive) {
  Session session;
  session.data.writeWorkerConfig(builtProgram(TOLVEK_TEST_WORKER), "hello none\n");
  Settings stored = withEndpoints(micA_, outB_);
  stored.strength = 30;
  stored.bypass = true;  // cleared at start: the toggle converts
  session.save(stored);
  ASSERT_TRUE(session.launch());
  const Desktop& app = *session.app;
  app.click(kToggle);
  EXPECT_EQ(app.status(), kPreparingVoice);

  // While the engine waits for the worker's hello, every tick answers at once.
  std::vector<std::chrono::microseconds> rounds;
  // Each tick returns how long the poll took; 50 of them, sorted, give the slowest at the back.
  for (int i = 0; i < 50; ++i) rounds.push_back(app.tick());
  std::ranges::sort(rounds);
  // The median is printed only to explain a failure.
  EXPECT_LT(rounds.back(), 250ms) << "median " << rounds[rounds.size() / 2].count() << " us";
  EXPECT_EQ(app.status(), kPreparingVoice);
  EXPECT_EQ(app.text(kToggle), kStopCaption);
  EXPECT_FALSE(app.enabled(kMicBox));

  app.slide(kStrengthSlider, 77);
  app.slide(kGainSlider, 4);
  app.tick();
  // The slide marks the settings dirty, and the tick's persistOrReport saves them.
  EXPECT_EQ(session.saved().strength, 77);

  app.click(kToggle);
  EXPECT_EQ(app.status(), kStopping);
  EXPECT_TRUE(eventually([&] { return app.status() == kStopped; }, 5s)) << app.status();
  EXPECT_TRUE(session.closeAndWait());
  const Settings saved = session.saved();
  EXPECT_EQ(saved.strength, 77);
  EXPECT_EQ(saved.gainDb, 4);
  EXPECT_EQ(saved.input, micA_);
  EXPECT_EQ(saved.output, outB_);
  // run() clears the loaded bypass flag in memory and the check starts unticked, so later saves
  // store false.
  EXPECT_FALSE(saved.bypass);
}

// The strength of each request the test worker received, in order.
std::vector<std::string> requestedStrengths(const DataRoot& data) {
  std::vector<std::string> strengths;
  std::istringstream requests(tolvek_test::readFile(data.workerFolder() / L"requests.txt"));
  // Each record is four whitespace-separated fields, the third being the strength; reading stops
  // at the first incomplete record.
  for (std::string tag, count, strength, first; requests >> tag >> count >> strength >> first;)
    strengths.push_back(strength);
  return strengths;
}

TEST_F(DesktopAudio, WorkingWorkerShowsTheConversion) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(launchConverting(session, "inferenceMs 12.5\n"));
  const Desktop& app = *session.app;
  const TonePlayer tone(outA_, 440.0, 0.5f);
  app.slide(kStrengthSlider, 30);
  app.click(kToggle);
  ASSERT_TRUE(eventually([&] { return app.status() == kConverting; }, 20s)) << app.status();
  EXPECT_TRUE(eventually([&] {
    const auto diagnostic = lines(app.rowText(kDiagnosticRow));
    return diagnostic.size() == 9 &&
           diagnostic[7].rfind(L"Seed-VC / 08: 推論 12.5 ms / 320 ms・変換 ", 0) == 0 &&
           diagnostic[7] != L"Seed-VC / 08: 推論 12.5 ms / 320 ms・変換 0 blocks";
  }, 10s)) << "converted blocks are counted";

  // The strength reaches the worker as a fraction, and a change during the run with it.
  EXPECT_EQ(requestedStrengths(session.data).front(), "0.3");
  app.slide(kStrengthSlider, 100);
  EXPECT_TRUE(eventually([&] { return requestedStrengths(session.data).back() == "1"; }, 10s));
}

uint64_t glitchSumShown(const Desktop& app) {
  const auto diagnostic = lines(app.rowText(kDiagnosticRow));
  unsigned long long underflows = 0, overflows = 0, discontinuities = 0;
  if (diagnostic.size() != 9 ||
      std::swscanf(diagnostic[3].c_str(), L"XRUN: underflow %llu / overflow %llu / discontinuity %llu",
                   &underflows, &overflows, &discontinuities) != 3) {
    // The failure does not stop the test, and the sum returned then is 0.
    ADD_FAILURE() << "no glitch counts in the diagnostic text";
  }
  return underflows + overflows + discontinuities;
}

std::vector<std::string> glitchLines(const DataRoot& data) { return logLines(data, "XRUN total="); }

TEST_F(DesktopAudio, TheGlitchSumIsLoggedWhenItChangesAndFromZeroAfterAStart) {
  Session session;
  // Replies slower than the audio they carry: the output queue runs dry again and again.
  ASSERT_NO_FATAL_FAILURE(launchConverting(session, "replyDelayMs 600\n"));
  const Desktop& app = *session.app;
  app.click(kToggle);
  // Two lines prove the sum changed at least twice during the run.
  ASSERT_TRUE(eventually([&] { return glitchLines(session.data).size() >= 2; }, 20s))
      << app.status();
  app.click(kToggle);
  ASSERT_TRUE(eventually([&] { return app.status() == kStopped; }, 10s)) << app.status();
  app.tick();
  const auto logged = glitchLines(session.data);
  // logGlitches and showDiagnostics read the same counters in each poll, so after the stop and a
  // tick the last logged sum is the one shown.
  EXPECT_EQ(logged.back(), "XRUN total=" + std::to_string(glitchSumShown(app)));
  // logGlitches writes only when the sum differs from the last one, so no two neighbouring lines
  // are equal.
  EXPECT_EQ(std::ranges::adjacent_find(logged), logged.end()) << "a sum is logged when it changes";
  // `lastXruns` starts at 0, so a zero sum is not logged before the counters first move.
  EXPECT_EQ(std::ranges::count(logged, "XRUN total=0"), 0);

  app.click(kToggle);  // a start clears the counters
  // After the counters are cleared the sum falls back to 0, which differs from the last logged sum
  // and is logged exactly once.
  EXPECT_TRUE(eventually([&] { return std::ranges::count(glitchLines(session.data), "XRUN total=0") == 1; }, 5s));
  app.click(kToggle);
  EXPECT_TRUE(eventually([&] { return app.status() == kStopped; }, 10s)) << app.status();
}

}  // namespace
}  // namespace tolvek::testing

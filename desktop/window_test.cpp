// The window at work, with the engine at rest: the tall form and its scrolling, the pitch
// controls, the diagnostic text, and how changes reach the settings file.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/testing/desktop_session.h"
#include "tests/eventually.h"

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvek_test::eventually;

constexpr wchar_t kSaveFailed[] = L"設定またはファイル操作に失敗しました。ログを確認してください。";
constexpr int kTitleRow = 1;
constexpr int kTitleTop = 20;

int outerHeight(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect.bottom - rect.top;
}

bool hasScrollBar(HWND window) { return (GetWindowLongW(window, GWL_STYLE) & WS_VSCROLL) != 0; }

// How far the content is scrolled, seen from where the title label stands.
int scrolled(const Desktop& app) { return kTitleTop - app.placement(app.row(kTitleRow)).top; }

TEST(DesktopWindow, TallFormScrollsWithinTheWorkArea) {
  RECT workArea{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &workArea, 0);
  // The test display is 1100 pixels high: the tall form gets 1060 of the 1090 it would
  // need, and the missing 30 are its scroll range. Wine answers GetScrollInfo only inside
  // the window's own process, so the range shows through how far the controls move.
  ASSERT_EQ(workArea.bottom - workArea.top, 1100) << "the tests expect a 1280x1100 display";

  Session session;
  ASSERT_TRUE(session.launch());
  const Desktop& app = *session.app;
  app.click(kAdvancedButton);
  EXPECT_EQ(outerHeight(app.window()), 1060);
  EXPECT_TRUE(hasScrollBar(app.window()));
  const auto children = app.children();
  for (int row = 23; row <= kControlCount; ++row)
    EXPECT_TRUE(IsWindowVisible(children[row - 1])) << "row " << row;

  struct Step {
    UINT message;
    int code;   // request code, or wheel delta
    int thumb;  // thumb position of a scroll request
    int position;
  };
  const Step steps[] = {
      {WM_VSCROLL, SB_LINEUP, 0, 0},         {WM_VSCROLL, SB_LINEDOWN, 0, 30},
      {WM_VSCROLL, SB_LINEDOWN, 0, 30},      {WM_VSCROLL, SB_LINEUP, 0, 0},
      {WM_VSCROLL, SB_PAGEDOWN, 0, 30},      {WM_VSCROLL, SB_PAGEUP, 0, 0},
      {WM_VSCROLL, SB_THUMBTRACK, 12, 12},   {WM_VSCROLL, SB_THUMBPOSITION, 25, 12},
      {WM_VSCROLL, SB_ENDSCROLL, 0, 12},     {WM_VSCROLL, SB_TOP, 0, 12},
      {WM_MOUSEWHEEL, 120, 0, 0},            {WM_VSCROLL, SB_THUMBTRACK, 20, 20},
      {WM_MOUSEWHEEL, 30, 0, 20},            {WM_MOUSEWHEEL, -119, 0, 20},
      {WM_MOUSEWHEEL, -240, 0, 30},          {WM_VSCROLL, SB_THUMBTRACK, 65535, 30},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "message 0x" << std::hex << step.message << std::dec
                                    << " code " << step.code << " thumb " << step.thumb);
    const WPARAM wParam = step.message == WM_VSCROLL
                              ? MAKEWPARAM(step.code, step.thumb)
                              : MAKEWPARAM(0, static_cast<WORD>(static_cast<short>(step.code)));
    app.send(app.window(), step.message, wParam, 0);
    EXPECT_EQ(scrolled(app), step.position);
  }

  app.click(kAdvancedButton);
  EXPECT_EQ(outerHeight(app.window()), 675);
  EXPECT_EQ(scrolled(app), 0) << "the short form shows the controls at their places";
  EXPECT_FALSE(hasScrollBar(app.window()));
  for (int row = 23; row <= kControlCount; ++row)
    EXPECT_FALSE(IsWindowVisible(children[row - 1])) << "row " << row;
  app.send(app.window(), WM_VSCROLL, SB_PAGEDOWN, 0);
  app.send(app.window(), WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
  EXPECT_EQ(scrolled(app), 0) << "the short form does not scroll";
}

TEST(DesktopWindow, PitchLabelFollowsTheSliderAndResetSavesNothing) {
  Session session;
  ASSERT_TRUE(session.launch());
  const Desktop& app = *session.app;
  app.click(kAdvancedButton);
  app.tick();
  EXPECT_FALSE(app.enabled(kPitchSlider)) << "the slider waits for its check box";
  app.click(kPitchCheck);
  app.tick();
  EXPECT_TRUE(app.enabled(kPitchSlider));

  struct Case {
    int position;
    const wchar_t* shown;
  };
  for (const Case& c : {Case{15, L"1.5"}, Case{-1, L"-0.1"}, Case{-30, L"-3.0"}, Case{30, L"3.0"},
                        Case{7, L"0.7"}, Case{-12, L"-1.2"}}) {
    app.slide(kPitchSlider, c.position);
    EXPECT_EQ(app.rowText(kPitchLabelRow), std::wstring(L"低く ←  ") + c.shown + L" 半音  → 高く");
  }
  app.tick();  // saves what the check box and the slider marked
  ASSERT_TRUE(fs::exists(session.data.file(L"settings.ini")));
  fs::remove(session.data.file(L"settings.ini"));

  app.click(kPitchResetButton);
  EXPECT_FALSE(app.checked(kPitchCheck));
  EXPECT_EQ(app.position(kPitchSlider), 0);
  EXPECT_EQ(app.rowText(kPitchLabelRow), L"低く ←  0.0 半音  → 高く");
  app.tick();
  app.tick();
  EXPECT_FALSE(fs::exists(session.data.file(L"settings.ini"))) << "the reset marks nothing to save";
  EXPECT_FALSE(app.enabled(kPitchSlider));
}

TEST(DesktopWindow, DiagnosticTextHasNineLines) {
  Session session;
  Settings stored;
  stored.bufferMs = 40;
  stored.gainDb = 5;
  stored.gateDb = -31;
  session.save(stored);
  ASSERT_TRUE(session.launch());
  const Desktop& app = *session.app;
  app.tick();

  DISPLAY_DEVICEW display{};
  display.cb = sizeof display;
  const std::wstring gpu = EnumDisplayDevicesW(nullptr, 0, &display, 0) ? display.DeviceString
                                                                        : L"取得できません";
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const std::wstring cpus = std::to_wstring(system.dwNumberOfProcessors);
  const std::vector<std::wstring> expected = {
      L"WASAPI shared / 48,000 Hz / mono float",
      L"要求 40 ms ・実バッファ 入 0 / 出 0 samples",
      L"推定遅延 0.0 ms（往復実測ではありません）",
      L"XRUN: underflow 0 / overflow 0 / discontinuity 0",
      L"クリック候補 0 ・処理時間 / 要求周期 0.0%",
      L"入力gain 5 dB ・gate -31 dB ・CPU論理数 " + cpus,
      L"GPU: " + gpu + L" ・開始時discontinuity 0",
      L"Seed-VC / 08: 推論 0.0 ms / 320 ms・変換 0 blocks",
      L"負荷超過で間引いた音声 0 ms（停止せず追いつきます）",
  };
  EXPECT_EQ(lines(app.rowText(kDiagnosticRow)), expected);

  // Rebuilt on every tick, from the settings as the controls left them.
  app.slide(kGainSlider, -7);
  app.slide(kGateSlider, -70);
  app.select(kBufferBox, 0);
  app.tick();
  const auto now = lines(app.rowText(kDiagnosticRow));
  ASSERT_EQ(now.size(), 9u);
  EXPECT_EQ(now[1], L"要求 10 ms ・実バッファ 入 0 / 出 0 samples");
  EXPECT_EQ(now[5], L"入力gain -7 dB ・gate -70 dB ・CPU論理数 " + cpus);
}

// Counts how often "settings.ini" is replaced in a folder while it lives.
class SaveWatch {
 public:
  explicit SaveWatch(const fs::path& folder)
      : folder_(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                            nullptr)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        thread_([this] { watch(); }) {}
  ~SaveWatch() {
    SetEvent(stop_.get());
    thread_.join();
  }
  int saves() const { return saves_; }

 private:
  void watch() {
    tolvek::Handle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    alignas(DWORD) char buffer[16384];
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = ready.get();
      ResetEvent(ready.get());
      if (!ReadDirectoryChangesW(folder_.get(), buffer, sizeof buffer, FALSE,
                                 FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &overlapped, nullptr)) {
        return;
      }
      const HANDLE events[] = {stop_.get(), ready.get()};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
        CancelIoEx(folder_.get(), &overlapped);
        return;
      }
      DWORD size = 0;
      if (!GetOverlappedResult(folder_.get(), &overlapped, &size, FALSE)) return;
      for (DWORD offset = 0; size > 0;) {
        const auto* entry = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + offset);
        const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (entry->Action == FILE_ACTION_RENAMED_NEW_NAME && name == L"settings.ini") ++saves_;
        if (entry->NextEntryOffset == 0) break;
        offset += entry->NextEntryOffset;
      }
    }
  }

  tolvek::Handle folder_;
  tolvek::Handle stop_;
  std::atomic<int> saves_{0};
  std::thread thread_;
};

TEST(DesktopWindow, SliderDragIsSavedAtMostOncePerTick) {
  Session session;
  ASSERT_TRUE(session.launch());
  const Desktop& app = *session.app;
  SaveWatch watch(session.data.root());

  // A drag of 40 steps over about a second, at a user's pace.
  const auto started = std::chrono::steady_clock::now();
  for (int position = 20; position < 60; ++position) {
    app.slide(kStrengthSlider, position);
    std::this_thread::sleep_for(25ms);
  }
  const auto dragged = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(eventually([&] {
    return fs::exists(session.data.file(L"settings.ini")) && session.saved().strength == 59;
  }));
  ASSERT_TRUE(eventually([&] { return watch.saves() > 0; }, 5s)) << "no save was seen";
  const int ticks = static_cast<int>(dragged / 100ms) + 2;
  EXPECT_LE(watch.saves(), ticks) << "the drag took " << dragged / 1ms << " ms";

  // Ticks without a change save nothing.
  const int saves = watch.saves();
  for (int i = 0; i < 5; ++i) app.tick();
  std::this_thread::sleep_for(300ms);  // lets a wrongly made save reach the watch
  EXPECT_EQ(watch.saves(), saves);
}

// A save that keeps failing is retried and shown on every tick but logged once, and logged
// again only after a save has succeeded (or with another text).
TEST(DesktopWindow, FailingSaveIsRetriedAndShownEveryTickAndLoggedOnce) {
  Session session;
  ASSERT_TRUE(session.launch());
  const Desktop& app = *session.app;
  const fs::path blocker = session.data.file(L"settings.ini.tmp");
  fs::create_directories(blocker);
  const auto failuresLogged = [&] { return session.data.logCount("Settings save failed"); };

  app.slide(kStrengthSlider, 61);
  app.tick();
  EXPECT_EQ(app.status(), kSaveFailed);
  EXPECT_EQ(failuresLogged(), 1u);
  for (int i = 0; i < 3; ++i) {
    app.send(app.row(kStatusRow), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    app.tick();
    EXPECT_EQ(app.status(), kSaveFailed) << "tick " << i;
  }
  EXPECT_EQ(failuresLogged(), 1u);
  EXPECT_FALSE(fs::exists(session.data.file(L"settings.ini")));

  fs::remove(blocker);
  app.tick();
  EXPECT_EQ(session.saved().strength, 61);
  for (int i = 0; i < 3; ++i) app.tick();
  EXPECT_EQ(failuresLogged(), 1u);

  fs::create_directories(blocker);
  app.slide(kStrengthSlider, 62);
  app.tick();
  EXPECT_EQ(failuresLogged(), 2u) << "the failure after a save that succeeded";

  // A close whose save fails still ends the program, without the unsaved change.
  EXPECT_TRUE(session.closeAndWait());
  EXPECT_EQ(session.saved().strength, 61);
  EXPECT_EQ(session.data.logMessages().back(), "application exit");
}

// Once a save that failed succeeds, the status line shows again what its failure covered.
TEST(DesktopWindow, FailureTextGoesOnceTheSaveSucceeds) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "settings.ini held by another program" : "no new file in the folder");
    Session session;
    session.save(Settings{});
    ASSERT_TRUE(session.launch());
    const Desktop& app = *session.app;
    const std::wstring shown = app.status();
    const fs::path file = session.data.file(L"settings.ini");
    const fs::path blocker = session.data.file(L"settings.ini.tmp");
    tolvek::Handle holder;
    if (held) {
      holder = tolvek::Handle(CreateFileW(file.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(holder);
    } else {
      fs::create_directories(blocker);
    }
    app.slide(kStrengthSlider, 61);
    app.tick();
    ASSERT_EQ(app.status(), kSaveFailed);

    holder = tolvek::Handle();
    fs::remove(blocker);
    app.tick();
    EXPECT_EQ(session.saved().strength, 61);
    EXPECT_EQ(app.status(), shown);
  }
}

// A close ends the program even when every save behind it fails. The change right behind the
// close, a strength beyond the slider's range (which no save takes), arrives before the next
// tick: the window thread is held still while both are queued.
TEST(DesktopWindow, CloseEndsTheProgramWhenTheSavesBehindItFail) {
  Session session;
  ASSERT_TRUE(session.launch());
  const HWND window = session.app->window();
  const HWND slider = session.app->control(kStrengthSlider);
  {
    FrozenThread frozen(window);
    ASSERT_TRUE(frozen.frozen());
    session.app->close();
    PostMessageW(slider, TBM_SETRANGEMAX, TRUE, 200);
    PostMessageW(slider, TBM_SETPOS, TRUE, 150);
    PostMessageW(window, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, 150),
                 reinterpret_cast<LPARAM>(slider));
  }
  EXPECT_EQ(session.app->waitExit(5s), 0u) << "the window stayed after its close";
  EXPECT_EQ(session.data.logCount("Invalid settings"), 1u);
  EXPECT_EQ(session.data.logMessages().back(), "application exit");
  EXPECT_EQ(session.saved().strength, 50) << "the close saved what it found";
}

}  // namespace
}  // namespace tolvek::testing

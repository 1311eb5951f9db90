// The program's start: its controls, the status it starts with, the values it takes from the
// data root, hostile settings files, a second instance (also while the first closes) and the
// crash filter.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/testing/desktop_session.h"
#include "tests/eventually.h"
#include "tests/files.h"

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvek_test::eventually;

// The status shown when the data root has no seed-vc.ini file, including when a folder has that
// name (see the status cases below).
constexpr wchar_t kNotInstalled[] = L"変換環境が未導入です。Setup.cmdで準備してください。";
constexpr wchar_t kAdopted[] = L"08を採用済み — 「変身する」で開始（地声出力はOFF）";
// The status after a damaged settings.ini has been moved aside and the defaults are loaded; the
// recovery cases compare status pointers against this constant.
constexpr wchar_t kRecovered[] = L"破損した設定を退避し、初期設定で復旧しました";
// Every start writes this as its first log message, and the lifecycle checks below count it to
// tell how many instances started.
constexpr char kStartLine[] = "application start (native x64 MVP)";

// Each kind picks a window class in classOf and a set of style bits in expectStyle; ListV and List
// share a class and differ only in whether WS_VSCROLL is checked.
enum class Kind { Static, ListV, List, Button, DefaultButton, Check, TicksSlider, Slider, Meter };

// One expected child control, compared by its position in creation order against app.children().
struct Row {
  // Control ID from GetDlgCtrlID; 0 for the labels and meters, which the program does not address
  // by ID.
  int id;
  Kind kind;
  const wchar_t* text;  // null: not looked at
  RECT place;           // x, y, width, height
};

// Rows 1 to 38 in creation order.
const Row kRows[] = {
    {0, Kind::Static, L"トルベぽこ", {28, 20, 400, 46}},
    {0, Kind::Static, L"声：標準声 v0 / 08  — 落ち着いたダウナー声", {30, 72, 640, 27}},
    {0, Kind::Static, L"マイク", {30, 114, 85, 28}},
    {101, Kind::ListV, nullptr, {116, 110, 455, 260}},
    {103, Kind::Button, L"更新", {584, 110, 78, 30}},
    {0, Kind::Static, L"出力", {30, 158, 85, 28}},
    {102, Kind::ListV, nullptr, {116, 154, 546, 260}},
    {0, Kind::Static, nullptr, {30, 203, 630, 28}},
    {107, Kind::TicksSlider, nullptr, {28, 233, 638, 37}},
    {104, Kind::DefaultButton, L"変身する / Start", {30, 283, 350, 52}},
    {0, Kind::Static, L"入力", {30, 357, 70, 25}},
    {0, Kind::Meter, nullptr, {100, 357, 225, 22}},
    {0, Kind::Static, L"出力", {360, 357, 70, 25}},
    {0, Kind::Meter, nullptr, {430, 357, 230, 22}},
    {0, Kind::Static, nullptr, {30, 400, 635, 48}},
    {106, Kind::Button, L"詳細設定 / Advanced", {30, 458, 250, 34}},
    {0, Kind::Static, L"自分で聴く場合はヘッドホンを使用してください。", {300, 464, 370, 27}},
    {114, Kind::Button, L"通話用マイクを準備 / 選択", {30, 507, 280, 34}},
    {0, Kind::Static, L"Discordの入力に「トルベぽこ マイク」", {324, 512, 350, 28}},
    {115, Kind::Button, L"更新を確認", {30, 550, 170, 32}},
    {0, Kind::Static, nullptr, {215, 554, 455, 28}},
    {116, Kind::Check, L"起動時に更新を自動確認", {30, 588, 330, 28}},
    {105, Kind::Check, L"元の声を出す（バイパス） ※注意！地声が出ます！", {30, 636, 640, 32}},
    {0, Kind::Static, L"バッファ", {30, 680, 110, 28}},
    {108, Kind::List, nullptr, {145, 677, 115, 150}},
    {109, Kind::Check, L"前処理DSPを使う（バイパスOFF時）", {285, 676, 380, 30}},
    {0, Kind::Static, L"入力gain", {30, 723, 100, 25}},
    {110, Kind::Slider, nullptr, {135, 716, 200, 34}},
    {0, Kind::Static, L"Gate", {360, 723, 70, 25}},
    {111, Kind::Slider, nullptr, {435, 716, 225, 34}},
    {0, Kind::Static, nullptr, {30, 767, 640, 145}},
    {112, Kind::Button, L"ログを開く", {30, 915, 150, 32}},
    {113, Kind::Button, L"モデルフォルダ", {195, 915, 180, 32}},
    {117, Kind::Check, L"声の高さ調整（実験用・非推奨）", {30, 955, 400, 28}},
    {119, Kind::Button, L"標準に戻す", {500, 955, 160, 28}},
    {0, Kind::Static, nullptr, {30, 988, 265, 25}},
    {118, Kind::Slider, nullptr, {300, 985, 360, 32}},
    {0, Kind::Static, L"停止中に調整。加工感・音揺れが増えます。起動時はOFF。", {30, 1023, 640, 26}},
};
// Ties the table to the control count, so adding a control without a row stops the build instead
// of reading past the array.
static_assert(std::size(kRows) == kControlCount);

const wchar_t* classOf(Kind kind) {
  switch (kind) {
    case Kind::Static: return L"Static";
    case Kind::ListV:
    case Kind::List: return L"ComboBox";
    case Kind::Button:
    case Kind::DefaultButton:
    case Kind::Check: return L"Button";
    case Kind::TicksSlider:
    case Kind::Slider: return L"msctls_trackbar32";
    case Kind::Meter: return L"msctls_progress32";
  }
  // Reached only for a value outside the enum; the empty name then fails the class comparison
  // instead of crashing.
  return L"";
}

// The style bits that tell the kinds of control apart.
void expectStyle(Kind kind, LONG style, int rowNumber) {
  SCOPED_TRACE(rowNumber);
  EXPECT_TRUE(style & WS_CHILD);
  // Labels and meters must not be tab stops, and every other kind must be one.
  const bool tabStop = kind != Kind::Static && kind != Kind::Meter;
  EXPECT_EQ((style & WS_TABSTOP) != 0, tabStop);
  // The vertical scroll bar of a drop-down list belongs to its opened list; Wine takes
  // WS_VSCROLL off the box itself, so only the other kinds are checked for it.
  if (kind != Kind::ListV) {
    EXPECT_FALSE(style & WS_VSCROLL);
  }
  switch (kind) {
    case Kind::Static: EXPECT_EQ(style & SS_TYPEMASK, SS_LEFT); break;
    case Kind::ListV:
    // The low two bits hold the combo box type (simple, drop-down, drop-down list), so masking
    // with 3 isolates it; CBS_SORT must be off so items keep their insertion order, such as 10,
    // 20, 40 ms.
    case Kind::List: EXPECT_EQ(style & 3, CBS_DROPDOWNLIST); EXPECT_FALSE(style & CBS_SORT); break;
    case Kind::Button: EXPECT_EQ(style & BS_TYPEMASK, BS_PUSHBUTTON); break;
    case Kind::DefaultButton: EXPECT_EQ(style & BS_TYPEMASK, BS_DEFPUSHBUTTON); break;
    case Kind::Check: EXPECT_EQ(style & BS_TYPEMASK, BS_AUTOCHECKBOX); break;
    case Kind::TicksSlider: EXPECT_TRUE(style & TBS_AUTOTICKS); EXPECT_FALSE(style & TBS_VERT); break;
    case Kind::Slider: EXPECT_FALSE(style & TBS_AUTOTICKS); EXPECT_FALSE(style & TBS_VERT); break;
    case Kind::Meter: break;
  }
}

std::wstring windowClass(HWND window) {
  wchar_t name[64] = {};
  // Names longer than 63 characters would be cut short, but every class compared here is shorter.
  GetClassNameW(window, name, 64);
  return name;
}

TEST(DesktopStartup, WindowAndControlsFollowTheLayout) {
  Session session;
  ASSERT_TRUE(session.launch());
  const Desktop& app = *session.app;

  wchar_t title[128] = {};
  GetWindowTextW(app.window(), title, 128);
  EXPECT_STREQ(title, L"トルベぽこ — シンプルAIボイスチェンジャー");
  const LONG style = GetWindowLongW(app.window(), GWL_STYLE);
  // The window must have a caption, system menu and minimize box, and must have no resizing frame,
  // maximize box or vertical scroll bar.
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME | WS_MAXIMIZEBOX |
                     WS_VSCROLL),
            WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
  RECT outer{};
  GetWindowRect(app.window(), &outer);
  // GetWindowRect measures the outer frame, so these sizes include the caption and borders.
  EXPECT_EQ(outer.right - outer.left, 710);
  EXPECT_EQ(outer.bottom - outer.top, 675);

  const auto children = app.children();
  // Indexes children by creation order, so children() must return at least kControlCount windows
  // in that order.
  for (int i = 0; i < kControlCount; ++i) {
    const Row& row = kRows[i];
    const HWND control = children[i];
    SCOPED_TRACE(::testing::Message() << "row " << i + 1);
    EXPECT_EQ(windowClass(control), classOf(row.kind));
    EXPECT_EQ(GetDlgCtrlID(control), row.id);
    expectStyle(row.kind, GetWindowLongW(control, GWL_STYLE), i + 1);
    if (row.text) {
      EXPECT_EQ(app.text(control), row.text);
    }
    const RECT place = app.placement(control);
    EXPECT_EQ(place.left, row.place.left);
    EXPECT_EQ(place.top, row.place.top);
    // The table's RECT stores width in right and height in bottom, so these are compared to the
    // measured differences.
    EXPECT_EQ(place.right - place.left, row.place.right);
    // The height given to a drop-down list is that of its opened list, which Wine sizes
    // from its own item metrics: only the closed box can be checked.
    if (row.kind != Kind::ListV && row.kind != Kind::List) {
      EXPECT_EQ(place.bottom - place.top, row.place.bottom);
    }
    // The advanced section, rows 23 to 38, starts hidden.
    EXPECT_EQ(IsWindowVisible(control) != FALSE, i < 22);
  }

  // The label beside the update button shows the program's version at start.
  EXPECT_EQ(app.rowText(kUpdateLabelRow), L"v0.1.0-beta.3");
  EXPECT_EQ(app.items(kBufferBox), (std::vector<std::wstring>{L"10 ms", L"20 ms", L"40 ms"}));
  struct Range {
    int id, low, high;
  };
  for (const Range& range : {Range{kStrengthSlider, 0, 100}, Range{kGainSlider, -12, 12},
                             Range{kGateSlider, -70, -20}, Range{kPitchSlider, -30, 30}}) {
    SCOPED_TRACE(range.id);
    EXPECT_EQ(app.send(app.control(range.id), TBM_GETRANGEMIN), range.low);
    EXPECT_EQ(app.send(app.control(range.id), TBM_GETRANGEMAX), range.high);
  }
  // Both meters read 0 because nothing is streaming yet.
  EXPECT_EQ(app.meter(kInMeterRow), 0);
  EXPECT_EQ(app.meter(kOutMeterRow), 0);
}

TEST(DesktopStartup, StatusTellsWhatTheDataRootHolds) {
  struct Case {
    const char* name;
    void (*prepare)(const DataRoot&);
    const wchar_t* status;
  };
  // Each case prepares a fresh data root before launch, because the status is chosen from what the
  // root holds at start.
  const Case cases[] = {
      {"nothing", [](const DataRoot&) {}, kNotInstalled},
      {"seed-vc.ini",
       [](const DataRoot& data) { tolvek_test::writeFile(data.file(L"seed-vc.ini"), "[seed-vc]\r\n"); },
       kAdopted},
      {"a folder named seed-vc.ini",
       [](const DataRoot& data) { fs::create_directories(data.file(L"seed-vc.ini")); },
       kNotInstalled},
      {"damaged settings beside seed-vc.ini",
       [](const DataRoot& data) {
         tolvek_test::writeFile(data.file(L"seed-vc.ini"), "[seed-vc]\r\n");
         // A settings file that holds only a version line counts as damaged, and seed-vc.ini still
         // lets the recovery status win over the adopted one.
         tolvek_test::writeFile(data.file(L"settings.ini"), "[TolvekQor]\r\nversion=2\r\n");
       },
       kRecovered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    c.prepare(session.data);
    ASSERT_TRUE(session.launch());
    EXPECT_EQ(session.app->status(), c.status);
    const auto log = session.data.logMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), kStartLine);
    // Compares pointers, which works because each case points at the shared constants; recovery is
    // logged exactly once and only in the recovered case.
    EXPECT_EQ(session.data.logCount("settings recovered"), c.status == kRecovered ? 1u : 0u);
    // The first tick has nothing new to show.
    session.app->tick();
    EXPECT_EQ(session.app->status(), c.status);
    EXPECT_TRUE(session.closeAndWait());
    // After closing, the last log message is the exit line.
    EXPECT_EQ(session.data.logMessages().back(), "application exit");
  }
}

TEST(DesktopStartup, ControlsStartFromTheSavedSettings) {
  struct Case {
    int bufferMs, strength, gainDb, gateDb;
    bool dsp;
    int bufferItem;
  };
  const Case cases[] = {
      {10, 0, -12, -70, true, 0},
      {20, 73, 5, -31, false, 1},
      {40, 100, 12, -20, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferMs);
    Settings stored;
    stored.bufferMs = c.bufferMs;
    stored.strength = c.strength;
    stored.gainDb = c.gainDb;
    stored.gateDb = c.gateDb;
    // Bypass is stored as on in every case to show that starting ignores it.
    stored.bypass = true;
    stored.dsp = c.dsp;
    Session session;
    session.save(stored);
    // Read before launch so the comparison at the end proves start-up rewrote nothing.
    const std::string file = tolvek_test::readFile(session.data.file(L"settings.ini"));
    ASSERT_TRUE(session.launch());
    const Desktop& app = *session.app;
    app.tick();
    EXPECT_EQ(app.selection(kBufferBox), c.bufferItem);
    EXPECT_FALSE(app.checked(kBypassCheck)) << "every start begins without bypass";
    EXPECT_EQ(app.text(kToggle), L"変身する / Start");
    EXPECT_EQ(app.checked(kDspCheck), stored.dsp);
    EXPECT_EQ(app.position(kStrengthSlider), stored.strength);
    EXPECT_EQ(app.rowText(kStrengthLabelRow), L"トルベ度  " + std::to_wstring(stored.strength) +
                                                  L"  （50が標準・声質への寄せ具合）");
    EXPECT_EQ(app.position(kGainSlider), stored.gainDb);
    EXPECT_EQ(app.position(kGateSlider), stored.gateDb);
    EXPECT_FALSE(app.checked(kPitchCheck));
    EXPECT_EQ(app.position(kPitchSlider), 0);
    EXPECT_EQ(app.rowText(kPitchLabelRow), L"低く ←  0.0 半音  → 高く");
    // at(1) throws if the diagnostic has fewer than two lines, which fails the test instead of
    // reading past the end.
    EXPECT_EQ(lines(app.rowText(kDiagnosticRow)).at(1),
              L"要求 " + std::to_wstring(stored.bufferMs) + L" ms ・実バッファ 入 0 / 出 0 samples");
    // Start-up saves nothing: the stored bypass stays in the file until a change is saved.
    EXPECT_EQ(tolvek_test::readFile(session.data.file(L"settings.ini")), file);
  }
}

TEST(DesktopStartup, AutomaticUpdateBoxFollowsUpdatesIni) {
  struct Case {
    const char* content;  // null: no file
    bool checked;
  };
  // A missing file, a missing key and automatic=7 all leave the box checked; only automatic=0
  // clears it.
  for (const Case& c : {Case{nullptr, true}, Case{"[update]\r\nautomatic=0\r\n", false},
                        Case{"[update]\r\nautomatic=7\r\n", true},
                        Case{"[update]\r\nother=0\r\n", true}}) {
    SCOPED_TRACE(c.content ? c.content : "no updates.ini");
    Session session;
    if (c.content) tolvek_test::writeFile(session.data.file(L"updates.ini"), c.content);
    ASSERT_TRUE(session.launch());
    EXPECT_EQ(session.app->checked(kAutoUpdateCheck), c.checked);

    // A click writes the new state at once and leaves the settings alone.
    session.app->click(kAutoUpdateCheck);
    // The default of -1 makes a missing key fail the check; after the click the file holds the
    // opposite of the starting state, 0 or 1.
    EXPECT_EQ(GetPrivateProfileIntW(L"update", L"automatic", -1,
                                    session.data.file(L"updates.ini").c_str()),
              c.checked ? 0 : 1);
    session.app->tick();
    // Neither the click nor the following tick creates settings.ini.
    EXPECT_FALSE(fs::exists(session.data.file(L"settings.ini")));
  }
}

TEST(DesktopStartup, DamagedSettingsAreMovedAsideAndDefaultsShown) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& settingsFile);
  };
  const Case cases[] = {
      {"garbage",
       [](const fs::path& file) { tolvek_test::writeFile(file, std::string("\xFF\xFE\x00\xD8[[\x01\x02zz", 11)); }},
      {"10 MB",
       [](const fs::path& file) {
         std::string bytes = "\xFF\xFE";
         // Appends letters 'A' to 'W' in a cycle after the two leading bytes until the size
         // reaches 10 << 20 = 10,485,760 bytes.
         for (size_t i = 0; bytes.size() < 10u << 20; ++i) bytes += static_cast<char>('A' + i % 23);
         tolvek_test::writeFile(file, bytes);
       }},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / L"inside"); }},
      {"values out of range",
       [](const fs::path& file) {
         // UTF-16 text with a byte order mark; the other values equal the defaults expected below,
         // so only bufferMs=30, which is not one of the offered 10, 20 or 40, makes this file
         // damaged.
         const std::wstring text = L"\uFEFF[TolvekQor]\r\nversion=1\r\nbufferMs=30\r\nstrength=50\r\n"
                                   L"gainDb=0\r\ngateDb=-48\r\nbypass=0\r\ndsp=0\r\n";
         tolvek_test::writeFile(file, std::string(reinterpret_cast<const char*>(text.data()),
                                                  text.size() * sizeof(wchar_t)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    const fs::path file = session.data.file(L"settings.ini");
    c.prepare(file);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.launch());
    // Even the 10 MB file must be handled within 15 seconds of launch.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    const Desktop& app = *session.app;
    EXPECT_EQ(app.status(), kRecovered);
    EXPECT_FALSE(fs::exists(file));
    size_t movedAside = 0;
    for (const auto& entry : fs::directory_iterator(session.data.root())) {
      // Counts entries named settings.ini.corrupt- followed by digits; exactly one must exist, so
      // the damaged file is moved once and not copied.
      movedAside += std::regex_match(entry.path().filename().string(),
                                     std::regex(R"(settings\.ini\.corrupt-\d+)"));
    }
    EXPECT_EQ(movedAside, 1u);
    const auto log = session.data.logMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], kStartLine);
    EXPECT_EQ(std::count(log.begin(), log.end(), "settings recovered"), 1);
    // Recovery is logged after the start line, never before it.
    EXPECT_LT(std::find(log.begin(), log.end(), kStartLine),
              std::find(log.begin(), log.end(), "settings recovered"));
    EXPECT_EQ(app.position(kStrengthSlider), 50);
    // Item 1 is the 20 ms buffer.
    EXPECT_EQ(app.selection(kBufferBox), 1);
    EXPECT_EQ(app.position(kGainSlider), 0);
    EXPECT_EQ(app.position(kGateSlider), -48);
    EXPECT_FALSE(app.checked(kDspCheck));
  }
}

TEST(DesktopStartup, SettingsThatCannotBeReadOrMovedAsideEndTheStartAndStayAsTheyAre) {
  struct Case {
    const char* what;
    bool damaged;
    // The sharing mode decides what the program cannot do: without FILE_SHARE_DELETE it cannot
    // move the file aside, and without FILE_SHARE_READ it cannot read it.
    DWORD sharing;  // of another program that holds the file open
  } cases[] = {
      {"damaged, held without delete sharing", true, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"valid, held without read sharing", false, FILE_SHARE_DELETE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session session;
    const fs::path file = session.data.file(L"settings.ini");
    if (c.damaged) {
      tolvek_test::writeFile(file, "garbage");
    } else {
      Settings stored;
      stored.strength = 77;
      session.save(stored);
    }
    const std::string bytes = tolvek_test::readFile(file);
    tolvek::Handle held(
        CreateFileW(file.c_str(), GENERIC_READ, c.sharing, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    // Started directly, and the test waits for the program's message box instead of its main
    // window.
    session.app.emplace(builtProgram(TOLVEK_DESKTOP_PROGRAM));
    HWND box = nullptr;
    ASSERT_TRUE(
        eventually([&] { return (box = messageBoxOf(session.app->processId())) != nullptr; }));
    wchar_t caption[64] = {};
    GetWindowTextW(box, caption, 64);
    EXPECT_STREQ(caption, L"トルベぽこ");
    EXPECT_EQ(messageBoxText(box), L"アプリを起動できません。保存領域のアクセス権を確認してください。");
    // Posting IDOK dismisses the box without waiting on the program's message loop.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(session.app->waitExit(), 1u);
    // Releases the held handle first; in the second case it shares only delete, so reading the
    // file back would otherwise fail.
    held = tolvek::Handle();
    // The file keeps its exact bytes, and no .corrupt- copy appears.
    EXPECT_EQ(tolvek_test::readFile(file), bytes);
    EXPECT_FALSE(std::ranges::any_of(session.data.listing(), [](const std::string& entry) {
      return entry.find(".corrupt-") != std::string::npos;
    }));
  }
}

TEST(DesktopStartup, SecondInstanceRaisesTheFirstAndLeavesNoTrace) {
  Session session;
  ASSERT_TRUE(session.launch());
  // Minimizing lets the test see the raise as the window leaving the iconic state.
  ShowWindow(session.app->window(), SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return IsIconic(session.app->window()) != FALSE; }, 5s));
  session.app->tick();
  const auto before = session.data.listing();
  const std::string log = tolvek_test::readFile(session.data.root() / L"logs" / L"app.log");

  Desktop second(builtProgram(TOLVEK_DESKTOP_PROGRAM));
  // The second start exits with 0 after passing control to the first.
  EXPECT_EQ(second.waitExit(), 0u);
  EXPECT_TRUE(eventually([&] { return !IsIconic(session.app->window()); }, 5s));
  EXPECT_EQ(mainWindows().size(), 1u);
  // The second start adds no files and no log lines.
  EXPECT_EQ(session.data.listing(), before);
  EXPECT_EQ(tolvek_test::readFile(session.data.root() / L"logs" / L"app.log"), log);
}

// A start never waits on another instance's window: beside an instance whose window thread
// hangs (a debugger, a driver call that never returns) it leaves at once, and the hung
// window comes forward once it wakes.
TEST(DesktopStartup, StartBesideAHungInstanceLeavesAtOnce) {
  Session session;
  ASSERT_TRUE(session.launch());
  const HWND window = session.app->window();
  ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return IsIconic(window) != FALSE; }, 5s));
  // Stops the thread that owns the window, so any message sent to it gets no reply until thaw.
  FrozenThread frozen(window);
  ASSERT_TRUE(frozen.frozen());

  Desktop second(builtProgram(TOLVEK_DESKTOP_PROGRAM));
  // The 5-second limit turns a start that blocks on the hung window into a failure instead of a
  // stuck test.
  EXPECT_EQ(second.waitExit(5s), 0u) << "the start waited on the hung window";
  // After thawing, the window handles the raise request it got while frozen and comes to the
  // foreground.
  frozen.thaw();
  EXPECT_TRUE(eventually([&] { return !IsIconic(window); }, 5s));
  EXPECT_EQ(GetForegroundWindow(), window);
  EXPECT_EQ(mainWindows(), std::vector<HWND>{window});
  EXPECT_TRUE(session.closeAndWait());
}

TEST(DesktopStartup, StartWhileTheLastWindowClosesOpensTheNewOne) {
  // 0 ms starts while the first is still closing; 300 ms starts later in its shutdown.
  for (const auto delay : {0ms, 300ms}) {
    SCOPED_TRACE(::testing::Message() << "started again " << delay.count() << " ms after the close");
    Session session;
    ASSERT_TRUE(session.launch());
    // close only asks the window to close; the first process may still be running when the second
    // starts.
    session.app->close();
    std::this_thread::sleep_for(delay);
    Desktop second(builtProgram(TOLVEK_DESKTOP_PROGRAM));
    EXPECT_EQ(session.app->waitExit(), 0u);
    const bool opened = second.waitShown();
    EXPECT_TRUE(opened) << "the second start opened no window";
    EXPECT_EQ(mainWindows(), std::vector<HWND>{second.window()});
    // One instance at a time: the first had logged its exit before the second started.
    std::vector<std::string> lifecycle = session.data.logMessages();
    std::erase_if(lifecycle, [](const std::string& message) {
      return message != kStartLine && message != "application exit";
    });
    // Keeping only start and exit lines, the order must be start, exit, start: the first logged
    // its exit before the second logged its start.
    EXPECT_EQ(lifecycle, (std::vector<std::string>{kStartLine, "application exit", kStartLine}));
    // Closed only if a window opened, so a failed case does not wait on a window that is not
    // there.
    if (opened) {
      second.close();
      EXPECT_EQ(second.waitExit(), 0u);
    }
  }
}

// Either start may take the mutex first: that one opens the window, the other gives way.
TEST(DesktopStartup, TwoStartsAtOnceOpenOneWindow) {
  Session session;
  Desktop starts[] = {Desktop(builtProgram(TOLVEK_DESKTOP_PROGRAM)),
                      Desktop(builtProgram(TOLVEK_DESKTOP_PROGRAM))};
  const HANDLE processes[] = {starts[0].process(), starts[1].process()};
  // With bWaitAll FALSE the call returns when the first process ends, giving WAIT_OBJECT_0 plus
  // its index, or WAIT_TIMEOUT after 20 seconds.
  const DWORD ended = WaitForMultipleObjects(2, processes, FALSE, 20000);
  // WAIT_TIMEOUT is greater than WAIT_OBJECT_0 + 2, so a timeout fails here before any index is
  // used.
  ASSERT_LT(ended, WAIT_OBJECT_0 + 2) << "neither start gave way";
  Desktop& leaving = starts[ended - WAIT_OBJECT_0];
  // The index of the ending process is 0 or 1, so 1 minus it picks the other start.
  Desktop& staying = starts[1 - (ended - WAIT_OBJECT_0)];
  EXPECT_EQ(leaving.waitExit(), 0u);
  ASSERT_TRUE(staying.waitShown());
  EXPECT_EQ(mainWindows(), std::vector<HWND>{staying.window()});
  // Only the staying start wrote a start line; the one that gave way logged nothing.
  EXPECT_EQ(session.data.logCount(kStartLine), 1u);
  staying.close();
  EXPECT_EQ(staying.waitExit(), 0u);
}

TEST(DesktopStartup, StartGivesUpWhenTheOtherInstanceDoesNotGo) {
  Session session;
  // An instance that holds the mutex and never shows a window nor ends.
  const tolvek::Handle held(CreateMutexW(nullptr, TRUE, L"Local\\TolvekQorDesktop"));
  ASSERT_TRUE(held);
  // ERROR_ALREADY_EXISTS would mean another holder already existed, so the test could not be sure
  // it was the only one.
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  Desktop second(builtProgram(TOLVEK_DESKTOP_PROGRAM));
  // The start gives up with exit code 0, shows no window and creates no log file.
  EXPECT_EQ(second.waitExit(), 0u);
  EXPECT_TRUE(mainWindows().empty());
  EXPECT_FALSE(fs::exists(session.data.root() / L"logs" / L"app.log"));
  // Released before the handle is closed at scope end, since this thread owns the mutex.
  ReleaseMutex(held.get());
}

TEST(DesktopStartup, CrashLeavesItsCodeInTheLog) {
  Session session;
  // Launches the crash variant of the program, which crashes when it receives kCrashMessage.
  ASSERT_TRUE(session.launch(TOLVEK_DESKTOP_CRASH_PROGRAM));
  PostMessageW(session.app->window(), kCrashMessage, 0, 0);
  // The process exit code is the same number the crash filter writes to its last log line.
  EXPECT_EQ(session.app->waitExit(), 3221225477u);
  EXPECT_EQ(session.data.logMessages().back(), "unhandled exception=3221225477");
  // The crash filter ends the process without showing a message box.
  EXPECT_EQ(messageBoxOf(session.app->processId()), nullptr);
}

}  // namespace
}  // namespace tolvek::testing

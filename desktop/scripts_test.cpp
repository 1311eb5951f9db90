// The two outside scripts as the program meets them: the update script and the virtual
// microphone's set-up script, run by a stand-in for Windows PowerShell that records its
// parameters and behaves as each test's "script" file says. The program runs from a copy in a
// folder whose path holds a blank and Japanese text, and so does its data root.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/testing/desktop_driver.h"
#include "desktop/testing/pulse_sink.h"
#include "desktop/testing/scripted_endpoints.h"
#include "tests/eventually.h"
#include "tests/files.h"
#include "tests/temp_dir.h"

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvek_test::eventually;

constexpr wchar_t kUpdateScript[] = L"scripts/update-app.ps1";
constexpr wchar_t kSetupScript[] = L"scripts/setup-virtual-mic.ps1";

// The test's stand-in at the path where the program looks for Windows PowerShell; whatever
// stood there before comes back afterwards.
class PowerShellStandIn {
 public:
  PowerShellStandIn() {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    path_ = fs::path(system) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
    fs::create_directories(path_.parent_path());
    if (fs::exists(path_)) fs::rename(path_, saved());
    fs::copy_file(builtProgram(TOLVEK_POWERSHELL_STAND_IN), path_);
  }
  // Takes the stand-in away, so that starting PowerShell fails.
  void withdraw() const { fs::remove(path_); }

  ~PowerShellStandIn() {
    std::error_code ignored;
    fs::remove(path_, ignored);
    if (fs::exists(saved())) fs::rename(saved(), path_, ignored);
  }

 private:
  fs::path saved() const { return fs::path(path_).replace_extension(L".exe.saved"); }
  fs::path path_;
};

class ScriptsTest : public ::testing::Test {
 protected:
  ScriptsTest() : data_(L"ローカル データ") {
    fs::create_directories(programFolder());
    fs::copy_file(builtProgram(TOLVEK_DESKTOP_PROGRAM), programFolder() / L"TolvekQor.Desktop.exe");
    // The automatic check stays out of the tests that do not ask for it.
    std::ofstream(data_.file(L"updates.ini")) << "[update]\r\nautomatic=0\r\n";
  }

  // The program's copy lives two levels down, so a script can stand beside it or one up.
  fs::path programFolder() const { return installed_.path() / L"トルベ ぽこ" / L"app"; }

  // A stand-in script at `relative` below `folder`, behaving as `behaviour` says.
  fs::path writeScript(const fs::path& folder, const wchar_t* relative, const std::string& behaviour) {
    const fs::path script = folder / relative;
    fs::create_directories(script.parent_path());
    std::ofstream(script) << behaviour;
    return script;
  }

  // The parameter texts of the script's runs so far, one per run.
  static std::vector<std::wstring> runs(const fs::path& script) {
    const std::string bytes = tolvek_test::readFile(fs::path(script) += L".runs");
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    std::vector<std::wstring> lines;
    for (size_t start = 0, end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  Desktop& start() {
    desktop_.emplace(programFolder() / L"TolvekQor.Desktop.exe");
    EXPECT_TRUE(desktop_->waitShown());
    return *desktop_;
  }

  bool statusBecomes(const std::wstring& text, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return desktop_->status() == text; }, limit);
  }
  bool updateLabelBecomes(const std::wstring& text, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return desktop_->rowText(kUpdateLabelRow) == text; }, limit);
  }

  std::wstring checkParameters(const fs::path& script, const wchar_t* mode) const {
    return L"-NoProfile -ExecutionPolicy Bypass -File \"" + script.wstring() + L"\" -Mode " + mode +
           L" -CurrentVersion 0.1.0-beta.3 -ResultFile \"" +
           data_.file(L"update-result.ini").wstring() + L"\" -DataRoot \"" + data_.root().wstring() +
           L"\" -ParentId " + std::to_wstring(desktop_->processId());
  }

  PowerShellStandIn powershell_;
  DataRoot data_;
  tolvek_test::TempDir installed_;
  std::optional<Desktop> desktop_;
};

TEST_F(ScriptsTest, AutomaticCheckRunsOnceAtTheFirstTickAfterTwoAndAHalfSeconds) {
  fs::remove(data_.file(L"updates.ini"));  // no file: the box starts ticked
  const fs::path script = writeScript(programFolder(), kUpdateScript, "state current\n");
  const auto started = std::chrono::steady_clock::now();
  Desktop& desktop = start();
  ASSERT_TRUE(desktop.checked(kAutoUpdateCheck));

  ASSERT_TRUE(updateLabelBecomes(L"最新バージョンです"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(runs(script).size(), 1u);
  EXPECT_EQ(runs(script)[0], checkParameters(script, L"Check"));
}

TEST_F(ScriptsTest, AutomaticCheckUntickedInTimeNeverRuns) {
  fs::remove(data_.file(L"updates.ini"));
  const fs::path script = writeScript(programFolder(), kUpdateScript, "state current\n");
  Desktop& desktop = start();
  desktop.click(kAutoUpdateCheck);  // untick within the first 2.5 s
  EXPECT_EQ(GetPrivateProfileIntW(L"update", L"automatic", 7, data_.file(L"updates.ini").c_str()), 0);
  std::this_thread::sleep_for(3500ms);
  desktop.click(kAutoUpdateCheck);  // ticking it later starts nothing
  EXPECT_EQ(GetPrivateProfileIntW(L"update", L"automatic", 7, data_.file(L"updates.ini").c_str()), 1);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(runs(script).empty());
  EXPECT_EQ(desktop.rowText(kUpdateLabelRow), L"v0.1.0-beta.3");
}

TEST_F(ScriptsTest, AvailableTurnsTheButtonIntoInstallAndPreparedSavesAndCloses) {
  // The script stands one folder above the program's.
  const fs::path script = writeScript(programFolder().parent_path(), kUpdateScript, "state available\n");
  Desktop& desktop = start();
  desktop.slide(kStrengthSlider, 73);

  desktop.click(kUpdateButton);
  ASSERT_TRUE(updateLabelBecomes(L"新しい版があります（停止中に適用できます）"));
  EXPECT_EQ(desktop.text(kUpdateButton), L"更新して再起動");
  ASSERT_EQ(runs(script).size(), 1u);
  EXPECT_EQ(runs(script)[0], checkParameters(script, L"Check"));

  writeScript(programFolder().parent_path(), kUpdateScript,
              "write_after_ms 1500\nstate prepared\nexit_after_ms 3000\n");
  desktop.click(kUpdateButton);
  EXPECT_EQ(desktop.rowText(kUpdateLabelRow), L"更新を取得・検証中…完了後に再起動します");
  EXPECT_TRUE(eventually([&] { return !desktop.enabled(kToggle); }, 1s));  // no start meanwhile
  EXPECT_EQ(desktop.waitExit(10s), std::optional<DWORD>(0));
  ASSERT_EQ(runs(script).size(), 2u);
  EXPECT_EQ(runs(script)[1], checkParameters(script, L"Install"));
  EXPECT_EQ(GetPrivateProfileIntW(L"TolvekQor", L"strength", 0, data_.file(L"settings.ini").c_str()), 73);
  EXPECT_EQ(data_.logMessages().back(), "application exit");
}

// What a finished check shows for each result the script leaves behind.
TEST_F(ScriptsTest, EveryOtherResultEndsAsAFailedRunAndTheProgramStays) {
  const struct {
    const char* behaviour;
    const wchar_t* label;
  } cases[] = {
      {"state current\n", L"最新バージョンです"},
      {"exit_code 0\n", L"更新できませんでした。再確認してください"},  // writes nothing
      {"state Available\n", L"更新できませんでした。再確認してください"},
      {"state prepared\n", L"更新できませんでした。再確認してください"},  // a check never closes
      {"state availableavailableavailableavailableavailableavailableavailable\n",
       L"更新できませんでした。再確認してください"},
      {"state_bytes 4096\n", L"更新できませんでした。再確認してください"},
      {"state_bytes 1048576\n", L"更新できませんでした。再確認してください"},
  };
  const fs::path script = writeScript(programFolder(), kUpdateScript, "");
  Desktop& desktop = start();
  desktop.slide(kGainSlider, 5);
  for (const auto& c : cases) {
    writeScript(programFolder(), kUpdateScript, c.behaviour);
    desktop.click(kUpdateButton);
    EXPECT_TRUE(updateLabelBecomes(c.label)) << c.behaviour;
    EXPECT_TRUE(eventually([&] { return desktop.enabled(kUpdateButton); })) << c.behaviour;
    EXPECT_EQ(desktop.text(kUpdateButton), L"更新を確認") << c.behaviour;
    EXPECT_TRUE(desktop.running()) << c.behaviour;
  }
  EXPECT_EQ(runs(script).size(), std::size(cases));
  EXPECT_EQ(GetPrivateProfileIntW(L"TolvekQor", L"gainDb", 0, data_.file(L"settings.ini").c_str()), 5);
}

TEST_F(ScriptsTest, UnreadableResultFilesEndAsAFailedRun) {
  const fs::path script = writeScript(programFolder(), kUpdateScript, "state current\n");
  Desktop& desktop = start();
  const fs::path result = data_.file(L"update-result.ini");

  fs::create_directory(result);  // a folder of that name: cannot be deleted or written
  desktop.click(kUpdateButton);
  EXPECT_TRUE(updateLabelBecomes(L"更新できませんでした。再確認してください"));
  fs::remove(result);

  // Held open by another process with no sharing: neither deleted, written nor read.
  std::ofstream(result) << "[update]\r\nstate=current\r\n";
  HANDLE locked = CreateFileW(result.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  desktop.click(kUpdateButton);
  EXPECT_TRUE(eventually([&] { return runs(script).size() == 2; }));
  EXPECT_TRUE(updateLabelBecomes(L"更新できませんでした。再確認してください"));
  CloseHandle(locked);
  EXPECT_TRUE(desktop.running());
}

TEST_F(ScriptsTest, InstallIsRefusedWhileTheEngineRuns) {
  const fs::path script = writeScript(programFolder(), kUpdateScript, "state available\n");
  Desktop& desktop = start();
  desktop.click(kUpdateButton);
  ASSERT_TRUE(updateLabelBecomes(L"新しい版があります（停止中に適用できます）"));
  desktop.click(kAdvancedButton);
  desktop.click(kBypassCheck);
  desktop.click(kToggle);
  // The press arrives before the next tick has disabled the button.
  desktop.send(desktop.window(), WM_COMMAND, MAKEWPARAM(kUpdateButton, BN_CLICKED),
               reinterpret_cast<LPARAM>(desktop.control(kUpdateButton)));
  EXPECT_EQ(desktop.rowText(kUpdateLabelRow), L"停止してから更新してください");
  EXPECT_TRUE(eventually([&] { return !desktop.enabled(kUpdateButton); }));
  EXPECT_EQ(runs(script).size(), 1u);
}

TEST_F(ScriptsTest, MissingUpdateScriptOrAFolderInItsPlaceIsReported) {
  Desktop& desktop = start();
  desktop.click(kUpdateButton);
  EXPECT_EQ(desktop.rowText(kUpdateLabelRow), L"更新スクリプトがありません");

  fs::create_directories(programFolder() / kUpdateScript);
  desktop.send(desktop.row(kUpdateLabelRow), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
  desktop.click(kUpdateButton);
  EXPECT_EQ(desktop.rowText(kUpdateLabelRow), L"更新スクリプトがありません");
}

TEST_F(ScriptsTest, PollKeepsAnsweringWhileAScriptRunsLong) {
  const fs::path script = writeScript(programFolder(), kUpdateScript, "state current\nexit_after_ms 4000\n");
  Desktop& desktop = start();
  desktop.click(kUpdateButton);
  EXPECT_EQ(desktop.rowText(kUpdateLabelRow), L"更新を確認中…");
  std::vector<std::chrono::microseconds> ticks;
  while (runs(script).empty() || desktop.rowText(kUpdateLabelRow) == L"更新を確認中…") {
    ticks.push_back(desktop.tick());
    // The tick itself disables the button while the run it watches still goes on.
    if (desktop.rowText(kUpdateLabelRow) == L"更新を確認中…") {
      EXPECT_FALSE(desktop.enabled(kUpdateButton));
    }
    ASSERT_LT(ticks.size(), 2000u);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(desktop.rowText(kUpdateLabelRow), L"最新バージョンです");
  ASSERT_GT(ticks.size(), 100u);
  // A tick reads the result file and tests the process without waiting on it.
  EXPECT_LT(*std::max_element(ticks.begin(), ticks.end()), 500ms);
}

// The program looks for the virtual microphone after a set-up only while the engine is at
// rest. The test environment's virtual sink stays away, so the search finds nothing.
TEST_F(ScriptsTest, NoSearchForTheVirtualMicrophoneWhileARunGoes) {
  const char* virtualSink = std::getenv("TOLVEK_TEST_SINK_VIRTUAL");
  ASSERT_TRUE(virtualSink && *virtualSink) << "the PulseAudio test sinks are not set up";
  const AbsentSink absent(virtualSink, "トルベぽこ マイク");
  ASSERT_TRUE(absent.removed());
  writeScript(programFolder(), kSetupScript, "exit_after_ms 1000\n");
  Desktop& desktop = start();
  desktop.click(kMicSetupButton);
  ASSERT_EQ(desktop.status(), L"通話用マイクを準備中です。Windowsの管理者確認を許可してください。");
  desktop.click(kAdvancedButton);
  desktop.click(kBypassCheck);
  desktop.click(kToggle);
  ASSERT_TRUE(statusBecomes(L"バイパス中 — 元の声をそのまま出力しています"));

  const auto searches = [&] {
    const auto messages = data_.logMessages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& line) {
      return line.rfind("devices refreshed: ", 0) == 0;
    });
  };
  const auto listed = searches();  // at start and by the press
  std::this_thread::sleep_for(4s);  // the script ends a second after the press
  EXPECT_EQ(searches(), listed);
  desktop.click(kToggle);
  EXPECT_TRUE(eventually([&] { return searches() > listed; }, 5s)) << "the search begins at rest";
}

// A device that appears while the program runs is played by scripted endpoints.
class VirtualMicTest : public ScriptsTest {
 protected:
  VirtualMicTest()
      : endpoints_(installed_.path() / L"scenario.txt") {
    endpoints_.scenario.endpoints = {{eCapture, L"{mic}", L"Mic A"},
                                     {eRender, L"{speaker}", L"Speaker A"}};
    endpoints_.write();
  }

  void addVirtualDevice() {
    endpoints_.scenario.endpoints.push_back(
        {eRender, L"{virtual speaker}", L"スピーカー (トルベぽこ マイク)"});
    endpoints_.scenario.endpoints.push_back({eCapture, L"{virtual mic}", L"マイク (トルベぽこ マイク)"});
    endpoints_.write();
  }

  std::wstring savedOutput() const {
    wchar_t value[512] = {};
    GetPrivateProfileStringW(L"TolvekQor", L"output", L"", value, 512, data_.file(L"settings.ini").c_str());
    return value;
  }

  ScriptedEndpoints endpoints_;
};

constexpr wchar_t kSelected[] = L"通話出力を選択しました。Discordの入力を「トルベぽこ マイク」にしてください。";

TEST_F(VirtualMicTest, PressWhileTheDeviceIsListedSelectsItWithoutAScript) {
  addVirtualDevice();
  const fs::path script = writeScript(programFolder(), kSetupScript, "exit_code 0\n");
  Desktop& desktop = start();
  ASSERT_EQ(desktop.selectedItem(kOutputBox), L"Speaker A");
  EXPECT_EQ(desktop.items(kMicBox), std::vector<std::wstring>{L"Mic A"});
  desktop.click(kMicSetupButton);
  EXPECT_EQ(desktop.status(), kSelected);
  EXPECT_EQ(desktop.selectedItem(kOutputBox), L"スピーカー (トルベぽこ マイク)");
  EXPECT_EQ(savedOutput(), L"{virtual speaker}");
  EXPECT_TRUE(runs(script).empty());
}

TEST_F(VirtualMicTest, DeviceListedThreeSecondsAfterASuccessfulSetUpIsSelectedAndSaved) {
  const fs::path script = writeScript(programFolder(), kSetupScript, "exit_code 0\n");
  Desktop& desktop = start();
  desktop.click(kMicSetupButton);
  EXPECT_EQ(desktop.status(), L"通話用マイクを準備中です。Windowsの管理者確認を許可してください。");
  ASSERT_TRUE(eventually([&] { return runs(script).size() == 1; }));
  EXPECT_EQ(runs(script)[0], L"-NoProfile -ExecutionPolicy Bypass -File \"" + script.wstring() + L"\"");
  EXPECT_TRUE(eventually([&] { return !desktop.enabled(kMicSetupButton); }));

  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(desktop.enabled(kMicSetupButton));
  addVirtualDevice();
  EXPECT_TRUE(statusBecomes(kSelected, 5s));
  EXPECT_EQ(desktop.selectedItem(kOutputBox), L"スピーカー (トルベぽこ マイク)");
  EXPECT_EQ(savedOutput(), L"{virtual speaker}");
  EXPECT_TRUE(eventually([&] { return desktop.enabled(kMicSetupButton); }));
}

TEST_F(VirtualMicTest, DeviceNeverListedEndsWithTheWaitingTextAfterThirtySeconds) {
  writeScript(programFolder(), kSetupScript, "exit_code 0\n");
  Desktop& desktop = start();
  desktop.click(kMicSetupButton);
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(statusBecomes(L"マイクの認識待ちです。Windows再起動後、通話用マイクのボタンを押してください。", 40s));
  EXPECT_GE(std::chrono::steady_clock::now() - pressed, 29s);
  // About one search a second (fewer when a loaded machine delays the ticks), each listing the
  // endpoints again.
  const auto messages = data_.logMessages();
  EXPECT_GE(std::count(messages.begin(), messages.end(), "devices refreshed: input=1 output=1"), 20);
  EXPECT_TRUE(eventually([&] { return desktop.enabled(kMicSetupButton); }));
  EXPECT_TRUE(savedOutput().empty());
}

TEST_F(VirtualMicTest, MissingSetUpScriptOrAFolderInItsPlaceIsReported) {
  Desktop& desktop = start();
  desktop.click(kMicSetupButton);
  EXPECT_EQ(desktop.status(), L"仮想マイクのセットアップがありません。配布フォルダを確認してください。");

  fs::create_directories(programFolder().parent_path() / kSetupScript);
  desktop.send(desktop.row(kStatusRow), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
  desktop.click(kMicSetupButton);
  EXPECT_EQ(desktop.status(), L"仮想マイクのセットアップがありません。配布フォルダを確認してください。");
  EXPECT_TRUE(desktop.enabled(kMicSetupButton));
}

// The shell reports a program it cannot start in a message box of its own; the program's
// text follows once the user has closed it.
TEST_F(VirtualMicTest, ScriptsThatCannotBeStartedAreReported) {
  const fs::path update = writeScript(programFolder(), kUpdateScript, "state current\n");
  const fs::path setUp = writeScript(programFolder(), kSetupScript, "exit_code 0\n");
  powershell_.withdraw();
  Desktop& desktop = start();
  const auto pressAndCloseTheShellsBox = [&](int id) {
    PostMessageW(desktop.control(id), BM_CLICK, 0, 0);
    HWND box = nullptr;
    ASSERT_TRUE(eventually([&] { return (box = messageBoxOf(desktop.processId())) != nullptr; }));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(eventually([&] { return messageBoxOf(desktop.processId()) == nullptr; }));
  };

  ASSERT_NO_FATAL_FAILURE(pressAndCloseTheShellsBox(kUpdateButton));
  EXPECT_TRUE(updateLabelBecomes(L"更新を開始できませんでした"));
  ASSERT_NO_FATAL_FAILURE(pressAndCloseTheShellsBox(kMicSetupButton));
  EXPECT_TRUE(statusBecomes(L"セットアップを開始できませんでした。"));
  desktop.tick();
  EXPECT_TRUE(desktop.enabled(kUpdateButton)) << "no update run is watched";
  EXPECT_EQ(desktop.text(kUpdateButton), L"更新を確認");
  EXPECT_TRUE(desktop.enabled(kMicSetupButton)) << "no set-up is watched";
  EXPECT_TRUE(runs(update).empty());
  EXPECT_TRUE(runs(setUp).empty());
}

TEST_F(VirtualMicTest, FailedSetUpIsReportedAndNoSearchFollows) {
  for (const char* behaviour : {"exit_code 1\n", "exit_code -1\n"}) {
    writeScript(programFolder(), kSetupScript, behaviour);
    Desktop& desktop = start();
    desktop.click(kMicSetupButton);
    EXPECT_TRUE(statusBecomes(L"導入が完了しませんでした。再試行するか、virtual-mic-setup.logを確認してください。"))
        << behaviour;
    EXPECT_TRUE(eventually([&] { return desktop.enabled(kMicSetupButton); })) << behaviour;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(data_.logCount("devices refreshed: input=1 output=1"), 2u) << behaviour;  // start, press
    desktop.close();
    EXPECT_EQ(desktop.waitExit(), std::optional<DWORD>(0));
    fs::remove(data_.file(L"logs/app.log"));
  }
}

}  // namespace
}  // namespace tolvek::testing

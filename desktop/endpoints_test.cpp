// The two endpoint lists when the system's enumeration fails or finds nothing, with the
// endpoints played by scripted endpoints.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/testing/desktop_session.h"
#include "desktop/testing/scripted_endpoints.h"
#include "tests/temp_dir.h"

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::wstring>;

constexpr wchar_t kEnumerationFailed[] = L"デバイスを取得できません。接続を確認してください。";
constexpr wchar_t kConnectDevices[] = L"マイクと出力デバイスを接続して「更新」を押してください";
constexpr wchar_t kSaveFailed[] = L"設定またはファイル操作に失敗しました。ログを確認してください。";
constexpr HRESULT kInvalidated = static_cast<HRESULT>(0x88890004);  // AUDCLNT_E_DEVICE_INVALIDATED

const ScriptedEndpoint kMicA{eCapture, L"{mic a}", L"Mic A"};
const ScriptedEndpoint kMicB{eCapture, L"{mic b}", L"Mic B"};
const ScriptedEndpoint kVirtualMic{eCapture, L"{virtual mic}", L"マイク (トルベぽこ マイク)"};
const ScriptedEndpoint kSpeakerA{eRender, L"{speaker a}", L"Speaker A"};
const ScriptedEndpoint kSpeakerB{eRender, L"{speaker b}", L"Speaker B"};

class EndpointLists : public ::testing::Test {
 protected:
  EndpointLists() : endpoints_(folder_.path() / L"scenario.txt") {}

  void serve(std::vector<ScriptedEndpoint> list, std::vector<ScriptedFailure> failures = {}) {
    endpoints_.scenario.endpoints = std::move(list);
    endpoints_.scenario.failures = std::move(failures);
    endpoints_.write();
  }

  tolvek_test::TempDir folder_;
  ScriptedEndpoints endpoints_;
};

// Both lists are read before either is kept: a failure in either leaves the lists, and the
// endpoints their entries stand for, as they were.
TEST_F(EndpointLists, AFailedEnumerationLeavesBothListsAsTheyWere) {
  for (const wchar_t* failing : {L"{mic b}", L"{speaker b}"}) {
    SCOPED_TRACE(::testing::Message() << "listing fails at " << failing);
    serve({kMicA, kSpeakerA});
    Session session;
    ASSERT_TRUE(session.launch());
    const Desktop& app = *session.app;

    // The virtual microphone comes first in the new capture list, which is never kept.
    serve({kVirtualMic, kMicB, kMicA, kSpeakerB, kSpeakerA},
          {{.call = "Item", .result = kInvalidated, .id = failing}});
    app.click(kRefreshButton);
    EXPECT_EQ(app.status(), kEnumerationFailed);
    EXPECT_EQ(session.data.logCount("enumeration error=-2004287484"), 1u);
    EXPECT_EQ(app.items(kMicBox), Names{L"Mic A"});
    EXPECT_EQ(app.items(kOutputBox), Names{L"Speaker A"});
    EXPECT_EQ(app.selection(kMicBox), 0);
    EXPECT_EQ(app.selection(kOutputBox), 0);
    app.slide(kStrengthSlider, 40);
    app.tick();
    EXPECT_EQ(session.saved().input, L"{mic a}");
    EXPECT_EQ(session.saved().output, L"{speaker a}");

    // The next complete listing takes the new endpoints, the virtual microphone left out.
    serve({kVirtualMic, kMicB, kMicA, kSpeakerB, kSpeakerA});
    app.click(kRefreshButton);
    EXPECT_EQ(app.items(kMicBox), (Names{L"Mic B", L"Mic A"}));
    EXPECT_EQ(app.selectedItem(kMicBox), L"Mic A");
    EXPECT_EQ(app.selectedItem(kOutputBox), L"Speaker A");
    EXPECT_EQ(session.data.logCount("devices refreshed: input=2 output=2"), 1u);
  }
}

TEST_F(EndpointLists, AnEmptyListAsksForDevicesOnceTheWindowIsUp) {
  const struct {
    std::vector<ScriptedEndpoint> served;
    Names microphones, outputs;
    const char* line;
  } cases[] = {
      {{kVirtualMic, kSpeakerA}, {}, {L"Speaker A"}, "devices refreshed: input=0 output=1"},
      {{kMicA}, {L"Mic A"}, {}, "devices refreshed: input=1 output=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    serve(c.served);
    Session session;
    ASSERT_TRUE(session.launch());
    const Desktop& app = *session.app;
    EXPECT_NE(app.status(), kConnectDevices) << "the start-up status stands at start";
    app.click(kRefreshButton);
    EXPECT_EQ(app.status(), kConnectDevices);
    EXPECT_EQ(app.items(kMicBox), c.microphones);
    EXPECT_EQ(app.items(kOutputBox), c.outputs);
    EXPECT_EQ(session.data.logCount(c.line), 2u);  // start-up and the press
  }
}

// A failure text stands until its own operation succeeds again; then the status line shows
// what it would show had that operation never failed, a failure of another operation included.
TEST_F(EndpointLists, FailureTextsGoOnceTheirOperationsSucceed) {
  serve({kMicA, kSpeakerA});
  Session session;
  ASSERT_TRUE(session.launch());
  const Desktop& app = *session.app;
  const std::wstring startup = app.status();
  const fs::path blocker = session.data.file(L"settings.ini.tmp");
  int strength = 50;

  const auto listingFails = [&] {
    serve({kMicA, kSpeakerA}, {{.call = "Item", .result = kInvalidated}});
    app.click(kRefreshButton);
  };
  const auto listingWorks = [&] {
    serve({kMicA, kSpeakerA});
    app.click(kRefreshButton);
  };
  const auto saveFails = [&] {
    fs::create_directories(blocker);
    app.slide(kStrengthSlider, ++strength);
    app.tick();
  };
  const auto saveWorks = [&] {
    fs::remove(blocker);
    app.tick();
  };
  const auto listingFindsNoMicrophone = [&] {
    serve({kSpeakerA});
    app.click(kRefreshButton);
  };
  const struct {
    const char* what;
    std::function<void()> act;
    std::wstring status;
  } steps[] = {
      {"the listing fails", listingFails, kEnumerationFailed},
      {"the listing works", listingWorks, startup},
      {"the listing fails", listingFails, kEnumerationFailed},
      {"a save fails", saveFails, kSaveFailed},
      {"the save works", saveWorks, kEnumerationFailed},
      {"the listing works", listingWorks, startup},
      {"a save fails", saveFails, kSaveFailed},
      {"the save works", saveWorks, startup},
      {"the listing fails", listingFails, kEnumerationFailed},
      {"the listing finds no microphone", listingFindsNoMicrophone, kConnectDevices},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(app.status(), step.status) << "after step " << &step - steps + 1 << ", " << step.what;
  }
  EXPECT_EQ(session.saved().strength, strength);
}

}  // namespace
}  // namespace tolvek::testing

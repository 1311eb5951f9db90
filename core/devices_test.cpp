/*
 * Drives devices through a fake Core Audio that can hold endpoints of any state, produce odd
 * names, and fail chosen calls. Each test sets up COM and a new fake, then checks the returned ids
 * and names, the HRESULT thrown on failure, and that the fake reports no live objects afterwards.
 */
#include "core/devices.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/testing/fake_core_audio.h"

namespace tolvek {
namespace {

using testing::Call;
using testing::Endpoint;
using testing::FakeCoreAudio;
using testing::NameKind;

// Returns the HRESULT thrown by f, or S_OK when f returns normally.
template <class F>
HRESULT thrownBy(F&& f) {
  try {
    f();
  } catch (HRESULT hr) {
    return hr;
  }
  return S_OK;
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The fake is created after COM is initialised and destroyed before CoUninitialize, in the
    // order set in TearDown.
    fake.emplace();
  }
  void TearDown() override {
    fake.reset();
    CoUninitialize();
  }

  std::optional<FakeCoreAudio> fake;
};

// Disabled and unplugged endpoints are skipped and capture ones are kept apart, so render gives r1
// then r4 in the order they were added. liveObjects of zero shows that every reference was
// released.
TEST_F(DevicesTest, ListsTheActiveEndpointsOfOneFlowInCollectionOrder) {
  fake->add({.id = L"r1", .flow = eRender, .name = L"Speakers"});
  fake->add({.id = L"c1", .flow = eCapture, .name = L"Microphone"});
  fake->add({.id = L"r2", .flow = eRender, .name = L"Off", .state = DEVICE_STATE_DISABLED});
  fake->add({.id = L"r3", .flow = eRender, .name = L"Gone", .state = DEVICE_STATE_UNPLUGGED});
  fake->add({.id = L"r4", .flow = eRender, .name = L"トルベぽこ マイク"});

  std::vector<Device> render = devices(eRender);
  ASSERT_EQ(render.size(), 2u);
  EXPECT_EQ(render[0].id, L"r1");
  EXPECT_EQ(render[0].name, L"Speakers");
  EXPECT_EQ(render[1].id, L"r4");
  EXPECT_EQ(render[1].name, L"トルベぽこ マイク");

  std::vector<Device> capture = devices(eCapture);
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_EQ(capture[0].id, L"c1");
  EXPECT_EQ(fake->liveObjects(), 0);
}

TEST_F(DevicesTest, AFlowWithoutActiveEndpointsGivesAnEmptyList) {
  fake->add({.id = L"r1", .flow = eRender, .name = L"Speakers"});
  EXPECT_TRUE(devices(eCapture).empty());
}

// Three unreadable names (missing, not text, GetValue failing) become the fallback. An empty name
// and duplicate names are returned unchanged.
TEST_F(DevicesTest, UnreadableNamesBecomeTheFallbackAndOddNamesAreKept) {
  fake->add({.id = L"missing", .flow = eRender, .name = L"", .nameKind = NameKind::Missing});
  fake->add({.id = L"number", .flow = eRender, .name = L"", .nameKind = NameKind::NotText});
  fake->add({.id = L"failing", .flow = eRender, .name = L"Never read"});
  fake->add({.id = L"empty", .flow = eRender, .name = L""});
  fake->add({.id = L"twin1", .flow = eRender, .name = L"Twin"});
  fake->add({.id = L"twin2", .flow = eRender, .name = L"Twin"});
  fake->fail(Call::GetValue, E_FAIL, L"failing");

  std::vector<Device> list = devices(eRender);
  ASSERT_EQ(list.size(), 6u);
  const wchar_t* expected[][2] = {{L"missing", L"音声デバイス"}, {L"number", L"音声デバイス"},
                                  {L"failing", L"音声デバイス"}, {L"empty", L""},
                                  {L"twin1", L"Twin"},           {L"twin2", L"Twin"}};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, expected[i][0]);
    EXPECT_EQ(list[i].name, expected[i][1]) << "endpoint " << i;
  }
  EXPECT_EQ(fake->liveObjects(), 0);
}

TEST_F(DevicesTest, AFailingCallThrowsItsHresultAndReleasesEverything) {
  struct Case {
    Call call;
    const wchar_t* endpoint;
  } cases[] = {
      {Call::CreateEnumerator, L""}, {Call::EnumAudioEndpoints, L""},
      {Call::GetCount, L""},         {Call::Item, L"third"},
      {Call::GetId, L"third"},       {Call::OpenPropertyStore, L"third"},
  };
  // code is incremented before each case, so the first case expects 0x88890101 and every case
  // expects its own value.
  HRESULT code = static_cast<HRESULT>(0x88890100);
  for (const Case& c : cases) {
    // A new fake for each case clears the failure set in the previous one and resets the
    // live-object count.
    fake.reset();
    fake.emplace();
    for (const wchar_t* id : {L"first", L"second", L"third"})
      fake->add({.id = id, .flow = eCapture, .name = L"Mic"});
    fake->fail(c.call, ++code, c.endpoint);

    // result starts with one element and must keep it, which shows the assignment never happens
    // when devices throws.
    std::vector<Device> result{{L"untouched", L""}};
    EXPECT_EQ(thrownBy([&] { result = devices(eCapture); }), code) << static_cast<int>(c.call);
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(fake->liveObjects(), 0) << static_cast<int>(c.call);
  }
}

// Changing states between calls must change the answer, so nothing is cached from one call to the
// next.
TEST_F(DevicesTest, EachCallEnumeratesAfresh) {
  fake->add({.id = L"c1", .flow = eCapture, .name = L"Mic"});
  fake->add({.id = L"c2", .flow = eCapture, .name = L"Headset", .state = DEVICE_STATE_UNPLUGGED});
  ASSERT_EQ(devices(eCapture).size(), 1u);
  fake->setState(L"c1", DEVICE_STATE_DISABLED);
  fake->setState(L"c2", DEVICE_STATE_ACTIVE);
  std::vector<Device> list = devices(eCapture);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, L"c2");
}

// The new thread never initialises COM, so CoCreateInstance fails and devices rethrows
// CO_E_NOTINITIALIZED.
TEST(DevicesWithoutCom, ThrowsTheHresultOfTheFailedCreation) {
  HRESULT hr = S_OK;
  std::thread([&] { hr = thrownBy([] { devices(eRender); }); }).join();
  EXPECT_EQ(hr, CO_E_NOTINITIALIZED);
}

}  // namespace
}  // namespace tolvek

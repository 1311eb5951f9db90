// audio-defaults.exe against Wine's own endpoints over the run's PulseAudio null sinks; only
// the policy class is served by the test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/com_ptr.h"
#include "core/devices.h"
#include "routing/testing/tool_setup.h"

namespace tolvek {
namespace {

using testing::ChildRun;
using testing::ToolSetup;

// Reads the default straight from Wine's enumerator, the same source the tool reads; the
// unique_ptr frees the id that GetId allocated after the id is copied out.
std::wstring defaultId(IMMDeviceEnumerator& enumerator, EDataFlow flow, ERole role) {
  Com<IMMDevice> device;
  check(enumerator.GetDefaultAudioEndpoint(flow, role, device.put()));
  wchar_t* raw = nullptr;
  check(device->GetId(&raw));
  std::unique_ptr<wchar_t, TaskMemFree> id(raw);
  return id.get();
}

class WineEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("TOLVEK_TEST_SINK_VIRTUAL"))
        << "The PulseAudio test sinks are not set up; the test runner makes them.";
    // S_OK rather than S_FALSE means this thread had no COM apartment before; TearDown undoes it.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(WineEndpointsTest, SaveWritesTheCurrentDefaultsAndNothingElseChanges) {
  ToolSetup setup(ToolSetup::Endpoints::Wine);
  // A name with non-ASCII characters and a space checks that the path reaches the profile
  // functions unchanged.
  const std::filesystem::path file = setup.folder() / L"既定 defaults.ini";
  ChildRun save = setup.run({L"--save", file.wstring()});
  EXPECT_EQ(save.exitCode, 0u);
  EXPECT_EQ(save.out, "");
  EXPECT_EQ(save.err, "");

  Com<IMMDeviceEnumerator> enumerator;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                             IID_IMMDeviceEnumerator, out(enumerator)),
            S_OK);
  for (EDataFlow flow : {eRender, eCapture}) {
    const std::vector<Device> listed = devices(flow);
    for (ERole role : {eConsole, eMultimedia, eCommunications}) {
      // Keys are the flow and role numbers, so capture with communications is "1-2", as the tool
      // writes them.
      const std::wstring key = std::to_wstring(flow) + L"-" + std::to_wstring(role);
      const std::wstring id = defaultId(*enumerator.get(), flow, role);
      EXPECT_EQ(testing::snapshotValue(file, key.c_str()), id);
      EXPECT_TRUE(std::ranges::any_of(listed, [&](const Device& d) { return d.id == id; }));
    }
  }

  // No default of Wine's is the virtual sink, and the sink and its monitor are the two
  // virtual endpoints.
  ChildRun recover = setup.run({L"--recover"});
  EXPECT_EQ(recover.exitCode, 0u);
  EXPECT_EQ(recover.out, "");
  EXPECT_EQ(recover.err, "");
  ChildRun protect = setup.run({L"--protect"});
  // Exit code 0 means protect found and marked exactly two virtual endpoints, since it fails
  // otherwise.
  EXPECT_EQ(protect.exitCode, 0u);
  EXPECT_EQ(protect.err, "");
  // The record covers the last run only: the server saw the policy object created and everything
  // released, and recorded nothing else.
  EXPECT_EQ(setup.record(), (std::vector<std::string>{"create policy", "held 0"}));
}

}  // namespace
}  // namespace tolvek

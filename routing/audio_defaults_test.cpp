// audio-defaults.exe as a separate process against scripted endpoints.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "internal/windows/text.h"
#include "routing/testing/tool_setup.h"
#include "tests/files.h"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using testing::ChildRun;
using testing::Scenario;
using testing::snapshotValue;
using testing::ToolSetup;

// Render ids begin {0.0.0 and capture ids begin {0.0.1. The protect test picks an endpoint's flow
// from that prefix.
const std::wstring kSpeakers = L"{0.0.0.00000000}.{5a0c0d01-7f4e-4d0b-9a41-000000000001}";
const std::wstring kHeadphones = L"{0.0.0.00000000}.{5a0c0d01-7f4e-4d0b-9a41-000000000002}";
const std::wstring kVirtualSpeaker = L"{0.0.0.00000000}.{5a0c0d01-7f4e-4d0b-9a41-0000000000f0}";
// This endpoint carries the virtual device's name but is unplugged, so the tests expect it to be
// treated as neither listed nor virtual.
const std::wstring kUnpluggedVirtual = L"{0.0.0.00000000}.{5a0c0d01-7f4e-4d0b-9a41-0000000000f9}";
const std::wstring kMicrophone = L"{0.0.1.00000000}.{5a0c0d01-7f4e-4d0b-9a41-000000000011}";
const std::wstring kVirtualMicrophone = L"{0.0.1.00000000}.{5a0c0d01-7f4e-4d0b-9a41-0000000000f1}";

// These are the exact texts expected on the error stream, and each test compares err against them
// byte for byte.
constexpr char kUsage[] = "--save FILE | --restore FILE | --recover | --protect\n";
constexpr char kPathRequired[] = "snapshot path required\n";
constexpr char kUnavailable[] = "previous physical default unavailable\n";
constexpr char kNotReady[] = "virtual endpoints not ready\n";

// The list holds three active render endpoints (two physical, one virtual), one unplugged endpoint
// with the virtual name, and one physical and one virtual capture endpoint.
Scenario endpoints() {
  Scenario s;
  s.endpoints = {
      {.flow = eRender, .id = kSpeakers, .name = L"Speakers (Realtek(R) Audio)"},
      {.flow = eRender, .id = kVirtualSpeaker, .name = L"スピーカー (トルベぽこ マイク)"},
      {.flow = eRender, .id = kHeadphones, .name = L"Headphones (USB Audio)"},
      {.flow = eRender,
       .id = kUnpluggedVirtual,
       .name = L"スピーカー (トルベぽこ マイク)",
       .state = DEVICE_STATE_UNPLUGGED},
      {.flow = eCapture, .id = kMicrophone, .name = L"Microphone (USB Audio)"},
      {.flow = eCapture, .id = kVirtualMicrophone, .name = L"マイク (トルベぽこ マイク)"},
  };
  return s;
}

// The index into idsByRole is the ERole value, and an empty id leaves that role without a default.
// For example, {A, L"", B} records defaults for roles 0 and 2 only.
void setDefaults(Scenario& s, EDataFlow flow, const std::vector<std::wstring>& idsByRole) {
  for (size_t role = 0; role < idsByRole.size(); ++role) {
    if (idsByRole[role].empty()) continue;
    s.defaults.push_back(
        {.flow = flow, .role = static_cast<ERole>(role), .id = idsByRole[role]});
  }
}

// Keys name a flow and a role, such as 1-2, and go into the defaults section of the file.
void writeSnapshot(const fs::path& file, const std::map<std::wstring, std::wstring>& keys) {
  for (const auto& [key, value] : keys)
    ASSERT_TRUE(WritePrivateProfileStringW(L"defaults", key.c_str(), value.c_str(), file.c_str()));
}

// Stores the chosen output and input in settings.ini under the data root. The --recover cases
// below take their targets from there.
void writeSettings(const ToolSetup& setup, const std::wstring& output, const std::wstring& input) {
  fs::create_directories(setup.dataRoot());
  Settings settings;
  settings.output = output;
  settings.input = input;
  saveSettings(setup.dataRoot() / L"settings.ini", settings);
}

// Builds the stdout expected from a restore: one line per replaced default. For example, {{0, 2}}
// gives restored flow=0 role=2 and a newline.
std::string restoredLines(const std::vector<std::pair<int, int>>& flowsAndRoles) {
  std::string text;
  for (auto [flow, role] : flowsAndRoles)
    text += "restored flow=" + std::to_string(flow) + " role=" + std::to_string(role) + "\n";
  return text;
}

// Every test starts from a fresh ToolSetup whose scenario is endpoints(). Tests add defaults and
// files before setup.run launches the program.
class AudioDefaultsTest : public ::testing::Test {
 protected:
  AudioDefaultsTest() { setup.scenario = endpoints(); }
  fs::path snapshot() const { return setup.folder() / L"defaults.ini"; }

  ToolSetup setup;
};

TEST_F(AudioDefaultsTest, ArgumentsWithoutAnActionFailBeforeAnyEndpointIsExamined) {
  setDefaults(setup.scenario, eRender, {kVirtualSpeaker, kVirtualSpeaker, kVirtualSpeaker});
  const std::wstring file = snapshot().wstring();
  // Options are matched case-sensitively, and --save or --restore needs exactly one path: zero or
  // two paths both give kPathRequired.
  struct Case {
    std::vector<std::wstring> arguments;
    const char* error;
  } cases[] = {
      {{}, kUsage},
      {{L"--save"}, kPathRequired},
      {{L"--save", file, file + L"2"}, kPathRequired},
      {{L"--restore"}, kPathRequired},
      {{L"--restore", file, file + L"2"}, kPathRequired},
      {{L"--bogus"}, kUsage},
      {{L"--SAVE"}, kUsage},
      {{L""}, kUsage},
  };
  for (const Case& c : cases) {
    const std::string label = c.arguments.empty() ? "(none)" : toUtf8(c.arguments[0]);
    ChildRun run = setup.run(c.arguments);
    EXPECT_EQ(run.exitCode, 1u) << label;
    EXPECT_EQ(run.out, "") << label;
    EXPECT_EQ(run.err, c.error) << label;
    // An empty record proves the arguments were rejected before any endpoint was listed or any
    // default was queried.
    EXPECT_TRUE(setup.record("list").empty()) << label;
    EXPECT_TRUE(setup.record("get default").empty()) << label;
    EXPECT_FALSE(fs::exists(file)) << label;
    EXPECT_FALSE(fs::exists(file + L"2")) << label;
  }
}

TEST_F(AudioDefaultsTest, SaveWritesThePhysicalDefaultsAndKeepsEveryOtherKey) {
  // Render console is the virtual speaker; capture multimedia has no default; capture
  // communications is an endpoint that is not active, so it is not virtual either.
  setDefaults(setup.scenario, eRender, {kVirtualSpeaker, kSpeakers, kHeadphones});
  setDefaults(setup.scenario, eCapture, {kMicrophone, L"", kUnpluggedVirtual});
  // The space and non-ASCII characters in this name check that the path reaches the program
  // intact.
  const fs::path file = setup.folder() / L"スナップ ショット.ini";
  // Earlier values sit under keys whose roles have nothing physical to save, and they must
  // survive.
  writeSnapshot(file, {{L"0-0", L"earlier speakers"}, {L"1-1", L"earlier microphone"}});
  ASSERT_TRUE(WritePrivateProfileStringW(L"other", L"kept", L"yes", file.c_str()));

  ChildRun run = setup.run({L"--save", file.wstring()});
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // 0-0 keeps its earlier value because render console is virtual. 1-1 keeps its value because
  // capture multimedia has no default. 1-2 takes the inactive endpoint's id.
  const std::pair<const wchar_t*, std::wstring> expected[] = {
      {L"0-0", L"earlier speakers"},   {L"0-1", kSpeakers},   {L"0-2", kHeadphones},
      {L"1-0", kMicrophone}, {L"1-1", L"earlier microphone"}, {L"1-2", kUnpluggedVirtual}};
  for (const auto& [key, value] : expected) EXPECT_EQ(snapshotValue(file, key), value) << key;
  // A save must not change any default.
  EXPECT_TRUE(setup.record("set default").empty());
  wchar_t kept[8];
  GetPrivateProfileStringW(L"other", L"kept", L"", kept, 8, file.c_str());
  EXPECT_STREQ(kept, L"yes");
}

TEST_F(AudioDefaultsTest, SavedDefaultsComeBackThroughAnyFileName) {
  const fs::path subfolder = setup.folder() / L"my snapshots";
  fs::create_directories(subfolder);
  // Relative arguments resolve against the working directory given to run, which here is
  // setup.folder().
  struct Case {
    std::wstring argument;  // as typed, run in setup.folder()
    fs::path file;          // where it must land
  } cases[] = {
      {L"スナップ ショット.ini", setup.folder() / L"スナップ ショット.ini"},
      {L"my snapshots\\defaults.ini", subfolder / L"defaults.ini"},
      {(subfolder / L"音声 既定.ini").wstring(), subfolder / L"音声 既定.ini"},
  };
  // Each case restarts from the same scenario, so defaults set in an earlier case do not carry
  // over.
  const Scenario base = setup.scenario;
  for (const Case& c : cases) {
    setup.scenario = base;
    setDefaults(setup.scenario, eRender, {kSpeakers, kHeadphones, kSpeakers});
    ChildRun save = setup.run({L"--save", c.argument}, setup.folder());
    EXPECT_EQ(save.exitCode, 0u) << save.err;
    EXPECT_TRUE(fs::exists(c.file)) << toUtf8(c.argument);

    setup.scenario = base;
    // Making every render default virtual gives the restore something to replace. All three roles
    // should go back to the saved ids.
    setDefaults(setup.scenario, eRender, {kVirtualSpeaker, kVirtualSpeaker, kVirtualSpeaker});
    ChildRun restore = setup.run({L"--restore", c.argument}, setup.folder());
    EXPECT_EQ(restore.exitCode, 0u) << restore.err;
    EXPECT_EQ(restore.out, restoredLines({{0, 0}, {0, 1}, {0, 2}})) << toUtf8(c.argument);
    EXPECT_EQ(setup.record("set default"),
              (std::vector<std::string>{"set default 0 " + toUtf8(kSpeakers),
                                        "set default 1 " + toUtf8(kHeadphones),
                                        "set default 2 " + toUtf8(kSpeakers)}));
  }
}

TEST_F(AudioDefaultsTest, RestoreAndRecoverReplaceEveryVirtualDefaultInOrder) {
  setDefaults(setup.scenario, eRender, {kVirtualSpeaker, kVirtualSpeaker, kVirtualSpeaker});
  setDefaults(setup.scenario, eCapture, {kMicrophone, L"", kVirtualMicrophone});
  // 1-0 is never read because capture role 0 is physical, and capture role 1 has no default, so
  // nothing is looked up for it.
  writeSnapshot(snapshot(), {{L"0-0", kSpeakers}, {L"0-1", kHeadphones}, {L"0-2", kSpeakers},
                             {L"1-0", L"never read"}, {L"1-2", kMicrophone}});
  // With --recover, every virtual render role goes to the chosen output and the virtual capture
  // role goes to the chosen input. Neither value comes from the snapshot.
  writeSettings(setup, kHeadphones, kMicrophone);
  // These byte copies check that neither restore nor recover rewrites the settings file or the
  // snapshot.
  const std::string settingsBytes = tolvek_test::readFile(setup.dataRoot() / L"settings.ini");
  const std::string snapshotBytes = tolvek_test::readFile(snapshot());
  struct Case {
    std::vector<std::wstring> arguments;
    std::vector<std::wstring> targets;  // by render role 0, 1, 2, then capture role 2
  } cases[] = {
      {{L"--restore", snapshot().wstring()}, {kSpeakers, kHeadphones, kSpeakers, kMicrophone}},
      {{L"--recover"}, {kHeadphones, kHeadphones, kHeadphones, kMicrophone}},
      {{L"--recover", L"ignored", L"also ignored"},
       {kHeadphones, kHeadphones, kHeadphones, kMicrophone}},
  };
  // Extra arguments after --recover are ignored, so the third case must behave exactly like the
  // second.
  for (const Case& c : cases) {
    ChildRun run = setup.run(c.arguments);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, restoredLines({{0, 0}, {0, 1}, {0, 2}, {1, 2}}));
    // Each recorded line carries only the role, which is why the capture role 2 also reads set
    // default 2.
    EXPECT_EQ(setup.record("set default"),
              (std::vector<std::string>{"set default 0 " + toUtf8(c.targets[0]),
                                        "set default 1 " + toUtf8(c.targets[1]),
                                        "set default 2 " + toUtf8(c.targets[2]),
                                        "set default 2 " + toUtf8(c.targets[3])}));
  }
  EXPECT_EQ(tolvek_test::readFile(setup.dataRoot() / L"settings.ini"), settingsBytes);
  EXPECT_EQ(tolvek_test::readFile(snapshot()), snapshotBytes);
}

// Render roles are handled in order 0, 1, 2. Role 0 is restored, then role 1 has no 0-1 key and
// stops the run. Role 2 and both capture roles are never queried, and exit code 1 comes with role
// 0 already changed.
TEST_F(AudioDefaultsTest, AMissingKeyStopsTheRunAndLeavesTheEarlierRolesChanged) {
  setDefaults(setup.scenario, eRender, {kVirtualSpeaker, kVirtualSpeaker, kVirtualSpeaker});
  setDefaults(setup.scenario, eCapture, {kVirtualMicrophone, kVirtualMicrophone, L""});
  writeSnapshot(snapshot(), {{L"0-0", kSpeakers}, {L"0-2", kSpeakers}, {L"1-0", kMicrophone}});

  ChildRun run = setup.run({L"--restore", snapshot().wstring()});
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_EQ(run.out, restoredLines({{0, 0}}));
  EXPECT_EQ(run.err, kUnavailable);
  EXPECT_EQ(setup.record("set default"),
            std::vector<std::string>{"set default 0 " + toUtf8(kSpeakers)});
  EXPECT_EQ(setup.record("get default"), (std::vector<std::string>{"get default 0 0",
                                                                   "get default 0 1"}));
  // No capture listing is recorded, which shows the run stopped before reaching the second flow.
  EXPECT_TRUE(setup.record("list 1").empty());
}

TEST_F(AudioDefaultsTest, ATargetMustBeAListedPhysicalEndpointOfTheSameFlow) {
  setDefaults(setup.scenario, eRender, {kVirtualSpeaker, kSpeakers, L""});
  struct Case {
    const char* what;
    std::wstring option;
    // nullopt means no snapshot or settings file exists at all.
    std::optional<std::wstring> target;  // the snapshot's or the settings' value
  } cases[] = {
      {"the virtual speaker itself", L"--restore", kVirtualSpeaker},
      {"an endpoint no longer listed", L"--restore", kUnpluggedVirtual},
      {"an endpoint of the other flow", L"--restore", kMicrophone},
      {"an empty value", L"--restore", L""},
      {"no file at all", L"--restore", std::nullopt},
      {"the virtual speaker chosen as output", L"--recover", kVirtualSpeaker},
      {"no output chosen", L"--recover", L""},
      {"no settings file", L"--recover", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both stores are cleared before each case, so a value left by an earlier case cannot serve as
    // a target.
    fs::remove(snapshot());
    fs::remove_all(setup.dataRoot());
    if (c.target && c.option == L"--restore") writeSnapshot(snapshot(), {{L"0-0", *c.target}});
    if (c.target && c.option == L"--recover") writeSettings(setup, *c.target, kMicrophone);

    // The snapshot path is passed even to --recover, which ignores it.
    ChildRun run = setup.run({c.option, snapshot().wstring()});
    EXPECT_EQ(run.exitCode, 1u) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(run.err, kUnavailable) << c.what;
    EXPECT_TRUE(setup.record("set default").empty()) << c.what;
    // Only restore cases that wrote a value have a file, and a failed restore must leave that file
    // in place.
    EXPECT_EQ(fs::exists(snapshot()), c.target && c.option == L"--restore") << c.what;
  }
}

TEST_F(AudioDefaultsTest, AnUnknownOptionFailsWithTheUsageBeforeAnyEndpointIsExamined) {
  // Every default is physical: nothing would ever meet the option.
  setDefaults(setup.scenario, eRender, {kSpeakers, kSpeakers, kHeadphones});
  setDefaults(setup.scenario, eCapture, {kMicrophone, kMicrophone, kMicrophone});
  const std::wstring file = snapshot().wstring();
  // A changed case, a trailing space, a short form or an attached value each give the usage text.
  for (const std::wstring option : {L"--SAVE", L"--save ", L"-s", L"--Save", L"--restore=x",
                                    L"--recover ", L"--bogus"}) {
    ChildRun run = setup.run({option, file});
    EXPECT_EQ(run.exitCode, 1u) << toUtf8(option);
    EXPECT_EQ(run.out, "") << toUtf8(option);
    EXPECT_EQ(run.err, kUsage) << toUtf8(option);
    EXPECT_TRUE(setup.record("list").empty()) << toUtf8(option);
    EXPECT_TRUE(setup.record("get default").empty()) << toUtf8(option);
    EXPECT_FALSE(fs::exists(file)) << toUtf8(option);
  }
}

TEST_F(AudioDefaultsTest, ADefaultThatCannotBeFoundIsSkippedSilently) {
  setDefaults(setup.scenario, eRender, {kVirtualSpeaker, kVirtualSpeaker, kVirtualSpeaker});
  writeSettings(setup, kSpeakers, kMicrophone);
  // Every GetDefaultAudioEndpoint call fails, so no virtual default is seen and recover changes
  // nothing.
  setup.scenario.failures.push_back(
      {.call = "GetDefaultAudioEndpoint", .result = static_cast<HRESULT>(0x80070005)});

  ChildRun run = setup.run({L"--recover"});
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // Six queries are made, three roles for each of the two flows, and each failure is skipped
  // rather than ending the run.
  EXPECT_EQ(setup.record("get default").size(), 6u);
}

TEST_F(AudioDefaultsTest, ProtectMarksEveryVirtualEndpointAndNeedsExactlyTwo) {
  const std::wstring kSecondVirtual = L"{0.0.0.00000000}.{5a0c0d01-7f4e-4d0b-9a41-0000000000f2}";
  struct Case {
    const char* what;
    std::vector<std::wstring> virtualIds;  // in list order, render first
    const char* error;
  } cases[] = {
      {"speaker and microphone", {kVirtualSpeaker, kVirtualMicrophone}, ""},
      {"speaker only", {kVirtualSpeaker}, kNotReady},
      {"none", {}, kNotReady},
      {"two devices", {kVirtualSpeaker, kSecondVirtual, kVirtualMicrophone}, kNotReady},
  };
  for (const Case& c : cases) {
    Scenario s;
    // The unplugged endpoint has the virtual name but must never be marked.
    s.endpoints = {{.flow = eRender, .id = kSpeakers, .name = L"Speakers"},
                   {.flow = eCapture, .id = kMicrophone, .name = L"Microphone"},
                   {.flow = eRender,
                    .id = kUnpluggedVirtual,
                    .name = L"トルベぽこ マイク",
                    .state = DEVICE_STATE_UNPLUGGED}};
    std::vector<std::string> expected;
    // Each active virtual endpoint is expected to get get device, set value and commit, in list
    // order.
    for (const std::wstring& id : c.virtualIds) {
      s.endpoints.push_back({.flow = id.starts_with(L"{0.0.0") ? eRender : eCapture,
                             .id = id,
                             .name = L"スピーカー (トルベぽこ マイク)"});
      expected.push_back("get device " + toUtf8(id));
      expected.push_back("set value " + toUtf8(id) +
                         " {F3E80BEF-1723-4FF2-BCC4-7F83DC5E46D4} 3 19 775");
      expected.push_back("commit " + toUtf8(id));
    }
    setDefaults(s, eRender, {kVirtualSpeaker, kVirtualSpeaker, kVirtualSpeaker});
    setup.scenario = s;

    ChildRun run = setup.run({L"--protect", L"ignored"});
    // Any count other than two gives kNotReady. The expected marking still lists every virtual
    // endpoint, so marking happens even when the count is wrong.
    EXPECT_EQ(run.exitCode, *c.error ? 1u : 0u) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(run.err, c.error) << c.what;
    std::vector<std::string> marking;
    for (const std::string& line : setup.record())
      if (line.starts_with("get device") || line.starts_with("set value") ||
          line.starts_with("commit"))
        marking.push_back(line);
    EXPECT_EQ(marking, expected) << c.what;
    // Protect must not query any default.
    EXPECT_TRUE(setup.record("get default").empty()) << c.what;
  }
}

TEST_F(AudioDefaultsTest, AFailedComCallPrintsItsHresultAndReleasesEverything) {
  setDefaults(setup.scenario, eRender, {kVirtualSpeaker, kSpeakers, kSpeakers});
  writeSettings(setup, kHeadphones, kMicrophone);
  struct Case {
    const char* call;
    std::wstring endpoint;
    HRESULT result;
    std::wstring option;
    const char* hresultLine;
  } cases[] = {
      {"CreateEnumerator", L"", static_cast<HRESULT>(0x80070005), L"--recover",
       "HRESULT 80070005\n"},
      {"CreatePolicy", L"", static_cast<HRESULT>(0x80070005), L"--protect", "HRESULT 80070005\n"},
      {"EnumAudioEndpoints", L"", CO_E_NOTINITIALIZED, L"--recover", "HRESULT 800401f0\n"},
      {"Item", kHeadphones, E_OUTOFMEMORY, L"--recover", "HRESULT 8007000e\n"},
      {"GetId", kVirtualSpeaker, static_cast<HRESULT>(0x88890004), L"--recover",
       "HRESULT 88890004\n"},
      {"SetDefaultEndpoint", kHeadphones, static_cast<HRESULT>(0x80070005), L"--recover",
       "HRESULT 80070005\n"},
      {"GetDevice", kVirtualMicrophone, static_cast<HRESULT>(0x80070490), L"--protect",
       "HRESULT 80070490\n"},
      {"SetValue", kVirtualSpeaker, static_cast<HRESULT>(0x80070005), L"--protect",
       "HRESULT 80070005\n"},
      {"Commit", kVirtualMicrophone, STG_E_ACCESSDENIED, L"--protect", "HRESULT 80030005\n"},
  };
  for (const Case& c : cases) {
    // Each case injects one failure. A non-empty endpoint limits the failure to calls made for
    // that id.
    setup.scenario.failures = {{.call = c.call, .result = c.result, .id = c.endpoint}};
    ChildRun run = setup.run({c.option});
    EXPECT_EQ(run.exitCode, 1u) << c.call;
    EXPECT_EQ(run.out, "") << c.call;
    // The HRESULT is printed as eight lowercase hex digits. For example, CO_E_NOTINITIALIZED
    // appears as 800401f0.
    EXPECT_EQ(run.err, std::string(c.hresultLine) + "audio routing failed\n") << c.call;
    // The record must end with held 0, which shows no COM object is still held when the program
    // exits.
    EXPECT_EQ(setup.record().back(), "held 0") << c.call;
  }
}

TEST_F(AudioDefaultsTest, WithoutThePolicyClassEveryOptionFailsBeforeAnyEndpoint) {
  setup.removePolicyClass();
  setDefaults(setup.scenario, eRender, {kVirtualSpeaker, kVirtualSpeaker, kVirtualSpeaker});
  const std::wstring file = snapshot().wstring();
  const std::vector<std::vector<std::wstring>> commands = {
      {L"--save", file}, {L"--restore", file}, {L"--recover"}, {L"--protect"}};
  for (const auto& arguments : commands) {
    ChildRun run = setup.run(arguments);
    EXPECT_EQ(run.exitCode, 1u) << toUtf8(arguments[0]);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "HRESULT 80040154\naudio routing failed\n") << toUtf8(arguments[0]);
    // Creating the enumerator is the only call recorded, and it fails before any snapshot or data
    // folder is created.
    EXPECT_EQ(setup.record(), (std::vector<std::string>{"create enumerator", "held 0"}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(setup.dataRoot()));
  }
}

TEST_F(AudioDefaultsTest, ADamagedSettingsFileIsMovedAsideAndNeverWritten) {
  setDefaults(setup.scenario, eRender, {kSpeakers, kSpeakers, kSpeakers});
  const fs::path settings = setup.dataRoot() / L"settings.ini";
  fs::create_directories(setup.dataRoot());
  // The program does not accept this content as settings, but the save still succeeds.
  tolvek_test::writeFile(settings, "[TolvekQor]\r\nversion=7\r\n");

  ChildRun run = setup.run({L"--save", snapshot().wstring()});
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_EQ(snapshotValue(snapshot(), L"0-0"), kSpeakers);
  // The damaged file is renamed with a settings.ini.corrupt- prefix, keeping its bytes, and no new
  // settings.ini replaces it.
  EXPECT_FALSE(fs::exists(settings));
  // The models and logs folders are still created under the data root.
  EXPECT_TRUE(fs::is_directory(setup.dataRoot() / L"models"));
  EXPECT_TRUE(fs::is_directory(setup.dataRoot() / L"logs"));
  std::vector<fs::path> others;
  for (const auto& entry : fs::directory_iterator(setup.dataRoot()))
    if (entry.is_regular_file()) others.push_back(entry.path());
  ASSERT_EQ(others.size(), 1u);
  EXPECT_TRUE(others[0].filename().wstring().starts_with(L"settings.ini.corrupt-"));
  EXPECT_EQ(tolvek_test::readFile(others[0]), "[TolvekQor]\r\nversion=7\r\n");
}

TEST_F(AudioDefaultsTest, AnUnusableDataRootIsReportedWithItsText) {
  setDefaults(setup.scenario, eRender, {kVirtualSpeaker, kVirtualSpeaker, kVirtualSpeaker});
  fs::create_directories(setup.dataRoot().parent_path());
  // A plain file stands where the data root folder belongs.
  tolvek_test::writeFile(setup.dataRoot(), "a file where the folder belongs");

  ChildRun run = setup.run({L"--recover"});
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("filesystem error")) << run.err;
  // The message is one line: its only newline is the last byte.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_TRUE(setup.record("list").empty());
}

TEST_F(AudioDefaultsTest, OddSnapshotFilesGiveTheUsualTextsAndLoseNoKey) {
  // This id has 5000 units after the render prefix, far longer than any other id in the tests.
  const std::wstring kLongId = L"{0.0.0.00000000}." + std::wstring(5000, L'a');
  setup.scenario.endpoints.push_back({.flow = eRender, .id = kLongId, .name = L"Long"});
  std::string garbage;
  // A fixed 4096-byte block of varied values, repeated past 10 MiB for the huge case.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919) % 256));
  std::string huge;
  while (huge.size() < 10 * 1024 * 1024) huge += garbage;
  const std::string ansi = "[defaults]\r\n0-0=" + toUtf8(kSpeakers) + "\r\n";
  // The UTF-16 case writes the raw wchar_t bytes with a byte order mark, checking that wide files
  // are read too.
  std::wstring utf16Text = L"\uFEFF[defaults]\r\n0-0=" + kHeadphones + L"\r\n";
  const std::string utf16(reinterpret_cast<const char*>(utf16Text.data()),
                          utf16Text.size() * sizeof(wchar_t));
  // A restore from this long id ends with kUnavailable, yet a save stores the same id whole and it
  // reads back intact.
  const std::string longKey = "[defaults]\r\n0-0=" + toUtf8(kLongId) + "\r\n";

  struct Case {
    const char* what;
    std::wstring option;
    std::optional<std::string> content;  // nothing: the path is a folder
    std::wstring renderDefault;
    const char* out;
    const char* error;
  } cases[] = {
      {"restore from garbage", L"--restore", garbage, kVirtualSpeaker, "", kUnavailable},
      {"restore from 10 MB", L"--restore", huge, kVirtualSpeaker, "", kUnavailable},
      {"restore from ANSI", L"--restore", ansi, kVirtualSpeaker, "restored flow=0 role=0\n", ""},
      {"restore from UTF-16", L"--restore", utf16, kVirtualSpeaker, "restored flow=0 role=0\n", ""},
      {"restore a 5000-unit id", L"--restore", longKey, kVirtualSpeaker, "", kUnavailable},
      {"restore from a folder", L"--restore", std::nullopt, kVirtualSpeaker, "", kUnavailable},
      {"save into a folder", L"--save", std::nullopt, kSpeakers, "", "cannot save defaults\n"},
      {"save over garbage", L"--save", garbage, kSpeakers, "", ""},
      {"save a 5000-unit id", L"--save", ansi, kLongId, "", ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(snapshot());
    if (c.content) {
      tolvek_test::writeFile(snapshot(), *c.content);
    } else {
      fs::create_directories(snapshot());
    }
    setup.scenario.defaults.clear();
    setDefaults(setup.scenario, eRender, {c.renderDefault});

    ChildRun run = setup.run({c.option, snapshot().wstring()});
    EXPECT_EQ(run.exitCode, *c.error ? 1u : 0u) << c.what;
    EXPECT_EQ(run.out, c.out) << c.what;
    EXPECT_EQ(run.err, c.error) << c.what;
    // A restore must leave the file exactly as it was, whether or not it succeeded.
    if (c.option == L"--restore" && c.content) {
      EXPECT_EQ(tolvek_test::readFile(snapshot()), *c.content) << c.what;
    }
    // Saving over garbage or ANSI text must still leave a 0-0 key that the profile API can read.
    if (c.option == L"--save" && c.content) {
      EXPECT_EQ(snapshotValue(snapshot(), L"0-0"), c.renderDefault) << c.what;
    }
  }
}

TEST_F(AudioDefaultsTest, EndpointNamesCountAsTheyAreListed) {
  const std::wstring kCut = L"{0.0.0.00000000}.{5a0c0d01-7f4e-4d0b-9a41-00000000000a}";
  const std::wstring kSplit = L"{0.0.0.00000000}.{5a0c0d01-7f4e-4d0b-9a41-00000000000b}";
  const std::wstring kUnnamed = L"{0.0.0.00000000}.{5a0c0d01-7f4e-4d0b-9a41-00000000000c}";
  const std::wstring kTail = L"{0.0.1.00000000}.{5a0c0d01-7f4e-4d0b-9a41-00000000000d}";
  using namespace std::string_literals;
  Scenario s;
  // A friendly name ends at its first null: only the last one still holds the device's text.
  s.endpoints = {
      {.flow = eRender, .id = kCut, .name = L"ab\0トルベぽこ マイク"s},
      {.flow = eRender, .id = kSplit, .name = L"トルベぽこ\0 マイク"s},
      {.flow = eRender, .id = kUnnamed},
      {.flow = eCapture, .id = kTail, .name = L"トルベぽこ マイク\0 tail"s},
  };
  // Cut at their first null, none of these render names is the virtual device's, so recover finds
  // no virtual default.
  setDefaults(s, eRender, {kCut, kSplit, kUnnamed});
  setup.scenario = s;

  ChildRun recover = setup.run({L"--recover"});
  EXPECT_EQ(recover.exitCode, 0u);
  EXPECT_EQ(recover.out, "");
  EXPECT_EQ(recover.err, "");

  // Only kTail counts as virtual, which is one endpoint instead of two, so protect fails but still
  // commits that endpoint.
  ChildRun protect = setup.run({L"--protect"});
  EXPECT_EQ(protect.exitCode, 1u);
  EXPECT_EQ(protect.err, kNotReady);
  EXPECT_EQ(setup.record("commit"), std::vector<std::string>{"commit " + toUtf8(kTail)});
}

}  // namespace
}  // namespace tolvek

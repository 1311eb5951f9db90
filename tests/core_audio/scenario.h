// The scripted audio endpoints that the test COM server serves to the program under test, and
// the record of what the program did with them. The test writes the scenario file and names it
// in kScenarioVariable; the server reads it when the program first asks for a class and again
// for every new enumerator, and appends one line per event to the record file beside it.
//
// Scenario file: UTF-8, one tab-separated line per item:
//   endpoint <flow> <state> <id> [<friendly name>]   (no name field: no friendly name)
//   default <flow> <role> <id>
//   fail <call> <hresult in hex> [<endpoint id>]     (no id: the call fails everywhere)
// Record lines:
//   create enumerator | create policy | list <flow> | get default <flow> <role>
//   get device <id> | set value <id> <fmtid> <pid> <vt> <value> | commit <id>
//   set default <role> <id> | policy slot <n> | held <live objects at unload>
#pragma once

#include <windows.h>

#include <mmdeviceapi.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::testing {

inline constexpr wchar_t kScenarioVariable[] = L"TOLVEK_CORE_AUDIO_SCENARIO";

struct ScriptedEndpoint {
  EDataFlow flow = eRender;
  std::wstring id{};
  std::optional<std::wstring> name{};
  DWORD state = DEVICE_STATE_ACTIVE;
};

struct ScriptedDefault {
  EDataFlow flow = eRender;
  ERole role = eConsole;
  std::wstring id;
};

struct ScriptedFailure {
  std::string call;  // the method's name, or CreateEnumerator / CreatePolicy
  HRESULT result = E_FAIL;
  std::wstring id{};  // empty: every endpoint
};

struct Scenario {
  std::vector<ScriptedEndpoint> endpoints;
  std::vector<ScriptedDefault> defaults;
  std::vector<ScriptedFailure> failures;
};

std::string scenarioText(const Scenario& scenario);
Scenario parseScenario(const std::string& text);

inline std::filesystem::path recordFile(const std::filesystem::path& scenarioFile) {
  return std::filesystem::path(scenarioFile) += L".record";
}

}  // namespace tolvek::testing

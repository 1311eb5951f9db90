/*
 * Builds ToolSetup. The members come up in declaration order: first the temporary folder, then the
 * LocalAppData redirection and the class registrations. The scenario path goes into an environment
 * variable that the child process inherits. Each run writes the scenario, clears the record and
 * checks its last line; snapshotValue reads one saved default.
 */
#include "routing/testing/tool_setup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "routing/policy_config.h"
#include "tests/files.h"

namespace tolvek::testing {
namespace {

std::filesystem::path madeFolder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace

// local_ can use temp_ because temp_ is declared first and so is built first.
ToolSetup::ToolSetup(Endpoints endpoints)
    : local_(madeFolder(temp_.path() / L"local")),
      scenarioFile_(temp_.path() / L"scenario.txt"),
      localAppData_(local_),
      policy_(std::in_place, kPolicyConfigClass, coreAudioServer()) {
  if (endpoints == Endpoints::Scripted) enumerator_.emplace(kEnumeratorClass, coreAudioServer());
  SetEnvironmentVariableW(kScenarioVariable, scenarioFile_.c_str());
}

ToolSetup::~ToolSetup() { SetEnvironmentVariableW(kScenarioVariable, nullptr); }

ChildRun ToolSetup::run(const std::vector<std::wstring>& arguments,
                        const std::filesystem::path& directory) {
  tolvek_test::writeFile(scenarioFile_, scenarioText(scenario));
  // Removing the old record makes record() see only this run; a missing file is not an error here.
  std::filesystem::remove(recordFile(scenarioFile_));
  ChildRun result = runChild(besideThisProgram(L"audio-defaults.exe"), arguments, directory);
  EXPECT_FALSE(result.timedOut);
  const std::vector<std::string> lines = record();
  if (!lines.empty()) {
    EXPECT_EQ(lines.back(), "held 0") << "objects left unreleased";
  }
  return result;
}

std::vector<std::string> ToolSetup::record(std::string_view prefix) const {
  std::istringstream text(tolvek_test::readFile(recordFile(scenarioFile_)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);)
    if (line.starts_with(prefix)) lines.push_back(line);
  return lines;
}

std::optional<std::wstring> snapshotValue(const std::filesystem::path& file, const wchar_t* key) {
  std::vector<wchar_t> buffer(65536);
  // The default is returned when the key is missing, so comparing with it tells a missing key from
  // an empty one, which gives an empty string.
  const wchar_t* missing = L"\x1";
  DWORD length = GetPrivateProfileStringW(L"defaults", key, missing, buffer.data(),
                                          static_cast<DWORD>(buffer.size()), file.c_str());
  std::wstring value(buffer.data(), length);
  if (value == missing) return std::nullopt;
  return value;
}

}  // namespace tolvek::testing

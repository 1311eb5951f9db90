// One isolated set-up for running audio-defaults.exe: a temporary folder that is the user's
// LocalAppData, the test COM server registered in the prefix as the policy class and, when
// endpoints are scripted, as the MMDeviceEnumerator class, and the scenario it serves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing/testing/child_process.h"
#include "tests/core_audio/class_registration.h"
#include "tests/core_audio/scenario.h"
#include "tests/registry_value.h"
#include "tests/temp_dir.h"

namespace tolvek::testing {

class ToolSetup {
 public:
  enum class Endpoints { Scripted, Wine };
  explicit ToolSetup(Endpoints endpoints = Endpoints::Scripted);
  ~ToolSetup();
  ToolSetup(const ToolSetup&) = delete;
  ToolSetup& operator=(const ToolSetup&) = delete;

  // Takes the policy class out of the prefix again, as on a system that lacks it.
  void removePolicyClass() { policy_.reset(); }

  // Writes `scenario`, clears the record and runs the program. Every run must end with all
  // of the server's objects released.
  ChildRun run(const std::vector<std::wstring>& arguments,
               const std::filesystem::path& directory = {});

  // The record of the last run, the lines that begin with `prefix`.
  std::vector<std::string> record(std::string_view prefix = "") const;

  const std::filesystem::path& folder() const { return temp_.path(); }
  std::filesystem::path dataRoot() const { return local_ / L"TolvekQor"; }

  Scenario scenario;

 private:
  tolvek_test::TempDir temp_;
  std::filesystem::path local_;
  std::filesystem::path scenarioFile_;
  tolvek_test::LocalAppData localAppData_;
  std::optional<ClassRegistration> enumerator_;
  std::optional<ClassRegistration> policy_;
};

// The value of `key` in the snapshot's section "defaults", or nothing when the key is missing.
std::optional<std::wstring> snapshotValue(const std::filesystem::path& file, const wchar_t* key);

}  // namespace tolvek::testing

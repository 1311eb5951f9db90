#pragma once

// The system's endpoint enumerator as the tests play it. Wine lists a process's endpoints
// once, so endpoints that come, go or fail while the program runs are served by the test Core
// Audio server, registered for every process of the Wine prefix: it reads the scenario file
// anew for every enumeration.
#include <windows.h>

#include <filesystem>
#include <utility>

#include "tests/core_audio/class_registration.h"
#include "tests/core_audio/scenario.h"
#include "tests/files.h"

namespace tolvek::testing {

class ScriptedEndpoints {
 public:
  // `file` keeps the scenario. Programs started afterwards find it through their environment.
  explicit ScriptedEndpoints(std::filesystem::path file)
      : file_(std::move(file)), enumerator_(kEnumeratorClass, coreAudioServer()) {
    SetEnvironmentVariableW(kScenarioVariable, file_.c_str());
    write();
  }
  ~ScriptedEndpoints() { SetEnvironmentVariableW(kScenarioVariable, nullptr); }
  ScriptedEndpoints(const ScriptedEndpoints&) = delete;
  ScriptedEndpoints& operator=(const ScriptedEndpoints&) = delete;

  // Serves `scenario` from the next enumeration on.
  void write() const { tolvek_test::writeFile(file_, scenarioText(scenario)); }

  Scenario scenario;

 private:
  std::filesystem::path file_;
  ClassRegistration enumerator_;
};

}  // namespace tolvek::testing

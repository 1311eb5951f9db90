// A test's own server for a COM class, registered in the Wine prefix for as long as the test
// needs it.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/registry_value.h"

namespace tolvek::testing {

inline constexpr wchar_t kEnumeratorClass[] = L"{BCDE0395-E52F-467C-8E3D-C4579291692E}";

using tolvek_test::RegistryValue;

// Makes `server` the in-process server of the class `clsid` (braced text) for every process
// of the prefix, with ThreadingModel "Both"; a class that was not registered is removed again.
class ClassRegistration {
 public:
  ClassRegistration(const std::wstring& clsid, const std::filesystem::path& server);
  ~ClassRegistration();
  ClassRegistration(const ClassRegistration&) = delete;
  ClassRegistration& operator=(const ClassRegistration&) = delete;

 private:
  std::wstring classKey_;
  bool existed_;
  std::optional<RegistryValue> server_;
  std::optional<RegistryValue> threading_;
};

// The test server's library, named as the programs under Wine find it.
std::filesystem::path coreAudioServer();

}  // namespace tolvek::testing

// Registry changes that a test makes in its Wine prefix and takes back when it ends.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::testing {

inline constexpr wchar_t kEnumeratorClass[] = L"{BCDE0395-E52F-467C-8E3D-C4579291692E}";

// Sets one text value for the life of the object, then puts back the value that was there
// (type and bytes) or removes it when there was none.
class RegistryValue {
 public:
  RegistryValue(HKEY root, std::wstring key, std::wstring name, const std::wstring& text);
  ~RegistryValue();
  RegistryValue(const RegistryValue&) = delete;
  RegistryValue& operator=(const RegistryValue&) = delete;

 private:
  HKEY root_;
  std::wstring key_;
  std::wstring name_;
  bool had_ = false;
  DWORD type_ = REG_NONE;
  std::vector<BYTE> previous_;
};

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

// Points the current user's LocalAppData at `folder` through the per-user shell-folder value
// that the known-folder lookup reads first.
class LocalAppData {
 public:
  explicit LocalAppData(const std::filesystem::path& folder);

 private:
  RegistryValue value_;
};

}  // namespace tolvek::testing

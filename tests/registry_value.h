#pragma once

// Registry changes that a Windows test makes in its Wine prefix and takes back when it ends.
// Under Wine every test of a run shares one prefix, so nothing a test sets may outlive it.
#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvek_test {

// Sets one text value for the life of the object, then puts back the value that was there
// (type and bytes) or removes it when there was none.
class RegistryValue {
 public:
  RegistryValue(HKEY root, std::wstring key, std::wstring name, const std::wstring& text)
      : root_(root), key_(std::move(key)), name_(std::move(name)) {
    DWORD bytes = 0;
    if (RegGetValueW(root_, key_.c_str(), valueName(), RRF_RT_ANY | RRF_NOEXPAND, &type_, nullptr,
                     &bytes) == ERROR_SUCCESS) {
      previous_.resize(bytes);
      had_ = RegGetValueW(root_, key_.c_str(), valueName(), RRF_RT_ANY | RRF_NOEXPAND, &type_,
                          previous_.data(), &bytes) == ERROR_SUCCESS;
      previous_.resize(bytes);
    }
    if (RegSetKeyValueW(root_, key_.c_str(), valueName(), REG_SZ, text.c_str(),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS) {
      throw std::runtime_error("cannot set a registry value");
    }
  }
  ~RegistryValue() {
    if (had_) {
      RegSetKeyValueW(root_, key_.c_str(), valueName(), type_, previous_.data(),
                      static_cast<DWORD>(previous_.size()));
    } else {
      RegDeleteKeyValueW(root_, key_.c_str(), valueName());
    }
  }
  RegistryValue(const RegistryValue&) = delete;
  RegistryValue& operator=(const RegistryValue&) = delete;

 private:
  const wchar_t* valueName() const { return name_.empty() ? nullptr : name_.c_str(); }

  HKEY root_;
  std::wstring key_;
  std::wstring name_;
  bool had_ = false;
  DWORD type_ = REG_NONE;
  std::vector<BYTE> previous_;
};

// Points the current user's LocalAppData at `folder` through the per-user shell-folder value
// that the known-folder lookup reads first.
class LocalAppData {
 public:
  explicit LocalAppData(const std::filesystem::path& folder)
      : value_(HKEY_CURRENT_USER,
               L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
               L"Local AppData", folder.wstring()) {}

 private:
  RegistryValue value_;
};

}  // namespace tolvek_test

/*
 * Keeps registry changes for a test's lifetime. RegistryValue reads a value's type and bytes
 * before writing new text, and when destroyed it puts them back or deletes the value.
 * ClassRegistration stacks two of them under a class's InprocServer32 key in HKEY_LOCAL_MACHINE,
 * and LocalAppData uses one under the current user's shell folders.
 */
#include "routing/testing/registry.h"

#include <stdexcept>
#include <utility>

namespace tolvek::testing {
namespace {

constexpr wchar_t kShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

void setText(HKEY root, const std::wstring& key, const std::wstring& name,
             const std::wstring& text) {
  // An empty name means the key's default value; the size counts the closing null, so "abc" is 4
  // characters or 8 bytes.
  if (RegSetKeyValueW(root, key.c_str(), name.empty() ? nullptr : name.c_str(), REG_SZ,
                      text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("cannot set a registry value");
  }
}

bool keyExists(HKEY root, const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

}  // namespace

RegistryValue::RegistryValue(HKEY root, std::wstring key, std::wstring name,
                             const std::wstring& text)
    : root_(root), key_(std::move(key)), name_(std::move(name)) {
  const wchar_t* value = name_.empty() ? nullptr : name_.c_str();
  DWORD bytes = 0;
  // The first call, with no buffer, only asks for the size; the second reads, and its byte count
  // may differ, hence the second resize. RRF_NOEXPAND keeps expandable strings as stored, so the
  // destructor writes back exactly the old bytes.
  if (RegGetValueW(root_, key_.c_str(), value, RRF_RT_ANY | RRF_NOEXPAND, &type_, nullptr,
                   &bytes) == ERROR_SUCCESS) {
    previous_.resize(bytes);
    had_ = RegGetValueW(root_, key_.c_str(), value, RRF_RT_ANY | RRF_NOEXPAND, &type_,
                        previous_.data(), &bytes) == ERROR_SUCCESS;
    previous_.resize(bytes);
  }
  setText(root_, key_, name_, text);
}

RegistryValue::~RegistryValue() {
  const wchar_t* value = name_.empty() ? nullptr : name_.c_str();
  if (had_) {
    RegSetKeyValueW(root_, key_.c_str(), value, type_, previous_.data(),
                    static_cast<DWORD>(previous_.size()));
  } else {
    RegDeleteKeyValueW(root_, key_.c_str(), value);
  }
}

ClassRegistration::ClassRegistration(const std::wstring& clsid,
                                     const std::filesystem::path& server)
    : classKey_(L"Software\\Classes\\CLSID\\" + clsid),
      existed_(keyExists(HKEY_LOCAL_MACHINE, classKey_)) {
  const std::wstring serverKey = classKey_ + L"\\InprocServer32";
  server_.emplace(HKEY_LOCAL_MACHINE, serverKey, L"", server.wstring());
  threading_.emplace(HKEY_LOCAL_MACHINE, serverKey, L"ThreadingModel", L"Both");
}

ClassRegistration::~ClassRegistration() {
  // Members are destroyed only after this body, so the values are restored first and the tree
  // removal comes last.
  threading_.reset();
  server_.reset();
  if (!existed_) RegDeleteTreeW(HKEY_LOCAL_MACHINE, classKey_.c_str());
}

LocalAppData::LocalAppData(const std::filesystem::path& folder)
    : value_(HKEY_CURRENT_USER, kShellFolders, L"Local AppData", folder.wstring()) {}

}  // namespace tolvek::testing

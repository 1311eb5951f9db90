/*
 * Registers the test's COM server for a class under HKEY_LOCAL_MACHINE through two RegistryValue
 * objects, which restore or delete the values when the registration ends.
 */
#include "tests/core_audio/class_registration.h"

#include "tests/build_path.h"

namespace tolvek::testing {
namespace {

bool keyExists(HKEY root, const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

}  // namespace

// The build-machine path becomes a Wine path, so /out/x.dll turns into Z:\out\x.dll.
std::filesystem::path coreAudioServer() { return tolvek_test::builtFile(TOLVEK_CORE_AUDIO_SERVER); }

ClassRegistration::ClassRegistration(const std::wstring& clsid,
                                     const std::filesystem::path& server)
    : classKey_(L"Software\\Classes\\CLSID\\" + clsid),
      existed_(keyExists(HKEY_LOCAL_MACHINE, classKey_)) {
  const std::wstring serverKey = classKey_ + L"\\InprocServer32";
  server_.emplace(HKEY_LOCAL_MACHINE, serverKey, L"", server.wstring());
  threading_.emplace(HKEY_LOCAL_MACHINE, serverKey, L"ThreadingModel", L"Both");
}

ClassRegistration::~ClassRegistration() {
  // The values go first because member destructors run only after this body.
  threading_.reset();
  server_.reset();
  if (!existed_) RegDeleteTreeW(HKEY_LOCAL_MACHINE, classKey_.c_str());
}

}  // namespace tolvek::testing

// audio-defaults: saves the Windows default audio endpoints, switches the defaults that point
// to the virtual device back to physical endpoints, and marks the virtual endpoints.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <propsys.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/com_ptr.h"
#include "core/data_root.h"
#include "core/devices.h"
#include "core/settings.h"
#include "internal/uac1/descriptors.h"
#include "internal/windows/text.h"
#include "routing/policy_config.h"

namespace {

constexpr char kUsage[] = "--save FILE | --restore FILE | --recover | --protect";
constexpr std::array<std::wstring_view, 4> kOptions = {L"--save", L"--restore", L"--recover",
                                                       L"--protect"};
constexpr wchar_t kSection[] = L"defaults";
constexpr DWORD kSnapshotValueUnits = 4096;
constexpr wchar_t kMarkFormat[] = L"{F3E80BEF-1723-4FF2-BCC4-7F83DC5E46D4}";
constexpr DWORD kMarkProperty = 3;
constexpr ULONG kMarkValue = 0x307;

}  // namespace

// Lets a successful result through; a failed one is written as "HRESULT <hex>" and ends the run.
static void check(HRESULT hr) {
  if (hr >= 0) return;
  std::fprintf(stderr, "HRESULT %lx\n", static_cast<unsigned long>(hr));
  throw std::runtime_error("audio routing failed");
}

int wmain(int argc, wchar_t* argv[]) {
  // The lines end in "\n" exactly, not in the C run time's CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  int status = 0;
  try {
    // An option the tool does not know ends the run before any endpoint is looked at.
    if (argc < 2 || std::ranges::find(kOptions, std::wstring_view(argv[1])) == kOptions.end())
      throw std::runtime_error(kUsage);

    tolvek::Com<IMMDeviceEnumerator> enumerator;
    check(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                           tolvek::out(enumerator)));
    CLSID policyClass = GUID_NULL;
    IID policyInterface = GUID_NULL;
    CLSIDFromString(tolvek::kPolicyConfigClass, &policyClass);
    IIDFromString(tolvek::kPolicyConfigInterface, &policyInterface);
    tolvek::Com<tolvek::IPolicyConfig> policy;
    check(CoCreateInstance(policyClass, nullptr, CLSCTX_ALL, policyInterface, tolvek::out(policy)));

    const std::wstring option = argv[1];
    bool wasCorrupt = false;
    const tolvek::Settings settings =
        tolvek::loadSettings(tolvek::userData() / L"settings.ini", wasCorrupt);

    // The endpoint list reports a failed call as check does.
    auto listed = [](EDataFlow flow) {
      try {
        return tolvek::devices(flow);
      } catch (HRESULT hr) {
        check(hr);
        throw;
      }
    };
    // The virtual microphone service's device name: the names of its endpoints hold it.
    const std::wstring deviceName = tolvek::toWide(uac1::kProductName);
    auto virtualName = [&](const std::wstring& name) {
      return name.find(deviceName) != std::wstring::npos;
    };
    auto listedWith = [&](const std::vector<tolvek::Device>& list, const std::wstring& id,
                          bool virtualEndpoint) {
      return std::ranges::any_of(list, [&](const tolvek::Device& device) {
        return device.id == id && virtualName(device.name) == virtualEndpoint;
      });
    };

    auto protect = [&] {
      PROPERTYKEY mark{GUID_NULL, kMarkProperty};
      CLSIDFromString(kMarkFormat, &mark.fmtid);
      PROPVARIANT value;
      PropVariantInit(&value);
      value.vt = VT_UI4;
      value.ulVal = kMarkValue;
      int marked = 0;
      for (EDataFlow flow : {eRender, eCapture}) {
        for (const tolvek::Device& device : listed(flow)) {
          if (!virtualName(device.name)) continue;
          tolvek::Com<IMMDevice> endpoint;
          check(enumerator->GetDevice(device.id.c_str(), endpoint.put()));
          tolvek::Com<IPropertyStore> store;
          check(endpoint->OpenPropertyStore(STGM_READWRITE, store.put()));
          check(store->SetValue(mark, value));
          check(store->Commit());
          ++marked;
        }
      }
      if (marked != 2) throw std::runtime_error("virtual endpoints not ready");
    };

    auto idOf = [](IMMDevice& device) {
      wchar_t* raw = nullptr;
      HRESULT hr = device.GetId(&raw);
      std::unique_ptr<wchar_t, tolvek::TaskMemFree> id(raw);
      check(hr);
      return std::wstring(id ? id.get() : L"");
    };
    // The endpoint that replaces a virtual default; empty when none is named.
    auto targetFor = [&](EDataFlow flow, const std::wstring& key,
                         const std::filesystem::path& file) {
      if (option == L"--recover") return flow == eRender ? settings.output : settings.input;
      std::vector<wchar_t> buffer(kSnapshotValueUnits);
      DWORD length = GetPrivateProfileStringW(kSection, key.c_str(), L"", buffer.data(),
                                              kSnapshotValueUnits, file.c_str());
      return std::wstring(buffer.data(), length);
    };
    // Flow 0 then 1, roles 0, 1, 2: saves each physical default, or replaces each virtual one.
    auto defaultLoop = [&](const std::filesystem::path& file) {
      for (EDataFlow flow : {eRender, eCapture}) {
        const std::vector<tolvek::Device> list = listed(flow);
        for (ERole role : {eConsole, eMultimedia, eCommunications}) {
          tolvek::Com<IMMDevice> current;
          if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, role, current.put()))) continue;
          const std::wstring id = idOf(*current.get());
          const std::wstring key = std::to_wstring(flow) + L"-" + std::to_wstring(role);
          const bool currentVirtual = listedWith(list, id, true);
          if (option == L"--save") {
            if (!currentVirtual &&
                !WritePrivateProfileStringW(kSection, key.c_str(), id.c_str(), file.c_str()))
              throw std::runtime_error("cannot save defaults");
            continue;
          }
          if (!currentVirtual) continue;
          const std::wstring target = targetFor(flow, key, file);
          if (target.empty() || !listedWith(list, target, false))
            throw std::runtime_error("previous physical default unavailable");
          check(policy->SetDefaultEndpoint(target.c_str(), role));
          std::printf("restored flow=%d role=%d\n", static_cast<int>(flow), static_cast<int>(role));
        }
      }
    };
    // The profile functions would look for a bare file name in the Windows folder.
    auto snapshotFile = [&]() -> std::filesystem::path {
      if (argc != 3) return {};
      std::error_code unresolved;
      std::filesystem::path file = std::filesystem::absolute(argv[2], unresolved);
      return unresolved ? std::filesystem::path(argv[2]) : file;
    };

    if (option == L"--protect") {
      protect();
    } else {
      if (option != L"--recover" && argc != 3) throw std::runtime_error("snapshot path required");
      defaultLoop(snapshotFile());
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    status = 1;
  }
  CoUninitialize();
  return status;
}

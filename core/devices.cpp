/*
 * Lists the active audio endpoints of one data flow. Each call creates a new enumerator and walks
 * the collection in order. For every item it reads the endpoint id and then the friendly name from
 * a read-only property store. Com holders release each object even when a failed call throws its
 * HRESULT partway through, and no partial list is returned.
 */
#include "core/devices.h"

#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <memory>
#include <utility>

#include "core/com_ptr.h"

namespace tolvek {
namespace {

constexpr const wchar_t* kUnnamedDevice = L"音声デバイス";

std::wstring endpointId(IMMDevice& device) {
  wchar_t* raw = nullptr;
  HRESULT hr = device.GetId(&raw);
  // The id buffer is owned before hr is checked, so it is freed on both paths; a null id with
  // success becomes an empty string.
  std::unique_ptr<wchar_t, TaskMemFree> id(raw);
  check(hr);
  return id ? std::wstring(id.get()) : std::wstring();
}

std::wstring friendlyName(IPropertyStore& store) {
  PROPVARIANT value;
  PropVariantInit(&value);
  // The fallback is used when the value is absent, is not a wide string, or GetValue fails. A name
  // that is present but empty is kept as an empty string.
  std::wstring name = kUnnamedDevice;
  if (SUCCEEDED(store.GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal) {
    name = value.pwszVal;
  }
  // The PROPVARIANT is cleared after its text has been copied into name, which frees whatever
  // GetValue allocated.
  PropVariantClear(&value);
  return name;
}

}  // namespace

// Because check throws from inside the loop, result is discarded on failure and the caller gets
// only the HRESULT.
std::vector<Device> devices(EDataFlow flow) {
  Com<IMMDeviceEnumerator> enumerator;
  check(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                         out(enumerator)));
  Com<IMMDeviceCollection> collection;
  check(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.put()));
  UINT count = 0;
  check(collection->GetCount(&count));

  std::vector<Device> result;
  for (UINT index = 0; index < count; ++index) {
    Com<IMMDevice> device;
    check(collection->Item(index, device.put()));
    std::wstring id = endpointId(*device.get());
    Com<IPropertyStore> store;
    check(device->OpenPropertyStore(STGM_READ, store.put()));
    result.push_back(Device{std::move(id), friendlyName(*store.get())});
  }
  return result;
}

}  // namespace tolvek

// A test-only in-process COM server: registered in the test's Wine prefix as the
// MMDeviceEnumerator class and as the default-endpoint policy class, it serves the endpoints
// of the scenario named in the environment and records what the program does with them.
// The programs under test enumerate on one thread at a time, so the scripted world takes no
// lock.
#include <windows.h>

#include <initguid.h>  // must precede the headers whose GUIDs it defines

#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <propsys.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/windows/text.h"
#include "routing/policy_config.h"
#include "tests/core_audio/scenario.h"
#include "tests/com_object.h"

namespace {

using tolvek::testing::Scenario;
using tolvek::testing::ScriptedEndpoint;
using tolvek::toUtf8;

// Counts COM objects handed out and not yet released. DllCanUnloadNow reports busy while it is
// above zero, and unload records what is left.
std::atomic<long> liveObjects{0};
// The scenario currently served. It is reloaded from the file for each new enumerator, so a
// default changed through the policy object lasts only until the next enumerator is created.
Scenario world;
std::wstring recordPath;

// Opens and closes the file for each line, so each line reaches the file at once, and the shared
// modes let the test read it meanwhile. With no record path, or a file that cannot be opened, the
// event goes unrecorded.
void record(const std::string& line) {
  if (recordPath.empty()) return;
  HANDLE file = CreateFileW(recordPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// An unset variable returns 0, and a path too long for the buffer returns the size it needs, which
// is at least the buffer's length. Both cases leave the world and the record path as they were. A
// file that cannot be opened reads as empty text, which parses to a scenario with nothing in it.
void loadWorld() {
  wchar_t path[MAX_PATH * 4];
  DWORD length = GetEnvironmentVariableW(tolvek::testing::kScenarioVariable, path, std::size(path));
  if (length == 0 || length >= std::size(path)) return;
  recordPath = tolvek::testing::recordFile(path).wstring();
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  world = tolvek::testing::parseScenario(std::string(std::istreambuf_iterator<char>(in), {}));
}

// The scripted result of `call` on the endpoint `id`.
HRESULT scripted(const char* call, const std::wstring& id = L"") {
  // The first matching failure wins. A failure with an empty id matches every call of that name,
  // while one with an id matches only that endpoint. So for calls made without an id, such as
  // GetCount, only id-less failures apply. No match gives S_OK.
  for (const auto& failure : world.failures)
    if (failure.call == call && (failure.id.empty() || failure.id == id)) return failure.result;
  return S_OK;
}

const ScriptedEndpoint* findEndpoint(const std::wstring& id) {
  for (const ScriptedEndpoint& endpoint : world.endpoints)
    if (endpoint.id == id) return &endpoint;
  return nullptr;
}

// Copies the text with its terminator into COM task memory, the allocator that callers of GetId
// and PropVariantClear free with.
wchar_t* taskMemCopy(const std::wstring& text) {
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

// Objects handed to the program count as live until released.
template <class Interface>
class Counted : public tolvek_test::ComObject<Interface> {
 public:
  // Factories pass false, so a cached class factory does not keep the DLL from unloading. Every
  // other object counts until its destructor runs.
  explicit Counted(bool live = true) : live_(live) {
    if (live_) ++liveObjects;
  }
  ~Counted() override {
    if (live_) --liveObjects;
  }

 private:
  bool live_;
};

class Store final : public Counted<IPropertyStore> {
 public:
  Store(std::wstring id, bool writable) : id_(std::move(id)), writable_(writable) {}

  HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    // Cleared first so the value is VT_EMPTY on every return path, including scripted failures.
    // Keys other than the friendly name, and endpoints without a name, succeed with no value.
    PropVariantInit(value);
    if (HRESULT hr = scripted("GetValue", id_); FAILED(hr)) return hr;
    const ScriptedEndpoint* endpoint = findEndpoint(id_);
    if (!IsEqualPropertyKey(key, PKEY_Device_FriendlyName) || !endpoint || !endpoint->name)
      return S_OK;
    value->vt = VT_LPWSTR;
    value->pwszVal = taskMemCopy(*endpoint->name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
    // A scripted failure takes precedence over the access check. A store opened without write
    // access then refuses with STG_E_ACCESSDENIED.
    if (HRESULT hr = scripted("SetValue", id_); FAILED(hr)) return hr;
    if (!writable_) return STG_E_ACCESSDENIED;
    // Room for a braced GUID string: 38 characters plus the terminator.
    wchar_t format[40];
    StringFromGUID2(key.fmtid, format, std::size(format));
    // Logs the key as fmtid and pid, then the value's type. Only VT_UI4 values are printed, so a
    // DWORD 1 ends the line with "19 1" and any other type ends with its vt and "?".
    record("set value " + toUtf8(id_) + " " + toUtf8(format) + " " + std::to_string(key.pid) + " " +
           std::to_string(value.vt) + " " +
           (value.vt == VT_UI4 ? std::to_string(value.ulVal) : std::string("?")));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Commit() override {
    if (HRESULT hr = scripted("Commit", id_); FAILED(hr)) return hr;
    record("commit " + toUtf8(id_));
    return S_OK;
  }

 private:
  std::wstring id_;
  bool writable_;
};

class Device final : public Counted<IMMDevice> {
 public:
  explicit Device(std::wstring id) : id_(std::move(id)) {}

  HRESULT STDMETHODCALLTYPE Activate(REFIID, DWORD, PROPVARIANT*, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD mode, IPropertyStore** out) override {
    *out = nullptr;
    // Writability is fixed when the store opens. STGM_WRITE or STGM_READWRITE in mode yields a
    // store whose SetValue is accepted.
    if (HRESULT hr = scripted("OpenPropertyStore", id_); FAILED(hr)) return hr;
    *out = new Store(id_, (mode & (STGM_WRITE | STGM_READWRITE)) != 0);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    *id = nullptr;
    if (HRESULT hr = scripted("GetId", id_); FAILED(hr)) return hr;
    *id = taskMemCopy(id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    // Looked up on each call, so once the scenario is reloaded, an endpoint that has gone reports
    // DEVICE_STATE_NOTPRESENT.
    const ScriptedEndpoint* endpoint = findEndpoint(id_);
    *state = endpoint ? endpoint->state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 private:
  std::wstring id_;
};

class Collection final : public Counted<IMMDeviceCollection> {
 public:
  // Holds the ids chosen at enumeration time, so later changes to the scenario do not alter this
  // list.
  explicit Collection(std::vector<std::wstring> ids) : ids_(std::move(ids)) {}

  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    if (HRESULT hr = scripted("GetCount"); FAILED(hr)) return hr;
    *count = static_cast<UINT>(ids_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** out) override {
    *out = nullptr;
    // The range is checked before scripted failures, so an index past the end gives E_INVALIDARG
    // even when Item is scripted to fail.
    if (index >= ids_.size()) return E_INVALIDARG;
    if (HRESULT hr = scripted("Item", ids_[index]); FAILED(hr)) return hr;
    *out = new Device(ids_[index]);
    return S_OK;
  }

 private:
  std::vector<std::wstring> ids_;
};

class Enumerator final : public Counted<IMMDeviceEnumerator> {
 public:
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask,
                                               IMMDeviceCollection** out) override {
    *out = nullptr;
    // Recorded before the scripted check, so calls that fail still show in the record. The same
    // order holds in the other enumerator methods.
    record("list " + std::to_string(flow));
    if (HRESULT hr = scripted("EnumAudioEndpoints"); FAILED(hr)) return hr;
    std::vector<std::wstring> ids;
    // An endpoint is listed when its flow matches, or eAll is asked for, and its state shares a
    // bit with mask. For example, an unplugged endpoint is left out of an active-only listing.
    for (const ScriptedEndpoint& endpoint : world.endpoints)
      if ((endpoint.flow == flow || flow == eAll) && (endpoint.state & mask))
        ids.push_back(endpoint.id);
    *out = new Collection(std::move(ids));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role,
                                                    IMMDevice** out) override {
    *out = nullptr;
    record("get default " + std::to_string(flow) + " " + std::to_string(role));
    if (HRESULT hr = scripted("GetDefaultAudioEndpoint"); FAILED(hr)) return hr;
    // The first default entry for this flow and role wins. Its id need not name a scripted
    // endpoint, and such a device then reports not present. No matching entry gives
    // ERROR_NOT_FOUND.
    for (const auto& scripted : world.defaults) {
      if (scripted.flow != flow || scripted.role != role) continue;
      *out = new Device(scripted.id);
      return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
    *out = nullptr;
    record("get device " + toUtf8(id));
    if (HRESULT hr = scripted("GetDevice", id); FAILED(hr)) return hr;
    // Unlike defaults, a direct lookup requires the id to be among the scripted endpoints.
    if (!findEndpoint(id)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *out = new Device(id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
    return E_NOTIMPL;
  }
};

// The policy object is laid out by hand, table slot by table slot, so that the program's own
// declaration of the interface is checked against the slot numbers rather than against itself.
struct Policy {
  // This is the first member, so a Policy pointer also serves as an interface pointer whose table
  // is kPolicyTable. The cast in CreateInstance depends on this layout.
  const void* const* table;
  // Starts at 1 for the creator's reference.
  std::atomic<ULONG> refs{1};
};

IID policyInterface() {
  IID iid = GUID_NULL;
  IIDFromString(tolvek::kPolicyConfigInterface, &iid);
  return iid;
}

HRESULT STDMETHODCALLTYPE policyQueryInterface(Policy* self, REFIID iid, void** out) {
  *out = nullptr;
  // Only IUnknown and the policy interface are answered, and both return the same pointer, since
  // the object has a single table.
  if (iid != IID_IUnknown && iid != policyInterface()) return E_NOINTERFACE;
  ++self->refs;
  *out = self;
  return S_OK;
}

ULONG STDMETHODCALLTYPE policyAddRef(Policy* self) { return ++self->refs; }

ULONG STDMETHODCALLTYPE policyRelease(Policy* self) {
  // The last release frees the object and uncounts it, pairing with the increment made when
  // CreateInstance built it.
  ULONG left = --self->refs;
  if (left == 0) {
    delete self;
    --liveObjects;
  }
  return left;
}

template <int slot>
HRESULT STDMETHODCALLTYPE policyOtherSlot(Policy*) {
  // Each placeholder records its own index, so a call that lands in the wrong slot shows up as a
  // policy slot line.
  record("policy slot " + std::to_string(slot));
  return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE policySetDefaultEndpoint(Policy*, LPCWSTR id, ERole role) {
  // Unlike the enumerator calls, this records only after the scripted check, so a failed set
  // leaves no set default line.
  if (HRESULT hr = scripted("SetDefaultEndpoint", id); FAILED(hr)) return hr;
  record("set default " + std::to_string(role) + " " + toUtf8(id));
  // Only existing default entries with the endpoint's flow and this role are retargeted; none is
  // added. An id not among the endpoints changes nothing yet still succeeds.
  if (const ScriptedEndpoint* endpoint = findEndpoint(id)) {
    for (auto& current : world.defaults)
      if (current.flow == endpoint->flow && current.role == role) current.id = id;
  }
  return S_OK;
}

template <class F>
const void* slot(F function) {
  // Erases each function's type so that functions of differing signatures fit one array.
  return reinterpret_cast<const void*>(function);
}

// The index is the slot number: 0 to 2 are IUnknown, 3 to 12 only record the call, and 13 is
// SetDefaultEndpoint.
const void* const kPolicyTable[] = {
    slot(policyQueryInterface), slot(policyAddRef),         slot(policyRelease),
    slot(policyOtherSlot<3>),   slot(policyOtherSlot<4>),   slot(policyOtherSlot<5>),
    slot(policyOtherSlot<6>),   slot(policyOtherSlot<7>),   slot(policyOtherSlot<8>),
    slot(policyOtherSlot<9>),   slot(policyOtherSlot<10>),  slot(policyOtherSlot<11>),
    slot(policyOtherSlot<12>),  slot(policySetDefaultEndpoint),
};

class Factory final : public Counted<IClassFactory> {
 public:
  explicit Factory(bool policy) : Counted(false), policy_(policy) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Endpoints come and go between two enumerations: each enumerator sees the scenario anew.
    if (!policy_) loadWorld();
    // The scripted check runs before the creation is recorded, so a scripted failure leaves no
    // create line.
    if (HRESULT hr = scripted(policy_ ? "CreatePolicy" : "CreateEnumerator"); FAILED(hr)) return hr;
    record(policy_ ? "create policy" : "create enumerator");
    IUnknown* object;
    if (policy_) {
      // Policies are not Counted objects, so they are counted here and uncounted in policyRelease.
      ++liveObjects;
      object = reinterpret_cast<IUnknown*>(new Policy{kPolicyTable});
    } else {
      object = new Enumerator();
    }
    // The caller's reference comes from QueryInterface, and the creation reference is then
    // dropped. For a policy, refs goes 1, 2, 1, or goes from 1 to 0 with deletion when the
    // interface is refused.
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  // Does nothing, because liveObjects alone decides whether the DLL may unload.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  bool policy_;
};

}  // namespace

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  // Loads the scenario once, on the first class request, through static initialisation that runs
  // only once. The policy factory never reloads, so it sees this load or the one made by the
  // latest enumerator.
  static const bool loaded = (loadWorld(), true);
  (void)loaded;
  *out = nullptr;
  CLSID policyClass = GUID_NULL;
  // The policy class is served under whatever CLSID this string parses to, and it is parsed on
  // each request.
  CLSIDFromString(tolvek::kPolicyConfigClass, &policyClass);
  if (clsid != CLSID_MMDeviceEnumerator && clsid != policyClass) return CLASS_E_CLASSNOTAVAILABLE;
  // The factory is told which of the two classes it makes.
  auto* factory = new Factory(clsid == policyClass);
  HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  // S_FALSE keeps the DLL loaded while any counted object is unreleased.
  return liveObjects == 0 ? S_OK : S_FALSE;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // At unload the remaining count is written, so the test can check that the program released
  // everything it was given.
  if (reason == DLL_PROCESS_DETACH) record("held " + std::to_string(liveObjects.load()));
  return TRUE;
}

/*
 * Fakes the Windows Core Audio device enumerator by registering a class factory for
 * CLSID_MMDeviceEnumerator, so code that creates the enumerator through COM receives these
 * objects. Each fake reaches the shared FakeCoreAudio state through Access, and each scripted call
 * goes through enter under mutex_, where it may be held until released or return a failure
 * scripted for its call and endpoint. Capture packets queued with push are handed out through the
 * capture client, and render buffers are copied into rendered_. In step mode the capture client's
 * GetNextPacketSize gates the audio thread so that step runs exactly one pass. Objects other than
 * the factory count themselves in live_.
 */
#include "core/testing/fake_core_audio.h"

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "tests/com_object.h"

namespace tolvek::testing {

// Called with true when a render client starts and with false on every Stop, capture or render,
// always outside mutex_.
void (*onStreamingChanged)(bool streaming) = nullptr;

namespace {
// Bound on how long waitBlocked and step wait for the audio thread before throwing.
constexpr auto kStepTimeout = std::chrono::seconds(10);
}  // namespace

// What every fake needs from the script. find, and enter when handed a lock, expect the
// caller to hold the script's lock.
struct FakeCoreAudio::Access {
  // A reference, so every copy of Access reads and writes the same state.
  FakeCoreAudio& w;

  // Waits while `call` is held, then gives the scripted result of `call` on endpoint `id`.
  HRESULT enter(std::unique_lock<std::mutex>& lock, Call call, const std::wstring& id) {
    // Every call of the blocked kind waits here, on any endpoint. blocked_ tells waitBlocked the
    // call was reached, and waiting releases the lock until release clears blocking_.
    if (w.blocking_ && w.blockedCall_ == call) {
      w.blocked_ = true;
      w.changed_.notify_all();
      w.changed_.wait(lock, [&] { return !w.blocking_; });
    }
    // An entry for this endpoint wins; an entry scripted with an empty id then applies to every
    // endpoint. For example, fail(Call::Start, E_FAIL, L"") fails Start everywhere except where an
    // id-specific entry exists.
    if (auto it = w.failures_.find({call, id}); it != w.failures_.end()) return it->second;
    if (auto it = w.failures_.find({call, L""}); it != w.failures_.end()) return it->second;
    return S_OK;
  }
  // Takes mutex_ itself, so it must not be called with the lock already held; std::mutex is not
  // recursive.
  HRESULT enter(Call call, const std::wstring& id) {
    std::unique_lock lock(w.mutex_);
    return enter(lock, call, id);
  }

  // Looks in the live endpoint list, so it sees setState changes made after an object was created.
  const Endpoint* find(const std::wstring& id) const {
    for (const Endpoint& e : w.endpoints_)
      if (e.id == id) return &e;
    return nullptr;
  }
};

namespace {

using Access = FakeCoreAudio::Access;
using tolvek_test::ComObject;

// A scripted object that counts itself among the live objects, so tests can see that
// everything was released.
template <class Interface>
class Object : public ComObject<Interface> {
 public:
  // live_ is shared by every object created from one FakeCoreAudio, so it reaches zero only once
  // all of them are destroyed.
  explicit Object(FakeCoreAudio& world, std::atomic<long>& live) : world_{world}, live_(live) {
    ++live_;
  }
  ~Object() override { --live_; }

 protected:
  Access world_;
  std::atomic<long>& live_;
};

// Allocates with CoTaskMemAlloc because the receiver of GetId and PROPVARIANT text frees with the
// COM task allocator; the copy includes the terminator.
wchar_t* taskMemCopy(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return copy;
}

class PropertyStore final : public Object<IPropertyStore> {
 public:
  // Keeps a copy of the endpoint as it was when the store was opened.
  PropertyStore(FakeCoreAudio& w, std::atomic<long>& live, Endpoint endpoint)
      : Object(w, live), endpoint_(std::move(endpoint)) {}

  HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override {
    return STG_E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    // Initialized before the scripted check, so a failed call still leaves an empty PROPVARIANT
    // for the caller to clear.
    PropVariantInit(value);
    if (HRESULT hr = world_.enter(Call::GetValue, endpoint_.id); FAILED(hr)) return hr;
    // Keys other than the friendly name succeed with an empty value.
    if (!IsEqualPropertyKey(key, PKEY_Device_FriendlyName)) return S_OK;
    switch (endpoint_.nameKind) {
      case NameKind::Text:
        value->vt = VT_LPWSTR;
        value->pwszVal = taskMemCopy(endpoint_.name);
        break;
      // Gives a friendly name that is present but not text.
      case NameKind::NotText:
        value->vt = VT_UI4;
        value->ulVal = 7;
        break;
      case NameKind::Missing:
        break;
    }
    return S_OK;
  }

 private:
  Endpoint endpoint_;
};

class CaptureClient final : public Object<IAudioCaptureClient> {
 public:
  CaptureClient(FakeCoreAudio& w, std::atomic<long>& live, std::wstring id)
      : Object(w, live), id_(std::move(id)) {}

  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override;
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*,
                                      UINT64*) override;
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override;

 private:
  std::wstring id_;
};

class RenderClient final : public Object<IAudioRenderClient> {
 public:
  RenderClient(FakeCoreAudio& w, std::atomic<long>& live, std::wstring id)
      : Object(w, live), id_(std::move(id)) {}

  HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override;
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override;

 private:
  std::wstring id_;
};

class AudioClient final : public Object<IAudioClient> {
 public:
  // Buffer size and latency come from this copy taken at activation, not from the live list.
  AudioClient(FakeCoreAudio& w, std::atomic<long>& live, Endpoint endpoint)
      : Object(w, live), endpoint_(std::move(endpoint)) {}

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                                       REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                                       LPCGUID session) override;
  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
    if (HRESULT hr = world_.enter(Call::GetBufferSize, endpoint_.id); FAILED(hr)) return hr;
    *frames = endpoint_.bufferFrames;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
    if (HRESULT hr = world_.enter(Call::GetStreamLatency, endpoint_.id); FAILED(hr)) return hr;
    *latency = endpoint_.latency;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override;
  HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*,
                                              WAVEFORMATEX**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Start() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override;
  HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** out) override;

 private:
  // Direction decides which shared flags and which service this client uses.
  bool capture() const { return endpoint_.flow == eCapture; }
  Endpoint endpoint_;
};

class MMDevice final : public Object<IMMDevice> {
 public:
  MMDevice(FakeCoreAudio& w, std::atomic<long>& live, Endpoint endpoint)
      : Object(w, live), endpoint_(std::move(endpoint)) {}

  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
    *out = nullptr;
    if (HRESULT hr = world_.enter(Call::Activate, endpoint_.id); FAILED(hr)) return hr;
    // Checked after the scripted result, so a scripted failure wins over a wrong interface id.
    if (iid != __uuidof(IAudioClient)) return E_NOINTERFACE;
    *out = static_cast<IAudioClient*>(new AudioClient(world_.w, live_, endpoint_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** out) override {
    *out = nullptr;
    if (HRESULT hr = world_.enter(Call::OpenPropertyStore, endpoint_.id); FAILED(hr)) return hr;
    *out = new PropertyStore(world_.w, live_, endpoint_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    *id = nullptr;
    if (HRESULT hr = world_.enter(Call::GetId, endpoint_.id); FAILED(hr)) return hr;
    *id = taskMemCopy(endpoint_.id);
    return S_OK;
  }
  // Unlike the other device calls, reads the live list, so setState on a device already handed out
  // takes effect; an id no longer listed reports DEVICE_STATE_NOTPRESENT.
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    std::unique_lock lock(world_.w.mutex_);
    if (HRESULT hr = world_.enter(lock, Call::GetState, endpoint_.id); FAILED(hr)) return hr;
    const Endpoint* current = world_.find(endpoint_.id);
    *state = current ? current->state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 private:
  Endpoint endpoint_;
};

class Collection final : public Object<IMMDeviceCollection> {
 public:
  // Holds the endpoints matched when the collection was made; later add or setState calls do not
  // change it.
  Collection(FakeCoreAudio& w, std::atomic<long>& live, std::vector<Endpoint> endpoints)
      : Object(w, live), endpoints_(std::move(endpoints)) {}

  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    if (HRESULT hr = world_.enter(Call::GetCount, L""); FAILED(hr)) return hr;
    *count = static_cast<UINT>(endpoints_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** out) override {
    *out = nullptr;
    // Out-of-range indexes fail before the script is consulted, so no scripted failure or block
    // applies to them.
    if (index >= endpoints_.size()) return E_INVALIDARG;
    if (HRESULT hr = world_.enter(Call::Item, endpoints_[index].id); FAILED(hr)) return hr;
    *out = new MMDevice(world_.w, live_, endpoints_[index]);
    return S_OK;
  }

 private:
  std::vector<Endpoint> endpoints_;
};

class Enumerator final : public Object<IMMDeviceEnumerator> {
 public:
  using Object::Object;

  // An endpoint matches when its flow equals the requested one, or eAll was requested, and its
  // state shares a bit with mask.
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask,
                                               IMMDeviceCollection** out) override {
    *out = nullptr;
    std::unique_lock lock(world_.w.mutex_);
    if (HRESULT hr = world_.enter(lock, Call::EnumAudioEndpoints, L""); FAILED(hr)) return hr;
    std::vector<Endpoint> matching;
    for (const Endpoint& e : world_.w.endpoints_)
      if ((e.flow == flow || flow == eAll) && (e.state & mask)) matching.push_back(e);
    *out = new Collection(world_.w, live_, std::move(matching));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
    *out = nullptr;
    std::unique_lock lock(world_.w.mutex_);
    if (HRESULT hr = world_.enter(lock, Call::GetDevice, id); FAILED(hr)) return hr;
    const Endpoint* endpoint = world_.find(id);
    // An id never added gives a Win32 not-found error.
    if (!endpoint) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *out = new MMDevice(world_.w, live_, *endpoint);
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

class Factory final : public ComObject<IClassFactory> {
 public:
  Factory(FakeCoreAudio& world, std::atomic<long>& live) : world_{world}, live_(live) {}

  // The factory is not counted in live_; it lives until the destructor releases it.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (HRESULT hr = world_.enter(Call::CreateEnumerator, L""); FAILED(hr)) return hr;
    auto* enumerator = new Enumerator(world_.w, live_);
    // QueryInterface gives the caller its own reference, and Release drops the one held here, so
    // the enumerator lives exactly as long as the caller's references.
    HRESULT hr = enumerator->QueryInterface(riid, out);
    enumerator->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  Access world_;
  std::atomic<long>& live_;
};

// Records the call before consulting the script, so failed and blocked calls still show in
// initializeCalls. The format is copied by value and the session only as whether one was given.
HRESULT AudioClient::Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                                REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                                LPCGUID session) {
  std::unique_lock lock(world_.w.mutex_);
  world_.w.initializeCalls_.push_back(
      {mode, flags, duration, periodicity, *format, session != nullptr});
  return world_.enter(lock, Call::Initialize, endpoint_.id);
}

HRESULT AudioClient::GetCurrentPadding(UINT32* frames) {
  std::unique_lock lock(world_.w.mutex_);
  // Reading padding ends the current pass, so the next GetNextPacketSize counts as a new arrival
  // in step mode.
  world_.w.passOpen_ = false;
  // Capture clients always see zero padding; render clients see what setPadding set.
  if (HRESULT hr = world_.enter(lock, Call::GetCurrentPadding, endpoint_.id); FAILED(hr)) return hr;
  *frames = capture() ? 0 : world_.w.padding_;
  return S_OK;
}

HRESULT AudioClient::Start() {
  {
    std::unique_lock lock(world_.w.mutex_);
    // A scripted failure leaves the stopped flag and the pass state untouched.
    if (HRESULT hr = world_.enter(lock, Call::Start, endpoint_.id); FAILED(hr)) return hr;
    (capture() ? world_.w.captureStopped_ : world_.w.renderStopped_) = false;
    world_.w.passOpen_ = false;
  }
  // The callback runs after the lock is released, and only for render streams.
  if (!capture() && onStreamingChanged) onStreamingChanged(true);
  return S_OK;
}

HRESULT AudioClient::Stop() {
  // Runs before the lock and the script, for capture and render alike.
  if (onStreamingChanged) onStreamingChanged(false);
  std::unique_lock lock(world_.w.mutex_);
  // The scripted result is not returned: a block still holds Stop, but it always succeeds and
  // records the stop.
  world_.enter(lock, Call::Stop, endpoint_.id);
  (capture() ? world_.w.captureStopped_ : world_.w.renderStopped_) = true;
  // Wakes step, which ends early once rendering stops.
  world_.w.changed_.notify_all();
  return S_OK;
}

HRESULT AudioClient::SetEventHandle(HANDLE event) {
  std::unique_lock lock(world_.w.mutex_);
  if (HRESULT hr = world_.enter(lock, Call::SetEventHandle, endpoint_.id); FAILED(hr)) return hr;
  // Only the capture event is kept; step and signalCapture set it to wake the audio thread.
  if (capture()) world_.w.captureEvent_ = event;
  return S_OK;
}

HRESULT AudioClient::GetService(REFIID riid, void** out) {
  *out = nullptr;
  std::unique_lock lock(world_.w.mutex_);
  if (HRESULT hr = world_.enter(lock, Call::GetService, endpoint_.id); FAILED(hr)) return hr;
  if (capture() && riid == __uuidof(IAudioCaptureClient)) {
    *out = static_cast<IAudioCaptureClient*>(new CaptureClient(world_.w, live_, endpoint_.id));
    return S_OK;
  }
  if (!capture() && riid == __uuidof(IAudioRenderClient)) {
    // Each render service resets the one shared buffer to the endpoint's size, filled with zeros.
    world_.w.renderBufferFrames_ = endpoint_.bufferFrames;
    world_.w.renderBuffer_.assign(endpoint_.bufferFrames, 0.0f);
    *out = static_cast<IAudioRenderClient*>(new RenderClient(world_.w, live_, endpoint_.id));
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT CaptureClient::GetNextPacketSize(UINT32* frames) {
  FakeCoreAudio& w = world_.w;
  std::unique_lock lock(w.mutex_);
  // In step mode, only the first call of a pass waits; passOpen_ lets the later calls of the same
  // pass through until GetCurrentPadding or Start closes it.
  if (w.stepping_ && !w.passOpen_) {
    w.passOpen_ = true;
    ++w.arrivals_;
    w.changed_.notify_all();
    // Wakes on a token from step, or when freeRun leaves step mode.
    w.changed_.wait(lock, [&] { return w.tokens_ > 0 || !w.stepping_; });
    // After freeRun there is no token, so nothing is counted as consumed.
    if (w.tokens_ > 0) {
      --w.tokens_;
      ++w.consumed_;
    }
    w.changed_.notify_all();
  }
  // The script is consulted after the gate, so a blocked or failing GetNextPacketSize applies once
  // the pass is admitted.
  if (HRESULT hr = world_.enter(lock, Call::GetNextPacketSize, id_); FAILED(hr)) return hr;
  *frames = w.packets_.empty() ? 0 : static_cast<UINT32>(w.packets_.front().samples.size());
  return S_OK;
}

HRESULT CaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) {
  FakeCoreAudio& w = world_.w;
  std::unique_lock lock(w.mutex_);
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (HRESULT hr = world_.enter(lock, Call::CaptureGetBuffer, id_); FAILED(hr)) return hr;
  // An empty queue is a success code with null data and zero frames.
  if (w.packets_.empty()) return AUDCLNT_S_BUFFER_EMPTY;
  // The data points into the front packet, which stays queued until ReleaseBuffer pops it.
  Packet& packet = w.packets_.front();
  *data = reinterpret_cast<BYTE*>(packet.samples.data());
  *frames = static_cast<UINT32>(packet.samples.size());
  *flags = packet.flags;
  return S_OK;
}

HRESULT CaptureClient::ReleaseBuffer(UINT32 frames) {
  FakeCoreAudio& w = world_.w;
  std::unique_lock lock(w.mutex_);
  if (HRESULT hr = world_.enter(lock, Call::CaptureReleaseBuffer, id_); FAILED(hr)) return hr;
  // Only the whole front packet may be released; releasing part of it, or releasing with nothing
  // queued, is rejected.
  if (w.packets_.empty() || frames != w.packets_.front().samples.size())
    return AUDCLNT_E_INVALID_SIZE;
  w.packets_.pop_front();
  return S_OK;
}

HRESULT RenderClient::GetBuffer(UINT32 frames, BYTE** data) {
  FakeCoreAudio& w = world_.w;
  std::unique_lock lock(w.mutex_);
  *data = nullptr;
  if (HRESULT hr = world_.enter(lock, Call::RenderGetBuffer, id_); FAILED(hr)) return hr;
  // Requests up to the size set by GetService succeed; larger ones fail.
  if (frames > w.renderBufferFrames_) return AUDCLNT_E_BUFFER_TOO_LARGE;
  *data = reinterpret_cast<BYTE*>(w.renderBuffer_.data());
  return S_OK;
}

HRESULT RenderClient::ReleaseBuffer(UINT32 frames, DWORD flags) {
  FakeCoreAudio& w = world_.w;
  std::unique_lock lock(w.mutex_);
  if (HRESULT hr = world_.enter(lock, Call::RenderReleaseBuffer, id_); FAILED(hr)) return hr;
  // Each release is recorded, and the first frames of the shared buffer are appended to rendered_,
  // or zeros when the silent flag is set.
  w.releases_.push_back({frames, flags});
  for (UINT32 i = 0; i < frames; ++i)
    w.rendered_.push_back((flags & AUDCLNT_BUFFERFLAGS_SILENT) ? 0.0f : w.renderBuffer_[i]);
  return S_OK;
}

}  // namespace

FakeCoreAudio::FakeCoreAudio() {
  // Reserved so that up to 4194304 rendered samples and 65536 releases are appended without
  // reallocating.
  rendered_.reserve(1 << 22);
  releases_.reserve(1 << 16);
  // Registered for multiple use, so every enumerator created through COM while this object lives
  // comes from this factory.
  factory_ = new Factory(*this, live_);
  HRESULT hr = CoRegisterClassObject(CLSID_MMDeviceEnumerator, factory_, CLSCTX_INPROC_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie_);
  if (FAILED(hr)) {
    // Drops the only reference, since a failed registration keeps none.
    factory_->Release();
    throw std::runtime_error("CoRegisterClassObject failed");
  }
}

FakeCoreAudio::~FakeCoreAudio() {
  // Revoked before the release, so no new enumerator can be created from a factory being released.
  CoRevokeClassObject(cookie_);
  factory_->Release();
}

// Endpoints are matched by id; nothing stops adding the same id twice.
void FakeCoreAudio::add(Endpoint endpoint) {
  std::lock_guard lock(mutex_);
  endpoints_.push_back(std::move(endpoint));
}

// Changes every listed endpoint with that id; an unknown id changes nothing.
void FakeCoreAudio::setState(const std::wstring& id, DWORD state) {
  std::lock_guard lock(mutex_);
  for (Endpoint& e : endpoints_)
    if (e.id == id) e.state = state;
}

// A later call for the same call and id replaces the earlier result; an empty id applies to every
// endpoint.
void FakeCoreAudio::fail(Call call, HRESULT hr, const std::wstring& id) {
  std::lock_guard lock(mutex_);
  failures_[{call, id}] = hr;
}

// Clears blocked_, so waitBlocked waits for a call made after this one.
void FakeCoreAudio::block(Call call) {
  std::lock_guard lock(mutex_);
  blockedCall_ = call;
  blocking_ = true;
  blocked_ = false;
}

// Throws if no call of the blocked kind arrives within kStepTimeout.
void FakeCoreAudio::waitBlocked() {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, kStepTimeout, [&] { return blocked_; }))
    throw std::runtime_error("the blocked call was never reached");
}

// Lets every call waiting in enter continue; later calls of that kind are no longer held.
void FakeCoreAudio::release() {
  std::lock_guard lock(mutex_);
  blocking_ = false;
  changed_.notify_all();
}

void FakeCoreAudio::push(Packet packet) {
  std::lock_guard lock(mutex_);
  packets_.push_back(std::move(packet));
}

void FakeCoreAudio::setPadding(UINT32 frames) {
  std::lock_guard lock(mutex_);
  padding_ = frames;
}

// From here, each pass of the audio thread waits in GetNextPacketSize until step hands it a token.
void FakeCoreAudio::stepMode() {
  std::lock_guard lock(mutex_);
  stepping_ = true;
}

bool FakeCoreAudio::step() {
  std::unique_lock lock(mutex_);
  // One token admits exactly one pass.
  tokens_ = 1;
  changed_.notify_all();
  // Read under the lock; it is the handle the capture client was given in SetEventHandle.
  HANDLE event = captureEvent_;
  lock.unlock();
  // Wakes the audio thread so that it reaches GetNextPacketSize and takes the token.
  SetEvent(event);
  lock.lock();
  if (!changed_.wait_for(lock, kStepTimeout, [&] { return tokens_ == 0 || renderStopped_; }))
    throw std::runtime_error("the audio thread never began the pass");
  // A stopped render stream ends stepping with false.
  if (renderStopped_) return false;
  // For example, when the first pass takes its token, arrivals_ and consumed_ are both 1, and the
  // wait below ends when arrivals_ reaches 2.
  const uint64_t begun = consumed_;
  lock.unlock();
  // A second signal wakes the thread for the next pass; reaching the gate again shows the admitted
  // pass finished.
  SetEvent(event);
  lock.lock();
  // Ends when the next pass arrives at the gate or the render stream stops; returns whether it is
  // still running.
  if (!changed_.wait_for(lock, kStepTimeout, [&] { return arrivals_ > begun || renderStopped_; }))
    throw std::runtime_error("the audio thread never finished the pass");
  return !renderStopped_;
}

// Also wakes any pass waiting at the gate, so the thread runs on without tokens.
void FakeCoreAudio::freeRun() {
  std::lock_guard lock(mutex_);
  stepping_ = false;
  tokens_ = 0;
  changed_.notify_all();
}

// Wakes the audio thread once without admitting a pass, since no token is given.
void FakeCoreAudio::signalCapture() {
  HANDLE event;
  {
    std::lock_guard lock(mutex_);
    event = captureEvent_;
  }
  SetEvent(event);
}

// Returns a copy taken under the lock, so it can be read while the audio thread keeps appending.
std::vector<float> FakeCoreAudio::rendered() const {
  std::lock_guard lock(mutex_);
  return rendered_;
}

std::vector<RenderRelease> FakeCoreAudio::renderReleases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

std::vector<InitializeCall> FakeCoreAudio::initializeCalls() const {
  std::lock_guard lock(mutex_);
  return initializeCalls_;
}

bool FakeCoreAudio::captureStopped() const {
  std::lock_guard lock(mutex_);
  return captureStopped_;
}

bool FakeCoreAudio::renderStopped() const {
  std::lock_guard lock(mutex_);
  return renderStopped_;
}

}  // namespace tolvek::testing

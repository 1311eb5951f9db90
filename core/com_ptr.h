#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

namespace tolvek {

// Throws a failed HRESULT; the callers catch it as their failure code.
inline void check(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

// Frees text that a COM call allocated, for std::unique_ptr.
struct TaskMemFree {
  void operator()(wchar_t* text) const { CoTaskMemFree(text); }
};

// Owns one reference to a COM object and releases it when it goes.
template <class T>
class Com {
 public:
  Com() = default;
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases what is held and hands out the slot for a call that fills it.
  T** put() {
    *this = Com();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// The slot of `holder` for a call that returns its object through a void**.
template <class T>
void** out(Com<T>& holder) {
  return reinterpret_cast<void**>(holder.put());
}

// Owns a Win32 handle; null and INVALID_HANDLE_VALUE both mean none.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  ~Handle() {
    if (h_) CloseHandle(h_);
  }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Closes what is held and hands out the slot for a call that fills it.
  HANDLE* put() {
    *this = Handle();
    return &h_;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tolvek

#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

#include "internal/windows/handle.h"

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

}  // namespace tolvek

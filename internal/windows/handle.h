#pragma once

// The owners of Win32 handles and GDI objects, shared by the programs.
#include <windows.h>

#include <utility>

namespace tolvek {

// Owns a Win32 handle; null and INVALID_HANDLE_VALUE both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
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

// Owns a GDI object such as a font; deleted with DeleteObject.
template <class Object>
class GdiObject {
 public:
  GdiObject() = default;
  explicit GdiObject(Object object) : object_(object) {}
  GdiObject(GdiObject&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GdiObject& operator=(GdiObject other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GdiObject() {
    if (object_) DeleteObject(object_);
  }

  Object get() const { return object_; }

 private:
  Object object_ = nullptr;
};

}  // namespace tolvek

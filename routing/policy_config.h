// The Windows class that makes an endpoint the default of a role. Windows publishes no
// header for it: only the one operation this program calls is declared with its shape.
#pragma once

#include <mmdeviceapi.h>
#include <windows.h>

namespace tolvek {

inline constexpr wchar_t kPolicyConfigClass[] = L"{870AF99C-171D-4F9E-AF0D-E63DF40C2BC9}";
inline constexpr wchar_t kPolicyConfigInterface[] = L"{F8679F50-850A-41CF-9C72-430F290290C8}";

struct IPolicyConfig : public IUnknown {
  // Slots 3 to 12: operations this program never calls; they only hold their places.
  virtual void STDMETHODCALLTYPE unused3() = 0;
  virtual void STDMETHODCALLTYPE unused4() = 0;
  virtual void STDMETHODCALLTYPE unused5() = 0;
  virtual void STDMETHODCALLTYPE unused6() = 0;
  virtual void STDMETHODCALLTYPE unused7() = 0;
  virtual void STDMETHODCALLTYPE unused8() = 0;
  virtual void STDMETHODCALLTYPE unused9() = 0;
  virtual void STDMETHODCALLTYPE unused10() = 0;
  virtual void STDMETHODCALLTYPE unused11() = 0;
  virtual void STDMETHODCALLTYPE unused12() = 0;
  // Slot 13.
  virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR endpointId, ERole role) = 0;
};

}  // namespace tolvek

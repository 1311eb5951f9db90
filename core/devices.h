#pragma once

#include <mmdeviceapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace tolvek {

// One audio endpoint: its identifier, the key to find and open it, and its friendly name.
struct Device {
  std::wstring id;
  std::wstring name;
};

// The active endpoints of one data flow (eRender or eCapture) in the system's order.
// COM must be initialised on the calling thread; a failed call throws its HRESULT.
std::vector<Device> devices(EDataFlow flow);

}  // namespace tolvek

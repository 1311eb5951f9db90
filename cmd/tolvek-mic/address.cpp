#include "cmd/tolvek-mic/address.h"

#include "internal/uac1/device.h"

namespace mic {

std::string busID() { return uac1::BusIDOf(kCableNumber); }

std::string listeningAddress() { return std::string(kHost) + ":" + kPort; }

std::string ownPortTarget() { return "usbip://" + listeningAddress() + "/" + busID(); }

}  // namespace mic

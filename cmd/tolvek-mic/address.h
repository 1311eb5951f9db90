// Where the service serves its one device. The server, the client's command
// lines and the reading of the client's port listing take these from here;
// the program's test (through CMake) and scripts/demo.sh read kPort's line
// as it is written here.
#pragma once

#include <cstdint>
#include <string>

namespace mic {

inline constexpr std::int64_t kCableNumber = 240;
inline constexpr char kHost[] = "127.0.0.1";
inline constexpr char kPort[] = "13240";

// "1-240"
std::string busID();
// "127.0.0.1:13240"
std::string listeningAddress();
// "usbip://127.0.0.1:13240/1-240": how the client's port listing shows the device.
std::string ownPortTarget();

}  // namespace mic

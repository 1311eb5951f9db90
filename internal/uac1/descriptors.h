#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace uac1 {

// The device's name; the desktop program and the routing tool find its
// audio endpoints by this text.
inline constexpr char kProductName[] = "トルベぽこ マイク";

// The fixed USB descriptors of the emulated device. Made once, then only read.
struct Descriptors {
  std::int64_t CableNumber = 0;
  std::string Product;
  std::string Serial;
  std::vector<std::uint8_t> Device;  // 18-byte device descriptor
  std::vector<std::uint8_t> Config;  // whole configuration block
  std::map<std::uint8_t, std::vector<std::uint8_t>> Strings;

  // Empty when the descriptors are sound, else what is wrong.
  std::string Validate() const;
  // The descriptor of that type and index, or nullptr when there is none.
  const std::vector<std::uint8_t>* GetDescriptor(std::uint8_t type, std::uint8_t index) const;
};

// Builds the descriptors for cable number 1..255 into out; returns an error
// (and leaves out untouched) otherwise.
std::string NewDescriptors(std::int64_t cableNumber, Descriptors& out);

// Inside the component (exposed for its tests).
std::vector<std::uint8_t> deviceDescriptor(std::int64_t cableNumber);
std::vector<std::uint8_t> configurationDescriptor();
std::vector<std::uint8_t> stringDescriptor(std::string_view utf8);

}  // namespace uac1

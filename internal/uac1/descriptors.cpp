/*
 * Builds and checks the fixed USB descriptors of an emulated audio device. These are a device
 * descriptor whose product id depends on the cable number, a configuration block joined from fixed
 * byte parts, and string descriptors converted from UTF-8 to UTF-16. NewDescriptors fills a local
 * Descriptors and runs Validate on it before moving it into the caller's object. GetDescriptor
 * then answers lookups by descriptor type and index.
 */
#include "internal/uac1/descriptors.h"

#include <cstdio>

namespace uac1 {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kTypeDevice = 0x01;
constexpr std::uint8_t kTypeConfiguration = 0x02;
constexpr std::uint8_t kTypeString = 0x03;
// 126 units give 2 + 2*126 = 254 bytes, the largest even length a one-byte length field can hold.
constexpr std::size_t kMaxStringUnits = 126;

// Little-endian order, so 0x0110 becomes 0x10 followed by 0x01.
void appendLE16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// Decodes UTF-8 into UTF-16 code units. A byte that does not start a
// well-formed sequence becomes U+FFFD and decoding resumes at the next byte.
std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead bytes 0xC0 and 0xC1, lone continuation bytes 0x80 to 0xBF, and every byte from 0xF5
    // up leave len at 0, which marks the byte invalid.
    if (c < 0x80) {
      len = 1, cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // A sequence cut off by the end of the input fails here, before any byte past the end is read.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      ok = (cont & 0xC0) == 0x80;
      cp = (cp << 6) | (cont & 0x3F);
    }
    // The minimum rejects overlong forms. E0 80 80 decodes to 0, which is below 0x800, so it gives
    // U+FFFD and decoding restarts at the next byte, where each 0x80 gives another U+FFFD, three
    // in all.
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // Code points above 0xFFFF become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, which
    // gives 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> deviceDescriptor(std::int64_t cableNumber) {
  // The parts add up to the 18 bytes Validate demands: 2 header bytes, 2 for bcdUSB, 3 for class,
  // 1 for packet size, three 2-byte ids and 4 index bytes.
  Bytes d = {0x12, kTypeDevice};
  appendLE16(d, 0x0110);                   // bcdUSB
  d.insert(d.end(), {0x00, 0x00, 0x00});   // class per interface
  d.push_back(0x40);                       // bMaxPacketSize0
  appendLE16(d, 0xFFFF);                   // idVendor
  // NewDescriptors allows only cable numbers 1..255, so this stays within 16 bits; for example,
  // cable 3 gives 0xCA03.
  appendLE16(d, static_cast<unsigned>(0xCA00 + cableNumber));
  appendLE16(d, 0x0001);                   // bcdDevice
  d.insert(d.end(), {1, 2, 3, 1});         // strings 1..3, one configuration
  return d;
}

std::vector<std::uint8_t> configurationDescriptor() {
  const Bytes parts[] = {
      {0x09, 0x02, 0x00, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32},  // configuration, wTotalLength set below
      {0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00},  // interface 0: audio control
      {0x0A, 0x24, 0x01, 0x00, 0x01, 0x48, 0x00, 0x02, 0x01, 0x02},  // header, streams 1 and 2
      {0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00},  // IT 1 USB streaming
      {0x0A, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x00, 0x00, 0x00},  // FU 2 speaker side
      {0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x02, 0x00},        // OT 3 speaker
      {0x0C, 0x24, 0x02, 0x04, 0x01, 0x02, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00},  // IT 4 microphone
      {0x0A, 0x24, 0x06, 0x05, 0x04, 0x01, 0x03, 0x00, 0x00, 0x00},  // FU 5 microphone side
      {0x09, 0x24, 0x03, 0x06, 0x01, 0x01, 0x00, 0x05, 0x00},        // OT 6 USB streaming
      {0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00},        // interface 1 alt 0
      {0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00},        // interface 1 alt 1
      {0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00},                    // AS general, link 1
      {0x0B, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00},  // 48 kHz stereo 16-bit
      {0x09, 0x05, 0x01, 0x09, 0xC0, 0x00, 0x01, 0x00, 0x00},        // EP 0x01 iso OUT adaptive
      {0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00},                    // CS endpoint
      {0x09, 0x04, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00},        // interface 2 alt 0
      {0x09, 0x04, 0x02, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00},        // interface 2 alt 1
      {0x07, 0x24, 0x01, 0x06, 0x01, 0x01, 0x00},                    // AS general, link 6
      {0x0B, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00},  // 48 kHz stereo 16-bit
      {0x09, 0x05, 0x82, 0x0D, 0xC0, 0x00, 0x01, 0x00, 0x00},        // EP 0x82 iso IN synchronous
      {0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00},                    // CS endpoint
  };
  Bytes block;
  for (const Bytes& p : parts) block.insert(block.end(), p.begin(), p.end());
  // The total length is known only after the parts are joined, so bytes 2 and 3 of the first part
  // are patched here, low byte first.
  block[2] = static_cast<std::uint8_t>(block.size() & 0xFF);
  block[3] = static_cast<std::uint8_t>(block.size() >> 8);
  return block;
}

std::vector<std::uint8_t> stringDescriptor(std::string_view utf8) {
  std::u16string units = toUtf16(utf8);
  if (2 + 2 * units.size() > 255) units.resize(kMaxStringUnits);
  Bytes d = {static_cast<std::uint8_t>(2 + 2 * units.size()), kTypeString};
  for (char16_t u : units) appendLE16(d, u);
  return d;
}

std::string NewDescriptors(std::int64_t cableNumber, Descriptors& out) {
  if (cableNumber < 1 || cableNumber > 255) return "cable number must be 1..255";
  char serial[32];
  // %03d pads with zeros, so cable 7 gives a serial that ends in 007.
  std::snprintf(serial, sizeof serial, "TOLVEK-V0-%03d", static_cast<int>(cableNumber));
  Descriptors d;
  d.CableNumber = cableNumber;
  d.Product = kProductName;
  d.Serial = serial;
  d.Device = deviceDescriptor(cableNumber);
  d.Config = configurationDescriptor();
  d.Strings[0] = {0x04, kTypeString, 0x09, 0x04};  // English (United States)
  d.Strings[1] = stringDescriptor("TolvekQor");
  d.Strings[2] = stringDescriptor(d.Product);
  d.Strings[3] = stringDescriptor(d.Serial);
  if (std::string err = d.Validate(); !err.empty()) return err;
  out = std::move(d);
  return {};
}

std::string Descriptors::Validate() const {
  if (Device.size() != 18 || Device[0] != 18 || Device[1] != kTypeDevice) return "invalid device descriptor";
  if (Config.size() < 9 || Config[1] != kTypeConfiguration) return "invalid configuration descriptor";
  // wTotalLength is read little-endian from bytes 2 and 3, and it must equal the block's real
  // size.
  const int total = Config[2] | (Config[3] << 8);
  char msg[96];
  if (static_cast<std::size_t>(total) != Config.size()) {
    std::snprintf(msg, sizeof msg, "configuration wTotalLength=%d, actual=%d", total, static_cast<int>(Config.size()));
    return msg;
  }
  // Walks the block using each descriptor's first byte, its length. Requiring at least 2 stops a
  // zero length from looping forever, and the end check keeps each descriptor inside the block.
  for (std::size_t at = 0; at < Config.size(); at += Config[at]) {
    if (Config[at] < 2 || at + Config[at] > Config.size()) {
      std::snprintf(msg, sizeof msg, "invalid descriptor at offset %d", static_cast<int>(at));
      return msg;
    }
  }
  return {};
}

// Device and configuration exist only at index 0, while strings are looked up in the map. The
// returned pointer points into this object, so it must not outlive it.
const std::vector<std::uint8_t>* Descriptors::GetDescriptor(std::uint8_t type, std::uint8_t index) const {
  if (type == kTypeDevice && index == 0) return &Device;
  if (type == kTypeConfiguration && index == 0) return &Config;
  if (type == kTypeString) {
    auto it = Strings.find(index);
    if (it != Strings.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace uac1

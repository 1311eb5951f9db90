/*
 * Checks the descriptor set built for a cable number. NewDescriptors either fills a Descriptors
 * value or refuses the number. The configuration block is walked descriptor by descriptor using
 * its own length bytes. stringDescriptor turns UTF-8 text into UTF-16LE string descriptors,
 * replacing malformed input and cutting at 126 units. Validate and GetDescriptor are tried on a
 * good set and on copies with one byte spoiled. Most tests build their set through make, which
 * records a failure when NewDescriptors reports an error but still returns the value.
 */
#include "internal/uac1/descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uac1 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Records a non-fatal failure when NewDescriptors returns a non-empty error, so the test goes on
// with whatever d then holds.
Descriptors make(std::int64_t cable) {
  Descriptors d;
  EXPECT_EQ(NewDescriptors(cable, d), "");
  return d;
}

TEST(Descriptors, CableNumberOutOfRangeIsRefused) {
  // 0 and 256 sit just outside 1..255, and -1 checks the signed side. The preset 99 shows that a
  // refused call does not write CableNumber.
  for (std::int64_t cable : {0, 256, -1}) {
    Descriptors d;
    d.CableNumber = 99;
    EXPECT_EQ(NewDescriptors(cable, d), "cable number must be 1..255") << cable;
    EXPECT_EQ(d.CableNumber, 99) << "left untouched";
  }
}

// The cable number becomes the low byte of the product ID at device-descriptor bytes 10 and 11,
// stored little-endian under a fixed high byte. It also gives a three-digit, zero-padded serial: 1
// gives "001". String index 3 carries that serial.
TEST(Descriptors, CableNumberSetsProductIdAndSerial) {
  const struct {
    std::int64_t cable;
    std::uint8_t idLow, idHigh;
    const char* serial;
  } cases[] = {{1, 0x01, 0xCA, "TOLVEK-V0-001"}, {240, 0xF0, 0xCA, "TOLVEK-V0-240"}, {255, 0xFF, 0xCA, "TOLVEK-V0-255"}};
  for (const auto& c : cases) {
    const Descriptors d = make(c.cable);
    EXPECT_EQ(d.CableNumber, c.cable);
    EXPECT_EQ(d.Device[10], c.idLow);
    EXPECT_EQ(d.Device[11], c.idHigh);
    EXPECT_EQ(d.Serial, c.serial);
    EXPECT_EQ(d.Strings.at(3), stringDescriptor(c.serial));
  }
}

// Pins the whole 18-byte device descriptor for cable 240. Its first byte, 0x12 = 18, is the length
// that Validate checks.
TEST(Descriptors, DeviceDescriptorOfCable240) {
  EXPECT_EQ(make(240).Device,
            (Bytes{0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xF0, 0xCA, 0x01, 0x00, 0x01, 0x02, 0x03, 0x01}));
}

// Walking the block by its length bytes visits exactly these 21 descriptors,
// and together they are the whole block.
TEST(Descriptors, ConfigurationBlockIsTwentyOneDescriptors) {
  // Bytes 2 and 3 are wTotalLength, little-endian: 0xC2 + 0x00 * 256 = 194, which matches the
  // block's real size.
  const Bytes config = configurationDescriptor();
  ASSERT_EQ(config.size(), 194u);
  EXPECT_EQ(config[2], 0xC2);
  EXPECT_EQ(config[3], 0x00);
  const struct {
    std::size_t offset;
    const char* what;
    Bytes bytes;
  } descriptors[] = {
      {0, "configuration", {0x09, 0x02, 0xC2, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32}},
      {9, "interface 0, alternate 0 (audio control)", {0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00}},
      {18, "audio-control header", {0x0A, 0x24, 0x01, 0x00, 0x01, 0x48, 0x00, 0x02, 0x01, 0x02}},
      {28, "input terminal 1 (streaming)", {0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00}},
      {40, "feature unit 2 (speaker side)", {0x0A, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x00, 0x00, 0x00}},
      {50, "output terminal 3 (speaker)", {0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x02, 0x00}},
      {59, "input terminal 4 (microphone)", {0x0C, 0x24, 0x02, 0x04, 0x01, 0x02, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00}},
      {71, "feature unit 5 (microphone side)", {0x0A, 0x24, 0x06, 0x05, 0x04, 0x01, 0x03, 0x00, 0x00, 0x00}},
      {81, "output terminal 6 (USB streaming)", {0x09, 0x24, 0x03, 0x06, 0x01, 0x01, 0x00, 0x05, 0x00}},
      {90, "interface 1, alternate 0", {0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00}},
      {99, "interface 1, alternate 1", {0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00}},
      {108, "streaming general, interface 1", {0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00}},
      {115, "format type I, interface 1", {0x0B, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00}},
      {126, "endpoint 0x01 (isochronous OUT)", {0x09, 0x05, 0x01, 0x09, 0xC0, 0x00, 0x01, 0x00, 0x00}},
      {135, "class-specific endpoint, 0x01", {0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {142, "interface 2, alternate 0", {0x09, 0x04, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00}},
      {151, "interface 2, alternate 1", {0x09, 0x04, 0x02, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00}},
      {160, "streaming general, interface 2", {0x07, 0x24, 0x01, 0x06, 0x01, 0x01, 0x00}},
      {167, "format type I, interface 2", {0x0B, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00}},
      {178, "endpoint 0x82 (isochronous IN)", {0x09, 0x05, 0x82, 0x0D, 0xC0, 0x00, 0x01, 0x00, 0x00}},
      {187, "class-specific endpoint, 0x82", {0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00}},
  };
  // at advances by each descriptor's own length byte. One wrong length shifts every later offset,
  // and the next ASSERT_EQ stops the walk. The ASSERT_LE keeps the slice inside the vector before
  // it is taken.
  Bytes joined;
  std::size_t at = 0;
  for (const auto& d : descriptors) {
    ASSERT_EQ(at, d.offset) << d.what;
    ASSERT_LE(at + config[at], config.size()) << d.what;
    EXPECT_EQ(Bytes(config.begin() + at, config.begin() + at + config[at]), d.bytes) << d.what;
    joined.insert(joined.end(), d.bytes.begin(), d.bytes.end());
    at += config[at];
  }
  // Ending exactly at 194 proves there are no trailing bytes. Comparing the joined table to the
  // block proves nothing was skipped or reordered.
  EXPECT_EQ(at, 194u);
  EXPECT_EQ(joined, config);
}

// String 0 is the USB supported-language list: length 4, type 3, then one 16-bit language ID.
// Strings 1 and 3 come from stringDescriptor. String 2 is spelled out byte by byte: nine UTF-16
// units give 2 + 18 = 20 bytes.
TEST(Descriptors, StringsOfTheDevice) {
  const Descriptors d = make(240);
  EXPECT_EQ(d.Product, "トルベぽこ マイク");
  ASSERT_EQ(d.Strings.size(), 4u);
  EXPECT_EQ(d.Strings.at(0), (Bytes{0x04, 0x03, 0x09, 0x04}));
  EXPECT_EQ(d.Strings.at(1), stringDescriptor("TolvekQor"));
  // ト ル ベ ぽ こ (space) マ イ ク
  EXPECT_EQ(d.Strings.at(2), (Bytes{20, 0x03, 0xC8, 0x30, 0xEB, 0x30, 0xD9, 0x30, 0x7D, 0x30, 0x53, 0x30,
                                    0x20, 0x00, 0xDE, 0x30, 0xA4, 0x30, 0xAF, 0x30}));
}

// 126 UTF-16 units need 2 + 252 = 254 bytes, the largest even length that fits the one-byte
// bLength. So 126 'a's fill the descriptor, and a 127th unit is dropped.
TEST(Descriptors, StringDescriptorEncoding) {
  const std::string u126(126, 'a');
  const std::string u127 = u126 + "b";
  Bytes full126 = {254, 0x03};
  for (int i = 0; i < 126; ++i) full126.insert(full126.end(), {'a', 0});
  const struct {
    const char* name;
    std::string text;
    Bytes want;
  } cases[] = {
      {"ascii", "abc", {0x08, 0x03, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00}},
      {"empty", "", {0x02, 0x03}},
      {"126 units fit", u126, full126},
      {"127 units cut to 126", u127, full126},
      {"surrogate pair", "\xF0\x9F\x8E\xA4", {0x06, 0x03, 0x3C, 0xD8, 0xA4, 0xDF}},
      {"lone continuation byte", "a\x80z", {0x08, 0x03, 'a', 0, 0xFD, 0xFF, 'z', 0}},
      {"truncated sequence at end", "a\xE3\x81", {0x08, 0x03, 'a', 0, 0xFD, 0xFF, 0xFD, 0xFF}},
      {"overlong", "\xC0\xAF", {0x06, 0x03, 0xFD, 0xFF, 0xFD, 0xFF}},
      {"encoded surrogate", "\xED\xA0\x80", {0x08, 0x03, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}},
  };
  // Malformed input becomes U+FFFD (bytes FD FF), one per offending byte. That covers a lone
  // continuation byte, each byte of an overlong form or encoded surrogate, and each byte of a
  // sequence cut off at the end. A four-byte character becomes a surrogate pair: two units, four
  // bytes.
  for (const auto& c : cases) EXPECT_EQ(stringDescriptor(c.text), c.want) << c.name;
}

// 125 'a's plus a pair put the high surrogate at unit 126 and the low surrogate at unit 127.
// Keeping 126 units ends the descriptor on the lone high surrogate 0xD83C, at bytes 252 = 2 + 250
// and 253.
TEST(Descriptors, CutMaySplitASurrogatePair) {
  std::string text(125, 'a');
  text += "\xF0\x9F\x8E\xA4";  // units 126 and 127
  const Bytes d = stringDescriptor(text);
  ASSERT_EQ(d.size(), 254u);
  EXPECT_EQ(d[252], 0x3C);
  EXPECT_EQ(d[253], 0xD8);
}

// Each case copies a good set and breaks one byte, and the expected text shows which check fires.
// The checks are, in turn: device-descriptor shape, configuration-header shape, wTotalLength
// against the real size, then each length byte during the walk. Offset 187 holds the last, 7-byte
// descriptor, so a length of 8 would end at 195, past 194.
TEST(Descriptors, ValidateReportsTheFirstFault) {
  const Descriptors good = make(240);
  EXPECT_EQ(good.Validate(), "");
  const struct {
    const char* name;
    void (*spoil)(Descriptors&);
    const char* want;
  } cases[] = {
      {"device too short", [](Descriptors& d) { d.Device.pop_back(); }, "invalid device descriptor"},
      {"device length byte", [](Descriptors& d) { d.Device[0] = 17; }, "invalid device descriptor"},
      {"device type", [](Descriptors& d) { d.Device[1] = 2; }, "invalid device descriptor"},
      {"config too short", [](Descriptors& d) { d.Config.resize(8); }, "invalid configuration descriptor"},
      {"config type", [](Descriptors& d) { d.Config[1] = 1; }, "invalid configuration descriptor"},
      {"total length", [](Descriptors& d) { d.Config[2] = 193; }, "configuration wTotalLength=193, actual=194"},
      {"zero length byte", [](Descriptors& d) { d.Config[99] = 0; }, "invalid descriptor at offset 99"},
      {"length byte 1", [](Descriptors& d) { d.Config[187] = 1; }, "invalid descriptor at offset 187"},
      {"runs past the end", [](Descriptors& d) { d.Config[187] = 8; }, "invalid descriptor at offset 187"},
  };
  for (const auto& c : cases) {
    Descriptors d = good;
    c.spoil(d);
    EXPECT_EQ(d.Validate(), c.want) << c.name;
  }
}

// Types 1 and 2 answer only index 0, and type 3 answers indexes 0..3. Any other type, including 0,
// 4 and 6, gives nullptr. Pointers are compared, so GetDescriptor must return the stored members
// themselves.
TEST(Descriptors, GetDescriptorFindsOnlyWhatExists) {
  const Descriptors d = make(240);
  EXPECT_EQ(d.GetDescriptor(1, 0), &d.Device);
  EXPECT_EQ(d.GetDescriptor(2, 0), &d.Config);
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(d.GetDescriptor(3, i), &d.Strings.at(i));
  const std::pair<std::uint8_t, std::uint8_t> none[] = {{1, 1}, {2, 1}, {3, 4}, {6, 0}, {0, 0}, {4, 0}};
  for (auto [type, index] : none) EXPECT_EQ(d.GetDescriptor(type, index), nullptr) << int(type) << "/" << int(index);
}

}  // namespace
}  // namespace uac1

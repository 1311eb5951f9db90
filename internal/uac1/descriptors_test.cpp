#include "internal/uac1/descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uac1 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Descriptors make(std::int64_t cable) {
  Descriptors d;
  EXPECT_EQ(NewDescriptors(cable, d), "");
  return d;
}

TEST(Descriptors, CableNumberOutOfRangeIsRefused) {
  for (std::int64_t cable : {0, 256, -1}) {
    Descriptors d;
    d.CableNumber = 99;
    EXPECT_EQ(NewDescriptors(cable, d), "cable number must be 1..255") << cable;
    EXPECT_EQ(d.CableNumber, 99) << "left untouched";
  }
}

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

TEST(Descriptors, DeviceDescriptorOfCable240) {
  EXPECT_EQ(make(240).Device,
            (Bytes{0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xF0, 0xCA, 0x01, 0x00, 0x01, 0x02, 0x03, 0x01}));
}

TEST(Descriptors, ConfigurationBlockWalksTwentyOneDescriptors) {
  const Bytes config = configurationDescriptor();
  ASSERT_EQ(config.size(), 194u);
  EXPECT_EQ(config[2], 0xC2);
  EXPECT_EQ(config[3], 0x00);
  // offset, length, type, first byte after the type
  const struct {
    std::size_t offset, length;
    std::uint8_t type, subtype;
  } walk[] = {
      {0, 9, 0x02, 0xC2},    {9, 9, 0x04, 0x00},    {18, 10, 0x24, 0x01},  {28, 12, 0x24, 0x02},
      {40, 10, 0x24, 0x06},  {50, 9, 0x24, 0x03},   {59, 12, 0x24, 0x02},  {71, 10, 0x24, 0x06},
      {81, 9, 0x24, 0x03},   {90, 9, 0x04, 0x01},   {99, 9, 0x04, 0x01},   {108, 7, 0x24, 0x01},
      {115, 11, 0x24, 0x02}, {126, 9, 0x05, 0x01},  {135, 7, 0x25, 0x01},  {142, 9, 0x04, 0x02},
      {151, 9, 0x04, 0x02},  {160, 7, 0x24, 0x01},  {167, 11, 0x24, 0x02}, {178, 9, 0x05, 0x82},
      {187, 7, 0x25, 0x01},
  };
  std::size_t at = 0;
  std::size_t count = 0;
  for (const auto& w : walk) {
    ASSERT_EQ(at, w.offset);
    EXPECT_EQ(config[at], w.length) << at;
    EXPECT_EQ(config[at + 1], w.type) << at;
    EXPECT_EQ(config[at + 2], w.subtype) << at;
    at += config[at];
    ++count;
  }
  EXPECT_EQ(at, 194u);
  EXPECT_EQ(count, 21u);
}

TEST(Descriptors, ConfigurationBlockBytes) {
  const Bytes config = configurationDescriptor();
  const struct {
    std::size_t offset;
    Bytes bytes;
  } spots[] = {
      {0, {0x09, 0x02, 0xC2, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32}},
      {18, {0x0A, 0x24, 0x01, 0x00, 0x01, 0x48, 0x00, 0x02, 0x01, 0x02}},
      {28, {0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00}},
      {40, {0x0A, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x00, 0x00, 0x00}},
      {50, {0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x02, 0x00}},
      {59, {0x0C, 0x24, 0x02, 0x04, 0x01, 0x02, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00}},
      {71, {0x0A, 0x24, 0x06, 0x05, 0x04, 0x01, 0x03, 0x00, 0x00, 0x00}},
      {81, {0x09, 0x24, 0x03, 0x06, 0x01, 0x01, 0x00, 0x05, 0x00}},
      {99, {0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00}},
      {108, {0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00}},
      {115, {0x0B, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00}},
      {126, {0x09, 0x05, 0x01, 0x09, 0xC0, 0x00, 0x01, 0x00, 0x00}},
      {135, {0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {160, {0x07, 0x24, 0x01, 0x06, 0x01, 0x01, 0x00}},
      {178, {0x09, 0x05, 0x82, 0x0D, 0xC0, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& s : spots) {
    EXPECT_EQ(Bytes(config.begin() + s.offset, config.begin() + s.offset + s.bytes.size()), s.bytes) << s.offset;
  }
}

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
  for (const auto& c : cases) EXPECT_EQ(stringDescriptor(c.text), c.want) << c.name;
}

TEST(Descriptors, CutMaySplitASurrogatePair) {
  std::string text(125, 'a');
  text += "\xF0\x9F\x8E\xA4";  // units 126 and 127
  const Bytes d = stringDescriptor(text);
  ASSERT_EQ(d.size(), 254u);
  EXPECT_EQ(d[252], 0x3C);
  EXPECT_EQ(d[253], 0xD8);
}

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

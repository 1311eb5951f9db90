#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tolvek {

struct Settings {
  int32_t version = 1;
  int32_t bufferMs = 20;
  int32_t strength = 50;
  int32_t gainDb = 0;
  int32_t gateDb = -48;
  bool bypass = false;
  bool dsp = false;
  std::wstring input;
  std::wstring output;
};

// Reads "settings.ini". A damaged file is moved aside to "<file>.corrupt-<ticks>" and the
// defaults are returned with wasCorrupt set.
Settings loadSettings(const std::filesystem::path& file, bool& wasCorrupt);

// Writes the whole file through "<file>.tmp", then moves it over the old one.
void saveSettings(const std::filesystem::path& file, const Settings& settings);

}  // namespace tolvek

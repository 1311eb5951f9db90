#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/stream_format.h"

namespace tolvek {

// What health() reports.
enum EngineHealth : std::int32_t {
  Unavailable = 0,  // no configuration file, or shut down
  Idle = 1,         // configuration file present; worker not started, or its exchange failed
  Running = 2,      // worker started and greeted; I/O thread running
};

struct EngineConfig {
  std::int32_t sampleRateHz = kStreamRateHz;
  std::int32_t bufferFrames = 0;  // the device buffer in frames; informative only
};

struct LoadResult {
  std::int32_t loadState = Unavailable;  // the health right after loading: 0 or 1
  std::wstring description;              // a label for display
};

class ModelLoader {
 public:
  virtual ~ModelLoader() = default;
  virtual LoadResult loadModel(const std::filesystem::path& configPath) = 0;
};

class VoiceConversionEngine : public ModelLoader {
 public:
  virtual bool initialize(const EngineConfig& config) = 0;
  virtual void process(std::span<const float> input, std::span<float> output) = 0;
  virtual void setStrength(float strength) = 0;
  virtual void setPitchOffset(float semitones) = 0;
  virtual void setFormantOffset(float offset) = 0;
  virtual int latencySamples() const = 0;
  virtual int health() const = 0;
  virtual void shutdown() = 0;
};

}  // namespace tolvek

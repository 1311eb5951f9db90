#pragma once

#include "core/audio_engine.h"

namespace tolvek::testing {

// Stopped or failed: no run is active, and none moves the state any more.
inline bool atRest(EngineState state) {
  return state == EngineState::Stopped || state == EngineState::Failed;
}

}  // namespace tolvek::testing

#include "cmd/tolvek-mic/service.h"

namespace mic {

// There is no service manager here: only the console mode runs.
std::optional<bool> runsAsService() { return false; }

bool runServiceDispatcher(handler&) { return false; }

}  // namespace mic

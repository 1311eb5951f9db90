#pragma once

#include <filesystem>
#include <string>

namespace tolvek {

// The per-user folder "TolvekQor" under LocalAppData, with "models" and "logs" created.
std::filesystem::path userData();

// Appends one line to logs/app.log; a line that cannot be written is dropped silently.
void log(const std::filesystem::path& root, const std::string& message);

}  // namespace tolvek

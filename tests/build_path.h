#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

namespace tolvek_test {

// A file that the build made, named as a program under Wine finds it: CMake hands over its
// path on the build machine, which is Linux, and Wine shows that machine's root as drive Z.
inline std::filesystem::path builtFile(const char* buildPath) {
  std::string path = buildPath;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return std::filesystem::path(path);
}

}  // namespace tolvek_test

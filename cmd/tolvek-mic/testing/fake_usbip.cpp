// A stand-in for usbip.exe. Each run appends one line to calls.txt in its
// working directory: milliseconds since 1970, the working directory and the
// arguments, separated by tabs. Its answer comes from files beside it, named
// after the verb ("port", "attach", "detach"):
//   VERB.out    written to standard output
//   VERB.err    then written to standard error
//   VERB.sleep  milliseconds to wait before answering
//   VERB.exit   the exit code
// .sleep and .exit may hold several numbers: run n of the verb takes the
// n-th, or the last one when there are fewer.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "tests/files.h"

namespace {

long long scripted(const std::string& file, size_t run, long long fallback) {
  std::istringstream in(tolvek_test::readFile(file));
  long long value = fallback;
  for (size_t i = 0; i <= run && in >> value; ++i) {
  }
  return value;
}

size_t earlierRuns(const std::string& verb) {
  std::istringstream calls(tolvek_test::readFile("calls.txt"));
  size_t runs = 0;
  for (std::string line; std::getline(calls, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() < 3) continue;
    std::string earlierVerb = fields[2] == "--tcp-port" && fields.size() > 4 ? fields[4] : fields[2];
    if (earlierVerb == verb) ++runs;
  }
  return runs;
}

void writeAll(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // answers byte for byte, as scripted
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string verb = arguments.empty() ? "" : arguments[0];
  if (verb == "--tcp-port" && arguments.size() > 2) verb = arguments[2];
  size_t run = earlierRuns(verb);

  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string line = std::to_string(now.count()) + "\t" + std::filesystem::current_path().string();
  for (const auto& argument : arguments) line += "\t" + argument;
  std::ofstream("calls.txt", std::ios::app | std::ios::binary) << line << "\n";

  std::this_thread::sleep_for(std::chrono::milliseconds(scripted(verb + ".sleep", run, 0)));
  writeAll(stdout, tolvek_test::readFile(verb + ".out"));
  writeAll(stderr, tolvek_test::readFile(verb + ".err"));
  return static_cast<int>(scripted(verb + ".exit", run, 0));
}

// tolvek-mic: the virtual microphone service, or with "--console" the same
// work in a console window.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/tolvek-mic/body.h"
#include "cmd/tolvek-mic/process.h"
#include "cmd/tolvek-mic/service.h"

namespace mic {

// Hands the service work to execute with the fixed stop grace; the arguments passed by the service
// manager are ignored.
ExitCode handler::Execute(const std::vector<std::string>&, RequestQueue& requests,
                          const StatusReports& reports) {
  return execute(serve, kStopGrace, standardLogger(), requests, reports);
}

namespace {

int run(const std::vector<std::string>& arguments) {
  // Exactly one argument, "--console", runs the body in the foreground until the console stop
  // signal; an empty error string means exit code 0.
  if (arguments.size() == 1 && arguments[0] == "--console") {
    std::string error = serve(consoleStop());
    if (error.empty()) return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // An unknown answer is treated like "not a service", so the program refuses to run rather than
  // guess.
  std::optional<bool> service = runsAsService();
  if (!service || !*service) {
    std::fputs("Start through the TolvekQorMic Windows service.\n", stderr);
    return 1;
  }
  handler h;
  // endProcess never returns, so nothing follows; exit code 1 means the dispatcher could not run.
  endProcess(runServiceDispatcher(h) ? 0 : 1);
}

}  // namespace
}  // namespace mic

#ifdef _WIN32
#include "internal/windows/text.h"

// Skips the program name and converts each wide argument to UTF-8, so run sees the same strings on
// both platforms.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(tolvek::toUtf8(argv[i]));
  return mic::run(arguments);
}
#else
int main(int argc, char** argv) { return mic::run({argv + 1, argv + argc}); }
#endif

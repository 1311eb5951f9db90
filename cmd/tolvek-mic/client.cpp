#include "cmd/tolvek-mic/client.h"

#include <regex>

#include "cmd/tolvek-mic/address.h"

namespace mic {
namespace {

// A port line of the listing: "Port 00:" and the like; group 1 is the number.
// (?i)^Port\s+(\d+): with \s as exactly these five blanks (no vertical tab)
// and \d as the ASCII digits, whatever the locale.
const std::regex portLinePattern("^Port[ \t\n\f\r]+([0-9]+):",
                                 std::regex::ECMAScript | std::regex::icase);

}  // namespace

std::string_view trimmedSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

const std::vector<std::string>& listPortsArguments() {
  static const std::vector<std::string> arguments{"port"};
  return arguments;
}

const std::vector<std::string>& attachArguments() {
  static const std::vector<std::string> arguments{
      "--tcp-port", kPort, "attach", "-r", kHost, "-b", busID(),
      "--once", "--receive-mode", "low-latency"};
  return arguments;
}

std::vector<std::string> detachArguments(const std::string& port) {
  return {"detach", "-p", port};
}

std::filesystem::path clientPath() {
  return environmentPath("ProgramFiles") / "USBip" / "usbip.exe";
}

ProcessRun command(const Cancellation& cancel, const std::vector<std::string>& arguments,
                   Clock::duration limit) {
  std::filesystem::path program = clientPath();
  return runProcess(program, arguments, program.parent_path(), cancel.within(limit));
}

std::vector<std::string> ownPorts(std::string_view listing) {
  static const std::string target = ownPortTarget();
  std::vector<std::string> ports;
  std::string current;  // empty: no current port
  for (size_t start = 0; start <= listing.size();) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view t = trimmedSpace(listing.substr(start, end - start));
    start = end + 1;

    std::match_results<std::string_view::const_iterator> match;
    if (std::regex_search(t.begin(), t.end(), match, portLinePattern)) {
      current = match.str(1);
      continue;
    }
    if (current.empty()) continue;
    if (t.starts_with("->")) t = trimmedSpace(t.substr(2));
    if (t == target) {
      ports.push_back(current);
      current.clear();
    }
  }
  return ports;
}

void detachOwnPorts(Clock::duration stepLimit, Clock::duration runLimit) {
  // Not derived from the body's stop signal: a stop has already raised it.
  Cancellation step = Cancellation{}.within(stepLimit);
  ProcessRun listing = command(step, listPortsArguments(), runLimit);
  if (!listing.error.empty()) return;
  for (const auto& port : ownPorts(listing.output)) {
    command(step, detachArguments(port), runLimit);
  }
}

}  // namespace mic

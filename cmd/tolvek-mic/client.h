// The outside USB/IP client usbip.exe: running it and reading its port list.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tolvek-mic/process.h"

namespace mic {

using namespace std::chrono_literals;

constexpr auto kClientRunLimit = 10s;
constexpr auto kDetachStepLimit = 12s;

const std::vector<std::string>& listPortsArguments();
const std::vector<std::string>& attachArguments();
std::vector<std::string> detachArguments(const std::string& port);

// `text` without leading and trailing white space.
std::string_view trimmedSpace(std::string_view text);

// %ProgramFiles%\USBip\usbip.exe, read from the environment at each call.
std::filesystem::path clientPath();

// Runs the client with `arguments`, killed when `cancel` is raised or after
// `limit`. The output is returned also when the run failed.
ProcessRun command(const Cancellation& cancel, const std::vector<std::string>& arguments,
                   Clock::duration limit = kClientRunLimit);

// The ports of the listing that show this server's device, as the listing
// writes their numbers, in listing order.
std::vector<std::string> ownPorts(std::string_view listing);

// Has the client detach every port that shows this server's device, within
// `stepLimit` in all. Results are not looked at.
void detachOwnPorts(Clock::duration stepLimit = kDetachStepLimit,
                    Clock::duration runLimit = kClientRunLimit);

}  // namespace mic

/*
 * Tests the client wrapper against the fake usbip.exe: a table of listings for ownPorts,
 * clientPath's reading of ProgramFiles, how command passes arguments, limits and stops, and the
 * order of runs in detachOwnPorts. Each test that runs the client makes its own FakeClient, which
 * points ProgramFiles at a new temporary folder until the test ends.
 */
#include "cmd/tolvek-mic/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "cmd/tolvek-mic/testing/fake_client.h"
#include "tests/eventually.h"

namespace mic {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using fakes::FakeClient;
using Arguments = std::vector<std::string>;

// The same text that ownPortTarget() builds from address.h.
constexpr char kTarget[] = "usbip://127.0.0.1:13240/1-240";

// `name` names the instantiated test; `ports` is the expected result, in listing order.
struct ListingCase {
  const char* name;
  std::string listing;
  std::vector<std::string> ports;
};

std::string own(const std::string& prefix) { return prefix + kTarget; }

// ownPorts trims each line. A line matching "Port <digits>:" (any case, at least one blank)
// becomes the current port; otherwise, with a current port, the line, less a leading "->" and
// blanks, must equal the target exactly, case included. A match clears the current port, so a
// second target under the same port adds nothing. "Port09:" and "Port 1a1:" do not match, so the
// earlier port stays current. Trimming drops "\r", and the last line is read even without a final
// "\n".
const ListingCase kListings[] = {
    {"PortZeroZeroWithArrowAndBlanks", "Port 00:\n  ->   " + own("") + "\n", {"00"}},
    {"TargetWithoutArrow", "Port 01: <Port in Use> at Full Speed(12Mbps)\n" + own("") + "\n", {"01"}},
    {"TargetWithBlanksAround", "Port 02:\n \t " + own("") + " \t\n", {"02"}},
    {"ArrowWithoutBlank", "Port 3:\n->" + own("") + "\n", {"3"}},
    {"TrailingCharacter", "Port 04:\n-> " + own("") + "x\n", {}},
    {"FurtherPathPart", "Port 04:\n-> " + own("") + "/1\n", {}},
    {"AnotherServer", "Port 04:\n-> usbip://127.0.0.1:3240/1-240\n", {}},
    {"TargetInCapitals", "Port 04:\n-> USBIP://127.0.0.1:13240/1-240\n", {}},
    {"TextBeforeArrow", "Port 04:\n1-1 -> " + own("") + "\n", {}},
    {"TargetBeforeAnyPortLine", "-> " + own("") + "\nPort 05:\n", {}},
    {"TwoTargetsUnderOnePort", "Port 06:\n-> " + own("") + "\n-> " + own("") + "\n", {"06"}},
    {"PortInCapitals", "PORT 07:\n-> " + own("") + "\n", {"07"}},
    {"NoBlankAfterTheWordKeepsTheCurrentPort", "Port 08:\nPort09:\n-> " + own("") + "\n", {"08"}},
    {"LetterAmongTheDigitsKeepsTheCurrentPort", "Port 10:\nPort 1a1:\n-> " + own("") + "\n", {"10"}},
    {"LetterAmongTheDigitsAlone", "Port 1a1:\n-> " + own("") + "\n", {}},
    {"CrLf", "Port 00:\r\n  ->   " + own("") + "\r\nPort 12:\r\n" + own("") + "\r\n", {"00", "12"}},
    {"AnythingAfterTheColon", "Port 13: in use\n-> " + own("") + "\n", {"13"}},
    {"PortsInListingOrder",
     "Imported USB devices\n====================\nPort 20:\n-> " + own("") +
         "\nPort 03:\n-> usbip://127.0.0.1:13240/1-241\nPort 21:\n-> " + own("") + "\n",
     {"20", "21"}},
    {"NoFinalLineEnd", "Port 22:\n-> " + own(""), {"22"}},
    {"Empty", "", {}},
};

class OwnPortsTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(OwnPortsTest, FindsThePortsShowingThisDevice) {
  EXPECT_EQ(ownPorts(GetParam().listing), GetParam().ports);
}

// The fourth argument turns each case's name into the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Listings, OwnPortsTest, ::testing::ValuesIn(kListings),
                         [](const auto& info) { return std::string(info.param.name); });

// The variable is read at each call. The test expects an unset variable to leave the relative path
// USBip/usbip.exe.
TEST(ClientPathTest, FollowsProgramFilesAtEachCall) {
  fakes::setProgramFiles("first");
  EXPECT_EQ(clientPath(), std::filesystem::path("first") / "USBip" / "usbip.exe");
  fakes::setProgramFiles("second");
  EXPECT_EQ(clientPath(), std::filesystem::path("second") / "USBip" / "usbip.exe");
  fakes::setProgramFiles({});
  EXPECT_EQ(clientPath(), std::filesystem::path("USBip") / "usbip.exe");
}

TEST(CommandTest, RunsTheClientWithItsArgumentsInItsFolder) {
  FakeClient client;
  // An empty argument and embedded quotes and backslashes must reach the client unchanged, as
  // recorded in calls.txt.
  Arguments awkward{"detach", "", "a b\"c\\", "d\\\\\"", "-p"};
  // `{}` is a Cancellation with no stop; the default run limit applies.
  ProcessRun attach = command({}, attachArguments());
  ProcessRun odd = command({}, awkward);

  EXPECT_EQ(attach.error, "");
  EXPECT_EQ(odd.error, "");
  auto calls = client.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, attachArguments());
  EXPECT_EQ(calls[1].arguments, awkward);
  EXPECT_TRUE(std::filesystem::equivalent(calls[0].workingDirectory, client.folder()));
}

TEST(CommandTest, CollectsStandardOutputThenErrorAsWritten) {
  FakeClient client;
  // Standard output and standard error both end up in run.output, in the order written.
  client.script("port.out", "Port 00:\n");
  client.script("port.err", "usbip: warning\n");
  ProcessRun run = command({}, listPortsArguments());
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.output, "Port 00:\nusbip: warning\n");
}

// A nonzero exit is reported as "exit status N", and the output read so far is kept.
TEST(CommandTest, NonZeroExitIsAnErrorAndKeepsTheOutput) {
  FakeClient client;
  client.script("port.out", "no ports\n");
  client.script("port.exit", "3");
  ProcessRun run = command({}, listPortsArguments());
  EXPECT_EQ(run.error, "exit status 3");
  EXPECT_EQ(run.output, "no ports\n");
}

TEST(CommandTest, MissingClientIsAnError) {
  FakeClient client;
  // Without the program, the run fails to start and there is no output.
  std::filesystem::remove(client.folder() / "usbip.exe");
  ProcessRun run = command({}, listPortsArguments());
  EXPECT_THAT(run.error, ::testing::HasSubstr("cannot start"));
  EXPECT_EQ(run.output, "");
}

TEST(CommandTest, KillsAClientThatOutlivesItsLimit) {
  FakeClient client;
  client.script("port.sleep", "60000");
  auto start = Clock::now();
  // Killed at 300 ms; the 5 s upper bound only rules out waiting for the 60 s sleep.
  ProcessRun run = command({}, listPortsArguments(), 300ms);
  auto took = Clock::now() - start;
  EXPECT_EQ(run.error, "killed: time limit reached");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST(CommandTest, KillsTheClientAtOnceOnStop) {
  FakeClient client;
  client.script("port.sleep", "60000");
  usbip::StopSource stop;
  // Stops only once the client has recorded its run, so the stop hits a running process rather
  // than one not yet started.
  std::jthread stopper([&] {
    tolvek_test::eventually([&] { return !client.calls().empty(); });
    stop.RequestStop();
  });
  auto start = Clock::now();
  ProcessRun run = command({stop.Token()}, listPortsArguments());
  EXPECT_EQ(run.error, "killed: stopped");
  EXPECT_LT(Clock::now() - start, 5s);
}

// An already raised stop fails the command before any process starts, so no call is recorded.
TEST(CommandTest, DoesNotStartOnceCancelled) {
  FakeClient client;
  usbip::StopSource stop;
  stop.RequestStop();
  EXPECT_NE(command({stop.Token()}, listPortsArguments()).error, "");
  EXPECT_THAT(client.calls(), IsEmpty());
}

// Own ports 00 and 7 (the latter's target without an arrow); 01 shows another target. One listing,
// then one detach per own port in listing order.
TEST(DetachOwnPortsTest, ListsOnceThenDetachesEachOwnPortInOrder) {
  FakeClient client;
  client.script("port.out", "Port 00:\n-> " + own("") + "\nPort 01:\n-> other\nPort 7:\n" + own("") +
                                "\n");
  detachOwnPorts();
  EXPECT_THAT(client.argumentsOfCalls(),
              ElementsAre(Arguments{"port"}, Arguments{"detach", "-p", "00"},
                          Arguments{"detach", "-p", "7"}));
}

// The listing's error ends the step even though its output names an own port.
TEST(DetachOwnPortsTest, DetachesNothingWhenTheListingFails) {
  FakeClient client;
  client.script("port.out", "Port 00:\n-> " + own("") + "\n");
  client.script("port.exit", "1");
  detachOwnPorts();
  EXPECT_THAT(client.argumentsOfCalls(), ElementsAre(Arguments{"port"}));
}

// The 1500 ms limit covers the whole step. The first detach hangs and is killed when it runs out,
// well before its own 10 s limit, and the second detach never starts on the already raised
// cancellation.
TEST(DetachOwnPortsTest, EndsAtTheLimitOfTheWholeStep) {
  FakeClient client;
  client.script("port.out", "Port 00:\n-> " + own("") + "\nPort 01:\n-> " + own("") + "\n");
  client.script("detach.sleep", "60000");
  auto start = Clock::now();
  detachOwnPorts(1500ms, 10s);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);
  EXPECT_THAT(client.argumentsOfCalls(),
              ElementsAre(Arguments{"port"}, Arguments{"detach", "-p", "00"}));
}

}  // namespace
}  // namespace mic

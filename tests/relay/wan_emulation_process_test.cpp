/*
 * Tests the controller of the emulation process from Launch through its status callbacks to Kill
 * and destruction, against the recording fake host. Launch runs on the test's thread and waits on
 * a trigger, while cbLaunchStatus runs on the host's status thread and changes the handle, the
 * state and that trigger. Tests script the host, act, and compare the recorded calls as readable
 * steps, using drainStatuses to let deliveries finish. The first byte of the handle matters
 * throughout: zero means there is no process to stop.
 */
#include "relay/wan_emulation_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "channel/plugin_command.h"
#include "plugin_fixture.h"

namespace fakehost {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::int32_t kReady = static_cast<std::int32_t>(LNCH_STATUS_READY);
constexpr std::int32_t kStartFailed = static_cast<std::int32_t>(LNCH_STATUS_START_FAILED);
constexpr std::int32_t kExited = static_cast<std::int32_t>(LNCH_STATUS_EXITED);
constexpr std::int32_t kKilled = static_cast<std::int32_t>(LNCH_STATUS_KILLED);
constexpr std::int32_t kCrashed = static_cast<std::int32_t>(LNCH_STATUS_CRASHED);

const LogLine kStatusNote{WAN_LOG_NOTE, WAN_MSG_LAUNCH_STATUS, "", {}};
const LogLine kStatusFailure{WAN_LOG_FAILURE, WAN_MSG_LAUNCH_STATUS, "", {}};
const LogLine kSetTrigger{WAN_LOG_NOTE, WAN_MSG_TEXT, "WAN Emulation: set launch trigger", {}};
const LogLine kReadyLine{WAN_LOG_NOTE, WAN_MSG_TEXT,
                         "WAN Emulation: cbLaunchStatus called with LNCH_STATUS_READY", {}};
const LogLine kKilledLine{WAN_LOG_NOTE, WAN_MSG_TEXT,
                          "WAN Emulation: cbLaunchStatus called with LNCH_STATUS_KILLED", {}};
const LogLine kFired{WAN_LOG_NOTE, WAN_MSG_TEXT, "WAN Emulation: the launch trigger was fired", {}};

// The text is kept as the unexpanded format and the status as a separate argument, so the expected
// line for status 65 still contains %ld.
LogLine OtherStatus(long status) {
  return {WAN_LOG_NOTE, WAN_MSG_TEXT, "WAN Emulation: cbLaunchStatus called with status %ld",
          {status}};
}
// A failed launch and a failed kill share the message id but not the severity: the kill failure is
// logged as a mere note.
LogLine LaunchFailed(long code) {
  return {WAN_LOG_LAUNCH_FAILURE, WAN_MSG_OPERATION_FAILED, "start the 'wan emulation' process",
          {code}};
}
LogLine KillFailed(long code) {
  return {WAN_LOG_NOTE, WAN_MSG_OPERATION_FAILED, "to kill the 'wan emulation' process", {code}};
}

// One recorded call in a form that reads well in an expectation: a log line
// as Describe gives it, any other call as its entry name followed by the
// handle it names, where it names one.
std::string Step(const Call& call) {
  if (call.log) return Describe(*call.log);
  std::string step = EntryName(call.entry);
  if ((call.entry == Entry::ProcessSetStatusCallback || call.entry == Entry::ProcessKill) &&
      !call.texts.empty())
    step += "(" + call.texts[0] + ")";
  return step;
}
// Uses the same Describe as the overload for calls, so an expected line and a recorded one turn
// into equal strings.
std::string Step(const LogLine& line) { return Describe(line); }

std::string Detach(int launch) {
  return "process_set_status_callback(" + FakeHost::HandleText(launch) + ")";
}
std::string KillOf(int launch) { return "process_kill(" + FakeHost::HandleText(launch) + ")"; }

// The 100 bytes the fake host writes for its n-th launch, optionally with the
// first byte emptied.
std::string HandleBytes(int launch, bool emptied) {
  std::string bytes(NW_LAUNCH_HANDLE_SIZE, '\0');
  const std::string text = FakeHost::HandleText(launch);
  bytes.replace(0, text.size(), text);
  // Emptying touches the first byte alone; the rest of the name stays in the buffer, and
  // comparisons against these bytes notice if more was cleared.
  if (emptied) bytes[0] = '\0';
  return bytes;
}
std::string HandleOf(const CWanEmulationProcess& process) {
  // Takes the full size instead of stopping at the first zero, so the bytes behind an emptied
  // first byte are compared too.
  return std::string(process.m_launchHandle, NW_LAUNCH_HANDLE_SIZE);
}

// The command line around a given controller host, as the host and the
// tests that start the emulator as the plug-in does know it: the plug-in's
// own copy must say the same.
std::string CommandLineFor(const std::string& host) { return nwchan::PluginCommandLine(host); }

class EmulationProcessTest : public PluginTest {
 protected:
  void SetUp() override {
    host.script.attributes[kControllerHostAttribute] = "controller.example";
    // Configuring is enough here: the tests create the controller directly and do not go through
    // init or a thread start.
    wan_emulation_configure(host.instance(), host.table());
  }

  std::vector<std::string> steps() const {
    std::vector<std::string> result;
    for (const Call& call : host.calls()) result.push_back(Step(call));
    return result;
  }
  // Only the log lines and the calls on the trigger.
  std::vector<std::string> triggerAndLogSteps() const {
    std::vector<std::string> result;
    for (const Call& call : host.calls())
      if (call.log || call.entry == Entry::EventSet || call.entry == Entry::EventReset ||
          call.entry == Entry::EventWait || call.entry == Entry::EventClose)
        result.push_back(Step(call));
    return result;
  }
  std::vector<Call> callsOnThisThread() const {
    std::vector<Call> result;
    // Calls of the status thread can fall between those of the test's thread, so an exact sequence
    // can be checked for one thread at a time.
    for (const Call& call : host.calls())
      if (call.thread == std::this_thread::get_id()) result.push_back(call);
    return result;
  }
  void deliver(const CWanEmulationProcess& process, std::int32_t status) {
    // The name comes from the host's own record of the launch, because m_launchHandle may already
    // have been emptied by an earlier status.
    host.postStatus(host.launchHandleOf(const_cast<CWanEmulationProcess*>(&process)), status);
    host.drainStatuses();
  }
};

// ---------------------------------------------------------------------------
// The status table.

struct StatusCase {
  const char* name;
  std::int32_t status;
  bool trigger;
  // Log lines and trigger calls, in order.
  std::vector<std::string> steps;
  bool handleEmptied;
  // The state afterwards; none when the status leaves it as it was.
  std::optional<std::int32_t> state;
  // Whether destruction still finds a process to stop.
  bool killedOnDestruction;
};

// Test listings name a row, not its bytes.
void PrintTo(const StatusCase& row, std::ostream* out) { *out << row.name; }

// Exited, killed and crashed empty the handle but do not set the trigger, so a waiting Launch is
// not woken by them. A start failure empties the handle if there is a trigger; without one the
// handle stays and destruction still kills. Rows 18 and 65 show that a status is matched as a
// whole value, not bit by bit.
const StatusCase kStatusCases[] = {
    {"Exited", kExited, true, {Step(kStatusNote)}, true, WAN_PROCESS_DOWN, false},
    {"ExitedWithoutTrigger", kExited, false, {Step(kStatusNote)}, true, WAN_PROCESS_DOWN, false},
    {"StartFailed",
     kStartFailed,
     true,
     {Step(kStatusFailure), Step(kSetTrigger), "event_set"},
     true,
     WAN_PROCESS_DOWN,
     false},
    {"StartFailedWithoutTrigger", kStartFailed, false, {Step(kStatusFailure)}, false,
     WAN_PROCESS_DOWN, true},
    {"Killed", kKilled, true, {Step(kKilledLine)}, true, WAN_PROCESS_DOWN, false},
    {"Ready",
     kReady,
     true,
     {Step(kReadyLine), Step(kSetTrigger), "event_set"},
     false,
     WAN_PROCESS_READY,
     true},
    {"ReadyWithoutTrigger", kReady, false, {Step(kReadyLine)}, false, WAN_PROCESS_READY, true},
    {"Crashed", kCrashed, true, {Step(kStatusNote)}, true, WAN_PROCESS_DOWN, false},
    {"Zero", 0, true, {Step(OtherStatus(0))}, false, std::nullopt, true},
    {"One", 1, true, {Step(OtherStatus(1))}, false, std::nullopt, true},
    {"Three", 3, false, {Step(OtherStatus(3))}, false, std::nullopt, true},
    {"ReadyAndExitedBits", 18, true, {Step(OtherStatus(18))}, false, std::nullopt, true},
    {"CrashedAndOneBit", 65, true, {Step(OtherStatus(65))}, false, std::nullopt, true},
    {"MinusOne", -1, true, {Step(OtherStatus(-1))}, false, std::nullopt, true},
    {"Lowest", INT32_MIN, false, {Step(OtherStatus(INT32_MIN))}, false, std::nullopt, true},
};

class StatusTableTest
    : public EmulationProcessTest,
      public ::testing::WithParamInterface<std::tuple<StatusCase, std::int32_t>> {};

// Runs the 15 rows from both start states, 30 tests in all, so a status without a state of its own
// is shown to keep either one.
TEST_P(StatusTableTest, StatusGivesItsLinesTriggerHandleAndState) {
  const auto& [row, startState] = GetParam();
  host.script.createEvents = row.trigger;
  // The scripted 0 lets the wait succeed without any status, so Launch returns with the state
  // still down and the handle filled.
  host.script.eventWaitResult = 0;
  auto process = std::make_unique<CWanEmulationProcess>();
  ASSERT_EQ(process->Launch(), 0);
  if (startState == WAN_PROCESS_READY) deliver(*process, kReady);
  ASSERT_EQ(process->m_state, startState);
  // What a woken Launch would find at the moment the trigger is set.
  std::optional<std::int32_t> stateAtSet;
  std::optional<bool> emptiedAtSet;
  host.script.onCall = [&](const Call& call) {
    if (call.entry != Entry::EventSet) return;
    stateAtSet = process->m_state;
    emptiedAtSet = process->m_launchHandle[0] == '\0';
  };
  host.clearCalls();

  deliver(*process, row.status);

  // The hook refers to process and to locals of this test, so it is removed before process is
  // destroyed.
  host.script.onCall = nullptr;
  const std::int32_t expectedState = row.state.value_or(startState);
  EXPECT_THAT(triggerAndLogSteps(), ElementsAreArray(row.steps));
  // Everything recorded here comes from the status callback, which must run on the host's thread
  // and not on the caller's.
  for (const Call& call : host.calls()) EXPECT_NE(call.thread, std::this_thread::get_id());
  EXPECT_EQ(HandleOf(*process), HandleBytes(1, row.handleEmptied));
  EXPECT_EQ(process->m_state, expectedState);
  const bool setsTrigger =
      std::find(row.steps.begin(), row.steps.end(), "event_set") != row.steps.end();
  ASSERT_EQ(stateAtSet.has_value(), setsTrigger);
  if (setsTrigger) {
    // A waiting Launch may run on as soon as the event is set, so state and handle must have their
    // final values by then; changing them afterwards would let it see the old ones.
    EXPECT_EQ(*stateAtSet, expectedState);
    EXPECT_EQ(*emptiedAtSet, row.handleEmptied);
  }

  // Destruction detaches the launch in every row, stops the process only
  // while the handle names one, and closes the trigger last.
  host.clearCalls();
  process.reset();
  std::vector<std::string> expected = {Detach(1)};
  if (row.killedOnDestruction) expected.push_back(KillOf(1));
  if (row.trigger) expected.push_back("event_close");
  EXPECT_THAT(steps(), ElementsAreArray(expected));
  EXPECT_THAT(host.heldStatusContexts(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTableTest,
    ::testing::Combine(::testing::ValuesIn(kStatusCases),
                       ::testing::Values(WAN_PROCESS_DOWN, WAN_PROCESS_READY)),
    [](const auto& testInfo) {
      return std::string(std::get<0>(testInfo.param).name) +
             (std::get<1>(testInfo.param) == WAN_PROCESS_READY ? "_FromReady" : "_FromDown");
    });

TEST_F(EmulationProcessTest, StatusWithoutAContextIsIgnored) {
  cbLaunchStatus(kReady, nullptr);
  EXPECT_THAT(host.calls(), IsEmpty());
}

// ---------------------------------------------------------------------------
// The command line.

struct CommandLineCase {
  const char* name;
  std::optional<std::string> controllerHost;
  // The line passed to process_launch; none when Launch refuses the text.
  std::optional<std::string> commandLine;
};

// One character more than this and Launch refuses the host, as the row OneTooLong shows.
const std::string kLongestHost(kControllerHostMaxLength, 'h');

// The host is placed between double quotes, so a quote inside it would end the argument and turn
// the rest into further options; such text is refused. The first two rows spell the line out in
// full, which also pins down what CommandLineFor returns for the others. An absent attribute is
// not refused but gives an empty host.
const CommandLineCase kCommandLineCases[] = {
    {"OrdinaryHost", "controller.example",
     R"(-usr "..\dat\gx_wan_emulation.usr" -controllerhost "controller.example" -monitor_parent -no_drv_log -no_exception)"},
    {"AbsentAttribute", std::nullopt,
     R"(-usr "..\dat\gx_wan_emulation.usr" -controllerhost "" -monitor_parent -no_drv_log -no_exception)"},
    {"Ipv4", "192.0.2.17", CommandLineFor("192.0.2.17")},
    {"Ipv6Loopback", "::1", CommandLineFor("::1")},
    {"BracketedIpv6WithPort", "[fe80::1]:8080", CommandLineFor("[fe80::1]:8080")},
    {"NameWithPort", "ctl-01_b.example:7000", CommandLineFor("ctl-01_b.example:7000")},
    {"LongestThatFits", kLongestHost, CommandLineFor(kLongestHost)},
    {"OneTooLong", kLongestHost + "h", std::nullopt},
    {"DoubleQuote", "ctl\" -evil \"x", std::nullopt},
    {"Backslash", "ctl\\share", std::nullopt},
    {"Tab", "ctl\tx", std::nullopt},
    {"LineFeed", "ctl\n-evil", std::nullopt},
    {"Delete", "ctl\x7f", std::nullopt},
};

class CommandLineTest : public EmulationProcessTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, LaunchPassesTheLineOrRefusesTheHostBeforeTheLaunchCall) {
  const CommandLineCase& param = GetParam();
  if (param.controllerHost)
    host.script.attributes[kControllerHostAttribute] = *param.controllerHost;
  else
    host.script.attributes.erase(kControllerHostAttribute);
  host.script.eventWaitResult = 0;
  auto process = std::make_unique<CWanEmulationProcess>();
  process->m_launchHandle[0] = 'x';  // a stale value that a refusal must empty

  const std::int32_t result = process->Launch();

  const std::vector<Call> launches = host.callsTo(Entry::ProcessLaunch);
  if (param.commandLine) {
    EXPECT_EQ(result, 0);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].texts[1], *param.commandLine);
    // Strictly less, because the terminating zero has to fit into the area as well.
    EXPECT_LT(launches[0].texts[1].size(), kCommandLineArea);
  } else {
    EXPECT_EQ(result, kLaunchRefusedControllerHost);
    EXPECT_THAT(launches, IsEmpty());
    // The refusal comes before the trigger is reset, so a refused host leaves the trigger
    // untouched.
    EXPECT_THAT(host.callsTo(Entry::EventReset), IsEmpty());
    EXPECT_THAT(host.logLines(), ElementsAre(LaunchFailed(kLaunchRefusedControllerHost)));
    EXPECT_EQ(process->m_launchHandle[0], '\0');
    EXPECT_EQ(process->m_state, WAN_PROCESS_DOWN);
    host.clearCalls();
    process.reset();
    // Nothing was launched, so destruction has no callback to detach and no process to kill.
    EXPECT_THAT(steps(), ElementsAre("event_close"));
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, CommandLineTest, ::testing::ValuesIn(kCommandLineCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(EmulationProcessTest, LongestHostFillsTheCommandLineAreaExactly) {
  // The fixed part is 95 characters. Adding kControllerHostMaxLength and one byte for the
  // terminator gives kCommandLineArea, so a longer fixed text needs a larger area or a smaller
  // limit.
  EXPECT_EQ(CommandLineFor("").size(), 95u);
  host.script.attributes[kControllerHostAttribute] = kLongestHost;
  host.script.eventWaitResult = 0;
  CWanEmulationProcess process;
  ASSERT_EQ(process.Launch(), 0);
  const std::vector<Call> launches = host.callsTo(Entry::ProcessLaunch);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].texts[1].size() + 1, kCommandLineArea);
}

// ---------------------------------------------------------------------------
// Launch.

TEST_F(EmulationProcessTest, ReadyLaunchMakesItsCallsInOrderAndDestructionUndoesThem) {
  host.script.statusesAfterLaunch = {kReady};
  auto process = std::make_unique<CWanEmulationProcess>();
  ASSERT_EQ(host.callsTo(Entry::EventCreate).size(), 1u);
  EXPECT_EQ(host.callsTo(Entry::EventCreate)[0].args, std::vector<std::uintptr_t>{1});
  EXPECT_EQ(process->m_state, WAN_PROCESS_DOWN);
  EXPECT_EQ(process->m_launchHandle[0], '\0');
  ASSERT_NE(process->m_launchTrigger, nullptr);
  const auto trigger = reinterpret_cast<std::uintptr_t>(process->m_launchTrigger);

  EXPECT_EQ(process->Launch(), 0);
  // As the per-thread start sees them, before the status thread has finished.
  EXPECT_EQ(process->m_state, WAN_PROCESS_READY);
  EXPECT_EQ(HandleOf(*process), HandleBytes(1, false));
  host.drainStatuses();

  // Left unfiltered, the status thread's log lines and its event_set would appear between the
  // launch and the end of the wait.
  const std::vector<Call> mine = callsOnThisThread();
  ASSERT_EQ(mine.size(), 6u);
  EXPECT_EQ(mine[0].entry, Entry::EventCreate);
  EXPECT_EQ(mine[1].entry, Entry::GetAttribute);
  EXPECT_EQ(mine[1].texts, std::vector<std::string>{"controllerhost"});
  // The reset precedes the launch because a status may arrive before process_launch has returned;
  // resetting afterwards could wipe out that signal and leave the wait to time out.
  EXPECT_EQ(mine[2].entry, Entry::EventReset);
  EXPECT_EQ(mine[2].args, std::vector<std::uintptr_t>{trigger});
  EXPECT_EQ(mine[3].entry, Entry::ProcessLaunch);
  // Entries 3 and 4 are taken from the recorded call itself and so match whatever they are; the
  // program name is checked through texts[0] below.
  EXPECT_EQ(mine[3].args,
            (std::vector<std::uintptr_t>{0, reinterpret_cast<std::uintptr_t>(&cbLaunchStatus),
                                         reinterpret_cast<std::uintptr_t>(process.get()),
                                         mine[3].args[3], mine[3].args[4], 3,
                                         reinterpret_cast<std::uintptr_t>(process->m_launchHandle),
                                         100}));
  EXPECT_EQ(mine[3].texts[0], "gx_wan_emulation.exe");
  EXPECT_EQ(mine[4].entry, Entry::EventWait);
  EXPECT_EQ(mine[4].args, (std::vector<std::uintptr_t>{trigger, 120000}));
  EXPECT_EQ(mine[5].log, kFired);
  // The order is fixed although two threads write: the status thread logs both of its lines before
  // it sets the event, and Launch logs the last one after its wait.
  EXPECT_THAT(host.logLines(), ElementsAre(kReadyLine, kSetTrigger, kFired));
  EXPECT_EQ(process->m_state, WAN_PROCESS_READY);
  EXPECT_EQ(HandleOf(*process), HandleBytes(1, false));
  // The host still holds the controller's address for later statuses, which is why destruction has
  // to detach before the memory goes away.
  EXPECT_THAT(host.heldStatusContexts(), ElementsAre(process.get()));

  host.clearCalls();
  process.reset();
  const std::vector<Call> teardown = host.calls();
  ASSERT_EQ(teardown.size(), 3u);
  EXPECT_EQ(Step(teardown[0]), Detach(1));
  // Detaching is done by setting a null callback with a null context for the launch.
  EXPECT_EQ(teardown[0].args[1], 0u);
  EXPECT_EQ(teardown[0].args[2], 0u);
  EXPECT_EQ(Step(teardown[1]), KillOf(1));
  EXPECT_EQ(teardown[1].args[1], 60000u);
  EXPECT_EQ(teardown[1].args[2], 0u);
  EXPECT_EQ(teardown[2].entry, Entry::EventClose);
  EXPECT_EQ(teardown[2].args, std::vector<std::uintptr_t>{trigger});
  EXPECT_THAT(host.heldStatusContexts(), IsEmpty());
  EXPECT_EQ(host.liveEvents(), 0u);
}

TEST_F(EmulationProcessTest, PositiveLaunchResultIsSuccessNotTheResult) {
  host.script.launchResult = 7;
  host.script.statusesAfterLaunch = {kReady};
  CWanEmulationProcess process;
  // Launch reports success as 0 and does not hand on the host's positive value.
  EXPECT_EQ(process.Launch(), 0);
}

TEST_F(EmulationProcessTest, NegativeLaunchResultIsReturnedWithItsLineAndAnEmptiedHandle) {
  host.script.launchResult = -5;
  auto process = std::make_unique<CWanEmulationProcess>();
  // The buffer is filled with a visible byte to show that a failed launch clears the first one and
  // leaves the other 99 alone.
  std::memset(process->m_launchHandle, 'x', NW_LAUNCH_HANDLE_SIZE);
  process->m_state = WAN_PROCESS_READY;

  EXPECT_EQ(process->Launch(), -5);

  EXPECT_THAT(host.logLines(), ElementsAre(LaunchFailed(-5)));
  EXPECT_THAT(host.callsTo(Entry::EventWait), IsEmpty());
  std::string expected(NW_LAUNCH_HANDLE_SIZE, 'x');
  expected[0] = '\0';
  EXPECT_EQ(HandleOf(*process), expected);
  // A failed launch call leaves the state as it was, unlike a failed wait, which sets it to down
  // as the first row of kWaitEndCases shows.
  EXPECT_EQ(process->m_state, WAN_PROCESS_READY);
  host.clearCalls();
  process.reset();
  // The host kept no callback for a launch that failed, so there is nothing to detach.
  EXPECT_THAT(steps(), ElementsAre("event_close"));
}

TEST_F(EmulationProcessTest, WithoutATriggerLaunchMakesNoEventCallAndReturnsAtOnce) {
  // Launch then has nothing to wait on: it returns 0 before any status has arrived, and the state
  // becomes ready later through the callback.
  host.script.createEvents = false;
  auto process = std::make_unique<CWanEmulationProcess>();
  EXPECT_EQ(process->m_launchTrigger, nullptr);

  EXPECT_EQ(process->Launch(), 0);

  EXPECT_THAT(host.entries(),
              ElementsAre(Entry::EventCreate, Entry::GetAttribute, Entry::ProcessLaunch));
  host.clearCalls();
  deliver(*process, kReady);
  EXPECT_THAT(host.logLines(), ElementsAre(kReadyLine));
  EXPECT_EQ(process->m_state, WAN_PROCESS_READY);
  host.clearCalls();
  process.reset();
  EXPECT_THAT(steps(), ElementsAre(Detach(1), KillOf(1)));
}

// ---------------------------------------------------------------------------
// Launches whose wait ends without a ready process: by a failed wait, by a
// status during the wait, or by one before the launch call is back. Each
// leaves the launch's handle emptied and the callback held until destruction,
// which detaches it under the name the host gave and closes the trigger, with
// nothing left to kill.

struct WaitEndCase {
  const char* name;
  // The members have defaults so that a row names just what differs. Designated initializers must
  // follow the order of declaration, so a new member has to be placed with the rows in mind.
  std::vector<std::int32_t> statusesAfterLaunch = {};
  bool statusesBeforeLaunchReturns = false;
  std::optional<std::int32_t> eventWaitResult = std::nullopt;
  // A status of the launch that the host reports as the wait begins.
  std::optional<std::int32_t> statusAtWait = std::nullopt;
  std::int32_t stateBefore = WAN_PROCESS_DOWN;
  std::int32_t launchResult = 0;
  // The log lines, once every status has been delivered.
  std::vector<LogLine> lines = {};
};

void PrintTo(const WaitEndCase& row, std::ostream* out) { *out << row.name; }

// A wait result of 1 makes Launch return -1. A start failure returns 0 instead, because its status
// fired the trigger and the wait itself succeeded; the process is down all the same.
const WaitEndCase kWaitEndCases[] = {
    {.name = "FailedWaitGivesMinusOneWithoutALine", .eventWaitResult = 1,
     .stateBefore = WAN_PROCESS_READY, .launchResult = -1},
    {.name = "StartFailedDuringTheWaitFiresTheTrigger", .statusesAfterLaunch = {kStartFailed},
     .launchResult = 0, .lines = {kStatusFailure, kSetTrigger, kFired}},
    {.name = "KilledDuringTheWaitEmptiesTheHandleAndTheWaitFails", .eventWaitResult = 1,
     .statusAtWait = kKilled, .launchResult = -1, .lines = {kKilledLine}},
    // The host empties the handle through a status before Launch has even
    // seen it filled; the detach must still name the launch the host made.
    {.name = "StatusBeforeTheLaunchCallReturnsStillLeavesTheLaunchNamedForTheDetach",
     .statusesAfterLaunch = {kExited}, .statusesBeforeLaunchReturns = true, .eventWaitResult = 1,
     .launchResult = -1, .lines = {kStatusNote}},
};

class WaitEndTest : public EmulationProcessTest,
                    public ::testing::WithParamInterface<WaitEndCase> {};

TEST_P(WaitEndTest, EmptiesTheHandleAndDestructionOnlyDetaches) {
  const WaitEndCase& row = GetParam();
  host.script.statusesAfterLaunch = row.statusesAfterLaunch;
  host.script.statusesBeforeLaunchReturns = row.statusesBeforeLaunchReturns;
  host.script.eventWaitResult = row.eventWaitResult;
  if (row.statusAtWait) {
    // The status is posted and drained inside the wait call, so it has been handled completely
    // before the wait gives its scripted failure.
    host.script.onCall = [this, &row](const Call& call) {
      if (call.entry != Entry::EventWait) return;
      host.postStatus(FakeHost::HandleText(1), *row.statusAtWait);
      host.drainStatuses();
    };
  }
  auto process = std::make_unique<CWanEmulationProcess>();
  process->m_state = row.stateBefore;

  EXPECT_EQ(process->Launch(), row.launchResult);
  // As the per-thread start sees them, before the status thread has finished.
  EXPECT_EQ(process->m_state, WAN_PROCESS_DOWN);
  // By now the emptied handle no longer names the launch, so the controller must have kept the
  // host's name elsewhere for the detach that is expected below.
  EXPECT_EQ(HandleOf(*process), HandleBytes(1, true));
  host.drainStatuses();
  host.script.onCall = nullptr;

  EXPECT_THAT(host.logLines(), ElementsAreArray(row.lines));
  EXPECT_EQ(process->m_state, WAN_PROCESS_DOWN);
  EXPECT_EQ(HandleOf(*process), HandleBytes(1, true));
  // The process may still be running and reporting: the host keeps the
  // callback until destruction detaches it.
  EXPECT_THAT(host.heldStatusContexts(), ElementsAre(process.get()));
  host.clearCalls();
  process.reset();
  // There is no kill, since the handle is empty, but the detach still happens. Skipping it would
  // leave the host with the address of a destroyed controller.
  EXPECT_THAT(steps(), ElementsAre(Detach(1), "event_close"));
  EXPECT_THAT(host.heldStatusContexts(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(WaitEnds, WaitEndTest, ::testing::ValuesIn(kWaitEndCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---------------------------------------------------------------------------
// Kill.

TEST_F(EmulationProcessTest, KillWithAnEmptyHandleMakesNoHostCall) {
  CWanEmulationProcess process;
  host.clearCalls();
  process.Kill();
  // An empty handle makes Kill return before the detach as well, so it can be called on a
  // controller that was not launched.
  EXPECT_THAT(host.calls(), IsEmpty());
}

TEST_F(EmulationProcessTest, KillDetachesThenStopsAndEmptiesTheHandleOnce) {
  host.script.statusesAfterLaunch = {kReady};
  auto process = std::make_unique<CWanEmulationProcess>();
  ASSERT_EQ(process->Launch(), 0);
  host.drainStatuses();
  host.clearCalls();

  process->Kill();

  // The detach comes first so that no status reaches the controller while the process is being
  // stopped.
  EXPECT_THAT(steps(), ElementsAre(Detach(1), KillOf(1)));
  EXPECT_EQ(HandleOf(*process), HandleBytes(1, true));
  // Kill empties the handle but does not write the state; whether there is something to stop is
  // read from the handle.
  EXPECT_EQ(process->m_state, WAN_PROCESS_READY);
  host.clearCalls();
  process->Kill();
  EXPECT_THAT(host.calls(), IsEmpty());
  process.reset();
  EXPECT_THAT(steps(), ElementsAre("event_close"));
}

TEST_F(EmulationProcessTest, FailedKillLogsItsResultAndKeepsTheHandle) {
  host.script.createEvents = false;
  // For a kill any result but 0 seen here is a failure, so 3 is logged. A launch differs: there a
  // positive result such as 7 means success.
  host.script.killResult = 3;
  auto process = std::make_unique<CWanEmulationProcess>();
  ASSERT_EQ(process->Launch(), 0);
  deliver(*process, kReady);
  host.clearCalls();

  process->Kill();

  EXPECT_THAT(steps(), ElementsAre(Detach(1), KillOf(1), Step(KillFailed(3))));
  EXPECT_EQ(HandleOf(*process), HandleBytes(1, false));
  EXPECT_EQ(process->m_state, WAN_PROCESS_READY);
  // Destruction tries again, since the handle still names a process.
  host.clearCalls();
  process.reset();
  // The second attempt detaches again before it kills, so a repeated detach for the same launch
  // must be acceptable to the host.
  EXPECT_THAT(steps(), ElementsAre(Detach(1), KillOf(1), Step(KillFailed(3))));
  EXPECT_THAT(host.heldStatusContexts(), IsEmpty());
}

TEST_F(EmulationProcessTest, StatusThatEmptiesTheHandleBeforeTheDetachLeavesNothingToKill) {
  host.script.createEvents = false;
  auto process = std::make_unique<CWanEmulationProcess>();
  ASSERT_EQ(process->Launch(), 0);
  // Delivers an exit status from within the detach call, the last moment at which the callback is
  // still in place.
  host.script.onCall = [this](const Call& call) {
    if (call.entry != Entry::ProcessSetStatusCallback) return;
    host.postStatus(call.texts[0], kExited);
    host.drainStatuses();
  };
  host.clearCalls();

  process->Kill();

  // No kill follows: Kill has to look at the handle again after the detach, because the status
  // emptied it in the meantime.
  EXPECT_THAT(steps(), ElementsAre(Detach(1), Step(kStatusNote)));
  EXPECT_EQ(process->m_state, WAN_PROCESS_DOWN);
  host.script.onCall = nullptr;
  host.clearCalls();
  process.reset();
  // The launch is already detached, the handle is empty and no trigger was created, so destruction
  // has no host call left to make.
  EXPECT_THAT(host.calls(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Statuses from the host's thread racing the load threads.

struct RaceCase {
  const char* name;
  bool trigger;
  // Statuses the host reports after each launch, in this order, while Launch may be waiting.
  std::vector<std::int32_t> duringWait;
  // Bounds the fake's real wait; a short one lets some waits time out.
  std::uint32_t waitCapMs;
  // Whether every Launch must succeed.
  bool allSucceed;
};

void PrintTo(const RaceCase& row, std::ostream* out) { *out << row.name; }

class RaceTest : public EmulationProcessTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(RaceTest, NoStatusReachesADestroyedControllerOrAClosedTrigger) {
  const RaceCase& param = GetParam();
  host.script.createEvents = param.trigger;
  host.script.statusesAfterLaunch = param.duringWait;
  host.script.waitCapMs = param.waitCapMs;
  // Statuses that race destruction: one posted as the detach begins (it may
  // be delivered before the detach takes hold, or be dropped), and one after
  // the detach, which must be dropped.
  host.script.onCall = [this](const Call& call) {
    if (call.entry == Entry::ProcessSetStatusCallback) {
      host.postStatus(call.texts[0], kReady);
      host.postStatus(call.texts[0], kCrashed);
    } else if (call.entry == Entry::ProcessKill) {
      host.postStatus(call.texts[0], kStartFailed);
    }
  };

  constexpr int kThreads = 8;
  constexpr int kControllersPerThread = 25;
  // Atomic because the worker threads add to it concurrently; it is checked after they have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kControllersPerThread; ++i) {
        auto process = std::make_unique<CWanEmulationProcess>();
        const std::int32_t result = process->Launch();
        // With a launch that succeeds, 0 and -1 are the two possible results: the wait ended by
        // the trigger, or it did not.
        if (result != 0 && result != -1) failures.fetch_add(1);
        if (param.allSucceed && result != 0) failures.fetch_add(1);
        // Statuses just after Launch returns, racing the destruction below.
        const std::string handle = host.launchHandleOf(process.get());
        const std::int32_t late[] = {kReady, kExited, kKilled, kStartFailed, 65};
        // Walks through the five statuses in a different phase for each thread: t = 2 and i = 4
        // give 6 % 5 = 1, which is kExited.
        host.postStatus(handle, late[(t + i) % 5]);
        host.postStatus(handle, kReady);
        process.reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Delivers or drops whatever is still queued for controllers that are gone, so a late callback
  // would happen before the checks below.
  host.drainStatuses();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_THAT(host.heldStatusContexts(), IsEmpty());
  EXPECT_EQ(host.undetachedLaunches(), 0u);
  EXPECT_EQ(host.liveEvents(), 0u);
  // Exactly one detach per launch.
  EXPECT_EQ(host.callsTo(Entry::ProcessSetStatusCallback).size(),
            static_cast<std::size_t>(kThreads * kControllersPerThread));
  EXPECT_EQ(host.callsTo(Entry::ProcessLaunch).size(),
            static_cast<std::size_t>(kThreads * kControllersPerThread));
  host.script.onCall = nullptr;
}

// The rows with a cap of 1 may time out, so they do not demand success. An exited status does not
// fire the trigger, so its wait has nothing to end it early. In the first row, status 1 is passed
// over and the ready status after it ends the wait.
INSTANTIATE_TEST_SUITE_P(
    Races, RaceTest,
    ::testing::Values(RaceCase{"ReadyDuringTheWait", true, {1, kReady}, 10000, true},
                      RaceCase{"StartFailedDuringTheWait", true, {kStartFailed}, 10000, true},
                      RaceCase{"ReadyOrTimeOut", true, {18, kReady}, 1, false},
                      RaceCase{"ExitedThenTimeOut", true, {kExited}, 1, false},
                      RaceCase{"NoTrigger", false, {kReady, 65}, 10000, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace fakehost

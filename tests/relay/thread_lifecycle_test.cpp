/*
 * Drives the plug-in's per-thread start and end, and the P2P message handler between them, against
 * the recording fake host. A start launches the process, opens a client, registers the handler and
 * stores the three results in thread slots; the handler and the end find them there on the same
 * thread. Tests script the host, run a start and an end, and compare the recorded calls and log
 * lines. Later groups make single host calls throw and check that everything acquired is still
 * released once.
 */
#include "relay/thread_lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/exceptions.h"
#include "plugin_fixture.h"
#include "relay/wan_emulation_process.h"
#include "strandkit/strandkit.h"

namespace fakehost {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kForwarded[] =
    "Wan Emulation: the P2P message passed from controller to \"wan emulation\" process";
constexpr char kNoClient[] =
    "Wan Emulation: Cannot send the P2P message, because the WanEmulationServiceClient is NULL";

// The line that thread_init itself adds when a start fails. It carries neither text nor arguments,
// so it can be compared whole wherever it is expected.
const LogLine kThreadInitFailed{WAN_LOG_FAILURE, WAN_MSG_THREAD_INIT_FAILED, "", {}};

// Slot accesses are recorded in the same log as the host calls, so tests about the order of host
// calls filter them out first.
bool IsPlatformCall(Entry entry) {
  return entry == Entry::MtlsGet || entry == Entry::MtlsSet || entry == Entry::MtlsAlloc ||
         entry == Entry::MtlsFree;
}

class ThreadLifecycleTest : public PluginTest {
 protected:
  void SetUp() override {
    host.script.attributes["controllerhost"] = "controller.example";
    host.script.statusesAfterLaunch = {static_cast<std::int32_t>(LNCH_STATUS_READY)};
    descriptor = Start();
    // Drops what Start recorded, so that the indexes and counts in the tests begin with the thread
    // start.
    host.clearCalls();
  }
  void TearDown() override {
    PluginTest::TearDown();
    // These zero counts are the leak check for the tests of this fixture, including those where a
    // start or an end is broken off by an exception.
    EXPECT_EQ(host.liveEvents(), 0u);
    EXPECT_EQ(host.liveClients(), 0u);
    EXPECT_EQ(host.liveRegistrations(), 0u);
    EXPECT_THAT(host.heldStatusContexts(), IsEmpty());
  }

  // The host calls of the recorded log, without the strandkit ones.
  std::vector<Entry> hostEntries() const {
    std::vector<Entry> result = host.entries();
    std::erase_if(result, IsPlatformCall);
    return result;
  }

  std::vector<Call> stores() const { return host.callsTo(Entry::MtlsSet); }

  const ExtensionDescriptor* descriptor = nullptr;
};

TEST_F(ThreadLifecycleTest, WithoutAProcessSlotTheThreadRunsWithoutEmulation) {
  // Values of an earlier life of this thread, which the start must overwrite.
  int stale = 0;
  // These stores are recorded too, hence the clearCalls below; otherwise stores() would return
  // five entries instead of three.
  mtls_set(g_handlerSlot, &stale);
  mtls_set(g_clientSlot, &stale);
  g_processSlot = -1;
  host.clearCalls();

  EXPECT_EQ(descriptor->thread_init(), 0);

  EXPECT_THAT(hostEntries(), IsEmpty());
  const std::vector<Call> written = stores();
  ASSERT_EQ(written.size(), 3u);
  // The start writes the process slot even though its index is -1, and it clears the handler and
  // client slots, which replaces the stale pointers with null.
  const std::int32_t order[] = {-1, g_handlerSlot, g_clientSlot};
  for (std::size_t i = 0; i < 3; ++i) {
    // Arguments are recorded as std::uintptr_t, so index -1 comes back as a large unsigned value;
    // narrowing it to 32 bits gives -1 again.
    EXPECT_EQ(static_cast<std::int32_t>(written[i].args[0]), order[i]);
    EXPECT_EQ(written[i].args[1], 0u);
  }
  EXPECT_EQ(mtls_get(g_clientSlot), nullptr);
  EXPECT_EQ(descriptor->thread_term(), 0);
  EXPECT_THAT(hostEntries(), IsEmpty());
  descriptor->term();
}

class LaunchFailureTest : public ThreadLifecycleTest,
                          public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(LaunchFailureTest, DestroysTheControllerLogsOnceAndReturnsMinusOne) {
  host.script.launchResult = GetParam();

  // The host's code does not reach the caller: -5, -1 and INT32_MIN all come back as -1.
  EXPECT_EQ(descriptor->thread_init(), -1);

  const std::vector<LogLine> lines = host.logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id, WAN_MSG_OPERATION_FAILED);  // the controller's own line
  EXPECT_EQ(lines[1], kThreadInitFailed);
  const std::vector<Entry> entries = hostEntries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), Entry::P2POpenClient), 0);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), Entry::P2PRegisterHandler), 0);
  // Nothing was stored, so the thread_term below finds empty slots and has nothing to release; the
  // start had to destroy the controller itself.
  EXPECT_THAT(stores(), IsEmpty());
  EXPECT_EQ(host.liveEvents(), 0u);  // the controller is gone, trigger and all
  EXPECT_EQ(descriptor->thread_term(), 0);
  descriptor->term();
}

INSTANTIATE_TEST_SUITE_P(Codes, LaunchFailureTest, ::testing::Values(-5, -1, INT32_MIN),
                         [](const auto& testCase) {
                           // Test names may not contain a minus sign, so -5 becomes Minus5.
                           // INT32_MIN gets a name of its own because negating it would overflow.
                           return testCase.param == INT32_MIN ? std::string("Int32Min")
                                                              : "Minus" + std::to_string(-testCase.param);
                         });

TEST_F(ThreadLifecycleTest, SuccessfulStartOpensThenRegistersThenStoresInOrder) {
  EXPECT_EQ(descriptor->thread_init(), 0);

  // Copied before the mtls_get below, which adds an entry of its own; calls.back() must still be
  // the last call of the start.
  const std::vector<Call> calls = host.calls();
  auto* process = static_cast<CWanEmulationProcess*>(mtls_get(g_processSlot));
  ASSERT_NE(process, nullptr);
  auto open = std::find_if(calls.begin(), calls.end(),
                           [](const Call& c) { return c.entry == Entry::P2POpenClient; });
  ASSERT_NE(open, calls.end());
  ASSERT_NE(open + 1, calls.end());
  // The log is searched unfiltered, so the registration has to follow the opening directly,
  // without even a slot access in between.
  const Call& registering = *(open + 1);
  EXPECT_EQ(open->texts, (std::vector<std::string>{"MWanEmulationService", "launch-1"}));

  EXPECT_EQ(registering.entry, Entry::P2PRegisterHandler);
  EXPECT_EQ(registering.texts[0], "MWanEmulationService");
  EXPECT_EQ(registering.args[1], 0u);
  EXPECT_EQ(registering.args[2], reinterpret_cast<std::uintptr_t>(&cbP2PMessage));

  const std::vector<Call> written = stores();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(static_cast<std::int32_t>(written[0].args[0]), g_processSlot);
  // The slot holds the controller's own address, which is what the end later reads back to destroy
  // it.
  EXPECT_EQ(written[0].args[1], reinterpret_cast<std::uintptr_t>(process));
  EXPECT_EQ(static_cast<std::int32_t>(written[1].args[0]), g_handlerSlot);
  EXPECT_NE(written[1].args[1], 0u);
  EXPECT_EQ(static_cast<std::int32_t>(written[2].args[0]), g_clientSlot);
  EXPECT_NE(written[2].args[1], 0u);
  // Stores come after every host call of the start.
  EXPECT_EQ(calls.back().entry, Entry::MtlsSet);

  EXPECT_EQ(descriptor->thread_term(), 0);
  descriptor->term();
}

// Status 4 fires the trigger too: the start goes on, and the host is shown the
// handle as the status left it.
TEST_F(ThreadLifecycleTest, StartGoesOnAfterAStartFailureStatus) {
  host.script.statusesAfterLaunch = {static_cast<std::int32_t>(LNCH_STATUS_START_FAILED)};

  EXPECT_EQ(descriptor->thread_init(), 0);

  const std::vector<Call> opens = host.callsTo(Entry::P2POpenClient);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].texts[1], "");  // the first byte is zero: no process
  auto* process = static_cast<CWanEmulationProcess*>(mtls_get(g_processSlot));
  ASSERT_NE(process, nullptr);
  // A start failure status ends the wait like a ready one, so thread_init returns 0 and stores the
  // controller although its process is down.
  EXPECT_EQ(process->m_state, WAN_PROCESS_DOWN);
  EXPECT_EQ(descriptor->thread_term(), 0);
  descriptor->term();
}

TEST_F(ThreadLifecycleTest, EndStopsTheProcessThenUnregistersThenClosesTheClient) {
  ASSERT_EQ(descriptor->thread_init(), 0);
  host.clearCalls();

  EXPECT_EQ(descriptor->thread_term(), 0);

  const std::vector<Entry> entries = hostEntries();
  // Gives the index of the first such entry, or entries.size() when there is none. A missing
  // unregistration would therefore pass the two comparisons below; the check on the last two
  // entries rules that out.
  auto at = [&](Entry entry) {
    return std::find(entries.begin(), entries.end(), entry) - entries.begin();
  };
  ASSERT_EQ(std::count(entries.begin(), entries.end(), Entry::ProcessKill), 1);
  EXPECT_LT(at(Entry::ProcessKill), at(Entry::P2PUnregisterHandler));
  // Closing the trigger is the last step of destroying the controller, so this shows it is
  // completely gone before the handler is unregistered.
  EXPECT_LT(at(Entry::EventClose), at(Entry::P2PUnregisterHandler));
  EXPECT_EQ(entries.end()[-2], Entry::P2PUnregisterHandler);
  EXPECT_EQ(entries.back(), Entry::P2PCloseClient);
  EXPECT_EQ(host.callsTo(Entry::ProcessKill)[0].args[1], kKillTimeoutMs);
  // Nothing released stays behind in a slot.
  for (const std::int32_t slot : {g_processSlot, g_handlerSlot, g_clientSlot})
    EXPECT_EQ(mtls_get(slot), nullptr) << "slot " << slot;
  descriptor->term();
}

// A host may run load threads on pooled OS threads: a later load thread on the
// same OS thread whose start fails before it stores anything must not find the
// earlier thread's values again.
struct EarlyFailure {
  const char* name;
  std::int32_t launchResult;
  std::optional<std::int32_t> waitResult;
  std::int32_t startResult;
};

void PrintTo(const EarlyFailure& param, std::ostream* out) { *out << param.name; }

class PooledThreadTest : public ThreadLifecycleTest,
                         public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(PooledThreadTest, EndEmptiesTheSlotsSoALaterFailedStartReleasesNothingTwice) {
  const EarlyFailure& row = GetParam();
  // The values start at 1, which neither a start nor an end returns here, so a result that was not
  // written cannot pass for a real one.
  std::int32_t firstStart = 1, firstEnd = 1, secondStart = 1, secondEnd = 1;
  // Starts non-null for the same reason: the null expected below must come from the slot.
  void* leftInSlots = &firstStart;
  // Both lives run on one OS thread because slot values belong to the thread; a second std::thread
  // would begin with empty slots and prove nothing.
  std::thread pooled([&] {
    firstStart = descriptor->thread_init();
    firstEnd = descriptor->thread_term();
    host.script.launchResult = row.launchResult;
    host.script.eventWaitResult = row.waitResult;
    secondStart = descriptor->thread_init();
    // Leaves the calls of the second end alone in the log, so a second release of the first life's
    // client or registration would show up there.
    host.clearCalls();
    secondEnd = descriptor->thread_term();
    leftInSlots = mtls_get(g_processSlot);
  });
  pooled.join();

  EXPECT_EQ(firstStart, 0);
  EXPECT_EQ(firstEnd, 0);
  EXPECT_EQ(secondStart, row.startResult);
  EXPECT_EQ(secondEnd, 0);
  EXPECT_EQ(leftInSlots, nullptr);
  EXPECT_THAT(hostEntries(), IsEmpty());  // the second end had nothing to release
  descriptor->term();
}

// Both rows end with -1: a launch result of -5 is not passed on, and a wait result of 1 makes
// Launch itself return -1.
INSTANTIATE_TEST_SUITE_P(
    SecondStarts, PooledThreadTest,
    ::testing::Values(EarlyFailure{"LaunchFails", -5, std::nullopt, -1},
                      EarlyFailure{"WaitTimesOut", 0, 1, -1}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ThreadLifecycleTest, EndOnAThreadThatHoldsNothingOnlyReadsItsSlots) {
  std::int32_t result = -1;
  // A fresh thread has stored nothing, so the end gets null from its slots. Joining at once makes
  // result readable without a lock.
  std::thread([&] { result = descriptor->thread_term(); }).join();

  EXPECT_EQ(result, 0);
  // One read for each of the three slots and no write: empty slots are left alone.
  EXPECT_THAT(host.entries(), ElementsAre(Entry::MtlsGet, Entry::MtlsGet, Entry::MtlsGet));
  descriptor->term();
}

TEST_F(ThreadLifecycleTest, WithoutAClientMessagesAreDroppedWithTheirLine) {
  host.script.openClients = false;
  // A missing client does not fail the start; it stores null in the client slot and the handler
  // deals with that for each message.
  ASSERT_EQ(descriptor->thread_init(), 0);
  EXPECT_EQ(mtls_get(g_clientSlot), nullptr);
  host.clearCalls();

  const char message[] = "shape 10ms";
  EXPECT_EQ(cbP2PMessage(nullptr, message, sizeof message), kP2PNoClient);

  EXPECT_THAT(host.logLines(), ElementsAre(LogLine{WAN_LOG_NOTE, WAN_MSG_TEXT, kNoClient, {}}));
  EXPECT_THAT(host.callsTo(Entry::P2PSend), IsEmpty());
  host.clearCalls();
  EXPECT_EQ(descriptor->thread_term(), 0);
  EXPECT_THAT(host.callsTo(Entry::P2PCloseClient), IsEmpty());
  // The registration is held separately from the client, so it is still released when no client
  // was opened.
  EXPECT_EQ(host.callsTo(Entry::P2PUnregisterHandler).size(), 1u);
  descriptor->term();
}

TEST_F(ThreadLifecycleTest, WithoutARegistrationTheEndSkipsTheUnregistration) {
  // The mirror case: the start succeeds with a null registration, and the end closes the client
  // without trying to unregister anything.
  host.script.registerHandlers = false;
  ASSERT_EQ(descriptor->thread_init(), 0);
  host.clearCalls();
  EXPECT_EQ(descriptor->thread_term(), 0);
  EXPECT_THAT(host.callsTo(Entry::P2PUnregisterHandler), IsEmpty());
  EXPECT_EQ(host.callsTo(Entry::P2PCloseClient).size(), 1u);
  descriptor->term();
}

TEST_F(ThreadLifecycleTest, WithoutAHostContextTheStartFailsAndCallsNothing) {
  // Removes the binding to the host by hand. The pointer is set to null as well, since that is
  // what the start can test.
  delete g_hostContext;
  g_hostContext = nullptr;
  host.clearCalls();
  EXPECT_EQ(wan_emulation_thread_init(), -1);
  // Without a context there is no host to log through, so -1 is the sole sign of the failure.
  EXPECT_THAT(host.calls(), IsEmpty());
}

// ---------------------------------------------------------------------------

// The handler's first argument is the host's own; whatever it holds, the
// message goes out the same way.
class ForwardingTest : public ThreadLifecycleTest,
                       public ::testing::WithParamInterface<std::uintptr_t> {};

TEST_P(ForwardingTest, LogsThenSendsTheArgumentsUnchangedAndReturnsTheSendResult) {
  host.script.sendResult = 42;
  ASSERT_EQ(descriptor->thread_init(), 0);
  // Read before clearCalls, so this slot access is not among the calls that are compared below.
  void* client = mtls_get(g_clientSlot);
  host.clearCalls();

  const char message[] = "delay 120 jitter 5";
  // The text has 18 characters but 7 is passed, so a handler that measured the text itself instead
  // of forwarding the given length would fail.
  EXPECT_EQ(cbP2PMessage(reinterpret_cast<void*>(GetParam()), message, 7), 42);

  const std::vector<Call> calls = host.calls();
  std::vector<Call> hostCalls;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(hostCalls),
               [](const Call& c) { return !IsPlatformCall(c.entry); });
  ASSERT_EQ(hostCalls.size(), 2u);
  EXPECT_EQ(hostCalls[0].log, (LogLine{WAN_LOG_NOTE, WAN_MSG_TEXT, kForwarded, {}}));
  EXPECT_EQ(hostCalls[1].entry, Entry::P2PSend);
  // The message is compared by address: the handler hands on the caller's own buffer, not a copy.
  EXPECT_EQ(hostCalls[1].args,
            (std::vector<std::uintptr_t>{reinterpret_cast<std::uintptr_t>(client),
                                         reinterpret_cast<std::uintptr_t>(message), 7}));
  EXPECT_EQ(descriptor->thread_term(), 0);
  descriptor->term();
}

INSTANTIATE_TEST_SUITE_P(FirstArguments, ForwardingTest,
                         ::testing::Values(std::uintptr_t{0}, std::uintptr_t{0xdeadbeef},
                                           ~std::uintptr_t{0}),
                         [](const auto& testCase) {
                           if (testCase.param == 0) return std::string("Null");
                           return testCase.param == ~std::uintptr_t{0} ? std::string("AllBitsSet")
                                                                       : std::string("Deadbeef");
                         });

// ---------------------------------------------------------------------------

// A CWanEmulationException thrown by a service that the start calls, at each
// call in turn.
struct ThrowCase {
  const char* name;
  Entry entry;
  int occurrence;  // 1 for the first call of that entry on the load thread
};

void PrintTo(const ThrowCase& param, std::ostream* out) {
  *out << param.name;
}

class ExceptionGuardTest : public ThreadLifecycleTest,
                           public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ExceptionGuardTest, BecomesTheResultWithOneLineAndLeavesNothingBehind) {
  const ThrowCase& param = GetParam();
  // Thrown as a pointer, so the object stays on the heap and belongs to this test. The start reads
  // its result code and must not delete it.
  auto* exception = new CWanEmulationException(7);
  const std::thread::id loadThread = std::this_thread::get_id();
  // The hook stays in place for the whole test: the status thread may still
  // be reporting. It only ever counts and throws on the load thread.
  int seen = 0;
  bool thrown = false;
  host.script.onCall = [&](const Call& call) {
    // Once thrown is set the hook lets everything through, so the calls the start makes to clean
    // up after the exception succeed.
    if (call.thread != loadThread || call.entry != param.entry || thrown) return;
    if (++seen == param.occurrence) {
      thrown = true;
      throw exception;
    }
  };

  const std::int32_t result = descriptor->thread_init();

  ASSERT_TRUE(thrown) << "the start made no such call";
  EXPECT_EQ(result, 7);
  const std::vector<LogLine> lines = host.logLines();
  // Counted instead of comparing the whole log, because the lines before it depend on how far the
  // start had come when the exception hit.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kThreadInitFailed), 1);
  EXPECT_EQ(exception->m_resultCode, 7);  // still alive: the start does not free it
  delete exception;

  // What the start had stored is the end's to release; the rest the start
  // released itself. The fixture checks that nothing is left and nothing was
  // released twice.
  EXPECT_EQ(descriptor->thread_term(), 0);
  descriptor->term();
}

// Listed in the order the start makes the calls. The three MtlsSet rows are told apart by
// occurrence: the process slot is written first, then the handler slot, then the client slot. The
// first LogMessage on the load thread is the trigger line, as the status lines come from another
// thread.
const ThrowCase kStartCalls[] = {
    {"EventCreate", Entry::EventCreate, 1},
    {"GetAttribute", Entry::GetAttribute, 1},
    {"EventReset", Entry::EventReset, 1},
    {"ProcessLaunch", Entry::ProcessLaunch, 1},
    {"EventWait", Entry::EventWait, 1},
    {"TriggerFiredLine", Entry::LogMessage, 1},
    {"OpenClient", Entry::P2POpenClient, 1},
    {"RegisterHandler", Entry::P2PRegisterHandler, 1},
    {"StoreProcess", Entry::MtlsSet, 1},
    {"StoreRegistration", Entry::MtlsSet, 2},
    {"StoreClient", Entry::MtlsSet, 3},
};

INSTANTIATE_TEST_SUITE_P(EveryCallOfTheStart, ExceptionGuardTest, ::testing::ValuesIn(kStartCalls),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// An exception of the host's own type, which the guard does not catch.
struct HostFault {
  int serial;
};

// Throws `fault` from the first call that `param` names on the calling thread;
// sets `thrown` when it did.
std::function<void(const Call&)> ThrowOnce(const ThrowCase& param, HostFault fault, bool& thrown) {
  // The thread is noted when ThrowOnce is called, so call it on the thread that will run the
  // start. The count lives inside the closure, which is why it is mutable; thrown is held by
  // reference and must outlive the hook.
  return [param, fault, &thrown, seen = 0,
          loadThread = std::this_thread::get_id()](const Call& call) mutable {
    if (call.thread != loadThread || call.entry != param.entry || thrown) return;
    if (++seen == param.occurrence) {
      thrown = true;
      throw fault;
    }
  };
}

class ForeignExceptionTest : public ThreadLifecycleTest,
                             public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ForeignExceptionTest, PassesOnUnchangedAfterTheStartReleasedWhatNoSlotHolds) {
  bool thrown = false;
  host.script.onCall = ThrowOnce(GetParam(), HostFault{4711}, thrown);

  int serial = 0;
  // The start must not turn this exception into a result code. It destroys what it has not yet
  // stored and lets the exception travel on to its caller.
  try {
    descriptor->thread_init();
    ADD_FAILURE() << "the start returned";
  } catch (const HostFault& fault) {
    serial = fault.serial;
  }
  ASSERT_TRUE(thrown) << "the start made no such call";
  EXPECT_EQ(serial, 4711);

  // As with a caught exception, the end releases what the slots hold and the
  // fixture checks that nothing is left and nothing was released twice.
  EXPECT_EQ(descriptor->thread_term(), 0);
  descriptor->term();
}

INSTANTIATE_TEST_SUITE_P(EveryCallOfTheStart, ForeignExceptionTest,
                         ::testing::ValuesIn(kStartCalls),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A host call that throws during the end: the end still releases everything
// once, then lets the first exception go on.
struct EndThrowCase {
  const char* name;
  bool foreign;  // a HostFault rather than a CWanEmulationException*
};

void PrintTo(const EndThrowCase& param, std::ostream* out) { *out << param.name; }

class EndExceptionTest : public ThreadLifecycleTest,
                         public ::testing::WithParamInterface<EndThrowCase> {};

TEST_P(EndExceptionTest, ThrowingKillStillReleasesEverythingOnceThenPassesOn) {
  ASSERT_EQ(descriptor->thread_init(), 0);
  host.clearCalls();
  auto* exception = new CWanEmulationException(3);
  bool thrown = false;
  const bool foreign = GetParam().foreign;
  host.script.onCall = [&, loadThread = std::this_thread::get_id()](const Call& call) {
    // Throws once and on this thread alone; the remaining calls of the end go through and can
    // release the rest.
    if (call.thread != loadThread || call.entry != Entry::ProcessKill || thrown) return;
    thrown = true;
    if (foreign) throw HostFault{99};
    throw exception;
  };

  bool passedOn = false;
  try {
    descriptor->thread_term();
  } catch (CWanEmulationException* caught) {
    // Comparing the pointer shows that the same object was passed on, not a new one with an equal
    // code.
    passedOn = !foreign && caught == exception;
  } catch (const HostFault& fault) {
    passedOn = foreign && fault.serial == 99;
  }
  // The test owns the object in both rows; in the foreign row it was not thrown at all.
  delete exception;

  EXPECT_TRUE(passedOn);
  const std::vector<Entry> entries = hostEntries();
  // Two things would break the count of one: an end that stops at the throwing kill gives 0 for
  // the later entries, and a destructor that tries again gives 2 for the kill.
  for (const Entry once : {Entry::ProcessSetStatusCallback, Entry::ProcessKill,
                           Entry::EventClose, Entry::P2PUnregisterHandler,
                           Entry::P2PCloseClient})
    EXPECT_EQ(std::count(entries.begin(), entries.end(), once), 1) << EntryName(once);
  descriptor->term();
}

INSTANTIATE_TEST_SUITE_P(Kinds, EndExceptionTest,
                         ::testing::Values(EndThrowCase{"PluginException", false},
                                           EndThrowCase{"HostException", true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ThreadLifecycleTest, ExceptionOnTheLaunchFailurePathIsCaughtToo) {
  host.script.launchResult = -9;
  auto* exception = new CWanEmulationException(11);
  host.script.onCall = [&](const Call& call) {
    // Throws from within the controller's own failure line, that is, while the start is already
    // handling a failed launch.
    if (call.log && call.log->id == WAN_MSG_OPERATION_FAILED) throw exception;
  };

  // The exception's code 11 takes the place of the -1 that a failed launch would otherwise give.
  EXPECT_EQ(descriptor->thread_init(), 11);
  // The hook holds the pointer by reference, so it is removed before the object is deleted; it
  // could otherwise throw a dangling pointer.
  host.script.onCall = nullptr;
  delete exception;
  EXPECT_EQ(host.logLines().back(), kThreadInitFailed);
  EXPECT_EQ(descriptor->thread_term(), 0);
  descriptor->term();
}

// ---------------------------------------------------------------------------

TEST_F(ThreadLifecycleTest, ManyLoadThreadsEachRelayToTheirOwnClient) {
  constexpr int kThreads = 64;
  constexpr int kMessages = 20;
  struct Seen {
    std::thread::id id;
    void* client = nullptr;
    std::int32_t start = -1;
    int delivered = 0;
  };
  // Sized before the first thread starts, so no element moves, and each thread writes its own
  // element. The results are read after the joins, so no lock is needed.
  std::vector<Seen> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      Seen& mine = seen[static_cast<std::size_t>(t)];
      mine.id = std::this_thread::get_id();
      mine.start = descriptor->thread_init();
      mine.client = mtls_get(g_clientSlot);
      for (int m = 0; m < kMessages; ++m) {
        const std::string message = std::to_string(t) + ":" + std::to_string(m);
        if (cbP2PMessage(nullptr, message.data(), message.size()) >= 0) ++mine.delivered;
      }
      descriptor->thread_term();
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (const Seen& mine : seen) {
    EXPECT_EQ(mine.start, 0);
    EXPECT_NE(mine.client, nullptr);
    EXPECT_EQ(mine.delivered, kMessages);
  }
  const std::vector<Call> sends = host.callsTo(Entry::P2PSend);
  ASSERT_EQ(sends.size(), static_cast<std::size_t>(kThreads * kMessages));
  for (const Call& send : sends) {
    // std::stoul stops at the colon: the text 12:3 gives 12, the index of the thread that sent it.
    const std::size_t sender = std::stoul(send.texts[0]);
    ASSERT_LT(sender, seen.size());
    EXPECT_EQ(send.thread, seen[sender].id);
    // The client passed to the send must be the one from the sender's own slot, which would fail
    // if the threads shared a client.
    EXPECT_EQ(send.args[0], reinterpret_cast<std::uintptr_t>(seen[sender].client));
  }
  descriptor->term();
}

}  // namespace
}  // namespace fakehost

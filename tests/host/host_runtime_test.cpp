// The reference host's entries against real emulation processes, without the
// plug-in: what the plug-in relies on from its host.
#include "host/host_runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "channel/plugin_command.h"
#include "channel/protocol.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the host runtime the way a plug-in would: through the function pointers in its table,
// against child processes that are really started. A launch reports its statuses to a callback,
// which records them in a watcher and sets the event the test waits on; the test then opens a
// client on the launch handle, sends messages, and stops the launch by detaching the callback,
// killing the child and closing the event. Tests on the shared fixture must give back their
// launches, events and clients, because its teardown counts what is left. Derived fixtures change
// only the settings, for example to add routes or shorten the reply time-out.
const std::string kCommandLineText = nwchan::PluginCommandLine("localhost");
// Points into kCommandLineText, so it has to stay below it: objects of one file are initialised in
// the order they are defined.
const char* const kCommandLine = kCommandLineText.c_str();

// What the plug-in keeps per launch: the statuses it saw and its event.
struct Watcher {
  // Guards statuses alone. Launch() fills in the other fields before the child is started, so the
  // callback can read them without the lock.
  std::mutex mutex;
  std::vector<std::int32_t> statuses;
  NwEvent event = nullptr;
  const HostServiceTable* table = nullptr;
  NwHostInstance instance = nullptr;

  // Hands out a copy, so that a matcher can walk it while the callback may be appending another
  // status.
  std::vector<std::int32_t> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }
};

// Records the status before setting the event, so a test that wakes from Wait() finds it in
// Seen(). The context is a Watcher on the test's stack, which is why a launch still running has to
// be detached before that test returns.
void NW_CALL OnStatus(std::int32_t status, void* context) {
  auto* watcher = static_cast<Watcher*>(context);
  {
    std::lock_guard<std::mutex> lock(watcher->mutex);
    watcher->statuses.push_back(status);
  }
  reinterpret_cast<nw_event_set_fn>(watcher->table->entries[NW_HOST_EVENT_SET])(watcher->instance,
                                                                               watcher->event);
}

// With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that ended but was not
// reaped. Only -1 with ECHILD means there is no child of either kind, so a leftover zombie counts
// as a failure too.
bool NoChildren() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The lines of the runtime under test (one test at a time).
nwhost::RecordingLogSink& Log() {
  // Created on first use and kept until the process ends, so it outlives each runtime that logs to
  // it. Lines add up from test to test; a test has to compare with the count it found at its own
  // start.
  static nwhost::RecordingLogSink* sink = new nwhost::RecordingLogSink;
  return *sink;
}

class HostRuntimeTest : public ::testing::Test {
 protected:
  explicit HostRuntimeTest(nwhost::HostSettings settings = Settings()) : runtime_(std::move(settings)) {}

  static nwhost::HostSettings Settings() {
    nwhost::HostSettings settings;
    // Kill() asks for 60000 ms by default; this cap makes a child that ignores the stop cost 300
    // ms instead of a minute.
    settings.killTimeoutCapMs = 300;
    // Takes effect only in a child launched with kCrash: ReadyChildServesMessagesAndStops sends
    // five messages under the same setting and gets all five acknowledged.
    settings.crashAfterMessages = 2;
    settings.logSink = &Log();
    return settings;
  }

  // The cast is unchecked, so Fn must be the type that belongs to this index. A mismatched pair
  // still compiles and then calls the entry with the wrong signature.
  template <typename Fn>
  Fn Entry(int index) {
    return reinterpret_cast<Fn>(runtime_.table()->entries[index]);
  }
  NwEvent CreateEvent() { return Entry<nw_event_create_fn>(NW_HOST_EVENT_CREATE)(runtime_.instance(), 1); }
  // Gives 0 when the event is set, and something else when the time runs out or the event has been
  // closed.
  std::int32_t Wait(NwEvent e, std::uint32_t ms) {
    return Entry<nw_event_wait_fn>(NW_HOST_EVENT_WAIT)(runtime_.instance(), e, ms);
  }
  void CloseEvent(NwEvent e) { Entry<nw_event_close_fn>(NW_HOST_EVENT_CLOSE)(runtime_.instance(), e); }

  // The watcher is completed before the launch entry is called, because the first status can
  // arrive on another thread before that call returns. A result of 0 or more only means the launch
  // was accepted: a program that cannot be started also gives one, and its failure comes later as
  // a status. The handle buffer must hold NW_LAUNCH_HANDLE_SIZE bytes.
  std::int32_t Launch(Watcher& watcher, char* handle, const char* executable = "gx_wan_emulation.exe",
                      const char* commandLine = kCommandLine) {
    watcher.table = runtime_.table();
    watcher.instance = runtime_.instance();
    watcher.event = CreateEvent();
    return Entry<nw_process_launch_fn>(NW_HOST_PROCESS_LAUNCH)(runtime_.instance(), 0, OnStatus, &watcher,
                                                               executable, commandLine, 3, handle,
                                                               NW_LAUNCH_HANDLE_SIZE);
  }
  // A launch whose child runs with `fault`; the profile applies to the
  // launches of this thread only while the call lasts.
  std::int32_t LaunchWithFault(nwhost::Fault fault, Watcher& watcher, char* handle,
                               const char* executable = "gx_wan_emulation.exe",
                               const char* commandLine = kCommandLine) {
    nwhost::HostRuntime::SetThreadProfile(0, fault);
    const std::int32_t result = Launch(watcher, handle, executable, commandLine);
    // The profile belongs to the thread and not to runtime_, so leaving it set would pass the
    // fault on to later launches from this thread, those of following tests included.
    nwhost::HostRuntime::SetThreadProfile(-1, nwhost::Fault::kNone);
    return result;
  }
  // A null callback detaches. A status call under way is finished by the time this returns and no
  // further one comes, so the watcher and its event may go afterwards.
  void Detach(const void* handle) {
    Entry<nw_process_set_status_callback_fn>(NW_HOST_PROCESS_SET_STATUS_CALLBACK)(runtime_.instance(), handle,
                                                                                 nullptr, nullptr);
  }
  // Gives 0 when the child ended on request, kKillForced when it had to be forced, and
  // kKillUnknownLaunch when its end had already been reported and the launch released.
  std::int32_t Kill(const void* handle, std::uint32_t ms = 60000) {
    return Entry<nw_process_kill_fn>(NW_HOST_PROCESS_KILL)(runtime_.instance(), handle, ms, 0);
  }
  // Gives null for a launch that failed to start, for a service name the child does not serve, and
  // while the launch already has a client.
  NwP2PClient Open(const void* handle, const char* service = nwchan::kServiceName) {
    return Entry<nw_p2p_open_client_fn>(NW_HOST_P2P_OPEN_CLIENT)(runtime_.instance(), service, handle);
  }
  // Sends the text without its terminating zero. The result is 0 or the positive status from the
  // child's ack, or a negative error of the host when no answer was had.
  std::int32_t Send(NwP2PClient client, const char* text) {
    return Entry<nw_p2p_send_fn>(NW_HOST_P2P_SEND)(runtime_.instance(), client, text, std::strlen(text));
  }
  void CloseClient(NwP2PClient client) {
    Entry<nw_p2p_close_client_fn>(NW_HOST_P2P_CLOSE_CLIENT)(runtime_.instance(), client);
  }
  // The end of a launch as the plug-in does it.
  std::int32_t Stop(Watcher& watcher, const void* handle) {
    // The order matters: detaching first keeps the end of the child from reaching the watcher, and
    // the event is closed last, when no callback can set it any more.
    Detach(handle);
    const std::int32_t result = Kill(handle);
    CloseEvent(watcher.event);
    return result;
  }
  // Records stay available after the launch has ended, so tests read the outcome here after
  // Stop(). EXPECT_EQ does not end the function, hence the empty record in place of front() on an
  // empty list.
  nwhost::LaunchRecord OnlyLaunch() {
    const auto launches = runtime_.Launches();
    EXPECT_EQ(launches.size(), 1u);
    return launches.empty() ? nwhost::LaunchRecord{} : launches.front();
  }
  // Runs before runtime_ is destroyed, so the counts show what the test itself gave back and not
  // what the runtime's destructor would clear up.
  void TearDown() override {
    EXPECT_EQ(runtime_.RunningProcessCount(), 0);
    EXPECT_EQ(runtime_.HeldLaunchCount(), 0);
    EXPECT_EQ(runtime_.LiveEventCount(), 0);
    EXPECT_EQ(runtime_.LiveClientCount(), 0);
    EXPECT_TRUE(NoChildren());
  }

  nwhost::HostRuntime runtime_;
};

TEST_F(HostRuntimeTest, ReadyChildServesMessagesAndStops) {
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(Launch(watcher, handle), 0);
  EXPECT_NE(handle[0], '\0');
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  EXPECT_THAT(watcher.Seen(), ElementsAre(static_cast<std::int32_t>(LNCH_STATUS_READY)));

  // The plug-in may hand back a copy of the handle.
  char copy[NW_LAUNCH_HANDLE_SIZE];
  std::memcpy(copy, handle, sizeof copy);
  // Overwrites the original, so a runtime that went by the buffer's address instead of the bytes
  // in the copy could not find the launch.
  std::memset(handle, 0x5a, sizeof handle);
  NwP2PClient client = Open(copy);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Open(copy), nullptr) << "one client per launch";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Send(client, "# hello"), 0);
  EXPECT_EQ(runtime_.Counters().p2pAcks, 5u);

  EXPECT_EQ(Stop(watcher, copy), 0);
  // A client outlives its launch: sends on it fail with a negative result, but it still has to be
  // closed or teardown counts it as live.
  EXPECT_LT(Send(client, "after the stop"), 0);
  CloseClient(client);
  const auto record = OnlyLaunch();
  // KILLED stands for an end on request, gentle or not. Here forced is false and the exit code is
  // 0, so the child left by itself.
  EXPECT_EQ(record.finalStatus, LNCH_STATUS_KILLED);
  EXPECT_FALSE(record.forced);
  EXPECT_EQ(record.exitCode, 0);
  // Detached before the kill: the plug-in hears nothing of the end.
  EXPECT_THAT(watcher.Seen(), ElementsAre(static_cast<std::int32_t>(LNCH_STATUS_READY)));
}

int ThreadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // "Threads:" is 8 characters long, and stoi skips the white space after it: "Threads:\t3"
    // gives 3. If the line is not found, the function returns -1.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// At the end of a host, the status thread ends early only once no launch is
// held and no child runs; the destructor then has nothing to wait for.
TEST_F(HostRuntimeTest, TheStatusThreadEndsEarlyOnlyWhenNothingRuns) {
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(Launch(watcher, handle), 0);
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  // Kept as a baseline, since only the difference counts: the process may have threads that are
  // not the runtime's.
  const int threads = ThreadsOfThisProcess();
  EXPECT_FALSE(runtime_.EndStatusThreadIfIdle()) << "a child still runs";
  EXPECT_EQ(ThreadsOfThisProcess(), threads);
  EXPECT_EQ(Stop(watcher, handle), 0);
  EXPECT_TRUE(runtime_.EndStatusThreadIfIdle());
  int now = threads;
  // The thread may still be on its way out when the call returns, so the count is polled for up to
  // 400 x 5 ms, about two seconds.
  for (int i = 0; i < 400 && (now = ThreadsOfThisProcess()) == threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(now, threads - 1) << "the status thread has ended";
  EXPECT_TRUE(runtime_.EndStatusThreadIfIdle()) << "asked again, still idle";
}

TEST_F(HostRuntimeTest, ClientOfAnotherServiceIsRefused) {
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(Launch(watcher, handle), 0);
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  EXPECT_EQ(Open(handle, "SomeOtherService"), nullptr);
  NwP2PClient client = Open(handle);
  EXPECT_NE(client, nullptr) << "a refused open releases the launch's client";
  CloseClient(client);
  EXPECT_EQ(Stop(watcher, handle), 0);
}

TEST_F(HostRuntimeTest, ChildInheritsOnlyItsChannels) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // inheritable on purpose
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  // The stand-in opens nothing of its own (the emulator's event loop does).
  ASSERT_GE(Launch(watcher, handle, (nwhost::ProgramDir() + "/fake_emulator").c_str()), 0);
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  std::set<int> fds;
  // Listed after READY, when the program itself is running, and before Stop(), because the
  // directory goes away with the process.
  const std::string dir = "/proc/" + std::to_string(OnlyLaunch().pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
    }
    ::closedir(d);
  }
  ::close(leaky[0]);
  ::close(leaky[1]);
  EXPECT_EQ(Stop(watcher, handle), 0);
  for (int fd : fds) {
    EXPECT_LE(fd, nwchan::kServiceFd) << "descriptor " << fd << " leaked into the child";
  }
  // Also shows that the listing was read at all: with an empty set the loop above would have
  // passed without checking anything.
  EXPECT_TRUE(fds.count(nwchan::kControlFd) && fds.count(nwchan::kServiceFd));
}

TEST_F(HostRuntimeTest, CrashMidRunFailsLaterSendsAndIsReported) {
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(LaunchWithFault(nwhost::Fault::kCrash, watcher, handle), 0);
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  NwP2PClient client = Open(handle);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Send(client, "# one"), 0);
  EXPECT_EQ(Send(client, "# two"), 0);
  // With crashAfterMessages at 2, the first two sends are acknowledged and the third finds the
  // child gone. The fourth shows that the client goes on failing and does not hang.
  EXPECT_LT(Send(client, "# three"), 0);
  EXPECT_LT(Send(client, "# four"), 0);
  // The event cannot be waited on here, as READY has already set it and it stays set. The list is
  // polled instead, for up to one second, since the crash may be reported after the failed sends
  // return.
  for (int i = 0; i < 200 && watcher.Seen().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(watcher.Seen(), ElementsAre(static_cast<std::int32_t>(LNCH_STATUS_READY),
                                          static_cast<std::int32_t>(LNCH_STATUS_CRASHED)));
  // The reported end released the launch: its owner forgets it then.
  EXPECT_EQ(Stop(watcher, handle), nwhost::kKillUnknownLaunch);
  CloseClient(client);
  EXPECT_EQ(OnlyLaunch().finalStatus, LNCH_STATUS_CRASHED);
  EXPECT_EQ(OnlyLaunch().termSignal, SIGSEGV);
}

struct StartFailureCase {
  // Becomes the last part of the test's name, so it must be unique in the list and made only of
  // characters gtest accepts in names.
  const char* name;
  nwhost::Fault fault;
  const char* executable;
  const char* commandLine;
};

class StartFailureTest : public HostRuntimeTest,
                         public ::testing::WithParamInterface<StartFailureCase> {};

// In each case the launch call itself succeeds and the failure arrives as the only status. That
// report releases the launch, so Stop() finds nothing to kill and merely closes the event.
TEST_P(StartFailureTest, ReportsStartFailedAndHasNoService) {
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(LaunchWithFault(GetParam().fault, watcher, handle, GetParam().executable,
                            GetParam().commandLine),
            0);
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  EXPECT_THAT(watcher.Seen(), ElementsAre(static_cast<std::int32_t>(LNCH_STATUS_START_FAILED)));
  EXPECT_EQ(Open(handle), nullptr);
  EXPECT_EQ(Stop(watcher, handle), nwhost::kKillUnknownLaunch);
  EXPECT_EQ(OnlyLaunch().finalStatus, LNCH_STATUS_START_FAILED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    ::testing::Values(StartFailureCase{"FaultSwitch", nwhost::Fault::kNoStart, "gx_wan_emulation.exe", kCommandLine},
                      StartFailureCase{"NoSuchProgram", nwhost::Fault::kNone, "no_such_program.exe", kCommandLine},
                      // The emulation program refuses a line it cannot read.
                      StartFailureCase{"BadCommandLine", nwhost::Fault::kNone, "gx_wan_emulation.exe",
                                       R"(-usr "x y" -no_such_option)"}),
    [](const ::testing::TestParamInfo<StartFailureCase>& tpi) { return std::string(tpi.param.name); });

TEST_F(HostRuntimeTest, ChildIgnoringTheStopIsForcedAfterTheCappedTimeOut) {
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(LaunchWithFault(nwhost::Fault::kIgnoreStop, watcher, handle), 0);
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  EXPECT_EQ(Stop(watcher, handle), nwhost::kKillForced);
  // The final status is KILLED here just as after a gentle stop; only forced and the signal tell
  // the two apart.
  const auto record = OnlyLaunch();
  EXPECT_TRUE(record.forced);
  EXPECT_EQ(record.termSignal, SIGKILL);
  EXPECT_EQ(record.finalStatus, LNCH_STATUS_KILLED);
}

TEST_F(HostRuntimeTest, NeverReadyChildTimesTheWaitOutAndStillStops) {
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(LaunchWithFault(nwhost::Fault::kNeverReady, watcher, handle), 0);
  // No status comes within 100 ms, so the event stays unset. The child still obeys a stop, which
  // is why Stop() gives 0 below and not kKillForced.
  EXPECT_NE(Wait(watcher.event, 100), 0);
  EXPECT_TRUE(watcher.Seen().empty());
  EXPECT_EQ(Stop(watcher, handle), 0);
}

TEST_F(HostRuntimeTest, DetachWaitsForTheStatusCallUnderWay) {
  // Shared between the test and the callback, which stretches one status call to 50 ms so that the
  // detach falls inside it.
  struct Slow {
    std::atomic<bool> inCall{false};
    std::atomic<bool> detached{false};
    std::atomic<bool> detachedDuringCall{false};
    std::atomic<int> calls{0};
  } slow;
  auto callback = [](std::int32_t, void* context) {
    auto* s = static_cast<Slow*>(context);
    s->calls.fetch_add(1);
    s->inCall = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Sampled at the end of the sleep: had Detach() returned while this call was running, the test
    // would have set detached by now and the value would be true.
    s->detachedDuringCall = s->detached.load();
    s->inCall = false;
  };
  char handle[NW_LAUNCH_HANDLE_SIZE];
  // Bypasses Launch(), which installs OnStatus; inCall takes the place of the event here. The
  // unary plus turns the lambda, which captures nothing, into a plain function pointer.
  ASSERT_GE(Entry<nw_process_launch_fn>(NW_HOST_PROCESS_LAUNCH)(
                runtime_.instance(), 0, +callback, &slow, "gx_wan_emulation.exe", kCommandLine, 3, handle,
                NW_LAUNCH_HANDLE_SIZE),
            0);
  while (!slow.inCall) std::this_thread::yield();
  Detach(handle);
  slow.detached = true;
  EXPECT_FALSE(slow.inCall);
  EXPECT_FALSE(slow.detachedDuringCall);
  EXPECT_EQ(Kill(handle), 0);
  // The single call is the one for READY. The kill above ends the child, but its status has no
  // callback left to go to.
  EXPECT_EQ(slow.calls, 1) << "no call after the detach";
}

TEST_F(HostRuntimeTest, ManualResetEventAcrossThreads) {
  NwEvent event = CreateEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_NE(Wait(event, 0), 0);
  std::thread setter([&] {
    Entry<nw_event_set_fn>(NW_HOST_EVENT_SET)(runtime_.instance(), event);
  });
  // It makes no difference whether the setter runs before or after this wait begins, because the
  // event stays set until it is reset.
  EXPECT_EQ(Wait(event, 10000), 0);
  setter.join();
  EXPECT_EQ(Wait(event, 0), 0) << "manual reset: stays set";
  Entry<nw_event_reset_fn>(NW_HOST_EVENT_RESET)(runtime_.instance(), event);
  EXPECT_NE(Wait(event, 10), 0);
  CloseEvent(event);
  EXPECT_NE(Wait(event, 0), 0) << "a closed event is no event";
}

TEST_F(HostRuntimeTest, AWatchedDescriptorIsReadOnTheStatusThreadUntilTheEnd) {
  // Non-blocking, so a read with nothing pending returns at once and does not hold up the status
  // thread. A read takes the sum written so far and sets the counter back to zero.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> total{0};
  std::thread::id calledOn;
  {
    // A runtime of its own in an inner block, so that its destructor has finished before the
    // descriptor is written to again below.
    nwhost::HostRuntime runtime;
    ASSERT_TRUE(runtime.WatchOnStatusThread(fd, [&] {
      std::uint64_t value = 0;
      if (::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) total += value;
      calledOn = std::this_thread::get_id();
      // Counted last: once the test sees the new number, total and calledOn have already been
      // written.
      ++calls;
    }));
    for (std::uint64_t add : {2u, 3u}) {
      const int before = calls.load();
      ASSERT_EQ(::write(fd, &add, sizeof add), static_cast<ssize_t>(sizeof add));
      // Waits for each value before writing the next, for up to ten seconds, so 2 and 3 are read
      // separately and add up to 5.
      for (int i = 0; i < 2000 && calls.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(total.load(), 5u);
    EXPECT_NE(calledOn, std::this_thread::get_id()) << "called on the status thread, not the caller's";
    EXPECT_FALSE(runtime.WatchOnStatusThread(-1, [] {})) << "a descriptor epoll refuses";
  }
  // The runtime has ended: what comes now is left unread.
  const int after = calls.load();
  const std::uint64_t add = 1;
  ASSERT_EQ(::write(fd, &add, sizeof add), static_cast<ssize_t>(sizeof add));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), after);
  ::close(fd);
}

TEST_F(HostRuntimeTest, HandlersAreCalledOnTheirOwnThreadOnly) {
  // Static because a handler passed as a plain function pointer cannot capture a local, and per
  // thread so that a call on another thread would not be counted here.
  static thread_local int calls;
  // The variable outlives the test body, so a repeated run in the same process would otherwise
  // start from the old count.
  calls = 0;
  auto handler = [](void*, const void* message, std::uintptr_t length) -> std::int32_t {
    ++calls;
    return std::string(static_cast<const char*>(message), length) == "ping" ? 7 : -1;
  };
  auto reg = Entry<nw_p2p_register_handler_fn>(NW_HOST_P2P_REGISTER_HANDLER)(runtime_.instance(), "Svc",
                                                                              nullptr, +handler);
  ASSERT_NE(reg, nullptr);
  std::int32_t result = 0;
  // The return value tells whether a handler took the message, 1 or 0. The handler's own result, 7
  // for "ping", comes back through the pointer.
  EXPECT_EQ(runtime_.DeliverControllerMessage("Svc", "ping", 4, &result), 1);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(runtime_.DeliverControllerMessage("Other", "ping", 4, &result), 0);
  std::thread other([&] { EXPECT_EQ(runtime_.DeliverControllerMessage("Svc", "ping", 4, nullptr), 0); });
  other.join();
  EXPECT_EQ(Entry<nw_p2p_unregister_handler_fn>(NW_HOST_P2P_UNREGISTER_HANDLER)(runtime_.instance(), reg), 0);
  EXPECT_EQ(runtime_.DeliverControllerMessage("Svc", "ping", 4, &result), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(runtime_.LiveRegistrationCount(), 0);
}

TEST_F(HostRuntimeTest, AttributesAndFinishedLogTexts) {
  auto get = Entry<nw_get_attribute_fn>(NW_HOST_GET_ATTRIBUTE);
  ASSERT_NE(get(runtime_.instance(), "controllerhost"), nullptr);
  EXPECT_STREQ(get(runtime_.instance(), "controllerhost"), "localhost");
  ASSERT_NE(get(runtime_.instance(), "gx_dat_dir"), nullptr);
  EXPECT_EQ(get(runtime_.instance(), "no_such_attribute"), nullptr);

  auto log = Entry<nw_log_message_fn>(NW_HOST_LOG_MESSAGE);
  const std::size_t before = Log().Lines().size();
  // The text is finished and has to be logged as it stands. Passing it through a printf-style call
  // again would make %s and %ld read arguments that were never given.
  EXPECT_GE(log(WAN_LOG_NOTE, 0, "100% done: %s %ld %F"), 0);
  ASSERT_EQ(Log().Lines().size(), before + 1);
  EXPECT_THAT(Log().Lines().back(), HasSubstr("note 0: 100% done: %s %ld %F"));
}

// Against the stand-in of the newer emulation program: routes in its ready
// packet, acks with status and reply.
class NewerChannelTest : public HostRuntimeTest {
 protected:
  explicit NewerChannelTest(nwhost::HostSettings settings = WithRoutes())
      : HostRuntimeTest(std::move(settings)) {}
  static nwhost::HostSettings WithRoutes() {
    nwhost::HostSettings settings = Settings();
    // Each route is a single argument with spaces inside. The second one is read back as name dns,
    // protocol udp, address ::1 without its brackets and port 5353.
    settings.emulatorArgs = {"-fake_route", "route web tcp 127.0.0.1:40123", "-fake_route",
                             "route dns udp [::1]:5353"};
    return settings;
  }
  static std::string Fake() { return nwhost::HostRuntime::ProgramDir() + "/fake_emulator"; }
};

TEST_F(NewerChannelTest, EmulatorArgsReachTheChildAndItsRoutesTheLaunchingThread) {
  EXPECT_TRUE(runtime_.ThreadRoutes().empty()) << "no launch yet";
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(Launch(watcher, handle, Fake().c_str()), 0);
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  // Routes are known once the ready packet has come, hence the wait above, and they are kept for
  // the thread that made the launch.
  EXPECT_THAT(runtime_.ThreadRoutes(), ElementsAre(nwchan::BoundRoute{"web", "tcp", "127.0.0.1", 40123},
                                                   nwchan::BoundRoute{"dns", "udp", "::1", 5353}));
  std::thread other([&] { EXPECT_TRUE(runtime_.ThreadRoutes().empty()) << "another thread's launch"; });
  other.join();
  EXPECT_EQ(Stop(watcher, handle), 0);
  EXPECT_EQ(runtime_.ThreadRoutes().size(), 2u) << "still known after the stop";
}

TEST_F(NewerChannelTest, SendReturnsTheAcksStatusAndKeepsItsReplyPerThread) {
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(Launch(watcher, handle, Fake().c_str()), 0);
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  NwP2PClient client = Open(handle);
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* message;
    std::int32_t status;
    const char* reply;
  };
  for (const Case& c : {Case{"# controller message 3 of load thread 1", 0, ""},
                        Case{"reject 2 line 1, column 5: unknown profile dsl", 2, "line 1, column 5: unknown profile dsl"},
                        Case{"stats", 0, R"({"t_us":1,"profile":"lan","routes":[]})"},
                        Case{"no such command", 1, "line 1, column 1: expected a controller command"}}) {
    EXPECT_EQ(Send(client, c.message), c.status) << c.message;
    EXPECT_EQ(nwhost::HostRuntime::LastP2PStatus(), c.status) << c.message;
    EXPECT_EQ(nwhost::HostRuntime::LastP2PReply(), c.reply) << c.message;
  }
  // A thread that has sent nothing sees status 0 and an empty reply, whatever the main thread got
  // last.
  std::thread other([] {
    EXPECT_EQ(nwhost::HostRuntime::LastP2PStatus(), 0);
    EXPECT_EQ(nwhost::HostRuntime::LastP2PReply(), "");
  });
  other.join();
  // A rejection is still an ack: all four messages count here, and those with status 2 and 1 count
  // again as rejected.
  EXPECT_EQ(runtime_.Counters().p2pAcks, 4u);
  EXPECT_EQ(runtime_.Counters().p2pRejected, 2u);
  EXPECT_EQ(Stop(watcher, handle), 0);
  // A send that cannot reach the child is the host's own negative error.
  EXPECT_LT(Send(client, "stats"), 0);
  EXPECT_LT(nwhost::HostRuntime::LastP2PStatus(), 0);
  // The failed send also clears the reply, so the JSON of the earlier "stats" cannot be taken for
  // an answer to this one.
  EXPECT_EQ(nwhost::HostRuntime::LastP2PReply(), "");
  CloseClient(client);
}

// A reply that misses its time-out fails that message alone: its ack, coming
// while the next message waits, is not taken for the next one's.
class LateAckTest : public NewerChannelTest {
 protected:
  static constexpr std::uint32_t kReplyTimeoutMs = 1500;
  // WithTimeout() is static, as it runs before the base class and its runtime are built.
  LateAckTest() : NewerChannelTest(WithTimeout()) {}
  static nwhost::HostSettings WithTimeout() {
    nwhost::HostSettings settings = WithRoutes();
    settings.p2pReplyTimeoutMs = kReplyTimeoutMs;
    return settings;
  }
};

TEST_F(LateAckTest, LateAckIsNotTheNextMessagesAnswer) {
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(Launch(watcher, handle, Fake().c_str()), 0);
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  NwP2PClient client = Open(handle);
  ASSERT_NE(client, nullptr);

  // Its ack comes 500 ms after the sender gave up, while the next message
  // waits (that one's ack follows at once, well within its own time-out).
  const std::string slow = "sleep " + std::to_string(kReplyTimeoutMs + 500);
  EXPECT_EQ(Send(client, slow.c_str()), -ETIMEDOUT);
  EXPECT_EQ(nwhost::HostRuntime::LastP2PStatus(), -ETIMEDOUT);
  // Status 2 and this reply text belong to this message alone, so an ack taken over from the sleep
  // would show up here.
  EXPECT_EQ(Send(client, "reject 2 unknown profile dsl"), 2);
  EXPECT_EQ(nwhost::HostRuntime::LastP2PReply(), "unknown profile dsl");
  // And the channel stays in step.
  EXPECT_EQ(Send(client, "stats"), 0);
  EXPECT_EQ(nwhost::HostRuntime::LastP2PReply(), R"({"t_us":1,"profile":"lan","routes":[]})");
  // Only the two messages answered in time count as acks. The sleep counts once as timed out and
  // once more as a late ack.
  EXPECT_EQ(runtime_.Counters().p2pAcks, 2u);
  EXPECT_EQ(runtime_.Counters().p2pTimedOut, 1u);
  EXPECT_EQ(runtime_.Counters().p2pLateAcks, 1u);
  CloseClient(client);
  EXPECT_EQ(Stop(watcher, handle), 0);
}

TEST_F(LateAckTest, LateAckOfAnEarlierClientIsNotTheNextOpensAnswer) {
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(Launch(watcher, handle, Fake().c_str()), 0);
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  NwP2PClient client = Open(handle);
  ASSERT_NE(client, nullptr);
  const std::string slow = "sleep " + std::to_string(kReplyTimeoutMs + 500);
  EXPECT_EQ(Send(client, slow.c_str()), -ETIMEDOUT);
  // The client is closed while the child still sleeps, so the ack owed to it arrives when the
  // launch already has its next client.
  CloseClient(client);

  // The ack comes while the new client waits for the child's accept.
  client = Open(handle);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Send(client, "reject 3 busy"), 3);
  EXPECT_EQ(nwhost::HostRuntime::LastP2PReply(), "busy");
  CloseClient(client);
  EXPECT_EQ(Stop(watcher, handle), 0);
}

TEST_F(NewerChannelTest, PlainNineByteAckIsStatusZero) {
  Watcher watcher;
  char handle[NW_LAUNCH_HANDLE_SIZE];
  ASSERT_GE(Launch(watcher, handle, Fake().c_str(), "-fake_plain_ack"), 0);
  ASSERT_EQ(Wait(watcher.event, 10000), 0);
  NwP2PClient client = Open(handle);
  ASSERT_NE(client, nullptr);
  // The same kind of message gives status 2 and a text with the longer ack. Here the missing parts
  // read as 0 and an empty string.
  EXPECT_EQ(Send(client, "reject 2 would be rejected"), 0);
  EXPECT_EQ(nwhost::HostRuntime::LastP2PReply(), "");
  CloseClient(client);
  EXPECT_EQ(Stop(watcher, handle), 0);
}

TEST(HostRuntimeEnd, DestructionStopsAndReapsWhatWasLeft) {
  {
    nwhost::HostSettings settings;
    settings.killTimeoutCapMs = 300;
    nwhost::HostRuntime runtime(settings);
    char handle[NW_LAUNCH_HANDLE_SIZE];
    auto launch = reinterpret_cast<nw_process_launch_fn>(runtime.table()->entries[NW_HOST_PROCESS_LAUNCH]);
    // Nothing detaches this callback before the runtime goes, so it touches no state and needs no
    // context.
    auto ignore = [](std::int32_t, void*) {};
    // A child that ignores the stop leaves the destructor no gentle way out: it has to force the
    // end, after the 300 ms cap set above.
    nwhost::HostRuntime::SetThreadProfile(0, nwhost::Fault::kIgnoreStop);
    ASSERT_GE(launch(runtime.instance(), 0, +ignore, nullptr, "gx_wan_emulation.exe", kCommandLine, 3, handle,
                     NW_LAUNCH_HANDLE_SIZE),
              0);
    nwhost::HostRuntime::SetThreadProfile(-1, nwhost::Fault::kNone);
    EXPECT_EQ(runtime.HeldLaunchCount(), 1);
  }
  // Fails for a child that was killed but not reaped, as well as for one still running.
  EXPECT_TRUE(NoChildren());
}

}  // namespace

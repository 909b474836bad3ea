// Whole runs of the real plug-in through the reference host, with real
// emulation processes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "host/load_driver.h"
#include "host/run_report.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const char kPluginName[] = "ZV Wan Emulation Ver0.0";
const char kForwardedWords[] =
    "note -203250: Wan Emulation: the P2P message passed from controller to \"wan emulation\" process";
// A crash and a failed start log these same words, the first as a note and the second as a
// failure, so the tests match the severity and number beside them.
const char kStatusWords[] = "The 'wan emulation' process reported a launch failure or an end";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts matches that do not overlap. The search resumes after the whole match, so an empty what
// would stay at one position and never end.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// waitpid gives 0 while a child still runs and a process id when it reaps one, so only -1 with
// ECHILD means that no child is left. Reaping is a side effect: a finished child makes this call
// false and the next one may be true.
bool NoChildren() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Holds the options, log and file names of one test. A test adjusts options_, calls RunLoad, and
// passes the report to ExpectCleanEnd before checking its own numbers.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time from sharing files.
    dir_ = ::testing::TempDir() + "netwarp_e2e_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The options keep a plain pointer, so a sink must live until RunLoad returns. log_ does, as a
    // member of the fixture.
    options_.host.logSink = &log_;
    options_.host.killTimeoutCapMs = 200;
  }
  void TearDown() override {
    // Tests that write no files have nothing to remove here, so the results are ignored.
    std::remove((dir_ + ".log").c_str());
    std::remove((dir_ + ".trace.json").c_str());
    if (!programs_.empty()) {
      ::unlink((programs_ + "/gx_wan_emulation.exe").c_str());
      ::rmdir(programs_.c_str());
    }
  }
  // Points the host at a program folder whose emulation program is the fake
  // emulator, which checks what it is sent and takes its own flags.
  void UseFakeEmulator() {
    // Set before the folder is made, so that TearDown cleans up even when a later step fails. The
    // ASSERTs leave only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    programs_ = dir_ + "_programs";
    ASSERT_EQ(::mkdir(programs_.c_str(), 0700), 0);
    const std::string emulator = programs_ + "/gx_wan_emulation.exe";
    ASSERT_EQ(::symlink((nwhost::HostRuntime::ProgramDir() + "/fake_emulator").c_str(), emulator.c_str()), 0);
    options_.host.programDir = programs_;
  }
  // What every run must end with, faults or not.
  void ExpectCleanEnd(const nwhost::RunReport& report) {
    // EXPECT rather than ASSERT, so that one run reports everything it left behind.
    EXPECT_EQ(report.pluginName, kPluginName);
    EXPECT_EQ(report.processesLeft, 0);
    EXPECT_EQ(report.launchesHeld, 0);
    EXPECT_EQ(report.eventsLeft, 0);
    EXPECT_EQ(report.clientsLeft, 0);
    EXPECT_EQ(report.registrationsLeft, 0);
    EXPECT_TRUE(NoChildren());
    EXPECT_THAT(log_.Lines(), Not(Contains(HasSubstr("no catalog text"))));
  }
  const nwhost::ThreadResult& Thread(const nwhost::RunReport& report, int index) {
    // at() throws on a bad index, a negative one included, since the cast turns it into a huge
    // value.
    return report.perThread.at(static_cast<std::size_t>(index));
  }

  // A prefix for file and folder names; no folder of this name itself is made.
  std::string dir_;
  std::string programs_;  // made by UseFakeEmulator, removed at the end
  nwhost::RecordingLogSink log_;
  nwhost::RunOptions options_;
};

TEST_F(EndToEnd, EightThreadsRelayEveryMessage) {
  options_.threads = 8;
  options_.messages = 25;
  // The lines go to the file as they come.
  nwhost::FileLogSink file;
  std::string error;
  ASSERT_TRUE(file.Open(dir_ + ".log", &error)) << error;
  options_.host.logSink = &file;
  const nwhost::RunReport report = nwhost::RunLoad(options_);
  ASSERT_TRUE(report.loaded) << report.error;
  ExpectCleanEnd(report);
  EXPECT_EQ(report.threadsStarted, 8);
  EXPECT_EQ(report.threadsFailed, 0);
  // 8 threads with 25 messages each give 200, counted when sent, relayed and acknowledged, and
  // once more in the log below.
  EXPECT_EQ(report.messagesSent, 200u);
  EXPECT_EQ(report.messagesRelayed, 200u);
  EXPECT_EQ(report.messagesAcknowledged, 200u);
  EXPECT_EQ(report.ready, 8);
  EXPECT_EQ(report.killed, 8);
  EXPECT_EQ(report.forced, 0);

  // The plug-in's lines, in the catalog's words, in the log file.
  const std::string log = ReadFile(dir_ + ".log");
  EXPECT_EQ(Count(log, kForwardedWords), 200u);
  EXPECT_EQ(Count(log, "cbLaunchStatus called with LNCH_STATUS_READY"), 8u);
  // The sink is still open here, so its lines must already have reached the file. One newline for
  // each counted line also shows that no log entry spans two lines.
  EXPECT_EQ(Count(log, "\n"), report.logLines);

  std::FILE* traceFile = std::fopen((dir_ + ".trace.json").c_str(), "w");
  ASSERT_NE(traceFile, nullptr);
  EXPECT_TRUE(nwhost::WriteTrace(report, traceFile));
  // Closing flushes the buffered trace; reading the file earlier could miss its end.
  std::fclose(traceFile);
  const std::string trace = ReadFile(dir_ + ".trace.json");
  EXPECT_THAT(trace, HasSubstr("\"traceEvents\":["));
  EXPECT_EQ(Count(trace, "\"name\":\"thread_init\""), 8u);
  EXPECT_EQ(Count(trace, "\"name\":\"ready\""), 8u);
  EXPECT_EQ(Count(trace, "\"name\":\"stop\""), 8u);
}

TEST_F(EndToEnd, CrashMidRunFailsOnlyThatThreadsLaterMessages) {
  options_.threads = 4;
  options_.messages = 10;
  options_.host.crashAfterMessages = 3;
  // A fault is paired with the indexes of the threads it hits, counted from 0, so this is the
  // second thread.
  options_.faults = {{nwhost::Fault::kCrash, {1}}};
  const nwhost::RunReport report = nwhost::RunLoad(options_);
  ASSERT_TRUE(report.loaded) << report.error;
  ExpectCleanEnd(report);
  EXPECT_EQ(report.threadsStarted, 4);
  EXPECT_EQ(report.crashed, 1);
  // The plug-in goes on sending through its client; the host's sends fail.
  EXPECT_EQ(report.messagesRelayed, 40u);
  // Three whole threads deliver 10 each and the crashed one 3, so 33 of the 40 relayed messages
  // are acknowledged.
  EXPECT_EQ(report.messagesAcknowledged, 33u);
  EXPECT_EQ(Thread(report, 1).delivered, 3u);
  for (int i : {0, 2, 3}) EXPECT_EQ(Thread(report, i).delivered, 10u) << "thread " << i;
  EXPECT_THAT(log_.Lines(), Contains(AllOf(HasSubstr("note -203247"), HasSubstr(kStatusWords))));
}

TEST_F(EndToEnd, ProcessThatCannotStartLeavesItsThreadWithoutEmulation) {
  options_.threads = 3;
  options_.messages = 5;
  options_.faults = {{nwhost::Fault::kNoStart, {2}}};
  const nwhost::RunReport report = nwhost::RunLoad(options_);
  ASSERT_TRUE(report.loaded) << report.error;
  ExpectCleanEnd(report);
  EXPECT_EQ(report.threadsStarted, 3) << "the start goes on";
  EXPECT_EQ(report.startFailed, 1);
  // The init result stays 0 although the process never started, so the thread goes on to handle
  // its 5 messages. Without a client none of them is relayed, which leaves 2 times 5 for the other
  // threads.
  EXPECT_EQ(Thread(report, 2).initResult, 0);
  EXPECT_EQ(Thread(report, 2).handled, 5u);
  EXPECT_EQ(Thread(report, 2).delivered, 0u);
  EXPECT_EQ(report.messagesRelayed, 10u);
  EXPECT_EQ(report.messagesAcknowledged, 10u);
  EXPECT_THAT(log_.Lines(), Contains(AllOf(HasSubstr("failure -203247"), HasSubstr(kStatusWords))));
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("WanEmulationServiceClient is NULL")));

  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  nwhost::PrintSummary(report, out);
  // open_memstream settles text and size only on a flush or close, so the stream is closed before
  // they are read. The buffer belongs to the caller and is freed once copied.
  std::fclose(out);
  const std::string summary(text, size);
  std::free(text);
  EXPECT_THAT(summary, HasSubstr("1 failed to start"));
  EXPECT_THAT(summary, HasSubstr("thread 2 (fault no-start): thread_init 0, 0 of 5 messages delivered"));
}

TEST_F(EndToEnd, ProcessIgnoringTheStopIsForcedAndThePluginLogsTheFailure) {
  options_.threads = 2;
  options_.messages = 5;
  options_.faults = {{nwhost::Fault::kIgnoreStop, {0}}};
  const nwhost::RunReport report = nwhost::RunLoad(options_);
  ASSERT_TRUE(report.loaded) << report.error;
  ExpectCleanEnd(report);
  // The fault shows only at the stop, so both threads still get all 5 acks.
  EXPECT_EQ(report.messagesAcknowledged, 10u);
  EXPECT_EQ(report.forced, 1);
  // The forced process counts among the killed ones too: 2 killed, 1 of them by force.
  EXPECT_EQ(report.killed, 2);
  EXPECT_THAT(log_.Lines(),
              Contains(HasSubstr("WAN emulation operation failed: to kill the 'wan emulation' process (code " +
                                 std::to_string(nwhost::kKillForced) + ")")));
}

TEST_F(EndToEnd, RelayCheckMessagesAreValidAndChangeNothing) {
  // An emulation program that checks what it is sent: only empty and
  // comment-only texts are applied with status 0.
  ASSERT_NO_FATAL_FAILURE(UseFakeEmulator());
  options_.threads = 2;
  options_.messages = 5;
  const nwhost::RunReport report = nwhost::RunLoad(options_);
  ASSERT_TRUE(report.loaded) << report.error;
  ExpectCleanEnd(report);
  EXPECT_EQ(report.messagesAcknowledged, 10u);
  // The fake emulator answers status 1 to text it cannot parse, so a relay check message with real
  // content of that kind would show up here.
  EXPECT_EQ(report.messagesRejected, 0u);
}

TEST_F(EndToEnd, ProcessesLeftAreCountedFromTheSystem) {
  // Each emulation process leaves a child of its own behind when it stops:
  // the host holds no launch any more, yet processes are running.
  ASSERT_NO_FATAL_FAILURE(UseFakeEmulator());
  options_.threads = 3;
  options_.messages = 2;
  // Each emulator forks one child that only pauses, with an alarm after 30 s, so 3 threads leave 3
  // processes. ExpectCleanEnd is not used here because it demands none.
  options_.host.emulatorArgs = {"-fake_orphan"};
  const nwhost::RunReport report = nwhost::RunLoad(options_);
  ASSERT_TRUE(report.loaded) << report.error;
  EXPECT_EQ(report.launchesHeld, 0);
  EXPECT_EQ(report.killed, 3);
  EXPECT_EQ(report.processesLeft, 3);
  EXPECT_EQ(nwhost::ExitStatusOf(report, false), nwhost::kExitProcessesLeft);
  // Counted, then stopped and reaped.
  EXPECT_TRUE(NoChildren());
}

TEST_F(EndToEnd, ThreadsThatCannotBeCreatedCountAsFailedAndTheRunGoesOn) {
  options_.threads = 5;
  options_.messages = 3;
  int calls = 0;
  // Calls 1 to 3 start real threads; calls 4 and 5 throw the exception type std::thread itself
  // uses when the system refuses one.
  options_.startThread = [&calls](std::function<void()> body) {
    if (++calls > 3) throw std::system_error(EAGAIN, std::generic_category(), "thread creation refused");
    return std::thread(std::move(body));
  };
  const nwhost::RunReport report = nwhost::RunLoad(options_);
  ASSERT_TRUE(report.loaded) << report.error;
  ExpectCleanEnd(report);
  EXPECT_EQ(report.threadsStarted, 3);
  // Threads that were never created are part of the failed count, so both numbers are 2. The
  // refused ones have indexes 3 and 4.
  EXPECT_EQ(report.threadsFailed, 2);
  EXPECT_EQ(report.threadsNotCreated, 2);
  EXPECT_EQ(report.messagesAcknowledged, 9u);
  EXPECT_THAT(report.problems, Contains(HasSubstr("load thread 3 could not be created")));
  EXPECT_THAT(nwhost::RunFailures(report, true), Contains(HasSubstr("2 load threads failed to start")));
  EXPECT_EQ(nwhost::ExitStatusOf(report, false), nwhost::kExitFailures);
}

// netwarp-host's form of a run: the last load thread's work on the calling
// thread, so that one thread fewer is started, and every thread's work done.
TEST_F(EndToEnd, TheLastLoadThreadRunsOnTheCallerWhenAsked) {
  struct Case {
    int threads;
    bool onCaller;
    int started;  // threads startThread was asked for
  };
  // With one thread on the caller nothing is started at all; with three, two are started, or three
  // when the caller takes no share.
  for (const Case& c : {Case{1, true, 0}, Case{3, true, 2}, Case{3, false, 3}}) {
    SCOPED_TRACE(std::to_string(c.threads) + (c.onCaller ? " threads, the last on the caller" : " threads"));
    options_.threads = c.threads;
    options_.messages = 4;
    options_.lastThreadOnCaller = c.onCaller;
    int calls = 0;
    // The lambda refers to this round's calls and stays in options_ after the round ends, so each
    // round must replace it before its run.
    options_.startThread = [&calls](std::function<void()> body) {
      ++calls;
      return std::thread(std::move(body));
    };
    const nwhost::RunReport report = nwhost::RunLoad(options_);
    ASSERT_TRUE(report.loaded) << report.error;
    ExpectCleanEnd(report);
    EXPECT_EQ(calls, c.started);
    EXPECT_EQ(report.threadsStarted, c.threads);
    EXPECT_EQ(report.threadsNotCreated, 0);
    EXPECT_EQ(report.messagesAcknowledged, 4u * static_cast<unsigned>(c.threads));
    for (const nwhost::ThreadResult& thread : report.perThread) {
      EXPECT_TRUE(thread.created) << "thread " << thread.index;
      EXPECT_EQ(thread.delivered, 4u) << "thread " << thread.index;
      // Strictly greater, so a thread whose two times were both left at their initial value would
      // fail.
      EXPECT_GT(thread.termEndUs, thread.initBeginUs) << "thread " << thread.index;
    }
  }
}

TEST_F(EndToEnd, MissingPluginIsReported) {
  options_.pluginPath = dir_ + "/no_such_plugin.so";
  const nwhost::RunReport report = nwhost::RunLoad(options_);
  EXPECT_FALSE(report.loaded);
  EXPECT_THAT(report.error, HasSubstr("no_such_plugin.so"));
}

// A reply that missed its time-out is a failure of its own, not counted again
// among the messages that had no ack at all.
TEST(RunVerdict, TimedOutRepliesAreTheirOwnFailure) {
  // Filled by hand, without a run: of 6 relayed messages 3 were acknowledged and 2 timed out,
  // which leaves 1 without any ack. The late acks do not cancel the time-outs.
  nwhost::RunReport report;
  report.loaded = true;
  report.messagesRelayed = 6;
  report.messagesAcknowledged = 3;
  report.messagesTimedOut = 2;
  report.lateAcks = 2;
  report.replyTimeoutMs = 10000;
  const std::vector<std::string> failures = nwhost::RunFailures(report, false);
  EXPECT_THAT(failures, Contains("2 relayed messages had no ack within the reply time-out of 10000 ms"));
  EXPECT_THAT(failures, Contains("1 relayed message was not acknowledged"));
  EXPECT_EQ(nwhost::ExitStatusOf(report, false), nwhost::kExitFailures);
  EXPECT_EQ(nwhost::SummaryJson(report, "", false)["messages"]["timed_out"], 2);
}

// Runs the program through the shell and returns its standard output. The status is the wait
// status from pclose, not the bare exit code, so compare it only with 0; it is -1 when the pipe
// could not be opened.
std::string RunProgram(const std::string& arguments, int* status) {
  const std::string command = nwhost::HostRuntime::ProgramDir() + "/netwarp-host " + arguments;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  // A line longer than the buffer arrives in pieces, which are joined again in out.
  char buffer[4096];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  *status = pipe != nullptr ? ::pclose(pipe) : -1;
  return out;
}

TEST(NetwarpHostProgram, HelpAndASmallRun) {
  int status = -1;
  EXPECT_THAT(RunProgram("--help", &status), AllOf(HasSubstr("--fault KIND"), HasSubstr("--trace FILE")));
  EXPECT_EQ(status, 0);

  const std::string out = RunProgram("--threads 2 --messages 3 --no-progress", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr(kPluginName));
  EXPECT_THAT(out, HasSubstr("2 started, 0 failed"));
  EXPECT_THAT(out, HasSubstr("6 sent, 6 relayed, 6 acknowledged"));
  EXPECT_THAT(out, HasSubstr("processes left running  0"));

  RunProgram("--threads 0", &status);
  // Zero threads must be refused; which nonzero status comes back is left open.
  EXPECT_NE(status, 0);
}

}  // namespace

// netwarp-host as scripts and users meet it: its command line, its exit
// statuses, its outputs, hostile surroundings (descriptor limits, a FIFO for
// a file) and signals. Each case runs the real program, bounded in time.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/install_paths.h"
#include "host/run_stamp.h"
#include "host/run_report.h"
#include "host/version.h"
#include "support/sanitizers.h"

extern char** environ;

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int status = -1;  // the exit status; 124 when the time ran out
  std::string out, err;
};

class NetwarpHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "netwarp_host_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Runs netwarp-host with `arguments` (shell words), under `prefix` (e.g.
  // prlimit), for at most `seconds`.
  Outcome Run(const std::string& arguments, int seconds = 60, const std::string& prefix = "") {
    const std::string command = "timeout -k 5 " + std::to_string(seconds) + " " + prefix + " " + Program() + " " +
                                arguments + " >'" + dir_ + "/out' 2>'" + dir_ + "/err' </dev/null";
    const int raw = std::system(command.c_str());
    Outcome outcome;
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = ReadFile(dir_ + "/out");
    outcome.err = ReadFile(dir_ + "/err");
    return outcome;
  }
  static std::string Program() { return nwhost::ProgramDir() + "/netwarp-host"; }

  std::string dir_;
};

struct UsageCase {
  const char* arguments;
  const char* error;
};

TEST_F(NetwarpHost, UsageErrorsAreOneLineWithAHintAndStatusTwo) {
  for (const UsageCase& c : {
           UsageCase{"--bogus", "unknown option --bogus"},
           UsageCase{"--threads 0", "--threads must be 1 to 4096"},
           UsageCase{"--threads=4097", "--threads must be 1 to 4096"},
           UsageCase{"--threads two", "--threads: expected a whole number such as 42, got 'two'"},
           UsageCase{"--messages -1", "--messages must be 0 to 100000000"},
           UsageCase{"--kill-timeout 601s", "--kill-timeout must be 0us to 600s"},
           UsageCase{"--threads 2 --fault crash@2", "there is no load thread 2"},
           UsageCase{"--fault crash@0-9 --threads 4", "there is no load thread 4"},
           UsageCase{"--fault explode", "unknown kind 'explode'"},
           UsageCase{"--threads", "--threads"},
           UsageCase{"stray", "unexpected argument 'stray'"},
           UsageCase{"--trace - --json -", "only one of them can be -"},
       }) {
    const Outcome outcome = Run(c.arguments);
    EXPECT_EQ(outcome.status, nwhost::kExitUsage) << c.arguments;
    EXPECT_THAT(outcome.err, AllOf(HasSubstr(c.error), HasSubstr("--help"))) << c.arguments;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << c.arguments << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "") << c.arguments;
  }
}

TEST_F(NetwarpHost, HelpVersionAndBothOptionForms) {
  Outcome help = Run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, AllOf(HasSubstr("--fault"), HasSubstr("--json"), HasSubstr("--allow-failures"),
                              HasSubstr("Exit status"), HasSubstr("relay_rtt_us")));
  EXPECT_THAT(help.out, AllOf(HasSubstr("--csv FILE|-"), HasSubstr("--mix PROFILE:SHARE%"), HasSubstr("--seed N"),
                              HasSubstr("--no-progress")));
  Outcome version = Run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr(std::string("netwarp-host ") + nwhost::kNetwarpHostVersion));

  const Outcome run = Run("--threads=2 --messages 3 --no-progress");
  EXPECT_EQ(run.status, nwhost::kExitOk) << run.out << run.err;
  EXPECT_THAT(run.out, AllOf(HasSubstr("2 started, 0 failed"), HasSubstr("6 sent, 6 relayed, 6 acknowledged"),
                             HasSubstr("message rate"), HasSubstr("relay round trip        p50"),
                             HasSubstr("processes left running  0")));
}

TEST_F(NetwarpHost, OutputsThatCannotBeWrittenAreRefusedBeforeTheRun) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* option : {"--log", "--trace", "--json"}) {
    for (const std::string& path : {dir_ + "/no-such-dir/file", fifo}) {
      const Outcome outcome = Run(std::string("--threads 1 --messages 1 --no-progress ") + option + " " + path, 20);
      EXPECT_EQ(outcome.status, nwhost::kExitUsage) << option << " " << path;
      EXPECT_THAT(outcome.err, HasSubstr("cannot write " + path)) << option;
      EXPECT_THAT(outcome.out, Not(HasSubstr("plug-in"))) << "nothing ran";
    }
  }
  const Outcome plugin = Run("--plugin " + dir_ + "/none.so");
  EXPECT_EQ(plugin.status, nwhost::kExitUsage);
  EXPECT_THAT(plugin.err, HasSubstr("cannot load " + dir_ + "/none.so"));
  EXPECT_EQ(plugin.out, "");
}

TEST_F(NetwarpHost, FailuresGiveStatusThreeUnlessAllowed) {
  const Outcome faulted = Run("--threads 3 --messages 5 --no-progress --fault crash@1 --fault no-start@2 --crash-after 2");
  EXPECT_EQ(faulted.status, nwhost::kExitFailures) << faulted.out << faulted.err;
  EXPECT_THAT(faulted.out, AllOf(HasSubstr("failure: 1 emulation process crashed"),
                                 HasSubstr("failure: 1 emulation process failed to start")));
  const Outcome allowed =
      Run("--threads 3 --messages 5 --no-progress --fault crash@1 --fault no-start@2 --crash-after 2 --allow-failures");
  EXPECT_EQ(allowed.status, nwhost::kExitOk) << allowed.out;
  EXPECT_THAT(allowed.out, Not(HasSubstr("failure:")));
}

TEST_F(NetwarpHost, CatalogThatIsAFifoIsRefusedNotWaitedFor) {
  const std::string data = dir_ + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((data + "/wan_emulation_res").c_str(), 0600), 0);
  const Outcome outcome = Run("--threads 1 --messages 2 --no-progress --data-dir " + data, 30);
  EXPECT_EQ(outcome.status, nwhost::kExitFailures) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("failure line"));
}

using nwtest::kSanitized;
using nwtest::kThreadSanitizer;

// The descriptor numbers a child of this test starts with (standard ones
// included): a test runner may pass on some of its own.
std::vector<int> InheritedDescriptors() {
  std::vector<int> fds{0, 1, 2};
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// The descriptor limit under which a child has exactly `spare` numbers free.
int LimitWithSpare(const std::vector<int>& inherited, int spare) {
  for (int limit = 1; limit < 4096; ++limit) {
    const auto below = std::count_if(inherited.begin(), inherited.end(), [limit](int fd) { return fd < limit; });
    if (limit - below == spare) return limit;
  }
  return -1;
}

// A run that would not fit the descriptor limit is refused before anything is
// launched, with one line that names the limit and what the run needs, never
// a hang or threads failing one by one.
TEST_F(NetwarpHost, RunBeyondTheDescriptorLimitIsRefusedBeforeAnyLaunch) {
  const std::vector<int> inherited = InheritedDescriptors();
  ASSERT_GE(inherited.size(), 3u);
  struct Case {
    int spare;  // free descriptor numbers under the limit
    int threads;
  };
  // One free descriptor: none for the status loop's eventfd. Five: none for
  // the children's channels. 300: short of what 64 threads hold.
  for (const Case c : {Case{1, 2}, Case{5, 2}, Case{300, 64}}) {
    // A sanitizer's own reports need descriptors of their own.
    if (kSanitized && c.spare < 64) continue;
    const std::string limit = std::to_string(LimitWithSpare(inherited, c.spare));
    const Outcome outcome = Run("--threads " + std::to_string(c.threads) + " --messages 3 --no-progress", 30,
                                "prlimit --nofile=" + limit + ":" + limit);
    const std::string label = std::to_string(c.threads) + " threads, limit " + limit;
    EXPECT_EQ(outcome.status, nwhost::kExitUsage) << label << ": " << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, "") << label << ": nothing ran";
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_THAT(outcome.err, AllOf(HasSubstr(std::to_string(c.threads) + " load threads need about "),
                                   HasSubstr("RLIMIT_NOFILE"), HasSubstr(" of " + limit + ";")))
        << label;
    const std::size_t at = outcome.err.find("need about ");
    if (at != std::string::npos) {
      EXPECT_GT(std::atol(outcome.err.c_str() + at + 11), std::atol(limit.c_str())) << outcome.err;
    }
  }
}

TEST_F(NetwarpHost, SoftDescriptorLimitIsRaisedToTheHardOneBeforeTheCheck) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer needs descriptors of its own";
  const Outcome outcome = Run("--threads 24 --messages 2 --no-progress", 60, "prlimit --nofile=64:4096");
  EXPECT_EQ(outcome.status, nwhost::kExitOk) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("24 started, 0 failed"));
}

TEST_F(NetwarpHost, JsonSummaryHasTheDocumentedKeys) {
  const Outcome outcome = Run("--threads 2 --messages 4 --no-progress --json -");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const nlohmann::json summary = nlohmann::json::parse(outcome.out);
  for (const char* key : {"version", "command", "plugin", "exit_status", "interrupted", "threads", "processes",
                          "processes_left", "messages", "message_rate_per_s", "relay_rtt_us", "thread_start_ms",
                          "thread_stop_ms", "wall_ms", "log", "failures", "started_at", "host"}) {
    EXPECT_TRUE(summary.contains(key)) << key;
  }
  EXPECT_THAT(summary["started_at"].get<std::string>(),
              ::testing::MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z"));
  EXPECT_EQ(summary["host"], nwhost::HostName());
  EXPECT_EQ(summary["messages"]["acknowledged"], 8);
  EXPECT_EQ(summary["relay_rtt_us"]["count"], 8);
  EXPECT_GE(summary["relay_rtt_us"]["p99"].get<std::uint64_t>(), summary["relay_rtt_us"]["p50"].get<std::uint64_t>());
  EXPECT_EQ(summary["processes_left"], 0);
  EXPECT_EQ(summary["threads"]["started"], 2);
  EXPECT_THAT(summary["command"].get<std::string>(), HasSubstr("--json -"));
  // The terminal summary moved to standard error.
  EXPECT_THAT(outcome.err, HasSubstr("processes left running  0"));
}

// Starts netwarp-host in the background with its outputs in the test folder.
pid_t Start(const std::string& dir, const std::string& arguments) {
  const std::string command = "exec " + nwhost::ProgramDir() + "/netwarp-host " + arguments + " >'" + dir +
                              "/out' 2>'" + dir + "/err' </dev/null";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

// Its exit status, or -1 when it had not ended within `seconds`.
int Await(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Waits until `text` occurs at least `times` times in the file.
bool AwaitText(const std::string& path, const std::string& text, int seconds, int times = 1) {
  for (int i = 0; i < seconds * 20; ++i) {
    const std::string content = ReadFile(path);
    int seen = 0;
    for (std::size_t at = content.find(text); at != std::string::npos && seen < times;
         at = content.find(text, at + text.size())) {
      ++seen;
    }
    if (seen >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(NetwarpHost, FirstSignalEndsTheRunInOrderWithEveryOutput) {
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string name = dir_ + "/" + std::to_string(sig);
    const std::string log = name + ".log", trace = name + ".trace.json", json = name + ".json";
    const pid_t pid = Start(dir_, "--threads 4 --messages 100000000 --no-progress --log " + log + " --trace " +
                                      trace + " --json " + json);
    ASSERT_GT(pid, 0);
    // Once every process is ready and messages flow, the run is in its middle; a process
    // still starting when the signal comes counts as a failed start, not as stopped.
    ASSERT_TRUE(AwaitText(log, "called with LNCH_STATUS_READY", 20, 4)) << ReadFile(dir_ + "/err");
    ASSERT_TRUE(AwaitText(log, "passed from controller", 20)) << ReadFile(dir_ + "/err");
    ::kill(pid, sig);
    EXPECT_EQ(Await(pid, 30), nwhost::kExitFailures) << ReadFile(dir_ + "/err");
    const std::string out = ReadFile(dir_ + "/out");
    EXPECT_THAT(out, AllOf(HasSubstr(", interrupted"), HasSubstr("processes left running  0"),
                           HasSubstr("failure: the run was interrupted")));
    EXPECT_THAT(ReadFile(trace), AllOf(HasSubstr("\"traceEvents\""), HasSubstr("\"stop\"")));
    const nlohmann::json summary = nlohmann::json::parse(ReadFile(json));
    EXPECT_EQ(summary["interrupted"], true);
    EXPECT_EQ(summary["processes"]["stopped"], 4) << "every emulator stopped";
    EXPECT_EQ(summary["processes_left"], 0);
    EXPECT_THAT(ReadFile(log), HasSubstr("LNCH_STATUS_READY"));
  }
}

TEST_F(NetwarpHost, SignalReachesAThreadStillWaitingForItsProcess) {
  // Thread 0's process never says it is ready: the plug-in would wait 120 s.
  const pid_t pid = Start(dir_, "--threads 2 --messages 100000000 --no-progress --fault never-ready@0 --log " +
                                    dir_ + "/log");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(AwaitText(dir_ + "/log", "passed from controller", 20));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Await(pid, 30), nwhost::kExitFailures);
  EXPECT_THAT(ReadFile(dir_ + "/out"), AllOf(HasSubstr("of thread 0: start failed"),
                                             HasSubstr("processes left running  0")));
}

TEST_F(NetwarpHost, SignalsAreWaitedForWithoutAThreadOfTheirOwn) {
  // Relaying on two load threads: the program's thread (which runs the last
  // load thread's work itself), the runtime's status thread (which also reads
  // the signals) and the first load thread, nothing else.
  const pid_t pid = Start(dir_, "--threads 2 --messages 100000000 --no-progress --log " + dir_ + "/log");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(AwaitText(dir_ + "/log", "passed from controller", 20)) << ReadFile(dir_ + "/err");
  // The shell execs netwarp-host, so the pid is its own.
  int threads = 0;
  if (DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* task = ::readdir(tasks)) threads += task->d_name[0] != '.' ? 1 : 0;
    ::closedir(tasks);
  }
  // The thread sanitizer's runtime keeps a thread of its own in every process.
  EXPECT_EQ(threads, kThreadSanitizer ? 4 : 3);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Await(pid, 30), nwhost::kExitFailures) << ReadFile(dir_ + "/err");
  EXPECT_THAT(ReadFile(dir_ + "/err"), HasSubstr("stopping the load threads"));
  EXPECT_THAT(ReadFile(dir_ + "/out"), HasSubstr("failure: the run was interrupted"));
}

TEST_F(NetwarpHost, SecondSignalEndsAtOnce) {
  // Thread 0's process ignores the stop, so the orderly end would wait for it.
  const pid_t pid = Start(dir_, "--threads 2 --messages 100000000 --no-progress --fault ignore-stop@0 --log " +
                                    dir_ + "/log");
  ASSERT_GT(pid, 0);
  // Both processes ready first: a thread still starting is stopped at once by
  // the first signal, and the orderly end would not wait for anything.
  ASSERT_TRUE(AwaitText(dir_ + "/log", "called with LNCH_STATUS_READY", 20, 2));
  ASSERT_TRUE(AwaitText(dir_ + "/log", "passed from controller", 20));
  ::kill(pid, SIGINT);
  ASSERT_TRUE(AwaitText(dir_ + "/err", "stopping the load threads", 10));
  ::kill(pid, SIGINT);
  EXPECT_EQ(Await(pid, 10), 128 + SIGINT);
  EXPECT_THAT(ReadFile(dir_ + "/err"), HasSubstr("ending at once"));
}

}  // namespace

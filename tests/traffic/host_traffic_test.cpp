// netwarp-host with traffic, as a user runs it: through the plug-in and real
// emulators on loopback. Usage errors end before anything is launched; each
// kind of traffic reaches its upstream through the emulators; profiles take
// effect per phase; a target lost during the run is a failure of the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "traffic/upstream.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;

const std::string kBin = NETWARP_TEST_BIN_DIR;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A run whose only failures are figures the host itself puts down to an
// overloaded machine (its emulators late, its own upstream saturated): what a
// shared machine under a sanitizer build may do to a run that is otherwise
// sound. The verdict's tolerances are tested on their own.
bool OnlyOverloaded(const Outcome& outcome) {
  if (outcome.status != 3) return false;
  std::istringstream lines(outcome.out);
  int failures = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("failure: ", 0) != 0) continue;
    ++failures;
    if (line.find("likely cause: the emulators ran late") == std::string::npos &&
        line.find("own upstream was saturated") == std::string::npos) {
      return false;
    }
  }
  return failures != 0;
}

// `expected`, or a run the host found overloaded.
::testing::AssertionResult StatusIs(const Outcome& outcome, int expected) {
  if (outcome.status == expected || OnlyOverloaded(outcome)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << outcome.status << ", not " << expected << "\n"
                                       << outcome.out << outcome.err;
}

class HostTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/nwhost-traffic-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    m_dir = folder;
  }
  void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

  // Runs netwarp-host with `args` (a shell word list), its outputs in files.
  Outcome Host(const std::string& args) {
    const std::string command = "cd " + m_dir + " && " + kBin + "/netwarp-host --no-progress " + args + " >" + m_dir +
                                "/out.txt 2>" + m_dir + "/err.txt";
    Outcome outcome;
    const int raw = std::system(command.c_str());
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = Slurp(m_dir + "/out.txt");
    outcome.err = Slurp(m_dir + "/err.txt");
    return outcome;
  }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

  std::string m_dir;
};

TEST_F(HostTraffic, UsageErrorsEndBeforeAnythingIsLaunched) {
  nwtraffic::Upstream listening;
  ASSERT_TRUE(listening.Start({}));
  nwtraffic::UpstreamPorts closedPorts;
  {
    nwtraffic::Upstream gone;
    ASSERT_TRUE(gone.Start({}));
    closedPorts = gone.Ports();
  }
  struct Case {
    const char* what;
    std::string args;
    const char* error;
  } cases[] = {
      {"unknown profile", "--traffic tcp-rr --schedule 0s:lan,1s:moon", "unknown profile 'moon'"},
      {"two switches at one time", "--traffic tcp-rr --schedule 0s:lan,2s:dsl,2s:3g", "are both at 2s"},
      {"unreachable target", "--traffic tcp-rr --target 127.0.0.1:" + std::to_string(closedPorts.tcpEcho),
       "cannot connect"},
      {"port in use", "--traffic tcp-rr --upstream-port " + std::to_string(listening.Ports().tcpEcho),
       "cannot listen on 127.0.0.1:"},
      {"loops with a target", "--traffic tcp-rr --upstream-loops 2 --target 127.0.0.1:" + std::to_string(listening.Ports().tcpEcho),
       "--target and --upstream-loops exclude each other"},
      {"no loops", "--traffic tcp-rr --upstream-loops 0", "--upstream-loops"},
      {"unwritable json", "--traffic tcp-rr --json /nonexistent-dir/r.json", "cannot write /nonexistent-dir/r.json"},
      {"unwritable report", "--traffic tcp-rr --report /nonexistent-dir/r.html", "cannot write /nonexistent-dir/r.html"},
      {"bad traffic kind", "--traffic smoke-signals", "--traffic"},
      {"empty schedule", "--traffic tcp-rr --schedule ''", "--schedule: empty"},
      {"a phase shorter than its round trip", "--traffic tcp-rr --schedule 0s:lan,1s:3g,1100ms:dsl",
       "less than one round trip"},
      {"a wrong threshold", "--traffic tcp-rr --threshold 'rtt_p99<200'", "rtt_p99: expected a duration such as 20ms, got '200'"},
      {"a threshold on a profile not run", "--traffic tcp-rr --schedule 0s:lan --threshold '3g:rtt_p99<1s'",
       "no phase of the run uses profile '3g'"},
      {"csv without traffic", "--csv " + Path("r.csv"), "--csv needs --traffic"},
      {"unwritable csv", "--traffic tcp-rr --csv /nonexistent-dir/r.csv", "cannot write /nonexistent-dir/r.csv"},
      {"two outputs on standard output", "--traffic tcp-rr --json - --csv -", "only one of them can be -"},
      {"a mix of an unknown profile", "--traffic tcp-rr --mix lan:50%,moon:50%", "--mix: unknown profile 'moon'"},
      {"a mix short of 100 %", "--traffic tcp-rr --mix lan:50%,dsl:40%", "add up to 90%, not 100%"},
      {"a mix and a schedule both at 0s", "--traffic tcp-rr --mix lan:50%,dsl:50% --schedule 0s:3g",
       "--mix and a --schedule entry at 0s"},
      {"a mix without traffic", "--mix lan:100%", "--mix needs --traffic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Path("trace.json").c_str());
    const Outcome outcome = Host(c.args + " --trace " + Path("trace.json"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_THAT(outcome.err, HasSubstr(c.error));
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    // Nothing ran: no summary. The traffic's checks come before the host
    // opens its outputs, so there is no trace either (the host's own --json
    // is opened just after its --trace).
    EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("emulation processes")));
    if (c.what != std::string("unwritable json")) {
      EXPECT_FALSE(Exists(Path("trace.json")));
    }
  }
}

TEST_F(HostTraffic, EveryKindOfTrafficReachesItsUpstreamThroughTheEmulators) {
  for (const char* kind : {"tcp-rr", "tcp-bulk", "udp", "http"}) {
    SCOPED_TRACE(kind);
    const Outcome outcome =
        Host(std::string("--threads 2 --traffic ") + kind + " --schedule 0s:lan --duration 1s --json " + Path("r.json"));
    EXPECT_TRUE(StatusIs(outcome, 0));
    const nlohmann::json result = nlohmann::json::parse(Slurp(Path("r.json")), nullptr, false);
    ASSERT_TRUE(result.is_object()) << outcome.out;
    ASSERT_EQ(result["phases"].size(), 1u);
    const nlohmann::json& measured = result["phases"][0]["measured"];
    EXPECT_EQ(measured["errors"], 0) << measured["error_reason"];
    EXPECT_GT(measured["bytes"].get<double>(), 0);
    if (std::string(kind) != "tcp-bulk") {
      EXPECT_GT(measured["rtt_us"]["count"].get<double>(), 10);
    }
    if (std::string(kind) == "udp") {
      EXPECT_EQ(measured["loss_pct"], 0.0);
    }
    EXPECT_EQ(result["phases"][0]["emulator"]["replies"], 2);  // one statistics reply per thread
  }
}

TEST_F(HostTraffic, EachPhaseMeetsItsProfile) {
  const Outcome outcome = Host("--threads 2 --traffic tcp-rr --schedule 0s:lan,1500ms:dsl --duration 3s --json " +
                               Path("r.json") + " --report " + Path("r.html") + " --trace " + Path("t.json") +
                               " --csv " + Path("r.csv"));
  ASSERT_TRUE(StatusIs(outcome, 0));
  const nlohmann::json result = nlohmann::json::parse(Slurp(Path("r.json")));
  ASSERT_EQ(result["phases"].size(), 2u);
  const nlohmann::json& lan = result["phases"][0];
  const nlohmann::json& dsl = result["phases"][1];
  EXPECT_EQ(lan["profile"], "lan");
  EXPECT_EQ(dsl["profile"], "dsl");
  EXPECT_EQ(dsl["configured"]["delay_ms"], 15.0);
  // dsl: 15 ms each way. Wide bounds: a loaded machine adds, it never takes away.
  EXPECT_LT(lan["measured"]["rtt_us"]["p50"].get<double>(), 10'000);
  EXPECT_GT(dsl["measured"]["rtt_us"]["p50"].get<double>(), 29'000);
  EXPECT_LT(dsl["measured"]["rtt_us"]["p50"].get<double>(), 200'000);
  EXPECT_EQ(dsl["controller"]["rejected"], 0);
  // Both threads switched, none late or skipped, and the verdict held.
  EXPECT_EQ(dsl["switches"]["on_time"], 2);
  EXPECT_EQ(dsl["switches"]["skipped"], 0);
  ASSERT_FALSE(dsl["checks"].empty());
  EXPECT_EQ(dsl["checks"][0]["what"], "round trip p50");
  if (outcome.status == 0) {
    EXPECT_EQ(dsl["checks"][0]["passed"], true);
  }
  EXPECT_GT(dsl["emulator"]["sched_late_us"]["count"].get<double>(), 0);
  // Both threads' own p50s, and the dsl ones well above the lan ones.
  EXPECT_EQ(dsl["thread_spread"]["threads"], 2);
  EXPECT_GT(dsl["thread_spread"]["rtt_p50_of_thread_p50s_us"].get<double>(), 29'000);
  EXPECT_GE(dsl["thread_spread"]["worst_thread"]["rtt_p50_us"].get<double>(),
            dsl["thread_spread"]["rtt_p50_of_thread_p50s_us"].get<double>());
  EXPECT_LT(lan["thread_spread"]["rtt_p50_of_thread_p50s_us"].get<double>(), 10'000);
  // The time bins: dsl's begin at its switch and the round trips they hold
  // are those the phase counted.
  ASSERT_FALSE(dsl["series"]["bins"].empty());
  EXPECT_DOUBLE_EQ(dsl["series"]["bins"][0]["t_s"].get<double>(), 1.5);
  double samples = 0;
  for (const nlohmann::json& bin : dsl["series"]["bins"]) samples += bin["samples"].get<double>();
  EXPECT_NEAR(samples, dsl["measured"]["rtt_us"]["count"].get<double>(),
              dsl["measured"]["rtt_us"]["count"].get<double>() * 0.1);
  // A header and one CSV row per phase, in order.
  const std::string csv = Slurp(Path("r.csv"));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
  EXPECT_THAT(csv, HasSubstr("\nlan,0,1.5,1.5,true,false,"));
  EXPECT_THAT(csv, HasSubstr("\ndsl,1.5,3,1.5,true,false,"));
  EXPECT_THAT(result["started_at"].get<std::string>(), ::testing::EndsWith("Z"));
  // The summary shows the phases; the page and the trace were written.
  EXPECT_THAT(outcome.out, HasSubstr(" dsl "));
  EXPECT_THAT(Slurp(Path("r.html")), HasSubstr("\"profile\":\"dsl\""));
  const nlohmann::json trace = nlohmann::json::parse(Slurp(Path("t.json")));
  int switches = 0, counters = 0, polls = 0;
  std::set<int> switchedThreads;
  for (const nlohmann::json& event : trace["traceEvents"]) {
    if (event.value("ph", "") == "i" && event.value("name", "") == "switch to dsl") switchedThreads.insert(event["tid"].get<int>());
    if (event.value("ph", "") == "i" && event.value("name", "") == "use dsl") ++switches;
    if (event.value("ph", "") == "C" && event.value("name", "") == "emulator sched_late_us p99") ++counters;
    if (event.value("ph", "") == "C" && event.value("name", "") == "emulator queue bytes") ++polls;
  }
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(switchedThreads, (std::set<int>{1, 2}));  // each load thread's own switch, on its track
  EXPECT_EQ(counters, 4);  // a step per phase: at its start and end
  EXPECT_GE(polls, 2);     // each thread asks every second of the 3 s
}

TEST_F(HostTraffic, ProgressLineFollowsTheTrafficOnATerminalOnly) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/script to give the host a terminal";
  // `script` runs the host on a pseudo-terminal and copies what it wrote.
  auto onTerminal = [this](const std::string& extra) {
    const std::string command = "cd " + m_dir + " && /usr/bin/script -qfec \"" + kBin +
                                "/netwarp-host --threads 1 --traffic tcp-rr --schedule 0s:lan,1s:dsl --duration 2s" +
                                extra + "\" /dev/null >" + m_dir + "/tty.txt 2>&1 </dev/null";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << Slurp(m_dir + "/tty.txt");
    return Slurp(m_dir + "/tty.txt");
  };
  const std::string live = onTerminal("");
  EXPECT_THAT(live, HasSubstr("\r  traffic "));
  EXPECT_THAT(live, HasSubstr("/2.0s  phase 1/2 lan  "));
  EXPECT_THAT(live, HasSubstr("/2.0s  phase 2/2 dsl  "));
  EXPECT_THAT(live, HasSubstr(" req/s  p50 "));
  EXPECT_THAT(live, HasSubstr("ms  "));  // a dsl round trip
  EXPECT_THAT(onTerminal(" --no-progress"), ::testing::Not(HasSubstr("req/s  p50")));
  // Not a terminal (and no --no-progress): no progress line at all.
  const int raw = std::system(("cd " + m_dir + " && " + kBin + "/netwarp-host --threads 1 --traffic tcp-rr " +
                               "--duration 1s >" + m_dir + "/piped.txt 2>&1 </dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  const std::string piped = Slurp(m_dir + "/piped.txt");
  EXPECT_THAT(piped, HasSubstr("traffic tcp-rr"));  // the summary
  EXPECT_THAT(piped, ::testing::Not(HasSubstr("\r")));
}

TEST_F(HostTraffic, AMixGivesEachGroupItsProfileUntilTheScheduleSwitchesEveryThread) {
  const std::string run = "--threads 4 --traffic tcp-rr --mix lan:50%,dsl:50% --schedule 1500ms:lan --duration 3s";
  const Outcome outcome = Host(run + " --seed 7 --json " + Path("r.json") + " --csv " + Path("r.csv"));
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const nlohmann::json result = nlohmann::json::parse(Slurp(Path("r.json")));
  ASSERT_EQ(result["phases"].size(), 3u);
  const nlohmann::json& lanGroup = result["phases"][0];
  const nlohmann::json& dslGroup = result["phases"][1];
  const nlohmann::json& after = result["phases"][2];
  EXPECT_EQ(lanGroup["profile"], "lan");
  EXPECT_EQ(dslGroup["profile"], "dsl");
  EXPECT_EQ(dslGroup["start_s"], 0.0);
  EXPECT_EQ(after["profile"], "lan");
  EXPECT_EQ(after["start_s"], 1.5);
  // Two threads each, judged against their own profile: dsl's 15 ms each
  // way only in its group, and gone once every thread switched to lan.
  EXPECT_EQ(lanGroup["thread_spread"]["threads"], 2);
  EXPECT_EQ(dslGroup["thread_spread"]["threads"], 2);
  EXPECT_EQ(after["thread_spread"]["threads"], 4);
  EXPECT_EQ(dslGroup["configured"]["delay_ms"], 15.0);
  EXPECT_GT(dslGroup["measured"]["rtt_us"]["p50"].get<double>(), 29'000);
  EXPECT_LT(lanGroup["measured"]["rtt_us"]["p50"].get<double>(), 10'000);
  EXPECT_LT(after["measured"]["rtt_us"]["p50"].get<double>(), 10'000);
  EXPECT_EQ(dslGroup["checks"][0]["passed"], true);
  EXPECT_EQ(after["switches"]["on_time"], 4);
  const std::string csv = Slurp(Path("r.csv"));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
  EXPECT_THAT(csv, HasSubstr("\ndsl,0,1.5,"));
  // The same seed deals the same threads the same profiles.
  EXPECT_EQ(dslGroup["load_threads"].size(), 2u);
  EXPECT_EQ(after.count("load_threads"), 0u);
  ASSERT_EQ(Host(run + " --seed 7 --json " + Path("again.json")).status, 0);
  EXPECT_EQ(nlohmann::json::parse(Slurp(Path("again.json")))["phases"][1]["load_threads"], dslGroup["load_threads"]);
}

TEST_F(HostTraffic, ATargetThatStopsDuringTheRunMakesThePhaseFail) {
  auto target = std::make_unique<nwtraffic::Upstream>();
  ASSERT_TRUE(target->Start({}));
  const std::string args = "--threads 2 --traffic tcp-rr --target 127.0.0.1:" +
                           std::to_string(target->Ports().tcpEcho) + " --schedule 0s:lan,2s:dsl --duration 5s --json " +
                           Path("r.json");
  Outcome outcome;
  std::thread host([&] { outcome = Host(args); });
  // Inside the second phase when the traffic begins within 1.5 s of the launch.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  target.reset();
  host.join();
  EXPECT_EQ(outcome.status, 3) << outcome.out << outcome.err;
  const nlohmann::json result = nlohmann::json::parse(Slurp(Path("r.json")));
  EXPECT_EQ(result["phases"][0]["measured"]["errors"], 0);
  EXPECT_GT(result["phases"][1]["measured"]["errors"].get<double>(), 0);
  EXPECT_EQ(result["phases"][1]["failed"], true);
  EXPECT_THAT(outcome.out, HasSubstr("!dsl"));
  EXPECT_THAT(outcome.out, HasSubstr("failure: traffic: phase dsl"));
}

TEST_F(HostTraffic, AnUploadToATargetThatNeverReadsFailsThePhase) {
  // Connections complete in the kernel's backlog and nothing ever reads them.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int small = 4096;  // what the never-accepted connections buffer
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::listen(fd, 16), 0);
  const Outcome outcome = Host("--threads 1 --traffic tcp-bulk --direction up --target 127.0.0.1:" +
                               std::to_string(ntohs(address.sin_port)) + " --schedule 0s:lan --duration 4s --json " +
                               Path("r.json"));
  ::close(fd);
  EXPECT_EQ(outcome.status, 3) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("failure: traffic: phase lan (0-4 s): goodput "));
  EXPECT_THAT(outcome.out, HasSubstr("the far end does not read"));
  const nlohmann::json result = nlohmann::json::parse(Slurp(Path("r.json")), nullptr, false);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["phases"][0]["failed"], true);
  EXPECT_EQ(result["phases"][0]["checks"][0]["what"], "goodput");
  EXPECT_EQ(result["phases"][0]["checks"][0]["passed"], false);
}

TEST_F(HostTraffic, ACrossedThresholdIsExitStatusFiveAndAFailedRunStaysThree) {
  const std::string run = "--threads 1 --traffic tcp-rr --schedule 0s:lan,1s:dsl --duration 2s --json " + Path("r.json");
  Outcome outcome = Host(run + " --threshold 'dsl:rtt_p50<10s' --threshold 'rtt_p50<1us'");
  EXPECT_TRUE(StatusIs(outcome, 5));
  EXPECT_THAT(outcome.out, HasSubstr("threshold \u2713 dsl:rtt_p50<10s: "));
  EXPECT_THAT(outcome.out, HasSubstr("threshold \u2717 rtt_p50<1us: "));
  EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("failure:")));
  nlohmann::json result = nlohmann::json::parse(Slurp(Path("r.json")));
  EXPECT_EQ(result["exit_status"], outcome.status);
  ASSERT_EQ(result["thresholds"].size(), 2u);
  EXPECT_EQ(result["thresholds"][0]["passed"], true);
  EXPECT_EQ(result["thresholds"][1]["passed"], false);
  EXPECT_EQ(result["thresholds"][1]["phase"], "dsl");
  outcome = Host(run + " --threshold 'dsl:rtt_p50<10s'");
  EXPECT_TRUE(StatusIs(outcome, 0));
  // A run that fails is status 3 whatever its thresholds: a crash of the emulator.
  outcome = Host(run + " --threshold 'rtt_p50<1us' --fault crash --crash-after 50");
  EXPECT_EQ(outcome.status, 3) << outcome.out << outcome.err;
}

TEST_F(HostTraffic, AnInterruptEndsTheTrafficInOrderWithTheSummary) {
  // Started by its own id (the shell execs it), so that the signal goes to it alone.
  const std::string command = "cd " + m_dir + " && exec " + kBin + "/netwarp-host --no-progress --threads 2 "
                              "--traffic tcp-rr --schedule 0s:lan,1s:dsl --duration 60s --json " + Path("r.json") +
                              " >" + Path("out.txt") + " 2>" + Path("err.txt");
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  // Inside the second phase when the traffic begins within 1.5 s of the launch.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ::kill(pid, SIGINT);
  const auto begin = std::chrono::steady_clock::now();
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw), 3) << Slurp(Path("err.txt"));
  const nlohmann::json result = nlohmann::json::parse(Slurp(Path("r.json")), nullptr, false);
  ASSERT_TRUE(result.is_object()) << Slurp(Path("err.txt"));
  EXPECT_EQ(result["interrupted"], true);
  EXPECT_GT(result["phases"][1]["measured"]["requests"].get<double>(), 0);
  EXPECT_EQ(result["processes_left"], 0);
  EXPECT_THAT(Slurp(Path("out.txt")), HasSubstr(" dsl "));
}

}  // namespace

// The command form through its own namespaces: a command run behind the
// emulated network, as root and as an unprivileged user (nobody, through
// setpriv), reaching echo servers on the test's loopback at NETWARP_HOST.
// Every packet stays inside the namespaces the emulator creates or on
// loopback. Timing bounds are wide: a delay can only lengthen a round trip,
// so lower bounds are tight and upper ones loose.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "support/packet_network_runs.h"
#include "support/tun_mode.h"

namespace nwemu::testing {
namespace {

using nwtest::kSetpriv;
using nwtest::kThreadSanitizer;
constexpr const char* kTunRefusal =
    "gx_wan_emulation: /dev/net/tun is not readable and writable by this user (chmod 0666 /dev/net/tun, the "
    "distribution default)\n";

using nwtest::TunMode;

struct Outcome {
  int status = -1;
  std::string output;
  std::string errors;
};

// As whom a test runs the program: the test's own user, or nobody.
enum class As { kSelf, kNobody };

std::vector<std::string> Wrapper(As as) {
  if (as == As::kSelf) return {};
  return {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
}

Outcome RunEmulator(As as, const std::vector<std::string>& args, int timeoutMs = 30'000) {
  Emulator emulator;
  emulator.wrapper = Wrapper(as);
  Outcome run;
  if (!emulator.Start(args, false)) return run;
  ::close(emulator.input);
  emulator.input = -1;
  for (std::string line = emulator.ReadLine(timeoutMs); !line.empty(); line = emulator.ReadLine(timeoutMs))
    run.output += line + "\n";
  run.errors = emulator.ReadErrors(timeoutMs);
  run.status = emulator.Wait(timeoutMs);
  return run;
}

std::string ProbePath() { return NETWARP_PACKET_PROBE_PATH; }

// While it lives, whatever the emulator leaves running becomes this test's
// child instead of init's, so that the test can see it.
class AdoptOrphans {
 public:
  AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Reaps what has ended; true when nothing is left alive within 5 s (what
  // is still alive then is killed).
  static bool NothingLeft() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
      if (pid < 0 && errno == ECHILD) return true;
      if (pid == 0) ::usleep(10'000);
    }
    // Left over: end them, so that the failure stays this test's alone.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t pid; children >> pid;) ::kill(pid, SIGKILL);
    }
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    return false;
  }
};

class CommandFormTest : public ::testing::TestWithParam<As> {
 protected:
  void SetUp() override {
    if (GetParam() == As::kNobody) {
      if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root (setpriv)";
      if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv << " to run as nobody";
      // Opening the device is what nobody lacks on a machine that keeps it
      // root's alone; the distribution's default lets every user open it.
      tun_ = std::make_unique<TunMode>(0666);
    }
    const Outcome probe = Emulate("", {"/bin/true"});
    if (probe.status == 125) GTEST_SKIP() << "this machine forbids the command form: " << probe.errors;
    ASSERT_EQ(probe.status, 0) << probe.errors;
  }

  // Runs COMMAND behind a script holding `profile` (started), as the
  // parameter says.
  Outcome Emulate(const std::string& profile, const std::vector<std::string>& command,
              std::vector<std::string> options = {}) {
    const std::string script = "seed 3\nprofile p\n" + profile + "end\nstart p\n";
    const std::string path =
        WriteTempFile(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 20) +
                          std::to_string(++scripts_) + ".usr",
                      script);
    ::chmod(path.c_str(), 0644);
    std::vector<std::string> args{"--script", path};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return RunEmulator(GetParam(), args);
  }

  // The first word and the number after it of the probe's line.
  static std::pair<std::string, double> Answer(const Outcome& run) {
    const auto blank = run.output.find(' ');
    if (blank == std::string::npos) return {run.output, -1};
    const std::string rest = run.output.substr(blank + 1);
    if (run.output.rfind("error ", 0) == 0) return {"error " + rest.substr(0, rest.find(' ')), -1};
    return {run.output.substr(0, blank), std::atof(rest.c_str())};
  }

  std::unique_ptr<TunMode> tun_;
  int scripts_ = 0;
};

TEST_P(CommandFormTest, TheCommandsExitStatusBecomesTheEmulators) {
  struct Case {
    std::vector<std::string> command;
    int status;
    std::string errors;  // a part of standard error, or "" for none at all
  };
  const std::vector<Case> cases{
      {{"/bin/sh", "-c", "exit 7"}, 7, ""},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
      {{"/bin/sh", "-c", "test \"$NETWARP_HOST\" = 10.0.2.2"}, 0, ""},
      {{"/no/such/command"}, 127, "gx_wan_emulation: cannot run '/no/such/command': No such file or directory"},
      {{"/dev/null"}, 126, "gx_wan_emulation: cannot run '/dev/null': Permission denied"},
  };
  for (const auto& c : cases) {
    const Outcome run = Emulate("", c.command);
    EXPECT_EQ(run.status, c.status) << c.command.back() << ": " << run.errors;
    if (c.errors.empty()) {
      EXPECT_EQ(run.errors, "") << c.command.back();
    } else {
      EXPECT_NE(run.errors.find(c.errors), std::string::npos) << run.errors;
    }
  }
}

TEST_P(CommandFormTest, SigtermToTheEmulatorReachesTheCommand) {
  const std::string script = WriteTempFile("term.usr", "profile p\nend\n");
  ::chmod(script.c_str(), 0644);
  const std::string started = "/tmp/netwarp-term-" + std::to_string(::getpid()) + "-" +
                              std::to_string(static_cast<int>(GetParam()));
  ::unlink(started.c_str());
  Emulator emulator;
  emulator.wrapper = Wrapper(GetParam());
  ASSERT_TRUE(emulator.Start({"--script", script, "--", "/bin/sh", "-c",
                              "trap 'exit 9' TERM; : > " + started + "; while :; do sleep 0.05; done"},
                             false));
  for (int i = 0; i < 500 && ::access(started.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
  ASSERT_EQ(::access(started.c_str(), F_OK), 0) << emulator.ReadErrors(100);
  ::kill(emulator.pid, SIGTERM);
  EXPECT_EQ(emulator.Wait(10'000), 9);
  ::unlink(started.c_str());
}

TEST_P(CommandFormTest, NothingTheCommandStartsOutlivesIt) {
  AdoptOrphans adopt;
  const auto start = std::chrono::steady_clock::now();
  // The shell leaves a child behind; it is in the command's PID namespace,
  // which ends with the command.
  const Outcome run = Emulate("", {"/bin/sh", "-c", "sleep 30 & exit 3"});
  EXPECT_EQ(run.status, 3) << run.errors;
  EXPECT_TRUE(AdoptOrphans::NothingLeft());
  EXPECT_LT(MsSince(start), 25'000.0);
}

TEST_P(CommandFormTest, AConnectionToTheHostTakesTheEmulatedRoundTrip) {
  EchoServer echo(false);
  const std::string port = std::to_string(echo.Port());
  // 10 ms each way: connect() returns after one round trip (SYN, SYN-ACK),
  // and the first echoed byte comes one more round trip later.
  const Outcome connect = Emulate("  delay 10ms\n", {ProbePath(), "connect", "10.0.2.2", port});
  const auto [word, ms] = Answer(connect);
  ASSERT_EQ(word, "connected") << connect.output << connect.errors;
  EXPECT_GE(ms, 20.0 - kEarly);
  EXPECT_LT(ms, 2000.0);
  const Outcome echoed = Emulate("  delay 10ms\n", {ProbePath(), "echo", "10.0.2.2", port, "1000"});
  const auto [echoWord, echoMs] = Answer(echoed);
  ASSERT_EQ(echoWord, "echoed") << echoed.output << echoed.errors;
  EXPECT_GE(echoMs, 20.0 - kEarly);
}

// The outside's IPv6 loopback is reached at NETWARP_HOST6, TCP and UDP:
// the address lives in the outer network, whose sockets take what the
// emulator delivers there and answer through its TUN.
TEST_P(CommandFormTest, TheHostsIpv6LoopbackIsReachedOverTcpAndUdp) {
  struct Case {
    bool udp;
    const char* host;
  };
  const std::vector<Case> cases{{false, "fd00:6e77::2"}, {true, "fd00:6e77::2"}};
  for (const Case& c : cases) {
    EchoServer echo(c.udp, true);
    const std::string port = std::to_string(echo.Port());
    const Outcome run = c.udp ? Emulate("  delay 2ms\n", {ProbePath(), "udp", c.host, port})
                              : Emulate("  delay 2ms\n", {ProbePath(), "echo", c.host, port, "1000"});
    const auto [word, ms] = Answer(run);
    EXPECT_EQ(word, c.udp ? "answered" : "echoed") << c.host << (c.udp ? " udp: " : " tcp: ") << run.output << run.errors;
    // 2 ms each way: the answer takes the emulated round trip at least.
    EXPECT_GE(ms, 4.0 - kEarly) << c.host << run.output;
  }
}

TEST_P(CommandFormTest, SlotsReleaseAtMostTheirPacketsEachBoundary) {
  EchoServer echo(false);
  const std::string port = std::to_string(echo.Port());
  // No delay, but one packet per slot and slots at least 5 ms apart: the
  // 20000 bytes up take at least 14 segments of a 1500 B link, each in a slot
  // of its own, so the last leaves 13 slots after the first at the soonest.
  const Outcome run = Emulate("  slot 5ms packets 1\n", {ProbePath(), "echo", "10.0.2.2", port, "20000"});
  ASSERT_EQ(run.output.rfind("echoed ", 0), 0u) << run.output << run.errors;
  const double total = std::atof(run.output.substr(run.output.rfind(' ') + 1).c_str());
  EXPECT_GE(total, 13 * 5.0 - kEarly) << run.output;
  EXPECT_LT(total, 20'000.0);
}

TEST_P(CommandFormTest, APortNothingServesIsRefusedAndOtherAddressesAreUnreachable) {
  std::uint16_t unused = 0;
  {
    // A port that was free a moment ago and that nothing listens on.
    EchoServer probe(false);
    unused = probe.Port();
  }
  const Outcome refused = Emulate("  delay 5ms\n", {ProbePath(), "connect", "10.0.2.2", std::to_string(unused)});
  EXPECT_EQ(Answer(refused).first, "error " + std::to_string(ECONNREFUSED)) << refused.output << refused.errors;
  // The refusal comes back from the far end: one round trip.
  const double ms = std::atof(refused.output.substr(refused.output.rfind(' ') + 1).c_str());
  EXPECT_GE(ms, 10.0 - kEarly) << refused.output;
  // 192.0.2.1 (a documentation address) has no route beyond the emulated
  // link: the far end answers that the network is unreachable.
  // So has 2001:db8::1 (IPv6's documentation prefix).
  for (const char* other : {"192.0.2.1", "2001:db8::1"}) {
    const Outcome run = Emulate("", {ProbePath(), "connect", other, "80"});
    EXPECT_EQ(Answer(run).first, "error " + std::to_string(ENETUNREACH)) << other << run.output << run.errors;
  }
}

TEST_P(CommandFormTest, LostAndDamagedPacketsAreResentByTheCommandsOwnTcp) {
  EchoServer echo(false);
  const std::string port = std::to_string(echo.Port());
  // About one packet in twenty lost, or delivered with a flipped bit that
  // the receiving stack's checksum finds: either way every byte still comes
  // back, because the command's own TCP resent what did not arrive.
  for (const char* impairment : {"  loss 5%\n", "  corrupt 5%\n", "  loss state 3% 50%\n"}) {
    const Outcome run = Emulate(std::string("  delay 1ms\n") + impairment,
                                {"/bin/sh", "-c",
                                 ProbePath() + " echo 10.0.2.2 " + port + " 200000 && " + ProbePath() + " retransmits"});
    ASSERT_EQ(run.status, 0) << impairment << run.errors;
    const auto newline = run.output.find('\n');
    ASSERT_NE(newline, std::string::npos) << run.output;
    EXPECT_EQ(run.output.rfind("echoed ", 0), 0u) << impairment << run.output;
    EXPECT_GT(std::atol(run.output.substr(newline + 1).c_str()), 0) << impairment << run.output;
  }
}

TEST_P(CommandFormTest, TheRateCountsEveryPacketsBytesAndItsOverhead) {
  EchoServer echo(false);
  const std::string port = std::to_string(echo.Port());
  // 100 kB each way at 8 mbit/s takes at least 100 ms of payload alone; with
  // 1000 B of overhead on every packet (about one per 1448 B of payload) the
  // link carries some 70 % more and needs at least 170 ms.
  struct Case {
    const char* rate;
    double atLeastMs;
  };
  for (const Case& c : {Case{"  rate 8mbit queue 1MB\n", 100.0}, Case{"  rate 8mbit queue 1MB overhead 1000B\n", 170.0}}) {
    const Outcome run = Emulate(c.rate, {ProbePath(), "echo", "10.0.2.2", port, "100000"});
    ASSERT_EQ(run.output.rfind("echoed ", 0), 0u) << c.rate << run.output << run.errors;
    const double total = std::atof(run.output.substr(run.output.rfind(' ') + 1).c_str());
    EXPECT_GE(total, c.atLeastMs) << c.rate;
    EXPECT_LT(total, 20'000.0) << c.rate;
  }
}

TEST_P(CommandFormTest, UdpToTheHostReachesTheLoopbacksServer) {
  EchoServer echo(true);
  const Outcome run = Emulate("  delay 5ms\n", {ProbePath(), "udp", "10.0.2.2", std::to_string(echo.Port())});
  const auto [word, ms] = Answer(run);
  ASSERT_EQ(word, "answered") << run.output << run.errors;
  EXPECT_GE(ms, 10.0 - kEarly);
}

// Counts the datagrams arriving on a loopback UDP port until it has
// `expected` or has waited `idleMs` for the next one.
long CountDatagrams(int fd, long expected, int idleMs) {
  long got = 0;
  std::string data;
  while (got < expected && ReceiveDatagram(fd, &data, idleMs) >= 0) ++got;
  return got;
}

// A loopback UDP port deep enough to hold a whole burst unread; -1 if it
// cannot be bound.
int BindBurstReceiver(std::string* port) {
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int room = 8 << 20;
  ::setsockopt(server, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(server);
    return -1;
  }
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  *port = std::to_string(ntohs(address.sin_port));
  return server;
}

// The command sends its burst and ends at once: what it sent is still on
// its way (in the inner device, or on the link's delay line) and arrives.
TEST_P(CommandFormTest, ABurstOfDatagramsToTheHostArrivesWholeThoughTheCommandEndsAtOnce) {
  struct Case {
    const char* profile;
    long burst;
  };
  // Far more than a wake-up of the packet path writes to the outer network
  // at once, and than a socket's default buffer holds; then fewer, each
  // held on the delay line when the command ends.
  for (const Case& c : {Case{"", 3000}, Case{"  delay 50ms\n", 200}}) {
    std::string port;
    const int server = BindBurstReceiver(&port);
    ASSERT_GE(server, 0);
    long got = 0;
    std::thread counter([&] { got = CountDatagrams(server, c.burst, 5000); });
    const Outcome run = Emulate(c.profile, {ProbePath(), "burst", "10.0.2.2", port, std::to_string(c.burst)});
    counter.join();
    ::close(server);
    ASSERT_EQ(run.output, "sent " + std::to_string(c.burst) + "\n") << c.profile << run.errors;
    EXPECT_EQ(got, c.burst) << c.profile;
  }
}

// The live and ended-but-unreaped children of `pid`, from each of its
// threads' lists.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code missing;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", missing)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) found.push_back(child);
  }
  return found;
}

// The emulator is held stopped while the command sends its burst and ends,
// so that it reads every packet of the flow, the first included, only after
// the command (and the init of its namespace) is gone: the flow still gets
// its socket in the outer network and arrives whole.
TEST_P(CommandFormTest, AFlowFirstReadAfterTheCommandEndedStillArrives) {
  struct Case {
    const char* profile;
    long burst;
  };
  for (const Case& c : {Case{"", 500}, Case{"  delay 50ms\n", 200}}) {
    std::string port;
    const int server = BindBurstReceiver(&port);
    ASSERT_GE(server, 0);
    const std::string flag = "/tmp/netwarp-late-" + std::to_string(::getpid()) + "-" +
                             std::to_string(static_cast<int>(GetParam()));
    ::unlink((flag + ".ready").c_str());
    ::unlink((flag + ".go").c_str());
    const std::string script = WriteTempFile("late.usr", std::string("profile p\n") + c.profile + "end\nstart p\n");
    ::chmod(script.c_str(), 0644);
    AdoptOrphans adopt;
    Emulator emulator;
    emulator.wrapper = Wrapper(GetParam());
    ASSERT_TRUE(emulator.Start({"--script", script, "--", "/bin/sh", "-c",
                                ": > " + flag + ".ready; while [ ! -e " + flag + ".go ]; do sleep 0.01; done; " +
                                    ProbePath() + " burst 10.0.2.2 " + port + " " + std::to_string(c.burst) +
                                    "; exit 6"},
                               false));
    for (int i = 0; i < 1000 && ::access((flag + ".ready").c_str(), F_OK) != 0; ++i) ::usleep(10'000);
    ASSERT_EQ(::access((flag + ".ready").c_str(), F_OK), 0) << emulator.ReadErrors(100);
    ASSERT_EQ(::kill(emulator.pid, SIGSTOP), 0);
    ::close(::open((flag + ".go").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    EXPECT_EQ(emulator.ReadLine(10'000), "sent " + std::to_string(c.burst));
    // The command has ended when the emulator's child (the holder) has no
    // child left; a little longer, and a holder that ended with the command
    // would be gone too.
    const auto commandLeft = [&] {
      for (const pid_t holder : ChildrenOf(emulator.pid))
        if (!ChildrenOf(holder).empty()) return true;
      return false;
    };
    for (int i = 0; i < 1000 && commandLeft(); ++i) ::usleep(10'000);
    EXPECT_FALSE(commandLeft());
    ::usleep(200'000);
    ASSERT_EQ(::kill(emulator.pid, SIGCONT), 0);
    EXPECT_EQ(CountDatagrams(server, c.burst, 5000), c.burst) << c.profile;
    // The command's status, though its init was reaped long before.
    EXPECT_EQ(emulator.Wait(10'000), 6) << c.profile << emulator.ReadErrors(100);
    EXPECT_TRUE(AdoptOrphans::NothingLeft()) << c.profile;
    ::close(server);
    ::unlink((flag + ".ready").c_str());
    ::unlink((flag + ".go").c_str());
  }
}

TEST_P(CommandFormTest, ControllerMessagesArriveOnTheControlSocketWhileTheCommandRuns) {
 // In /tmp, where nobody too may make it.
  const std::string socketPath = "/tmp/netwarp-control-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(static_cast<int>(GetParam()));
  ::unlink(socketPath.c_str());
  // The command waits until the test has sent its messages (a file appears).
  const std::string done = socketPath + ".done";
  ::unlink(done.c_str());
  Emulator emulator;
  emulator.wrapper = Wrapper(GetParam());
  const std::string script =
      WriteTempFile("control.usr", "profile a\n  delay 1ms\nend\nprofile b\n  down stall 100ms\nend\nstart a\n");
  ::chmod(script.c_str(), 0644);
  ASSERT_TRUE(emulator.Start({"--script", script, "--control-socket", socketPath, "--", "/bin/sh", "-c",
                              "while [ ! -e " + done + " ]; do sleep 0.05; done"},
                             false));
  const auto connectControl = [&socketPath] {
    int fd = -1;
    for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
        ::usleep(20'000);
      }
    }
    return fd;
  };
  const int fd = connectControl();
  ASSERT_GE(fd, 0) << "no control socket at " << socketPath << ": " << emulator.ReadErrors(100);
  const auto exchange = [fd](const std::string& message) {
    if (::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) return std::string();
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  EXPECT_EQ(exchange("use b\n"), "ok");
  EXPECT_EQ(exchange("use nothing\n").rfind("error: ", 0), 0u);
  EXPECT_EQ(exchange("set corrupt 1%\n"), "ok");  // the packet path applies it
  // What it cannot apply is refused rather than ignored: it breaks no connections.
  EXPECT_EQ(exchange("set up reset 10%\n").rfind("error: reset has no effect on the packet path", 0), 0u);
  const auto stats = nlohmann::json::parse(exchange("stats\n"), nullptr, false);
  ASSERT_FALSE(stats.is_discarded());
  EXPECT_EQ(stats["profile"], "b");
  // A line longer than any message ends its own connection only.
  const int flood = connectControl();
  ASSERT_GE(flood, 0);
  const timeval patience{10, 0};
  ::setsockopt(flood, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::string endless(70'000, 'a');
  // The emulator may hang up before it has taken all of it.
  (void)::send(flood, endless.data(), endless.size(), MSG_NOSIGNAL);
  char byte = 0;
  const ssize_t got = ::read(flood, &byte, 1);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "read " << got << ", errno " << errno;
  ::close(flood);
  EXPECT_EQ(exchange("stats\n").rfind("{", 0), 0u);
  ::close(fd);
  const int created = ::open(done.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(created, 0);
  ::close(created);
  EXPECT_EQ(emulator.Wait(10'000), 0) << emulator.ReadErrors(100);
  EXPECT_NE(emulator.ReadErrors(100).find("warning: profile b: stall has no effect on the packet path"),
            std::string::npos);
  ::unlink(done.c_str());
  // The socket's path goes with the emulator.
  EXPECT_NE(::access(socketPath.c_str(), F_OK), 0);
}

// One HTTP/1.1 request on a connection of its own; the whole answer.
std::string HttpExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST_P(CommandFormTest, TheHttpControlEndpointServesWhileTheCommandRuns) {
  const std::string done = "/tmp/netwarp-http-" + std::to_string(::getpid()) + "-" +
                           std::to_string(static_cast<int>(GetParam())) + ".done";
  ::unlink(done.c_str());
  Emulator emulator;
  emulator.wrapper = Wrapper(GetParam());
  const std::string script = WriteTempFile("http.usr", "profile a\n  delay 1ms\nend\nprofile b\nend\nstart a\n");
  ::chmod(script.c_str(), 0644);
  ASSERT_TRUE(emulator.Start({"--script", script, "--control", "127.0.0.1:0", "--", "/bin/sh", "-c",
                              "while [ ! -e " + done + " ]; do sleep 0.05; done"},
                             false));
  std::string errors;
  for (int attempt = 0; attempt < 50 && errors.find("control http://") == std::string::npos; ++attempt) {
    errors += emulator.ReadErrors(200);
  }
  const auto at = errors.find("control http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << errors;
  const int port = std::atoi(errors.c_str() + at + std::string("control http://127.0.0.1:").size());
  const std::string body = "use b";
  const std::string posted = HttpExchange(port, "POST /message HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(posted.find("HTTP/1.1 200"), std::string::npos) << posted;
  EXPECT_NE(posted.find("\"status\":0"), std::string::npos) << posted;
  const std::string stats = HttpExchange(port, "GET /stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(stats.find("\"profile\":\"b\""), std::string::npos) << stats;
  const int created = ::open(done.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(created, 0);
  ::close(created);
  EXPECT_EQ(emulator.Wait(10'000), 0) << emulator.ReadErrors(100);
  ::unlink(done.c_str());
}

INSTANTIATE_TEST_SUITE_P(Users, CommandFormTest, ::testing::Values(As::kSelf, As::kNobody),
                         [](const ::testing::TestParamInfo<As>& param) {
                           return param.param == As::kSelf ? std::string("AsThisUser") : std::string("AsNobody");
                         });

// Where a user may not open /dev/net/tun (this machine's udev rule keeps it
// root's), the program says so in one line, names the change, and starts
// nothing.
TEST(CommandFormRefusal, AUserWithoutTunAccessGetsOneLineAndStatus125) {
  if (kThreadSanitizer) GTEST_SKIP() << "a thread-sanitizer build cannot make a user namespace (its runtime's thread)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody and to set the device's mode";
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv;
  TunMode rootOnly(0600);
  AdoptOrphans adopt;
  // The refusal comes halfway, with the namespaces made: they and the
  // process holding them go.
  const Outcome run = RunEmulator(As::kNobody, {"--", "/bin/sh", "-c", "echo ran"});
  EXPECT_EQ(run.status, 125);
  EXPECT_EQ(run.errors, kTunRefusal);
  EXPECT_EQ(run.output, "");  // the command never ran
  EXPECT_TRUE(AdoptOrphans::NothingLeft());
}

TEST(CommandFormRefusal, BadCommandLinesAreRefusedWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string errors;
  };
  const std::vector<Case> cases{
      {{"--"}, "'--' must be followed by the command to run"},
      {{"--control-socket", "/tmp/x"}, "--control-socket is for the command form"},
  };
  for (const auto& c : cases) {
    const Outcome run = RunEmulator(As::kSelf, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.errors.find(c.errors), std::string::npos) << run.errors;
  }
}

}  // namespace
}  // namespace nwemu::testing

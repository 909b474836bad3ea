// The packet network as a host uses it: the socket requests a load thread
// sends its emulator (answers, refusals, bad requests), nothing left behind
// once the emulator stops, and whole netwarp-host runs with --network packet
// as root and as an unprivileged user (nobody, through setpriv). Every packet
// stays on loopback or inside the namespaces the emulator makes.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "channel/descriptor_passing.h"
#include "channel/plugin_command.h"
#include "channel/socket_requests.h"
#include "host/child_process.h"
#include "host/install_paths.h"
#include "host/packet_sockets.h"
#include "support/packet_network_runs.h"
#include "support/tun_mode.h"

namespace {

using ::testing::HasSubstr;

using nwtest::kSetpriv;
using nwtest::kThreadSanitizer;

// The path is taken from the program's own directory, so the tests find the script whatever the
// working directory is.
std::string Script() { return nwhost::ProgramDir() + "/../dat/gx_wan_emulation.usr"; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts directory entries, not descriptors alone: "." and ".." and the descriptor opendir itself
// holds are in the number. With only 0, 1 and 2 open it returns 6. The excess is the same on each
// call, so compare two results and don't read one as an absolute count.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir != nullptr && ::readdir(dir) != nullptr) ++count;
  if (dir != nullptr) ::closedir(dir);
  return count;
}

using nwtest::TunMode;

// The reason this machine cannot make the packet network, or empty.
std::string Unavailable() {
  if (kThreadSanitizer) return "a thread-sanitizer build cannot make user namespaces";
  // A trial run around /bin/true: exit status 0 means the network could be made. With stderr
  // joined to the pipe, what the emulator prints on failure becomes the reason shown in the skip
  // message.
  const std::string command = nwhost::ProgramDir() + "/gx_wan_emulation.exe --script " + Script() + " -- /bin/true 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run the emulator";
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  return ::pclose(pipe) == 0 ? std::string() : text;
}

// A TCP echo server on 127.0.0.1 that answers one connection at a time.
class Listener {
 public:
  // The port is left at 0, so the kernel picks a free one, and getsockname reads back which. Tests
  // running side by side therefore don't compete for a fixed port.
  Listener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(m_fd, 8);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(m_fd); }
  std::uint16_t Port() const { return m_port; }
  // Waits at most timeoutMs for a connection. Returns -1 on a timeout or a failed poll, otherwise
  // a descriptor the caller must close.
  int Accept(int timeoutMs) const {
    pollfd wait{m_fd, POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs) != 1) return -1;
    return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

// One emulator launched as netwarp-host launches it for --network packet.
class PacketEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before anything is started, so a skipped test has no emulator to stop.
    if (const std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << "no packet network here: " << why;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Taken before the launch, so it leaves out the four descriptors SpawnedChild brings. A test
    // that closes those and its own sockets must come back to this number. The subreaper setting
    // just above makes orphans of the emulator children of this process, where StopAll can wait
    // for them.
    baseline_ = OpenDescriptors();
    nwhost::ChildOptions options;
    options.programDir = nwhost::ProgramDir();
    // The plug-in's own command line: the host adds only its descriptors.
    const std::string line = nwchan::PluginCommandLine("localhost");
    ASSERT_EQ(nwhost::SpawnChild(nwhost::ChildArguments("gx_wan_emulation.exe", line.c_str(), options), &child_, true), 0);
    ASSERT_GE(child_.packetFd, 0);
  }
  // Gives up only the subreaper role. Stopping the emulator is left to the tests, which call
  // StopAll themselves and check its result.
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Sends `bytes` as one request; the errno answered and the descriptor.
  std::pair<int, int> Ask(const std::string& bytes) const {
    // MSG_NOSIGNAL turns a vanished emulator into a failed expectation; without it SIGPIPE would
    // end the whole test program.
    EXPECT_EQ(::send(child_.packetFd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    pollfd wait{child_.packetFd, POLLIN, 0};
    // No answer within 10 s gives -1 as the error, which matches neither success (0) nor an errno
    // such as EINVAL.
    if (::poll(&wait, 1, 10'000) != 1) return {-1, -1};
    char answer[16];
    int fds[2];
    int count = 0;
    const ssize_t n = nwchan::ReceiveWithFds(child_.packetFd, answer, sizeof answer, fds, &count);
    EXPECT_LE(count, 1) << "one descriptor at most";
    // The caller owns the first descriptor and must close it. Extra ones are closed here, so that
    // a wrong answer fails the check above without also upsetting the descriptor count at the end
    // of the test.
    const int fd = count > 0 ? fds[0] : -1;
    for (int i = 1; i < count; ++i) ::close(fds[i]);
    // Starts at -1 because a receive that returns 0 or less skips the decoding; a 0 here would
    // then read as success.
    std::int32_t error = -1;
    EXPECT_TRUE(n > 0 && nwchan::DecodeSocketAnswer(answer, static_cast<std::size_t>(n), &error)) << "a whole answer";
    return {error, fd};
  }

  // Stops the emulator; true when it and everything it started ended.
  bool StopAll() {
    // The guard matters: kill with pid -1 signals every process the user may signal, and the test
    // that reaps the emulator itself sets pid to -1.
    if (child_.pid > 0) ::kill(child_.pid, SIGTERM);
    // The fields keep their old numbers after the close, so StopAll is for one call per test.
    for (int fd : {child_.pidfd, child_.controlFd, child_.serviceFd, child_.packetFd}) ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits for any child, adopted orphans included. A positive pid is one reaped and the loop
      // goes straight on, 0 means some still run, and ECHILD means that none is left, which is the
      // only way to return true.
      const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
      if (pid < 0 && errno == ECHILD) return true;
      if (pid == 0) ::usleep(10'000);
    }
    return false;
  }

  nwhost::SpawnedChild child_;
  int baseline_ = 0;
};

TEST_F(PacketEmulator, AnswersEachRequestAndRefusesBadOnes) {
  struct Case {
    std::string request;
    int error;  // 0: a socket comes
    int domain, type;
  };
  // A good request is three bytes: 'N', then 4 or 6 for the address family, then 't' for a stream
  // or 'u' for a datagram socket. All cases go to the same emulator, so each bad request after the
  // first also shows that the refusal before it left the emulator answering.
  const std::vector<Case> cases{
      {std::string("N\x04t", 3), 0, AF_INET, SOCK_STREAM},
      {std::string("N\x06u", 3), 0, AF_INET6, SOCK_DGRAM},
      {std::string("N\x04u", 3), 0, AF_INET, SOCK_DGRAM},
      {std::string("N\x05t", 3), EINVAL, 0, 0},    // no such family
      {std::string("N\x04x", 3), EINVAL, 0, 0},    // no such type
      {std::string("X\x04t", 3), EINVAL, 0, 0},    // not a request
      {std::string("N\x04", 2), EINVAL, 0, 0},     // too short
      {std::string("N\x04tt", 4), EINVAL, 0, 0},   // too long
  };
  for (const Case& c : cases) {
    const auto [error, fd] = Ask(c.request);
    EXPECT_EQ(error, c.error) << c.request;
    // A refusal must come without a descriptor, and there is then no socket to inspect or close.
    if (c.error != 0) {
      EXPECT_EQ(fd, -1) << c.request;
      continue;
    }
    ASSERT_GE(fd, 0) << c.request;
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size);
    // getsockopt writes the length it used back into size, so it is set again before the second
    // call.
    size = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
    EXPECT_EQ(domain, c.domain);
    EXPECT_EQ(type, c.type);
    ::close(fd);
  }
  EXPECT_TRUE(StopAll());
  EXPECT_EQ(OpenDescriptors(), baseline_);
}

TEST_F(PacketEmulator, APassedSocketReachesTheLoopbackFromInsideAndARefusedPortIsRefused) {
  // Held by pointer so that the listener can be closed in the middle of the test, before
  // descriptors are counted. The baseline dates from SetUp, when it did not exist yet.
  auto owned = std::make_unique<Listener>();
  const Listener& listener = *owned;
  std::string error;
  int fd = nwhost::RequestPacketSocket(child_.packetFd, AF_INET, SOCK_STREAM, 5000, &error);
  ASSERT_GE(fd, 0) << error;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.Port());
  ::inet_pton(AF_INET, nwchan::kPacketHostAddress4, &address.sin_addr);
  // From inside, 127.0.0.1 is the emulated network's own loopback, not the
  // machine's: only the host address leads out.
  ASSERT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The passed socket is non-blocking: connect returns at once, poll waits for the socket to
  // become writable, and SO_ERROR then tells how the attempt ended.
  ASSERT_EQ(errno, EINPROGRESS);
  pollfd wait{fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&wait, 1, 10'000), 1);
  // Starts at -1 so that a failed getsockopt can't pass for a connect that worked.
  int status = -1;
  socklen_t size = sizeof status;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size);
  EXPECT_EQ(status, 0) << std::strerror(status);
  // A connect that finishes inside the network is not enough; the accept shows that the connection
  // came out at the machine's own listener.
  const int accepted = listener.Accept(10'000);
  ASSERT_GE(accepted, 0);
  // The peer the loopback sees is the emulator's relay, not the inner address.
  ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  char got[4] = {};
  pollfd in{accepted, POLLIN, 0};
  ASSERT_EQ(::poll(&in, 1, 10'000), 1);
  EXPECT_EQ(::recv(accepted, got, sizeof got, 0), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ::close(accepted);
  ::close(fd);

  // A port nothing serves is refused, as a real host would.
  const std::uint16_t unused = listener.Port() == 65535 ? 65534 : static_cast<std::uint16_t>(listener.Port() + 1);
  fd = nwhost::RequestPacketSocket(child_.packetFd, AF_INET, SOCK_STREAM, 5000, &error);
  ASSERT_GE(fd, 0) << error;
  // Only the port changes; family and host address stay from the first connect.
  address.sin_port = htons(unused);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // poll also reports a failed connect, because error conditions are returned without being asked
  // for. SO_ERROR then holds the refusal.
  wait = pollfd{fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&wait, 1, 10'000), 1);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size);
  EXPECT_EQ(status, ECONNREFUSED) << std::strerror(status);
  ::close(fd);
  // Must come before the count below, or the listening socket would show up as one descriptor too
  // many.
  owned.reset();

  EXPECT_TRUE(StopAll());
  EXPECT_EQ(OpenDescriptors(), baseline_);
  // Once it has ended, a request is answered by a one-line error.
  int pair[2];
  // StopAll has closed packetFd, so a new pair with its far end closed takes the place of a
  // channel whose emulator has ended.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  EXPECT_EQ(nwhost::RequestPacketSocket(pair[0], AF_INET, SOCK_STREAM, 1000, &error), -1);
  EXPECT_THAT(error, HasSubstr("packet network: "));
  ::close(pair[0]);
}

TEST_F(PacketEmulator, ANetworkLostMidRunEndsTheEmulatorAsAFailure) {
  std::string error;
  const int fd = nwhost::RequestPacketSocket(child_.packetFd, AF_INET, SOCK_STREAM, 5000, &error);
  ASSERT_GE(fd, 0) << error;  // the network is up
  ::close(fd);
  pid_t holder = -1;
  {
    // The kernel lists the children of the emulator's main thread here, separated by spaces, and
    // the first is read. The socket request above comes first so that the network, and with it
    // this child, is there to be found.
    std::ifstream children("/proc/" + std::to_string(child_.pid) + "/task/" + std::to_string(child_.pid) + "/children");
    ASSERT_TRUE(children >> holder);
  }
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  // Waits for the emulator alone and without a time limit, since its exit status is what the test
  // checks. The wait in StopAll throws statuses away.
  ASSERT_EQ(::waitpid(child_.pid, &status, 0), child_.pid);
  child_.pid = -1;  // reaped: its number may be another's now
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  // This side of the channel is still open, so the failure comes from the far end having gone.
  EXPECT_EQ(nwhost::RequestPacketSocket(child_.packetFd, AF_INET, SOCK_STREAM, 5000, &error), -1);
  EXPECT_THAT(error, HasSubstr("packet network: "));
  // With pid at -1 nothing is signalled, but the descriptors are still closed and remaining or
  // adopted children reaped.
  EXPECT_TRUE(StopAll());
  EXPECT_EQ(OpenDescriptors(), baseline_);
}

TEST(PacketEmulatorStart, ADescriptorThatIsNotOpenFailsTheStartInOneLine) {
  int control[2], service[2], errors[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, service), 0);
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  const std::string program = nwhost::ProgramDir() + "/gx_wan_emulation.exe";
  const std::string script = Script();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The copies made by dup2 don't inherit close-on-exec, so 2, 3 and 4 outlive the exec while the
  // originals close. The order matters too: if the pairs were numbered from 3 up, control[1] would
  // be 4 and must be copied to 3 before service[1] takes its place.
  if (pid == 0) {
    ::dup2(errors[1], 2);
    ::dup2(control[1], 3);
    ::dup2(service[1], 4);
    ::setenv("NETWARP_PACKET_FD", "77", 1);
    ::execl(program.c_str(), program.c_str(), "--script", script.c_str(), "-nw_control_fd", "3", "-nw_service_fd",
            "4", static_cast<char*>(nullptr));
    ::_exit(99);
  }
  // The parent has to drop its copy of the pipe's write end, or the read loop below would never
  // see the end of the output.
  for (int fd : {control[1], service[1], errors[1]}) ::close(fd);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {control[0], service[0], errors[0]}) ::close(fd);
  // 3 is the emulator's own failure status; 99 would mean that execl did not start it at all.
  EXPECT_EQ(WEXITSTATUS(status), 3) << text;
  EXPECT_EQ(text, "gx_wan_emulation: NETWARP_PACKET_FD=77 is not an open descriptor\n");
}

// Whole runs of netwarp-host, as the test's user and as nobody.
enum class As { kSelf, kNobody };

class PacketHost : public ::testing::TestWithParam<As> {
 protected:
  void SetUp() override {
    if (GetParam() == As::kNobody) {
      // Only root can switch to another user, so a run by an ordinary user covers just the kSelf
      // case.
      if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root (setpriv)";
      if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv;
      // Kept in a member so that it lasts through the test's runs; it is made before the trial run
      // below.
      tun_ = std::make_unique<TunMode>(0666);
    }
    if (const std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << "no packet network here: " << why;
    // The pid keeps test processes running at the same time apart. mkdir's mode is cut by the
    // umask (0777 under 022 becomes 0755), so chmod sets it again.
    dir_ = ::testing::TempDir() + "packet_host_" + std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0777);
    ::chmod(dir_.c_str(), 0777);
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped, and there is then nothing to remove.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  int Run(const std::string& arguments, std::string* out) {
    // setpriv sits inside timeout, and the redirection belongs to the outer shell, so the output
    // file is opened as the test's user even when the host runs as nobody. A run that hangs gets
    // SIGTERM after 90 s and SIGKILL 5 s later.
    const std::string prefix = GetParam() == As::kNobody
                                   ? std::string(kSetpriv) + " --reuid=65534 --regid=65534 --clear-groups "
                                   : std::string();
    const std::string command = "timeout -k 5 90 " + prefix + nwhost::ProgramDir() + "/netwarp-host " + arguments +
                                " >'" + dir_ + "/out' 2>&1 </dev/null";
    const int raw = std::system(command.c_str());
    *out = ReadFile(dir_ + "/out");
    // -1 stands for a shell ended by a signal; it can't be mistaken for an exit status, which lies
    // between 0 and 255.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  std::unique_ptr<TunMode> tun_;
  std::string dir_;
};

// The "network ..." line: connects and their mean time in ms.
std::pair<long, double> Connects(const std::string& out) {
  std::smatch match;
  // For "network packet: 10 TCP connects, mean 31.2 ms" the result is {10, 31.2}. Without such a
  // line it is {-1, -1}, which fails both lower bounds in the caller.
  if (!std::regex_search(out, match, std::regex("network packet: ([0-9]+) TCP connects, mean ([0-9.]+) ms"))) {
    return {-1, -1};
  }
  return {std::stol(match[1]), std::stod(match[2])};
}

TEST_P(PacketHost, EveryTrafficKindRunsThroughTheLoadThreadsOwnNetwork) {
  // dsl: 15 ms each way, so a connect inside the network takes at least the
  // round trip of 30 ms, where the proxy's loopback peer answers at once.
  for (const char* kind : {"tcp-rr", "tcp-bulk", "udp", "http"}) {
    std::string out;
    const int status =
        Run(std::string("--threads 2 --messages 5 --network packet --traffic ") + kind + " --schedule 0s:dsl --duration 2s",
            &out);
    EXPECT_EQ(status, 0) << kind << "\n" << out;
    EXPECT_THAT(out, HasSubstr("network packet:")) << kind;
    // Datagram traffic is held only to a clean exit and the presence of the network line, not to a
    // number of TCP connects.
    if (std::string(kind) != "udp") {
      const auto [connects, meanMs] = Connects(out);
      EXPECT_GE(connects, 2) << kind << "\n" << out;
      // The bound sits 5 ms under the 30 ms round trip, to leave room for timing, and still far
      // above a connect answered directly on loopback.
      EXPECT_GE(meanMs, 25.0) << kind << "\n" << out;
    }
  }
}

TEST(PacketHostOptions, WhatThePacketNetworkCannotCarryIsRefusedInOneLine) {
  struct Case {
    const char* arguments;
    const char* error;
  };
  const std::vector<Case> cases{
      {"--network packet --traffic tcp-rr --target 192.0.2.1:80", "reaches only this machine's loopback"},
      {"--network raw", "--network: 'raw' is not proxy or packet"},
  };
  for (const Case& c : cases) {
    // These refusals concern the options alone, so the test does not ask first whether the machine
    // can make the network.
    const std::string command = nwhost::ProgramDir() + "/netwarp-host " + c.arguments + " 2>&1 </dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    const int raw = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(raw), 2) << c.arguments << ": " << text;
    EXPECT_THAT(text, HasSubstr(c.error)) << c.arguments;
    // Exactly one newline: a usage text or a second message after the error would fail here.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Users, PacketHost, ::testing::Values(As::kSelf, As::kNobody),
                         [](const auto& param) { return param.param == As::kSelf ? "Self" : "Nobody"; });

}  // namespace

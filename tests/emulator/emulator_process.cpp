/*
 * Runs the emulator as a child process for the tests and gives them the peers to talk to it: echo
 * servers, client sockets and timed round trips. Start connects the child's standard streams to
 * pipes and, when hosted, adds two packet sockets; the read and write calls then work on the
 * parent's ends until Wait or Kill reaps the child. Waits are bounded by a poll with a timeout, so
 * a silent child gives an empty or negative result instead of hanging the test. The echo servers
 * run on their own threads, which look at a shared stop flag between short polls.
 */
#include "emulator_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "channel/packets.h"
#include "channel/protocol.h"

extern char** environ;

namespace nwemu::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never goes below 0, because poll takes a negative timeout as "wait for ever". A deadline 5 ms
// past gives 0, which still picks up data that is already there.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Also true when the other end has closed, since poll reports a hang-up without being asked; the
// read that follows then returns 0. A signal restarts the wait with the full timeout.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::string EmulatorPath() {
  // A variable that is set but empty counts as not set, and the path built in at compile time is
  // used.
  if (const char* path = std::getenv("NETWARP_EMULATOR"); path != nullptr && *path != '\0') return path;
  return NETWARP_EMULATOR_PATH;
}

Emulator::~Emulator() {
  // The child is ended and reaped before its pipes are closed, so it does not outlive the test.
  Kill();
  for (int* fd : {&input, &output, &errors, &control, &service}) CloseFd(fd);
}

bool Emulator::Start(const std::vector<std::string>& args, bool hosted) {
  int in[2], out[2], err[2];
  // With close-on-exec on both ends, the child keeps just the copies made below as 0, 1 and 2. If
  // it inherited the write end of its own input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  int childControl = -1, childService = -1;
  // A wrapper command, if there is one, comes first and gets the emulator's path as an argument.
  // Its first word has to be a path, because posix_spawn does not search PATH.
  std::vector<std::string> argv = wrapper;
  argv.push_back(EmulatorPath());
  argv.insert(argv.end(), args.begin(), args.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (hosted) {
    int c[2], s[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, c) != 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) != 0) {
      return false;
    }
    control = c[0];
    service = s[0];
    // Out of the way of 3 and 4 before they are placed there.
    childControl = ::fcntl(c[1], F_DUPFD_CLOEXEC, 100);
    childService = ::fcntl(s[1], F_DUPFD_CLOEXEC, 100);
    ::close(c[1]);
    ::close(s[1]);
    // Were a child's end already sitting on one of the two target numbers, placing the first could
    // overwrite the second. The copies made at the targets lose the close-on-exec flag and so
    // reach the program.
    posix_spawn_file_actions_adddup2(&actions, childControl, nwchan::kControlFd);
    posix_spawn_file_actions_adddup2(&actions, childService, nwchan::kServiceFd);
    argv.insert(argv.end(), {nwchan::kOptControlFd, std::to_string(nwchan::kControlFd), nwchan::kOptServiceFd,
                             std::to_string(nwchan::kServiceFd)});
  }
  std::vector<char*> raw;
  // The pointers lead into the strings of argv, so nothing may be added to argv from here on.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const int rc = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has to let go of the child's ends; otherwise it would hold them open itself and not
  // see the end of the stream when the child exits.
  if (childControl >= 0) ::close(childControl);
  if (childService >= 0) ::close(childService);
  input = in[1];
  output = out[0];
  errors = err[0];
  // Marks that there is no child, so that Wait and Kill do nothing.
  if (rc != 0) pid = -1;
  return rc == 0;
}

// One read can bring several lines or part of one, so bytes beyond the first line break wait in
// `pending` for the next call: "ok\nerr" returns "ok" and keeps "err". On a timeout an unfinished
// line stays there too.
std::string Emulator::ReadLine(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    if (!WaitReadable(output, MillisLeft(deadline))) return "";
    char buffer[4096];
    const ssize_t n = ::read(output, buffer, sizeof buffer);
    if (n <= 0) return "";
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Collects until the pipe ends or the time is up. With a child still running, this takes the whole
// timeout.
std::string Emulator::ReadErrors(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string text;
  while (WaitReadable(errors, MillisLeft(deadline))) {
    char buffer[4096];
    const ssize_t n = ::read(errors, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void Emulator::Write(const std::string& text) {
  ASSERT_EQ(::write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Asks without blocking every 2 ms, so that the deadline holds. An exit gives its status, and a
// death by signal gives 128 plus the signal, such as 137 for SIGKILL (9). -1 means no child, or
// one still running.
int Emulator::Wait(int timeoutMs) {
  if (pid < 0) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // Once reaped, the process id may be given to another process, so it must not be signalled
      // again.
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return -1;
    ::usleep(2'000);
  }
}

void Emulator::Kill() {
  if (pid < 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool Emulator::Receive(int fd, std::string* packet, int timeoutMs) {
  packet->clear();
  if (!WaitReadable(fd, timeoutMs)) return false;
  // The 16 spare bytes let a packet over the limit show as too long. A packet socket cuts off what
  // does not fit, so a buffer of the exact size would make it look valid.
  std::string buffer(nwchan::kAckHeader + nwchan::kMaxReply + 16, '\0');
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n <= 0) return false;
  packet->assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

bool Emulator::Send(int fd, const std::string& packet) {
  return ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

std::string Emulator::Message(const std::string& text) {
  std::string packet;
  // The service is opened by the first message, and `opened` is set only after the expected
  // answer. A failed opening is therefore tried again by the next call.
  if (!opened) {
    if (!Send(service, nwchan::EncodeOpen(nwchan::kServiceName))) return "";
    if (!Receive(service, &packet) || packet != nwchan::EncodeOpenAnswer(true)) return "";
    opened = true;
  }
  if (!Send(service, nwchan::EncodeMessage(text))) return "";
  if (!Receive(service, &packet)) return "";
  // Returns the answer packet as it came, header included; an empty string means that the exchange
  // failed.
  return packet;
}

std::uint16_t PortOf(const std::string& lines, const std::string& route) {
  // The space after the name keeps "web" from matching a route called "web2".
  const std::string prefix = "route " + route + " ";
  const auto at = lines.find(prefix);
  if (at == std::string::npos) return 0;
  const auto end = lines.find('\n', at);
  const std::string line = lines.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // The port follows the last colon, so colons inside an IPv6 address do not matter. Text without
  // a number gives 0, like a missing route.
  return static_cast<std::uint16_t>(std::atoi(line.substr(line.rfind(':') + 1).c_str()));
}

// Binds to port 0 and asks the system which port it chose. This happens before the thread starts,
// so the port is known as soon as the object exists.
EchoServer::EchoServer(bool udp, bool v6) {
  m_fd = ::socket(v6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin6_port);
  } else {
    sockaddr_in address = Loopback(0);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  // Listening starts here and not in the thread, so a client that connects at once is queued and
  // not refused.
  if (!udp) ::listen(m_fd, 64);
  m_threads.emplace_back([this, udp] { udp ? RunUdp() : RunTcp(); });
}

EchoServer::~EchoServer() {
  // The loops wake at least every 20 ms to look at this flag. The socket is closed after the join,
  // as a thread could otherwise poll a number that has been reused.
  m_stop = true;
  for (auto& thread : m_threads) thread.join();
  ::close(m_fd);
}

void EchoServer::RunTcp() {
  std::vector<std::thread> connections;
  while (!m_stop) {
    if (!WaitReadable(m_fd, 20)) continue;
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A thread for each connection lets slow or idle clients run beside others. They use `this`,
    // so RunTcp joins them before it returns.
    connections.emplace_back([this, fd] {
      char buffer[16384];
      while (!m_stop) {
        if (!WaitReadable(fd, 20)) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(fd);
    });
  }
  for (auto& thread : connections) thread.join();
}

void EchoServer::RunUdp() {
  char buffer[65536];
  while (!m_stop) {
    if (!WaitReadable(m_fd, 20)) continue;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Only an error is skipped: a datagram of length 0 is valid and is sent back as one.
    if (n < 0) continue;
    ::sendto(m_fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

int ConnectTcp(std::uint16_t port, bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int connected = -1;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    const sockaddr_in address = Loopback(port);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (connected != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, the kernel may hold a small write back until earlier data is acknowledged, which
  // would distort the measured round trips.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int ConnectUdp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket sends nothing; it sets the peer, so that plain send and recv work and
  // datagrams from other addresses are left out.
  const sockaddr_in address = Loopback(port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return fd;
}

// Counts bytes until as many have come back as were sent, since a stream may return them in
// pieces. The content is not compared. A timeout, an error or an early close gives -1, so callers
// check for a result above 0.
double RoundTripMs(int fd, const std::string& request, int timeoutMs) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::size_t got = 0;
  char buffer[65536];
  while (got < request.size()) {
    if (!WaitReadable(fd, MillisLeft(deadline))) return -1;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return -1;
    if (n == 0 && request.size() != 0) return -1;
    got += static_cast<std::size_t>(n);
    if (n == 0) break;  // a datagram of no length
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// -1 means a timeout or an error, which keeps an empty datagram, returned as 0, distinct.
long ReceiveDatagram(int fd, std::string* data, int timeoutMs) {
  if (!WaitReadable(fd, timeoutMs)) return -1;
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n < 0) return -1;
  data->assign(buffer, static_cast<std::size_t>(n));
  return n;
}

std::string WriteTempFile(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "nwemu_" + std::to_string(::getpid()) + "_" + name;
  // The unnamed stream is destroyed at the end of this statement, so the text is written out
  // before the path is handed to a new process.
  std::ofstream(path) << text;
  return path;
}

}  // namespace nwemu::testing

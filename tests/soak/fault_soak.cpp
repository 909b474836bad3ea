// netwarp-fault-soak: the emulation program, started as a host starts it,
// through its fault paths at once for a bounded time, then checked whole.
//
//   - The service channel: bursts of messages sent until the channel takes no
//     more (the program has stopped reading because its acks cannot leave),
//     then a pause with no ack read, then every ack read back: each must come
//     once, in order, with its message's count and status.
//   - TCP under a small memory budget: upstreams that send a known number of
//     bytes and then reset, clients that stop reading for a while, echoes of
//     a megabyte through a full path. Each reset transfer must deliver every
//     byte sent before the reset, then the reset; each echo every byte.
//   - Connection faults, one kind per phase (reset, close, timeout, stall):
//     each connection's end must be the one its fault makes, and the
//     connections seen faulted must be the ones the program counted.
//   - Throughout, the program's `memory.peak` must stay within its budget;
//     at the end nothing may stay queued, its resident memory must be back
//     near its idle figure, and it must end at the stop with status 0 (under
//     the address sanitizer, also without a leak report).
//
//   netwarp-fault-soak [--emulator PATH] [--seconds N] [--rss-slack-kb N]
//
// `--seconds` (40) bounds the run: half of it for the clean phase, the fault
// phases take a few seconds more. `--rss-slack-kb` (16384): how far above its
// idle figure the program's resident memory may stay; 0 leaves it unchecked,
// for a sanitizer's allocator, which keeps what was freed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/packets.h"
#include "channel/plugin_command.h"
#include "channel/protocol.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kResetBytes = 300'000;    // what a resetting upstream sends first
constexpr std::size_t kEchoBytes = 1 << 20;     // what a slow echo client sends
constexpr std::size_t kFaultBytes = 20'000;     // what a client of a fault phase sends
constexpr std::size_t kCloseAfter = 4'000;      // the close fault's size
constexpr std::size_t kResetAfter = 8'000;      // the reset fault's size
constexpr int kStallMs = 300;                   // the stall fault's length
constexpr std::uint64_t kBudget = 2ULL << 20;   // the script's memory clause

std::atomic<int> g_failures{0};
std::mutex g_printLock;

void Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_printLock);
  std::fprintf(stderr, "fault-soak: FAIL: %s\n", what.c_str());
  ++g_failures;
}

char Pattern(std::size_t at) { return static_cast<char>((at * 131 + 7) % 251); }

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendPattern(int fd, std::size_t bytes) {
  char chunk[16384];
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(sizeof chunk, bytes - sent);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = Pattern(sent + i);
    const ssize_t done = ::send(fd, chunk, n, MSG_NOSIGNAL);
    if (done <= 0) return false;
    sent += static_cast<std::size_t>(done);
  }
  return true;
}

// How a stream read to its end ended.
enum class End { kEof, kReset, kIdle, kError };
const char* Name(End end) {
  switch (end) {
    case End::kEof: return "end of stream";
    case End::kReset: return "reset";
    case End::kIdle: return "silence";
    case End::kError: return "error";
  }
  return "?";
}

struct Received {
  std::size_t bytes = 0;
  bool intact = true;  // every byte the pattern's, none past `limit`
  End end = End::kError;
  double firstByteMs = -1;
};

// Reads `fd` until its end, or until it stays silent for `idleMs`.
Received ReadAll(int fd, std::size_t limit, int idleMs) {
  Received r;
  const auto start = Clock::now();
  char buffer[65536];
  for (;;) {
    if (!WaitFor(fd, POLLIN, idleMs)) {
      r.end = End::kIdle;
      return r;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      r.end = End::kEof;
      return r;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      r.end = errno == ECONNRESET ? End::kReset : End::kError;
      return r;
    }
    if (r.firstByteMs < 0) r.firstByteMs = MsSince(start);
    for (ssize_t i = 0; i < n; ++i) {
      if (r.bytes + static_cast<std::size_t>(i) >= limit || buffer[i] != Pattern(r.bytes + static_cast<std::size_t>(i)))
        r.intact = false;
    }
    r.bytes += static_cast<std::size_t>(n);
  }
}

// A loopback listener whose every connection runs `serve` on a thread of its own.
class Upstream {
 public:
  template <class Serve>
  explicit Upstream(Serve serve) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    ::listen(m_fd, 256);
    m_accepter = std::thread([this, serve] {
      while (!m_stop) {
        if (!WaitFor(m_fd, POLLIN, 20)) continue;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(m_lock);
        m_threads.emplace_back([this, serve, fd] { serve(fd, m_stop); });
      }
    });
  }
  ~Upstream() {
    m_stop = true;
    m_accepter.join();
    for (auto& thread : m_threads) thread.join();
    ::close(m_fd);
  }
  std::uint16_t Port() const { return m_port; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::thread m_accepter;
  std::vector<std::thread> m_threads;
};

// Echoes until the client's end, then ends its own side.
void ServeEcho(int fd, const std::atomic<bool>& stop) {
  char buffer[65536];
  while (!stop) {
    if (!WaitFor(fd, POLLIN, 50)) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) ::shutdown(fd, SHUT_WR);
    if (n <= 0) break;
    if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::close(fd);
}

// Sends kResetBytes, waits until the emulator has taken them all, then resets.
void ServeThenReset(int fd, const std::atomic<bool>& stop) {
  if (SendPattern(fd, kResetBytes)) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    int unsent = 1;
    while (!stop && Clock::now() < deadline && ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (unsent > 0) Fail("a resetting upstream's bytes were never all taken");
  }
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// The program under test, as a host runs it.
struct Program {
  pid_t pid = -1;
  int control = -1;
  int service = -1;
  int errors = -1;
  std::string errorText;
  std::thread errorReader;

  bool Start(const std::string& path, const std::string& script) {
    int c[2], s[2], e[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, c) != 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) != 0 || ::pipe2(e, O_CLOEXEC) != 0)
      return false;
    const int childControl = ::fcntl(c[1], F_DUPFD_CLOEXEC, 100);
    const int childService = ::fcntl(s[1], F_DUPFD_CLOEXEC, 100);
    ::close(c[1]);
    ::close(s[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, e[1], 2);
    posix_spawn_file_actions_adddup2(&actions, childControl, nwchan::kControlFd);
    posix_spawn_file_actions_adddup2(&actions, childService, nwchan::kServiceFd);
    std::vector<std::string> argv{path,
                                  "-usr",
                                  std::string(nwchan::kPluginScript),
                                  "-no_drv_log",
                                  "-nw_script",
                                  script,
                                  nwchan::kOptControlFd,
                                  std::to_string(nwchan::kControlFd),
                                  nwchan::kOptServiceFd,
                                  std::to_string(nwchan::kServiceFd)};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(childControl);
    ::close(childService);
    ::close(e[1]);
    control = c[0];
    service = s[0];
    errors = e[0];
    if (rc != 0) {
      pid = -1;
      return false;
    }
    // Every rejected message is logged: the log is read all along, so that
    // the program never waits on it.
    errorReader = std::thread([this] {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(errors, buffer, sizeof buffer)) > 0) {
        if (errorText.size() < (1u << 20)) errorText.append(buffer, static_cast<std::size_t>(n));
      }
    });
    return true;
  }

  bool Receive(int fd, std::string* packet, int timeoutMs = 10'000) {
    packet->clear();
    if (!WaitFor(fd, POLLIN, timeoutMs)) return false;
    std::string buffer(nwchan::kAckHeader + nwchan::kMaxReply + 16, '\0');
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) return false;
    packet->assign(buffer.data(), static_cast<std::size_t>(n));
    return true;
  }

  long RssKb() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }

  // The exit status, 128 + the signal, or -1 after `timeoutMs` (then killed).
  int Wait(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ~Program() {
    if (pid > 0) Wait(0);
    if (control >= 0) ::close(control);
    if (service >= 0) ::close(service);
    if (errorReader.joinable()) errorReader.join();
    if (errors >= 0) ::close(errors);
  }
};

struct Ack : nwchan::Ack {
  bool valid = false;
};

Ack ReadAck(const std::string& packet) {
  Ack ack;
  ack.valid = nwchan::DecodeAck(packet, &ack);
  return ack;
}

// The numbers after `"KEY":` in order, for each time `object` opens in `json`.
std::vector<std::uint64_t> Fields(const std::string& json, const std::string& object, const char* key) {
  std::vector<std::uint64_t> values;
  const std::string name = std::string("\"") + key + "\":";
  for (std::size_t at = json.find(object); at != std::string::npos; at = json.find(object, at + 1)) {
    const std::size_t close = json.find('}', at);
    const std::size_t field = json.find(name, at);
    if (field == std::string::npos || field > close) continue;
    values.push_back(std::strtoull(json.c_str() + field + name.size(), nullptr, 10));
  }
  return values;
}

// The service channel, with the messages sent and not yet acknowledged.
class Channel {
 public:
  explicit Channel(Program& program) : m_program(program) {}

  bool Open() {
    std::string packet;
    return Send(nwchan::EncodeOpen(nwchan::kServiceName), true) && m_program.Receive(m_program.service, &packet) &&
           packet == nwchan::EncodeOpenAnswer(true);
  }

  // One message and its ack, with nothing else outstanding.
  Ack Message(const std::string& text) {
    if (!Send(nwchan::EncodeMessage(text), true)) return {};
    m_expected.push_back(0);
    Ack last;
    DrainAcks(&last);
    return last;
  }

  // Sends up to `most` messages without reading an ack, until the channel
  // takes no more; then reads none for `pauseMs`; then reads them all.
  void Burst(int most, int pauseMs) {
    static const char* const kMessages[] = {"# burst", "use nosuch", "# burst", "bogus words", "# burst"};
    static const std::int32_t kStatuses[] = {0, 2, 0, 1, 0};
    int sent = 0;
    for (; sent < most; ++sent) {
      const int kind = static_cast<int>(m_sent % 5);
      if (!Send(nwchan::EncodeMessage(kMessages[kind]), false)) break;
      m_expected.push_back(kStatuses[kind]);
    }
    if (sent < most) ++m_fullBursts;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    Ack last;
    DrainAcks(&last);
  }

  std::uint64_t Sent() const { return m_sent; }
  std::uint64_t Acked() const { return m_acked; }
  int FullBursts() const { return m_fullBursts; }

 private:
  bool Send(const std::string& packet, bool wait) {
    // Without waiting, the send itself says when the channel is full: poll
    // reports room only while a quarter of the buffer is free.
    if (wait && !WaitFor(m_program.service, POLLOUT, 10'000)) {
      Fail("the service channel took no message for 10 s");
      return false;
    }
    const ssize_t n = ::send(m_program.service, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(packet.size())) {
      if (wait || (errno != EAGAIN && errno != EWOULDBLOCK)) Fail(std::string("a message could not be sent: ") + std::strerror(errno));
      return false;
    }
    std::string_view payload;
    if (nwchan::DecodeMessage(packet, &payload)) ++m_sent;
    return true;
  }

  // Reads an ack for each outstanding message; each must be the next count
  // with its message's status.
  void DrainAcks(Ack* last) {
    std::string packet;
    while (!m_expected.empty()) {
      if (!m_program.Receive(m_program.service, &packet)) {
        Fail("ack " + std::to_string(m_acked + 1) + " never came (" + std::to_string(m_expected.size()) +
             " outstanding)");
        m_expected.clear();
        return;
      }
      *last = ReadAck(packet);
      if (!last->valid || last->count != m_acked + 1 || last->status != m_expected.front()) {
        Fail("ack " + std::to_string(last->count) + " status " + std::to_string(last->status) + " in place of ack " +
             std::to_string(m_acked + 1) + " status " + std::to_string(m_expected.front()));
        m_expected.clear();
        return;
      }
      ++m_acked;
      m_expected.pop_front();
    }
  }

  Program& m_program;
  std::deque<std::int32_t> m_expected;
  std::uint64_t m_sent = 0;
  std::uint64_t m_acked = 0;
  int m_fullBursts = 0;
};

struct Options {
  std::string emulator = NETWARP_EMULATOR_PATH;
  int seconds = 40;
  long rssSlackKb = 16384;
};

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    const bool isNumber = *value != '\0' && *end == '\0' && number > 0;
    if (name == "--emulator") options->emulator = value;
    else if (name == "--seconds" && isNumber && number <= 3600) options->seconds = static_cast<int>(number);
    else if (name == "--rss-slack-kb" && (isNumber || std::strcmp(value, "0") == 0)) options->rssSlackKb = number;
    else return false;
  }
  return argc % 2 == 1;
}

// The totals of the TCP side.
struct Tally {
  std::atomic<std::uint64_t> resetTransfers{0}, resetBytes{0}, echoes{0}, echoBytes{0};
};

// One reset transfer: every byte the upstream sent before its reset, then the reset.
void ResetTransfer(std::uint16_t port, bool stopReading, Tally& tally) {
  const int fd = Connect(port);
  if (fd < 0) return Fail("a client could not connect to the resetting route");
  if (stopReading) std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const Received r = ReadAll(fd, kResetBytes, 10'000);
  ::close(fd);
  if (r.bytes != kResetBytes || !r.intact || r.end != End::kReset) {
    return Fail("a reset transfer delivered " + std::to_string(r.bytes) + " of " + std::to_string(kResetBytes) +
                " bytes" + (r.intact ? "" : " (corrupted)") + ", then " + Name(r.end) + ": not every byte, then a reset");
  }
  ++tally.resetTransfers;
  tally.resetBytes += r.bytes;
}

// One echo of kEchoBytes through a client that stops reading for a while.
void SlowEcho(std::uint16_t port, Tally& tally) {
  const int fd = Connect(port);
  if (fd < 0) return Fail("a client could not connect to the echo route");
  bool sent = false;
  std::thread writer([&] {
    sent = SendPattern(fd, kEchoBytes);
    ::shutdown(fd, SHUT_WR);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const Received r = ReadAll(fd, kEchoBytes, 10'000);
  writer.join();
  ::close(fd);
  if (!sent || r.bytes != kEchoBytes || !r.intact || r.end != End::kEof) {
    return Fail("a slow echo got " + std::to_string(r.bytes) + " of " + std::to_string(kEchoBytes) + " bytes" +
                (r.intact ? "" : " (corrupted)") + (sent ? "" : " (its upload failed)") + ", ended with " + Name(r.end));
  }
  ++tally.echoes;
  tally.echoBytes += r.bytes;
}

// A fault phase: its profile, the statistic that counts its faults, and how
// many connections it makes.
struct FaultPhase {
  const char* profile;
  const char* counter;
  int connections;
};

// Classifies one connection of a fault phase: 1 faulted, 0 whole, -1 wrong.
int FaultConnection(const FaultPhase& phase, std::uint16_t port, std::string* why) {
  const int fd = Connect(port);
  if (fd < 0) {
    *why = "could not connect";
    return -1;
  }
  const bool sent = SendPattern(fd, kFaultBytes);
  ::shutdown(fd, SHUT_WR);
  // Wide enough that a loaded machine does not pass for a timeout.
  const Received r = ReadAll(fd, kFaultBytes, 3'000);
  ::close(fd);
  *why = std::to_string(r.bytes) + " bytes" + (r.intact ? "" : " (corrupted)") + ", then " + Name(r.end);
  if (!r.intact) return -1;
  const bool whole = sent && r.bytes == kFaultBytes && r.end == End::kEof;
  const std::string kind = phase.counter;
  if (kind == "stall") return whole && r.firstByteMs >= kStallMs * 0.8 ? 1 : -1;
  if (whole) return 0;
  if (kind == "reset") return r.end == End::kReset && r.bytes <= kResetAfter ? 1 : -1;
  if (kind == "close") return r.end == End::kEof && r.bytes == kCloseAfter ? 1 : -1;
  // A direction that never forwards closes the connection once its sender
  // (here the echo, after the client's end) has ended.
  if (kind == "timeout") return (r.end == End::kIdle || r.end == End::kEof) && r.bytes == 0 ? 1 : -1;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr, "usage: netwarp-fault-soak [--emulator PATH] [--seconds N] [--rss-slack-kb N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Upstream echo(ServeEcho);
  Upstream resetting(ServeThenReset);

  char scriptPath[] = "/tmp/netwarp-fault-soak-XXXXXX";
  const int scriptFd = ::mkstemp(scriptPath);
  const std::string script =
      "memory 2MiB\n"
      "route echo tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(echo.Port()) + "\n"
      "route rst tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(resetting.Port()) + "\n"
      "profile clean\n  delay 20ms\nend\n"
      "profile f_reset\n  delay 2ms\n  down reset after " + std::to_string(kResetAfter) + "B 30%\nend\n"
      "profile f_close\n  delay 2ms\n  down close after " + std::to_string(kCloseAfter) + "B 30%\nend\n"
      "profile f_timeout\n  delay 2ms\n  down timeout 30%\nend\n"
      "profile f_stall\n  delay 2ms\n  down stall " + std::to_string(kStallMs) + "ms\nend\n"
      "start clean\n";
  if (scriptFd < 0 || ::write(scriptFd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
    std::fprintf(stderr, "fault-soak: cannot write the script to %s\n", scriptPath);
    return 2;
  }
  ::close(scriptFd);

  Program program;
  std::string ready;
  std::vector<nwchan::BoundRoute> routes;
  if (!program.Start(options.emulator, scriptPath) || !program.Receive(program.control, &ready) ||
      !nwchan::DecodeReady(ready, &routes)) {
    program.Wait(1'000);
    if (program.errorReader.joinable()) program.errorReader.join();
    std::fprintf(stderr, "fault-soak: %s did not start: %s\n", options.emulator.c_str(), program.errorText.c_str());
    ::unlink(scriptPath);
    return 2;
  }
  ::unlink(scriptPath);
  auto portOf = [&](const std::string& route) {
    const std::size_t at = ready.find("route " + route + " ");
    const std::size_t end = ready.find('\n', at);
    const std::string line = ready.substr(at, end - at);
    return static_cast<std::uint16_t>(std::atoi(line.substr(line.rfind(':') + 1).c_str()));
  };
  const std::uint16_t echoPort = portOf("echo"), resetPort = portOf("rst");

  Channel channel(program);
  if (!channel.Open()) {
    std::fprintf(stderr, "fault-soak: the service would not open\n");
    return 2;
  }
  std::uint64_t peak = 0;
  auto stats = [&](const char* extra = "") {
    const Ack ack = channel.Message(std::string("stats") + extra);
    const auto peaks = Fields(ack.reply, "\"memory\":{", "peak");
    if (ack.status != 0 || peaks.size() != 1) Fail("a stats reply without its memory figures: " + ack.reply.substr(0, 200));
    for (auto p : peaks) peak = std::max(peak, p);
    return ack.reply;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stats();
  const long idleRssKb = program.RssKb();
  const auto started = Clock::now();

  // The clean phase: resets and slow readers under the budget, with bursts
  // on the channel all along.
  Tally tally;
  const auto cleanEnd = started + std::chrono::seconds(options.seconds / 2);
  {
    std::vector<std::thread> clients;
    for (int lane = 0; lane < 8; ++lane) {
      clients.emplace_back([&, lane] {
        for (int round = 0; Clock::now() < cleanEnd && g_failures == 0; ++round) {
          if (lane % 2 == 0) ResetTransfer(resetPort, round % 2 == 1, tally);
          else SlowEcho(echoPort, tally);
        }
      });
    }
    while (Clock::now() < cleanEnd && g_failures == 0) {
      channel.Burst(5'000, channel.Sent() % 2 ? 200 : 20);
      stats();
    }
    for (auto& client : clients) client.join();
  }
  const std::uint64_t cleanPeak = peak;

  // The fault phases, one kind at a time, each from zeroed statistics.
  const FaultPhase phases[] = {
      {"f_reset", "reset", 64}, {"f_close", "close", 64}, {"f_timeout", "timeout", 32}, {"f_stall", "stall", 32}};
  std::string faultFigures;
  for (const auto& phase : phases) {
    if (g_failures != 0) break;
    stats();
    const Ack switched = channel.Message(std::string("stats reset\nuse ") + phase.profile);
    if (switched.status != 0) Fail(std::string("the switch to ") + phase.profile + " was refused: " + switched.reply);
    std::atomic<int> faulted{0}, whole{0}, next{0};
    std::vector<std::thread> clients;
    for (int lane = 0; lane < 8; ++lane) {
      clients.emplace_back([&] {
        while (next++ < phase.connections) {
          std::string why;
          const int outcome = FaultConnection(phase, echoPort, &why);
          if (outcome < 0) Fail(std::string("a connection under ") + phase.profile + " got " + why);
          else (outcome ? faulted : whole)++;
        }
      });
    }
    std::atomic<bool> clientsDone{false};
    std::thread joiner([&] {
      for (auto& client : clients) client.join();
      clientsDone = true;
    });
    while (!clientsDone) channel.Burst(2'000, 100);
    joiner.join();
    const std::string reply = stats();
    std::uint64_t counted = 0;
    for (auto n : Fields(reply, "\"faults\":{", phase.counter)) counted += n;
    if (counted != static_cast<std::uint64_t>(faulted))
      Fail(std::string("under ") + phase.profile + " the program counted " + std::to_string(counted) + " " +
           phase.counter + " faults, the clients saw " + std::to_string(faulted));
    faultFigures += std::string(" ") + phase.counter + " " + std::to_string(faulted) + "/" +
                    std::to_string(faulted + whole);
  }
  channel.Message("use clean");

  // Back to idle: nothing queued, memory handed back.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const std::string last = stats();
  const auto queued = Fields(last, "\"memory\":{", "queued");
  const long afterRssKb = program.RssKb();
  const double seconds = MsSince(started) / 1000;

  std::printf("fault-soak: %.1f s; acks %llu of %llu messages, in order, %d bursts filled the channel\n", seconds,
              static_cast<unsigned long long>(channel.Acked()), static_cast<unsigned long long>(channel.Sent()),
              channel.FullBursts());
  std::printf("fault-soak: %llu reset transfers, %llu bytes, each all %zu bytes then the reset; "
              "%llu slow echoes, %llu bytes\n",
              static_cast<unsigned long long>(tally.resetTransfers.load()),
              static_cast<unsigned long long>(tally.resetBytes.load()), kResetBytes,
              static_cast<unsigned long long>(tally.echoes.load()),
              static_cast<unsigned long long>(tally.echoBytes.load()));
  std::printf("fault-soak: faulted/connections:%s\n", faultFigures.c_str());
  std::printf("fault-soak: memory peak %llu B (clean phase %llu B) of a %llu B budget; queued at the end %llu B\n",
              static_cast<unsigned long long>(peak), static_cast<unsigned long long>(cleanPeak),
              static_cast<unsigned long long>(kBudget),
              static_cast<unsigned long long>(queued.empty() ? 0 : queued[0]));
  std::printf("fault-soak: resident memory %ld kB idle, %ld kB after (%s %ld kB)\n", idleRssKb, afterRssKb,
              options.rssSlackKb > 0 ? "slack" : "not checked, slack", options.rssSlackKb);

  if (channel.FullBursts() == 0) Fail("no burst filled the channel: the program never had to hold an ack back");
  if (channel.Acked() != channel.Sent()) Fail("messages without their ack");
  if (tally.resetTransfers == 0 || tally.echoes == 0) Fail("a kind of transfer never completed");
  if (peak > kBudget) Fail("the memory queued went past its budget");
  if (cleanPeak < kBudget / 2) Fail("the clean phase never filled half the budget: the budget was not under test");
  if (queued.size() != 1 || queued[0] != 0) Fail("bytes still queued with every connection closed");
  if (options.rssSlackKb > 0 && (idleRssKb <= 0 || afterRssKb > idleRssKb + options.rssSlackKb))
    Fail("the resident memory did not come back");

  const std::string stop = nwchan::EncodeStop();
  if (::send(program.control, stop.data(), stop.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(stop.size())) {
    Fail("the stop could not be sent");
  }
  const int status = program.Wait(20'000);
  if (program.errorReader.joinable()) program.errorReader.join();
  if (status != 0) Fail("the program ended with status " + std::to_string(status) + " at the stop");
  for (const char* report : {"LeakSanitizer", "AddressSanitizer", "ThreadSanitizer", "runtime error"}) {
    const std::size_t at = program.errorText.find(report);
    if (at != std::string::npos) Fail("the program's log: " + program.errorText.substr(at > 200 ? at - 200 : 0, 2000));
  }
  std::printf("fault-soak: %s\n", g_failures == 0 ? "PASS" : "FAIL");
  return g_failures == 0 ? 0 : 1;
}

// gx_wan_emulation.exe built for Windows and run under Wine, beside the
// Linux build, in one run: what a route adds to a TCP round trip with no
// delay, how far round trips through a 1 ms and a 10 ms profile land from
// twice the delay (p50 and p99), and the rate a stream gets through a
// 10 Mbit/s cap. Both programs run standalone with one
// route to a loopback echo of the benchmark's own; the baseline is the round
// trip to that echo without any emulator. The Wine figures are Wine's (its
// server, its timers), not Windows'.
//   emulator_wine_bench [--samples N] [--windows PATH.exe] [--wineprefix DIR]
// The Windows program comes from a mingw64 build (default: build/mingw64 of
// this source tree); without it, or without wine, only the Linux column is
// filled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A TCP echo on 127.0.0.1, one thread per connection.
class Echo {
 public:
  Echo() {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), n);
    ::listen(m_fd, 16);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
    std::thread([fd = m_fd] {
      for (;;) {
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) return;
        std::thread([peer] {
          const int on = 1;
          ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          char buffer[4096];
          for (;;) {
            const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
            if (got <= 0 || ::send(peer, buffer, static_cast<std::size_t>(got), 0) != got) break;
          }
          ::close(peer);
        }).detach();
      }
    }).detach();
  }
  std::uint16_t Port() const { return m_port; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Round trips of 64 bytes, in ms, sorted; empty on failure.
std::vector<double> RoundTrips(int fd, int samples) {
  std::vector<double> out;
  char buffer[64] = {};
  for (int i = 0; i < samples; ++i) {
    const double start = NowMs();
    if (::send(fd, buffer, sizeof buffer, 0) != static_cast<ssize_t>(sizeof buffer)) return {};
    std::size_t got = 0;
    while (got < sizeof buffer) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer - got, 0);
      if (n <= 0) return {};
      got += static_cast<std::size_t>(n);
    }
    out.push_back(NowMs() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::sort(out.begin(), out.end());
  return out;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return -1;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// Streams bytes through `port` (an echo behind it) for 4 s and returns the
// rate of the bytes that came back between 1.5 s and 3.5 s, in bit/s.
double StreamRate(std::uint16_t port) {
  const int fd = Connect(port);
  if (fd < 0) return -1;
  const timeval wait{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    static char chunk[16 * 1024];
    while (!stop) ::send(fd, chunk, sizeof chunk, 0);
  });
  const double start = NowMs();
  std::size_t counted = 0;
  char buffer[64 * 1024];
  for (double now = start; now - start < 4000; now = NowMs()) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    const double at = NowMs() - start;
    if (n > 0 && at >= 1500 && at < 3500) counted += static_cast<std::size_t>(n);
  }
  stop = true;
  writer.join();
  ::close(fd);
  return static_cast<double>(counted) * 8 / 2.0;
}

// An emulator run standalone: its standard input and output are pipes.
struct Emulator {
  pid_t pid = -1;
  FILE* input = nullptr;
  FILE* output = nullptr;
  std::uint16_t port = 0;

  bool Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = ::fdopen(in[1], "w");
    output = ::fdopen(out[0], "r");
    if (failed != 0) return false;
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr) {
      const std::string text(line);
      if (text.rfind("route ", 0) == 0) port = static_cast<std::uint16_t>(std::atoi(text.substr(text.rfind(':') + 1).c_str()));
      if (text.rfind("ready", 0) == 0) return port != 0;
    }
    return false;
  }
  bool Say(const std::string& message) {
    std::fputs(message.c_str(), input);
    std::fflush(input);
    char line[4096];
    return std::fgets(line, sizeof line, output) != nullptr && std::strncmp(line, "ok", 2) == 0;
  }
  ~Emulator() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (input != nullptr) std::fclose(input);
    if (output != nullptr) std::fclose(output);
  }
};

struct Column {
  bool ran = false;
  double added = -1;                     // p50 round trip with no delay, less the baseline's
  double error1[2] = {-1, -1};           // p50, p99 of (round trip - 2 ms - baseline p50)
  double error10[2] = {-1, -1};
  double rateError = 0;  // per cent off the 10 Mbit/s cap
};

Column Measure(const std::vector<std::string>& launch, std::uint16_t echo, double baseline, int samples) {
  Column c;
  Emulator emulator;
  std::vector<std::string> argv = launch;
  argv.insert(argv.end(), {"--route", "route e tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(echo)});
  if (!emulator.Start(argv)) return c;
  const int fd = Connect(emulator.port);
  if (fd < 0) return c;
  RoundTrips(fd, 10);  // the first connection's own start
  const auto none = RoundTrips(fd, samples);
  if (!emulator.Say("profile d1\n  delay 1ms\nend\n") || !emulator.Say("use d1\n")) return c;
  auto one = RoundTrips(fd, samples);
  if (!emulator.Say("profile d10\n  delay 10ms\nend\n") || !emulator.Say("use d10\n")) return c;
  auto ten = RoundTrips(fd, samples);
  ::close(fd);
  if (!emulator.Say("profile r10\n  rate 10mbit\nend\n") || !emulator.Say("use r10\n")) return c;
  const double rate = StreamRate(emulator.port);
  if (rate <= 0) return c;
  c.rateError = (rate / 10e6 - 1) * 100;
  if (none.empty() || one.empty() || ten.empty()) return c;
  for (auto& v : one) v -= 2 + baseline;
  for (auto& v : ten) v -= 20 + baseline;
  c.ran = true;
  c.added = Percentile(none, 0.5) - baseline;
  c.error1[0] = Percentile(one, 0.5);
  c.error1[1] = Percentile(one, 0.99);
  c.error10[0] = Percentile(ten, 0.5);
  c.error10[1] = Percentile(ten, 0.99);
  return c;
}

std::string Cell(const Column& c, double value) {
  if (!c.ran) return "not run";
  char text[32];
  std::snprintf(text, sizeof text, "%+.3f", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 200;
  std::string windows = NETWARP_WINDOWS_EMULATOR;
  std::string prefix;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--samples") samples = std::max(10, std::atoi(argv[i + 1]));
    else if (name == "--windows") windows = argv[i + 1];
    else if (name == "--wineprefix") prefix = argv[i + 1];
  }
  if (prefix.empty()) prefix = windows.substr(0, windows.rfind('/')) + "/../wineprefix";
  ::setenv("WINEPREFIX", prefix.c_str(), 1);
  ::setenv("WINEDEBUG", "-all", 1);
  ::signal(SIGPIPE, SIG_IGN);

  const Echo echo;
  const int direct = Connect(echo.Port());
  const auto base = RoundTrips(direct, samples);
  ::close(direct);
  const double baseline = Percentile(base, 0.5);
  const Column onLinux = Measure({NETWARP_LINUX_EMULATOR}, echo.Port(), baseline, samples);
  Column underWine;
  if (::access(windows.c_str(), R_OK) == 0) underWine = Measure({"wine", windows}, echo.Port(), baseline, samples);

  std::printf("gx_wan_emulation, TCP round trips of 64 bytes through one route, %d samples each\n", samples);
  std::printf("baseline: the echo without an emulator, p50 %.3f ms\n", baseline);
  std::printf("Wine: the Windows build under Wine; its figures are Wine's, not Windows'\n\n");
  std::printf("%-40s %12s %12s  %s\n", "figure (ms)", "Linux", "Wine", "goal");
  const struct {
    const char* name;
    double Column::*single;
    double (Column::*pair)[2];
    int index;
    const char* goal;
  } rows[] = {
      {"added round trip, no delay, p50", &Column::added, nullptr, 0, "-"},
      {"1 ms each way: error p50", nullptr, &Column::error1, 0, "-"},
      {"1 ms each way: error p99", nullptr, &Column::error1, 1, "-"},
      {"10 ms each way: error p50", nullptr, &Column::error10, 0, "within +-2 (Wine)"},
      {"10 ms each way: error p99", nullptr, &Column::error10, 1, "-"},
      {"10 Mbit/s cap: rate off the cap (%)", &Column::rateError, nullptr, 0, "within +-2"},
  };
  for (const auto& row : rows) {
    const double l = row.single != nullptr ? onLinux.*row.single : (onLinux.*row.pair)[row.index];
    const double w = row.single != nullptr ? underWine.*row.single : (underWine.*row.pair)[row.index];
    std::printf("%-40s %12s %12s  %s\n", row.name, Cell(onLinux, l).c_str(), Cell(underWine, w).c_str(), row.goal);
  }
  std::printf("\nerror: round trip less twice the delay and the baseline's p50\n");
  return onLinux.ran ? 0 : 1;
}

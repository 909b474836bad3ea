// A TCP route under back-pressure, through the program on loopback: an
// upstream that stops reading fills the emulator's window, which stops
// reading from the client and waits for the upstream to take more. While it
// waits the program must sleep (a readiness it no longer acts on but still
// asks about would wake it at every turn), and once the upstream reads
// again every byte must arrive, in order. The CPU bound is wide: asleep is
// a few per cent of a core, spinning is all of one.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "emulator_process.h"

namespace nwemu::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The CPU time the process has used (user and system), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int Listener(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

TEST(TcpBackPressureTest, AStalledUpstreamLeavesTheProgramAsleepAndLosesNothingOnceItReads) {
  struct Case {
    const char* name;
    const char* profile;
  };
  // Straight through, and behind a delay (the bytes then wait on their
  // departure timers as well as on the full receiver).
  const Case cases[] = {{"empty profile", ""}, {"20 ms each way", "  delay 20ms\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t upstreamPort = 0;
    const int listener = Listener(&upstreamPort);
    const std::string script = "route web tcp listen 127.0.0.1:0 upstream 127.0.0.1:" +
                               std::to_string(upstreamPort) + "\nprofile p\n" + c.profile + "end\nstart p\n";
    const std::string path = WriteTempFile("back_pressure", script);
    Emulator emulator;
    ASSERT_TRUE(emulator.Start({"--script", path, "--seed", "3", "--loops", "1"}, false));
    std::string lines;
    for (std::string line = emulator.ReadLine(); line != "ready"; line = emulator.ReadLine()) {
      ASSERT_FALSE(line.empty()) << emulator.ReadErrors(100);
      lines += line + "\n";
    }
    const int client = ConnectTcp(PortOf(lines, "web"));
    ASSERT_GE(client, 0);
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
    const int upstream = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(upstream, 0);

    // The client sends until everything between it and the stalled
    // upstream is full: the kernel's buffers on both hops and the
    // emulator's window.
    std::string sent;
    char chunk[16384];
    const auto fillDeadline = Clock::now() + std::chrono::seconds(10);
    for (auto lastProgress = Clock::now(); Clock::now() - lastProgress < std::chrono::milliseconds(300);) {
      ASSERT_LT(Clock::now(), fillDeadline) << "the path never filled";
      for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<char>('a' + (sent.size() + i) % 23);
      const ssize_t n = ::send(client, chunk, sizeof chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent.append(chunk, static_cast<std::size_t>(n));
        lastProgress = Clock::now();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ASSERT_GT(sent.size(), 1024u * 1024u) << "the window alone holds 1 MiB";

    // Stalled: the program has nothing it can do.
    const double before = CpuSeconds(emulator.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double used = CpuSeconds(emulator.pid) - before;
    EXPECT_LT(used, 0.25) << "the program spun while its receiver was full";

    // The upstream reads again: everything comes, in order.
    ::shutdown(client, SHUT_WR);
    std::string received;
    char buffer[65536];
    for (pollfd p{upstream, POLLIN, 0}; received.size() < sent.size() && ::poll(&p, 1, 10'000) == 1;) {
      const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "bytes lost or out of order";
    ::close(upstream);
    ::close(client);
    ::close(listener);
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace nwemu::testing

// A TCP route's connection ends and its handshake, through the program on
// loopback, against upstreams that each play one part (reset, refuse, greet
// first, half-close). What a client sees must be what a real path would
// show: every byte sent before a reset, then the reset; two round trips
// before a server's greeting. Timing bounds are wide: a delay can only make
// things later, so lower bounds are tight and upper ones loose.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "emulator_process.h"

namespace nwemu::testing {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket bound to a free loopback port; listening unless told not to (a
// bound port nobody listens on refuses connections).
int BoundSocket(bool listening, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  if (listening) ::listen(fd, 8);
  return fd;
}

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

// Waits until the kernel has handed every byte written on `fd` to its peer,
// so that an abort cannot discard them.
void Drain(int fd) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int unsent = 1;
  while (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void Abort(int fd) {
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

// One upstream connection, served by `serve` on its own thread.
class Upstream {
 public:
  explicit Upstream(std::function<void(int)> serve) : m_listener(BoundSocket(true, &m_port)) {
    m_thread = std::thread([this, serve = std::move(serve)] {
      if (!Readable(m_listener, 20'000)) return;
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      m_acceptedAt = Clock::now().time_since_epoch().count();
      if (fd >= 0) serve(fd);
    });
  }
  ~Upstream() {
    m_thread.join();
    ::close(m_listener);
  }
  std::uint16_t Port() const { return m_port; }
  // When the connection was accepted (after the client's first read, which
  // the server's bytes ended, it is set).
  Clock::time_point AcceptedAt() const { return Clock::time_point(Clock::duration(m_acceptedAt.load())); }

 private:
  std::uint16_t m_port = 0;
  int m_listener;
  std::atomic<Clock::rep> m_acceptedAt{0};
  std::thread m_thread;
};

// What a client read until its connection ended.
struct Ending {
  std::size_t bytes = 0;
  int error = 0;  // 0: an orderly end (EOF)
  double ms = 0;  // from the start of the read to the end
};

Ending ReadToEnd(int fd, int timeoutMs = 20'000) {
  Ending ending;
  const auto start = Clock::now();
  char buffer[65536];
  while (Readable(fd, timeoutMs)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      ending.bytes += static_cast<std::size_t>(n);
      continue;
    }
    ending.error = n < 0 ? errno : 0;
    break;
  }
  ending.ms = MsSince(start);
  return ending;
}

class TcpRouteTest : public ::testing::Test {
 protected:
  // Starts the program with one route "web" to `upstream` under `profiles`
  // (the first is in force).
  void Start(std::uint16_t upstream, const std::string& profiles, const std::string& first) {
    const std::string script = "route web tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(upstream) +
                               "\n" + profiles + "start " + first + "\n";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // a parameterised test's name
    path_ = WriteTempFile(name, script);
    ASSERT_TRUE(emulator_.Start({"--script", path_, "--seed", "7"}, false));
    std::string lines;
    for (std::string line = emulator_.ReadLine(); line != "ready"; line = emulator_.ReadLine()) {
      ASSERT_FALSE(line.empty()) << "no ready; errors: " << emulator_.ReadErrors(100);
      lines += line + "\n";
    }
    port_ = PortOf(lines, "web");
    ASSERT_NE(port_, 0) << lines;
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  nlohmann::json Stats() {
    emulator_.Write("stats\n");
    return nlohmann::json::parse(emulator_.ReadLine());
  }

  Emulator emulator_;
  std::string path_;
  std::uint16_t port_ = 0;
};

TEST_F(TcpRouteTest, AnUpstreamResetReachesTheClientAfterEveryByteSentBeforeIt) {
  const std::string answer(300'000, 'r');
  Upstream upstream([&](int fd) {
    SendAll(fd, answer);
    Drain(fd);
    Abort(fd);
  });
  Start(upstream.Port(), "profile far\n  down delay 500ms\nend\n", "far");
  const int client = ConnectTcp(port_);
  ASSERT_GE(client, 0);
  const Ending ending = ReadToEnd(client);
  EXPECT_EQ(ending.bytes, answer.size());
  EXPECT_EQ(ending.error, ECONNRESET);
  // The reset came down the path behind the data, with its delay.
  EXPECT_GE(ending.ms, 500.0 - kEarly);
  ::close(client);
}

TEST_F(TcpRouteTest, AnAnswerSentBeforeTheUpstreamClosedSurvivesTheUploadFailing) {
  const std::string answer(100'000, 'a');
  Upstream upstream([&](int fd) {
    // Like a server refusing an upload: it answers once the upload has
    // begun and closes with the rest unread, which resets the connection.
    char byte;
    if (Readable(fd, 10'000)) (void)::recv(fd, &byte, 1, 0);
    SendAll(fd, answer);
    Drain(fd);
    ::close(fd);
  });
  Start(upstream.Port(), "profile far\n  delay 50ms\nend\n", "far");
  const int client = ConnectTcp(port_);
  ASSERT_GE(client, 0);
  std::thread upload([client] {
    const std::string chunk(64 * 1024, 'u');
    for (int i = 0; i < 64; ++i) {
      if (::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  const Ending ending = ReadToEnd(client);
  ::shutdown(client, SHUT_RDWR);  // ends an upload still blocked
  upload.join();
  EXPECT_EQ(ending.bytes, answer.size());
  ::close(client);
}

TEST_F(TcpRouteTest, ARefusedUpstreamResetsTheClientAfterTheHandshake) {
  std::uint16_t closed = 0;
  const int taken = BoundSocket(false, &closed);
  Start(closed, "profile far\n  delay 20ms\nend\n", "far");
  const auto start = Clock::now();
  const int client = ConnectTcp(port_);
  ASSERT_GE(client, 0);
  const Ending ending = ReadToEnd(client);
  EXPECT_EQ(ending.bytes, 0u);
  EXPECT_EQ(ending.error, ECONNRESET) << "an orderly end would look like an empty answer";
  // The SYN went up and the refusal came back down.
  EXPECT_GE(MsSince(start), 40.0 - kEarly);
  ::close(client);
  ::close(taken);
}

TEST_F(TcpRouteTest, AHalfCloseStaysAHalfClose) {
  std::string heard;
  Upstream upstream([&](int fd) {
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) heard.append(buffer, static_cast<std::size_t>(n));
    // The client has finished sending; it still reads the answer.
    SendAll(fd, "answer after your end");
    ::close(fd);
  });
  Start(upstream.Port(), "profile far\n  delay 20ms\nend\n", "far");
  const int client = ConnectTcp(port_);
  ASSERT_GE(client, 0);
  SendAll(client, "request");
  ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
  const Ending ending = ReadToEnd(client);
  EXPECT_EQ(ending.bytes, std::string("answer after your end").size());
  EXPECT_EQ(ending.error, 0);
  ::close(client);
  EXPECT_EQ(heard, "request");
}

TEST_F(TcpRouteTest, AServersGreetingTakesTwoRoundTrips) {
  Upstream upstream([](int fd) {
    SendAll(fd, "220 hello\r\n");
    char byte;
    (void)::recv(fd, &byte, 1, 0);  // until the client leaves
    ::close(fd);
  });
  Start(upstream.Port(), "profile far\n  delay 30ms\nend\n", "far");
  const auto start = Clock::now();
  const int client = ConnectTcp(port_);
  ASSERT_GE(client, 0);
  char buffer[64];
  ASSERT_TRUE(Readable(client, 10'000));
  const double greeting = MsSince(start);
  EXPECT_GT(::recv(client, buffer, sizeof buffer, 0), 0);
  // SYN up, SYN-ACK down, ACK up: the server accepts; its greeting comes down.
  const double accepted = std::chrono::duration<double, std::milli>(upstream.AcceptedAt() - start).count();
  EXPECT_GE(accepted, 90.0 - kEarly);
  EXPECT_GE(greeting, 120.0 - kEarly);
  EXPECT_LT(greeting, 1'000.0);
  ::close(client);
}

TEST_F(TcpRouteTest, ALostSynCostsTheRetransmissionTimeoutAndCounts) {
  Upstream upstream([](int fd) {
    SendAll(fd, "220 hello\r\n");
    char byte;
    (void)::recv(fd, &byte, 1, 0);
    ::close(fd);
  });
  // Everything up is lost until the switch: the first SYN is, its retry a
  // second later is not.
  Start(upstream.Port(), "profile dark\n  up loss 100%\nend\nprofile clear\nend\n", "dark");
  const auto start = Clock::now();
  const int client = ConnectTcp(port_);
  ASSERT_GE(client, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  emulator_.Write("use clear\n");
  ASSERT_EQ(emulator_.ReadLine(), "ok");
  ASSERT_TRUE(Readable(client, 10'000));
  const double greeting = MsSince(start);
  EXPECT_GE(greeting, 1'000.0 - kEarly);
  EXPECT_LT(greeting, 1'900.0);  // not the second timeout as well
  const auto stats = Stats();
  EXPECT_EQ(stats["routes"][0]["up"]["lost"], 1);
  EXPECT_EQ(stats["routes"][0]["down"]["lost"], 0);
  ::close(client);
}

TEST_F(TcpRouteTest, ASlowUpstreamConnectIsNotTheProgramsLateness) {
  // A listener whose accept queue is full drops SYNs: the emulator's connect
  // waits for its kernel's retry, a second later.
  std::uint16_t port = 0;
  const int listener = BoundSocket(false, &port);
  ASSERT_EQ(::listen(listener, 0), 0);
  const int filler = ConnectTcp(port);
  ASSERT_GE(filler, 0);
  std::thread server([listener] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));  // the filler
    if (!Readable(listener, 10'000)) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[4];
    if (Readable(fd, 10'000) && ::recv(fd, buffer, sizeof buffer, MSG_WAITALL) == 4) SendAll(fd, "pong");
    ::close(fd);
  });
  Start(port, "profile lan\nend\n", "lan");
  const int client = ConnectTcp(port_);
  ASSERT_GE(client, 0);
  EXPECT_GT(RoundTripMs(client, "ping"), 500.0);
  server.join();
  const auto stats = Stats();
  EXPECT_LT(stats["sched_late_us"]["max"], 300'000);
  EXPECT_GE(stats["connect_wait_us"]["max"], 500'000);
  ::close(client);
  ::close(filler);
  ::close(listener);
}

// Whether process `pid` has stopped (on a SIGSTOP).
bool Stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name = text.rfind(')');
  return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'T';
}

struct EndTogether {
  const char* name;
  bool reset;  // the client aborts instead of closing in order
};

class TcpEndTogetherTest : public TcpRouteTest, public ::testing::WithParamInterface<EndTogether> {};

// The client's last bytes and its end reach the program's socket before it
// next looks (it is stopped meanwhile), so one wake-up reports both and a
// read of the bytes leaves the end behind, with nothing more to come that
// would wake the program again. The end must still be passed on.
TEST_P(TcpEndTogetherTest, AnEndThatCameWithTheLastBytesIsPassedOn) {
  std::mutex lock;
  std::string heard;
  std::atomic<bool> ended{false};
  int endError = -1;
  Upstream upstream([&](int fd) {
    char buffer[256];
    while (Readable(fd, 10'000)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        endError = n < 0 ? errno : 0;
        ended = true;
        break;
      }
      const std::lock_guard<std::mutex> held(lock);
      heard.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  Start(upstream.Port(), "profile lan\nend\n", "lan");
  const int client = ConnectTcp(port_);
  ASSERT_GE(client, 0);
  const auto heardAll = [&](const std::string& want) {
    for (const auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
      {
        const std::lock_guard<std::mutex> held(lock);
        if (heard == want) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };
  // The flow is through and its read of the client has emptied the socket.
  SendAll(client, "first");
  ASSERT_TRUE(heardAll("first"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::kill(emulator_.pid, SIGSTOP), 0);
  for (const auto deadline = Clock::now() + std::chrono::seconds(5); !Stopped(emulator_.pid) && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(Stopped(emulator_.pid));
  SendAll(client, "second");
  if (GetParam().reset) {
    Abort(client);
  } else {
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loopback has delivered both
  ASSERT_EQ(::kill(emulator_.pid, SIGCONT), 0);
  EXPECT_TRUE(heardAll("firstsecond"));
  for (const auto deadline = Clock::now() + std::chrono::seconds(5); !ended && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(ended) << "the client's end never reached the upstream";
  EXPECT_EQ(endError, GetParam().reset ? ECONNRESET : 0);
  if (!GetParam().reset) ::close(client);
}

INSTANTIATE_TEST_SUITE_P(Ends, TcpEndTogetherTest,
                         ::testing::Values(EndTogether{"Fin", false}, EndTogether{"Reset", true}),
                         [](const ::testing::TestParamInfo<EndTogether>& which) { return std::string(which.param.name); });

}  // namespace
}  // namespace nwemu::testing

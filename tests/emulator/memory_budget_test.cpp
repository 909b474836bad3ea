// The program's one memory budget, through real loopback sockets: many
// connections behind a long delay hold no more than the budget between them
// and lose nothing (TCP senders wait); datagrams beyond it are dropped and
// counted apart.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"

namespace nwemu::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The period of 23 shares no factor with power-of-two buffer sizes, so a lost, repeated or swapped
// block of such a size shifts the letters and shows up. Index 22 gives 'w' and index 23 starts
// again at 'a'.
char PatternAt(std::size_t i) { return static_cast<char>('a' + i % 23); }

// Accepts `flows` connections and sends each `bytes` of the pattern, then
// closes it.
class Sender {
 public:
  // The socket is bound and listening before the thread starts, so Port() is valid and connections
  // can queue as soon as the constructor returns. sin_port stays zero, which lets the kernel pick
  // a free port; getsockname then tells which.
  Sender(std::size_t flows, std::size_t bytes) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    ::listen(m_fd, static_cast<int>(flows));
    m_accepting = std::thread([this, flows, bytes] {
      std::string payload(bytes, '\0');
      for (std::size_t i = 0; i < bytes; ++i) payload[i] = PatternAt(i);
      for (std::size_t i = 0; i < flows; ++i) {
        pollfd p{m_fd, POLLIN, 0};
        // The wait is bounded, so a connection that never comes ends the accepting thread after 20
        // s instead of blocking the destructor's join forever.
        if (::poll(&p, 1, 20'000) <= 0) return;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The payload is copied into each thread, because the accepting thread's own string is
        // gone once its loop ends.
        m_sending.emplace_back([fd, payload] {
          std::size_t sent = 0;
          while (sent < payload.size()) {
            // The socket is blocking, so send waits while the receiving side takes nothing; this
            // is how the budget's back pressure reaches the sender. MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a signal that ends the test program.
            const ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
          }
          ::close(fd);
        });
      }
    });
  }
  // The accepting thread is joined first because it still appends to m_sending; walking the vector
  // earlier would race with it. The listening socket is closed last, since that thread polls it.
  ~Sender() {
    m_accepting.join();
    for (auto& t : m_sending) t.join();
    ::close(m_fd);
  }
  std::uint16_t Port() const { return m_port; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::thread m_accepting;
  std::vector<std::thread> m_sending;
};

class MemoryBudgetTest : public ::testing::Test {
 protected:
  // The lines before "ready" are kept because PortOf finds each route's chosen port in them. An
  // empty line counts as a failed start, so the loop does not wait for a "ready" that will not
  // come.
  void Start(const std::string& script, std::vector<std::string> extra = {}) {
    path_ = WriteTempFile(::testing::UnitTest::GetInstance()->current_test_info()->name(), script);
    std::vector<std::string> args{"--script", path_, "--seed", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(emulator_.Start(args, false));
    for (std::string line = emulator_.ReadLine(); line != "ready"; line = emulator_.ReadLine()) {
      ASSERT_FALSE(line.empty()) << "no ready; errors: " << emulator_.ReadErrors(100);
      lines_ += line + "\n";
    }
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  // Takes the next output line as the reply, so no other command's answer may be left unread when
  // this is called.
  nlohmann::json Stats() {
    emulator_.Write("stats\n");
    return nlohmann::json::parse(emulator_.ReadLine());
  }

  Emulator emulator_;
  std::string path_;
  std::string lines_;
};

// 16 connections of 500,000 bytes make 8,000,000 bytes against a budget of 2,097,152, so about a
// quarter fits at once and the rest has to wait in the senders.
TEST_F(MemoryBudgetTest, ConnectionsBehindALongDelayHoldNoMoreThanTheBudgetAndLoseNothing) {
  // Without a budget the delay line would hold all the connections are
  // sent within the delay: 8 MB.
  constexpr std::size_t kFlows = 16;
  constexpr std::size_t kBytes = 500'000;
  // The sender comes before the program, whose script needs its port. As a local it is also
  // destroyed before the fixture's emulator_, so its threads are joined while that object still
  // exists.
  Sender sender(kFlows, kBytes);
  Start("memory 2MiB\nroute web tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(sender.Port()) +
        "\nprofile far\n  down delay 500ms\nend\nstart far\n");
  const std::uint16_t port = PortOf(lines_, "web");
  std::vector<int> clients;
  for (std::size_t i = 0; i < kFlows; ++i) {
    const int fd = ConnectTcp(port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // The upstream connects after the handshake (500 ms); then it sends.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto held = Stats()["memory"];
  EXPECT_EQ(held["budget"], 2 * kMiB);
  EXPECT_LE(held["peak"], 2 * kMiB);
  // The lower bound keeps the peak check from passing on an idle program. At 800 ms the data sent
  // from about 500 ms on is still inside its 500 ms delay.
  EXPECT_GT(held["queued"], kMiB) << "the budget was not even used";

  // Each client gets all its bytes, in order: the senders waited.
  std::vector<std::size_t> got(kFlows, 0);
  std::vector<bool> done(kFlows, false), intact(kFlows, true);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::size_t open = kFlows;
  char buffer[65536];
  while (open > 0 && Clock::now() < deadline) {
    std::vector<pollfd> polls;
    // Finished connections stay in the list so that polls[i] and clients[i] keep the same index;
    // done[i] skips them below.
    for (int fd : clients) polls.push_back({fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 1'000) <= 0) continue;
    for (std::size_t i = 0; i < kFlows; ++i) {
      // A hang-up or an error also leads to recv, whose result of zero or less then marks the
      // connection as done.
      if (done[i] || (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(clients[i], buffer, sizeof buffer, 0);
      if (n <= 0) {
        done[i] = true;
        --open;
        continue;
      }
      for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
        // The expected letter follows from the position in the whole stream, so got[i] may advance
        // only after the block has been compared.
        intact[i] = intact[i] && buffer[k] == PatternAt(got[i] + k);
      }
      got[i] += static_cast<std::size_t>(n);
    }
  }
  for (std::size_t i = 0; i < kFlows; ++i) {
    EXPECT_EQ(got[i], kBytes) << "connection " << i;
    EXPECT_TRUE(intact[i]) << "connection " << i;
    ::close(clients[i]);
  }
  const auto after = Stats()["memory"];
  EXPECT_LE(after["peak"], 2 * kMiB);
  // With everything delivered, each byte charged to the budget must have been given back; a
  // remainder here would shrink the budget for later traffic.
  EXPECT_EQ(after["queued"], 0);
}

TEST_F(MemoryBudgetTest, DatagramsBeyondTheBudgetAreDroppedAndCountedApart) {
  EchoServer echo(true);
  // Two flows of 800 kB each: each within its own limit, together beyond
  // the budget the option sets.
  Start("route u udp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(echo.Port()) +
            "\nprofile far\n  up delay 1s\nend\nstart far\n",
        {"--memory", "1MiB"});
  const std::uint16_t port = PortOf(lines_, "u");
  constexpr int kPerFlow = 800;
  const std::string datagram(1000, 'd');
  // Two sockets have two source ports, which makes them two flows to the program.
  std::vector<int> flows{ConnectUdp(port), ConnectUdp(port)};
  // 2 x 800 x 1000 bytes are 1,600,000 against a budget of 1,048,576. The delay of 1 s holds the
  // early datagrams while the later ones arrive, so the budget has to overflow.
  for (int i = 0; i < kPerFlow; ++i) {
    for (int fd : flows) ASSERT_EQ(::send(fd, datagram.data(), datagram.size(), 0), 1000);
    // The short pauses let the program empty its socket buffer. A datagram lost in the kernel
    // would be in neither counter and would break the sum at the end.
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  nlohmann::json stats;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The counters are judged once the queue has drained, or after 10 s at the latest.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stats = Stats();
  } while (stats["routes"][0]["up"]["queue_bytes"] != 0 && Clock::now() < deadline);
  const auto& up = stats["routes"][0]["up"];
  EXPECT_LE(stats["memory"]["peak"], kMiB);
  EXPECT_EQ(stats["memory"]["budget"], kMiB);
  EXPECT_GT(up["budget_dropped"], 0);
  EXPECT_EQ(up["dropped"], 0) << "budget drops are not in the other counter";
  // Every datagram sent is accounted for exactly once: passed on or dropped for the budget, 1600
  // in total.
  EXPECT_EQ(static_cast<int>(up["packets"]) + static_cast<int>(up["budget_dropped"]), 2 * kPerFlow);
  for (int fd : flows) ::close(fd);
}

// This starts the program without the fixture, whose Start would wait for a "ready" line; here the
// program has to exit with status 3 and name the option.
TEST(MemoryBudgetOptionTest, ASizeOutOfRangeFailsTheStart) {
  Emulator emulator;
  ASSERT_TRUE(emulator.Start({"--route", "route x tcp upstream 127.0.0.1:9", "--memory", "12kB"}, false));
  EXPECT_EQ(emulator.Wait(), 3);
  EXPECT_NE(emulator.ReadErrors(1'000).find("--memory must be"), std::string::npos);
}

}  // namespace
}  // namespace nwemu::testing

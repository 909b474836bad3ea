// TCP connection faults through the program, on loopback to an echo server:
// what a client sees of each (RST, silence, an early end, a late answer) and
// what the statistics count. Time bounds are wide; a stall can only make a
// round trip longer, so its lower bound is tight.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "emulator_process.h"

namespace nwemu::testing {
namespace {

// What a client got back: the bytes, and how the stream ended.
struct Outcome {
  std::size_t bytes = 0;
  enum class End { kReset, kEof, kSilent } end = End::kSilent;
};

// Sends `size` bytes and reads until RST, EOF or `quietMs` without anything
// (or, with `answered`, until the echo is back whole).
Outcome SendAndDrain(int fd, std::size_t size, int quietMs, bool answered = false) {
  const std::string request(size, 'x');
  Outcome out;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    out.end = errno == ECONNRESET || errno == EPIPE ? Outcome::End::kReset : Outcome::End::kSilent;
    return out;
  }
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quietMs) <= 0) return out;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      out.end = errno == ECONNRESET ? Outcome::End::kReset : Outcome::End::kSilent;
      return out;
    }
    if (n == 0) {
      out.end = Outcome::End::kEof;
      return out;
    }
    out.bytes += static_cast<std::size_t>(n);
    if (answered && out.bytes >= size) return out;
  }
}

class ConnectionFaultsTest : public ::testing::Test {
 protected:
  // Starts `emulator` on a script whose profile in force has `clauses`.
  void Start(Emulator& emulator, const std::string& clauses) {
    const std::string script = "seed 11\nroute web tcp listen 127.0.0.1:0 upstream 127.0.0.1:" +
                               std::to_string(echo_.Port()) + "\nprofile f\n" + clauses + "end\nstart f\n";
    const std::string path = WriteTempFile(::testing::UnitTest::GetInstance()->current_test_info()->name(), script);
    ASSERT_TRUE(emulator.Start({"--script", path}, false));
    std::string lines;
    for (std::string line = emulator.ReadLine(); line != "ready"; line = emulator.ReadLine()) {
      ASSERT_FALSE(line.empty()) << "no ready; errors: " << emulator.ReadErrors(100);
      lines += line + "\n";
    }
    std::remove(path.c_str());
    port_ = PortOf(lines, "web");
    ASSERT_NE(port_, 0) << lines;
  }
  static nlohmann::json Route(Emulator& emulator) {
    emulator.Write("stats\n");
    return nlohmann::json::parse(emulator.ReadLine())["routes"][0];
  }

  EchoServer echo_{false};
  std::uint16_t port_ = 0;
};

TEST_F(ConnectionFaultsTest, EachFaultShowsAsItsOwnEndOfTheConnection) {
  struct Case {
    const char* clauses;
    std::size_t send;
    std::size_t mostBytes;  // at most this much comes back ...
    std::size_t leastBytes;  // ... and at least this much
    Outcome::End end;
    const char* counter;
  };
  for (const auto& c : std::vector<Case>{
           {"  reset\n", 100, 0, 0, Outcome::End::kReset, "reset"},
           {"  down reset after 1kB\n", 5000, 1000, 0, Outcome::End::kReset, "reset"},
           {"  down close after 1kB\n", 5000, 1000, 1000, Outcome::End::kEof, "close"},
           {"  timeout\n", 100, 0, 0, Outcome::End::kSilent, "timeout"},
           {"  down timeout\n", 100, 0, 0, Outcome::End::kSilent, "timeout"},
           {"  reset 0%\n", 100, 100, 100, Outcome::End::kSilent, nullptr},
       }) {
    SCOPED_TRACE(c.clauses);
    Emulator emulator;
    Start(emulator, c.clauses);
    const int fd = ConnectTcp(port_);
    ASSERT_GE(fd, 0);
    const Outcome got = SendAndDrain(fd, c.send, 400);
    EXPECT_EQ(static_cast<int>(got.end), static_cast<int>(c.end));
    EXPECT_LE(got.bytes, c.mostBytes);
    EXPECT_GE(got.bytes, c.leastBytes);
    ::close(fd);
    const auto route = Route(emulator);
    for (const char* kind : {"reset", "timeout", "close", "stall"}) {
      EXPECT_EQ(route["faults"][kind], c.counter != nullptr && std::string(kind) == c.counter ? 1 : 0) << kind;
    }
    // A direction that never forwards keeps the upstream out of it.
    if (std::string(c.clauses) == "  timeout\n") {
      EXPECT_EQ(route["up"]["bytes"], 0);
    }
  }
}

TEST_F(ConnectionFaultsTest, ATimedResetComesAfterItsTimeAndAStallHoldsTheFirstAnswer) {
  Emulator emulator;
  Start(emulator, "  reset after 300ms\n  up stall 200ms\n");
  // Both times run from the accept, which can come before connect() has
  // returned here: the clock starts before the connect, not after it.
  const auto start = std::chrono::steady_clock::now();
  const int fd = ConnectTcp(port_);
  ASSERT_GE(fd, 0);
  ASSERT_GT(RoundTripMs(fd, "ping"), 0);
  EXPECT_GE(MsSince(start), 200.0 - kEarly);
  const Outcome later = SendAndDrain(fd, 4, 2'000);
  EXPECT_EQ(static_cast<int>(later.end), static_cast<int>(Outcome::End::kReset));
  EXPECT_GE(MsSince(start), 300.0 - kEarly);
  ::close(fd);
  const auto route = Route(emulator);
  EXPECT_EQ(route["faults"]["reset"], 1);
  EXPECT_EQ(route["faults"]["stall"], 1);
}

// A share is a chance per connection, from the run's seed: some connections
// draw it, some not, and the statistics count those that did.
TEST_F(ConnectionFaultsTest, AShareResetsSomeConnectionsAndCountsThem) {
  Emulator emulator;
  Start(emulator, "  reset 50%\n");
  int resets = 0;
  constexpr int kConnections = 40;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ConnectTcp(port_);
    ASSERT_GE(fd, 0);
    if (SendAndDrain(fd, 4, 2'000, true).end == Outcome::End::kReset) ++resets;
    ::close(fd);
  }
  EXPECT_GT(resets, 5);
  EXPECT_LT(resets, kConnections - 5);
  EXPECT_EQ(Route(emulator)["faults"]["reset"], resets);
  // A fault switched off by a message spares the next connections.
  emulator.Write("set reset 0%\n");
  EXPECT_EQ(emulator.ReadLine(), "ok");
  const int fd = ConnectTcp(port_);
  EXPECT_GT(RoundTripMs(fd, "ping", 2'000), 0);
  ::close(fd);
}

}  // namespace
}  // namespace nwemu::testing

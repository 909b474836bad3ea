// The program on several event loops: connections spread over the loops'
// listeners all see a controller's switch, the statistics are every loop's
// summed exactly, and a `shared` rate is one link for the connections of
// every loop. Timing bounds are wide; only the lower ones are tight (a
// delay or a rate cap can only make things later).
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"

namespace nwemu::testing {
namespace {

constexpr int kLoops = 4;

class LoopsTest : public ::testing::Test {
 protected:
  void Start(const std::string& profiles) {
    const std::string script = "route web tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(echo_.Port()) +
                               "\n" + profiles;
    path_ = WriteTempFile(::testing::UnitTest::GetInstance()->current_test_info()->name(), script);
    ASSERT_TRUE(emulator_.Start({"--script", path_, "--loops", std::to_string(kLoops)}, false));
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
  std::string Command(const std::string& text) {
    emulator_.Write(text + "\n");
    return emulator_.ReadLine();
  }
  int Threads() const {
    int count = 0;
    DIR* tasks = ::opendir(("/proc/" + std::to_string(emulator_.pid) + "/task").c_str());
    if (tasks == nullptr) return 0;
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
    return count;
  }

  EchoServer echo_{false};
  Emulator emulator_;
  std::string path_;
  std::uint16_t port_ = 0;
};

TEST_F(LoopsTest, EveryConnectionOnEveryLoopSeesASwitchAndTheCountsAreSummedExactly) {
  Start("profile fast\nend\nprofile slow\n  delay 40ms\nend\nstart fast\n");
  EXPECT_GE(Threads(), kLoops);  // a thread per loop, each serving before the routes are announced
  // Enough connections that the kernel's spreading leaves no loop out (the
  // chance that 32 all land on three of four listeners is below 1e-3).
  constexpr int kConnections = 32;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    fds.push_back(ConnectTcp(port_));
    ASSERT_GE(fds.back(), 0);
    ASSERT_GE(RoundTripMs(fds.back(), "hello"), 0.0);
  }
  ASSERT_EQ(Command("use slow"), "ok");
  for (int fd : fds) {
    const double ms = RoundTripMs(fd, "after the switch");
    EXPECT_GE(ms, 80.0 - kEarly) << "a connection kept the old profile";
  }
  const auto stats = nlohmann::json::parse(Command("stats"));
  const auto& web = stats["routes"][0];
  EXPECT_EQ(stats["profile"], "slow");
  EXPECT_EQ(web["up"]["flows"], kConnections);
  EXPECT_EQ(web["up"]["bytes"], kConnections * (5 + 16));
  EXPECT_EQ(web["down"]["bytes"], kConnections * (5 + 16));
  EXPECT_EQ(web["up"]["packets"], 2 * kConnections);
  EXPECT_EQ(stats["sched_late_us"]["count"], 4 * kConnections);
  EXPECT_EQ(stats["sched_late_us"]["early"], 0);
  ASSERT_EQ(Command("stats reset"), "ok");
  const auto reset = nlohmann::json::parse(Command("stats"));
  EXPECT_EQ(reset["routes"][0]["up"]["bytes"], 0);
  EXPECT_EQ(reset["sched_late_us"]["count"], 0);
  for (int fd : fds) ::close(fd);
}

TEST_F(LoopsTest, ASharedRateIsOneLinkForTheConnectionsOfEveryLoop) {
  Start("profile thin\n  up rate 8mbit queue 4MB shared\nend\nstart thin\n");
  // 8 connections of 100 kB each: 800 kB at 8 Mbit/s take 0.8 s on one link
  // (a link per loop would take about a quarter of that).
  constexpr std::size_t kConnections = 8;
  constexpr std::size_t kBytes = 100'000;
  std::vector<int> fds;
  for (std::size_t i = 0; i < kConnections; ++i) {
    fds.push_back(ConnectTcp(port_));
    ASSERT_GE(fds.back(), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::vector<std::size_t> received(kConnections, 0);
  for (std::size_t i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] {
      const std::string bytes(kBytes, 'x');
      std::thread sender([&] {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
          const ssize_t n = ::send(fds[i], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<std::size_t>(n);
        }
      });
      char buffer[65536];
      while (received[i] < kBytes) {
        const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received[i] += static_cast<std::size_t>(n);
      }
      sender.join();
    });
  }
  for (auto& client : clients) client.join();
  const double ms = MsSince(start);
  for (std::size_t i = 0; i < kConnections; ++i) EXPECT_EQ(received[i], kBytes) << "connection " << i;
  EXPECT_GE(ms, 700.0) << "the loops did not share one link";
  EXPECT_LT(ms, 10'000.0);
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace nwemu::testing

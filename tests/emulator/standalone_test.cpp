// The program on its own, through real loopback sockets: routes to echo
// servers, commands on standard input. Timing bounds are wide on purpose:
// the tests also run under sanitizers on a loaded machine. A delay can only
// make a round trip longer, so lower bounds are tight and upper ones loose.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"

namespace nwemu::testing {
namespace {

using Clock = std::chrono::steady_clock;

class StandaloneTest : public ::testing::Test {
 protected:
  // Starts the program on a script whose routes lead to the echo servers.
  void Start(const std::string& body, std::vector<std::string> extra = {}) {
    const std::string script = "route web tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(tcp_.Port()) +
                               "\nroute dns udp listen 127.0.0.1:0 upstream 127.0.0.1:" +
                               std::to_string(udp_.Port()) + " idle 5s\n" + body;
    path_ = WriteTempFile(::testing::UnitTest::GetInstance()->current_test_info()->name(), script);
    std::vector<std::string> args{"--script", path_, "--seed", "7"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(emulator_.Start(args, false));
    std::string lines;
    for (std::string line = emulator_.ReadLine(); line != "ready"; line = emulator_.ReadLine()) {
      ASSERT_FALSE(line.empty()) << "no ready; errors: " << emulator_.ReadErrors(100);
      lines += line + "\n";
    }
    webPort_ = PortOf(lines, "web");
    dnsPort_ = PortOf(lines, "dns");
    ASSERT_NE(webPort_, 0) << lines;
    ASSERT_NE(dnsPort_, 0) << lines;
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  // Sends a command and returns its one-line answer.
  std::string Command(const std::string& text) {
    emulator_.Write(text + "\n");
    return emulator_.ReadLine();
  }
  nlohmann::json Stats() { return nlohmann::json::parse(Command("stats")); }

  // The smallest of a few round trips on an established connection.
  double TcpRoundTrip(int fd, int times = 3) {
    double best = 1e9;
    for (int i = 0; i < times; ++i) best = std::min(best, RoundTripMs(fd, "ping"));
    return best;
  }

  EchoServer tcp_{false};
  EchoServer udp_{true};
  Emulator emulator_;
  std::string path_;
  std::uint16_t webPort_ = 0;
  std::uint16_t dnsPort_ = 0;
};

TEST_F(StandaloneTest, FixedDelayShowsInTheRoundTripOfBothProtocols) {
  Start("profile wan\n  delay 20ms\nend\nstart wan\n");
  const int tcp = ConnectTcp(webPort_);
  ASSERT_GE(tcp, 0);
  ASSERT_GT(RoundTripMs(tcp, "warm-up"), 0);  // the handshake's round trip is behind us
  const double tcpRtt = TcpRoundTrip(tcp);
  EXPECT_GE(tcpRtt, 40.0 - kEarly);
  EXPECT_LT(tcpRtt, 300.0);
  const int udp = ConnectUdp(dnsPort_);
  const double udpRtt = RoundTripMs(udp, "ping", 5'000);
  EXPECT_GE(udpRtt, 40.0 - kEarly);
  EXPECT_LT(udpRtt, 300.0);
  ::close(tcp);
  ::close(udp);
}

TEST_F(StandaloneTest, TheHandshakeTakesItsRoundTripToo) {
  Start("profile wan\n  delay 30ms\nend\nstart wan\n");
  const auto start = Clock::now();
  const int tcp = ConnectTcp(webPort_);
  ASSERT_GT(RoundTripMs(tcp, "first"), 0);
  // connect (one round trip, held back by the emulator) + the request's own.
  EXPECT_GE(MsSince(start), 120.0 - kEarly);
  ::close(tcp);
}

TEST_F(StandaloneTest, RateCapShowsInABulkTransfer) {
  Start("profile thin\n  up rate 4mbit queue 32kB\nend\nstart thin\n");
  const int tcp = ConnectTcp(webPort_);
  ASSERT_GT(RoundTripMs(tcp, "warm-up"), 0);
  const std::string bulk(256'000, 'x');  // 2.048 Mbit: 0.512 s at 4 Mbit/s
  const double ms = RoundTripMs(tcp, bulk, 30'000);
  EXPECT_GE(ms, 0.9 * 512);
  EXPECT_LT(ms, 5 * 512);
  const auto stats = Stats();
  const auto& up = stats["routes"][0]["up"];
  EXPECT_EQ(up["bytes"], bulk.size() + 7);
  EXPECT_EQ(up["queue_bytes"], 0);
  ::close(tcp);
}

TEST_F(StandaloneTest, AFullQueueStopsTheSenderInsteadOfGrowing) {
  Start("profile thin\n  up rate 1mbit queue 16kB\nend\nstart thin\n");
  const int tcp = ConnectTcp(webPort_);
  // Far more than the link can take in the time: the rest must wait in the
  // sender's socket, not in the emulator.
  const std::string chunk(64 * 1024, 'x');
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  std::size_t written = 0;
  while (Clock::now() < deadline && written < 64 * chunk.size()) {
    const ssize_t n = ::send(tcp, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) written += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto stats = Stats();
  const auto& up = stats["routes"][0]["up"];
  EXPECT_LE(up["queue_bytes"], 16'000 + 2'000);  // the limit, and the read that reached it
  EXPECT_GT(up["queue_bytes"], 8'000);
  // 1 Mbit/s for about half a second, and the queue.
  EXPECT_LT(up["bytes"], 125'000 + 16'000);
  EXPECT_GT(written, 2 * 64'000u);  // the sender did try to send more
  ::close(tcp);
}

TEST_F(StandaloneTest, LossShowsInAUdpStreamAndInTheCounters) {
  Start("profile lossy\n  up loss 10%\nend\nstart lossy\n");
  const int udp = ConnectUdp(dnsPort_);
  const int sent = 2'000;
  int received = 0;
  std::string data;
  for (int i = 0; i < sent; ++i) {
    ASSERT_EQ(::send(udp, &i, sizeof i, 0), static_cast<ssize_t>(sizeof i));
    while (ReceiveDatagram(udp, &data, 0) >= 0) ++received;
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (ReceiveDatagram(udp, &data, 1'000) >= 0) ++received;
  const auto stats = Stats();
  const auto& route = stats["routes"][1];
  EXPECT_EQ(route["protocol"], "udp");
  // The emulator's own account: each datagram either went on or was lost,
  // and a loss is not also a drop (a sum of the two would count it twice).
  const int dropped = route["up"]["lost"];
  const int otherwise = route["up"]["dropped"];  // a full socket buffer on a loaded machine
  EXPECT_EQ(dropped + otherwise + static_cast<int>(route["up"]["packets"]), sent);
  EXPECT_LE(otherwise, 20);
  // 10 % of 2000: 200, and 99.99 % of runs within +-60.
  EXPECT_GT(dropped, 140);
  EXPECT_LT(dropped, 260);
  // The client saw those losses (and, on a loaded machine, perhaps more).
  EXPECT_LE(received, sent - dropped);
  // A loaded machine's kernel drops some datagrams of its own on the way.
  EXPECT_GT(received, (sent - dropped) * 3 / 4);
  EXPECT_EQ(route["down"]["dropped"], 0);
  EXPECT_EQ(route["up"]["flows"], 1);
  ::close(udp);
}

TEST_F(StandaloneTest, ReorderedCountsWhatTheReceiverSeesOutOfOrder) {
  // A gap shorter than the delay: the chosen datagram overtakes those before
  // it. Longer: those after it overtake it. Either way the receiver sees
  // datagrams arrive after one sent later, and the counter must say how many.
  Start("profile near\n  up delay 10ms\n  up reorder 10% gap 2ms\nend\n"
        "profile far\n  up delay 10ms\n  up reorder 10% gap 40ms\nend\n");
  for (const char* profile : {"near", "far"}) {
    SCOPED_TRACE(profile);
    ASSERT_EQ(Command(std::string("use ") + profile), "ok");
    ASSERT_EQ(Command("stats reset"), "ok");
    const int udp = ConnectUdp(dnsPort_);
    std::string data;
    int observed = 0, received = 0, latest = -1;
    auto take = [&](int timeoutMs) {
      if (ReceiveDatagram(udp, &data, timeoutMs) != static_cast<long>(sizeof(int))) return false;
      int number = 0;
      std::memcpy(&number, data.data(), sizeof number);
      if (number < latest) ++observed;
      latest = std::max(latest, number);
      ++received;
      return true;
    };
    for (int i = 0; i < 1'000; ++i) {
      ASSERT_EQ(::send(udp, &i, sizeof i, 0), static_cast<ssize_t>(sizeof i));
      while (take(0)) {
      }
      if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (take(1'000)) {
    }
    const int counted = Stats()["routes"][1]["up"]["reordered"];
    EXPECT_GT(observed, 50);
    // The same count, but for what a loaded machine's kernel dropped.
    EXPECT_NEAR(counted, observed, 3 + (1'000 - received));
    ::close(udp);
  }
}

TEST_F(StandaloneTest, DatagramsTheKernelDropsAtTheEmulatorAreCounted) {
  Start("");
  const int udp = ConnectUdp(dnsPort_);
  ASSERT_GT(RoundTripMs(udp, "warm-up", 5'000), 0);
  // Stopped, the emulator reads nothing: its socket's buffer fills and the
  // kernel drops the rest. The next datagram it reads tells how many.
  ::kill(emulator_.pid, SIGSTOP);
  constexpr int kBurst = 20'000;
  const std::string payload(1'000, 'k');
  int sent = 0;
  for (int i = 0; i < kBurst; ++i) {
    if (::send(udp, payload.data(), payload.size(), MSG_DONTWAIT) == static_cast<ssize_t>(payload.size())) ++sent;
  }
  ::kill(emulator_.pid, SIGCONT);
  // Every datagram sent is accounted for: delivered, or dropped by the
  // emulator or by the kernel at its socket (warm-up included). A datagram
  // sent before the backlog is read may be dropped too: send until one is read.
  nlohmann::json up;
  int accounted = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (accounted != sent + 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::send(udp, "last", 4, 0), 4);
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = Stats()["routes"][1]["up"];
    if (!up["kernel_dropped"].is_number()) break;
    accounted = static_cast<int>(up["packets"]) + static_cast<int>(up["dropped"]) + static_cast<int>(up["kernel_dropped"]);
  }
  ASSERT_TRUE(up["kernel_dropped"].is_number()) << up.dump();
  EXPECT_GT(up["kernel_dropped"], 0);
  EXPECT_EQ(accounted, sent + 1);
  ::close(udp);
}

TEST_F(StandaloneTest, NoDeliveryLeavesBeforeItsTime) {
  // Delays of a few timer leads: each wake-up set ahead of its time must
  // wait for the time itself, whatever the lead has learnt.
  Start("profile wan\n  delay 300us\n  jitter 200us\nend\nstart wan\n");
  const int udp = ConnectUdp(dnsPort_);
  const int tcp = ConnectTcp(webPort_);
  ASSERT_GT(RoundTripMs(tcp, "warm-up"), 0);
  for (int i = 0; i < 300; ++i) {
    ASSERT_GT(RoundTripMs(udp, "u", 5'000), 0);
    ASSERT_GT(RoundTripMs(tcp, "t"), 0);
  }
  const auto late = Stats()["sched_late_us"];
  EXPECT_GE(late["count"], 1'200);
  EXPECT_EQ(late["early"], 0);
  ::close(udp);
  ::close(tcp);
}

TEST_F(StandaloneTest, ProfileSwitchTakesEffectBetweenRequests) {
  Start("profile slow\n  up delay 150ms\nend\nprofile fast\nend\nstart slow\n");
  const int tcp = ConnectTcp(webPort_);
  ASSERT_GT(RoundTripMs(tcp, "warm-up"), 0);
  EXPECT_GE(TcpRoundTrip(tcp, 1), 150.0 - kEarly);
  EXPECT_EQ(Command("use fast"), "ok");
  EXPECT_LT(TcpRoundTrip(tcp, 2), 100.0);
  EXPECT_EQ(Command("use slow"), "ok");
  EXPECT_GE(TcpRoundTrip(tcp, 1), 150.0 - kEarly);
  ::close(tcp);
}

TEST_F(StandaloneTest, AQueuedDatagramKeepsItsPlannedTimeAcrossASwitch) {
  Start("profile slow\n  up delay 400ms\nend\nprofile fast\nend\nstart slow\n");
  const int udp = ConnectUdp(dnsPort_);
  const auto sentA = Clock::now();
  ASSERT_EQ(::send(udp, "A", 1, 0), 1);
  // The switch must come after A has been taken in (its time planned).
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Stats()["routes"][1]["up"]["queue_bytes"] != 1) ASSERT_LT(Clock::now(), deadline);
  EXPECT_EQ(Command("use fast"), "ok");
  ASSERT_EQ(::send(udp, "B", 1, 0), 1);
  std::string first, second;
  ASSERT_EQ(ReceiveDatagram(udp, &first, 5'000), 1);
  const double aMs = MsSince(sentA);
  ASSERT_EQ(ReceiveDatagram(udp, &second, 5'000), 1);
  // A left as planned under the old profile; B, under the new one, did not
  // overtake it (the path keeps its order).
  EXPECT_EQ(first, "A");
  EXPECT_EQ(second, "B");
  EXPECT_GE(aMs, 400.0 - kEarly);
  // With the queue gone the new profile's speed shows.
  EXPECT_LT(RoundTripMs(udp, "C", 5'000), 100.0);
  ::close(udp);
}

TEST_F(StandaloneTest, MalformedMessagesChangeNothingAndSayWhere) {
  Start("profile slow\n  up delay 100ms\nend\nprofile fast\nend\nstart slow\n");
  struct Case {
    const char* message;
    const char* answer;
  };
  // What only the packet path can do is refused here rather than ignored.
  const char* packetOnly = "error: corrupt has no effect on proxy routes";
  for (const auto& c : {Case{"use nosuch", "error: line 1, column 5: "}, Case{"set delay 40", "error: line 1, column "},
                        Case{"use fast ramp", "error: line 1, column "}, Case{"bogus", "error: line 1, column 1: "},
                        Case{"set up corrupt 1%", packetOnly}, Case{"profile slow\n  corrupt 1%\nend", packetOnly},
                        Case{"set rate 1mbit overhead 38B", "error: rate overhead has no effect on proxy routes"},
                        Case{"set rate 1mbit queue 10", "error: a queue in packets has no effect on proxy routes"},
                        Case{"set down loss state 1% 30%", "error: loss state has no effect on proxy routes"},
                        Case{"profile s\n  up slot 2ms packets 4\nend", "error: slot has no effect on proxy routes"}}) {
    SCOPED_TRACE(c.message);
    const std::string answer = Command(c.message);
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
  }
  EXPECT_EQ(Stats()["profile"], "slow");
  const int tcp = ConnectTcp(webPort_);
  ASSERT_GT(RoundTripMs(tcp, "warm-up"), 0);
  EXPECT_GE(TcpRoundTrip(tcp, 1), 100.0 - kEarly);
  // A message is checked whole: the good lines of a bad block count for
  // nothing either.
  EXPECT_EQ(Command("profile x\n  delay 1ms\n  bogus\nend").rfind("error: line 3, column 3: ", 0), 0u);
  EXPECT_EQ(Command("use x").rfind("error: line 1, column 5: ", 0), 0u);
  EXPECT_EQ(Command("profile x\n  delay 1ms\nend"), "ok");
  EXPECT_EQ(Command("use x"), "ok");
  ::close(tcp);
}

TEST_F(StandaloneTest, APacketOnlyClauseInTheScriptIsWarnedAbout) {
  Start("profile p\n  delay 1ms\n  down corrupt 1%\n  down loss state 1%\n  down slot 1ms\nend\nstart p\n");
  ::kill(emulator_.pid, SIGTERM);
  EXPECT_EQ(emulator_.Wait(), 0);
  EXPECT_NE(emulator_.ReadErrors(5'000).find(
                "warning: profile p: corrupt, loss state, slot has no effect on proxy routes"),
            std::string::npos);
}

TEST_F(StandaloneTest, StatisticsCountTheTrafficAndReset) {
  Start("profile lan\nend\nstart lan\n");
  const int tcp = ConnectTcp(webPort_);
  for (int i = 0; i < 10; ++i) ASSERT_GT(RoundTripMs(tcp, std::string(100, 'a')), 0);
  auto stats = Stats();
  const auto& web = stats["routes"][0];
  EXPECT_EQ(web["name"], "web");
  EXPECT_EQ(web["listen"], "127.0.0.1:" + std::to_string(webPort_));
  EXPECT_EQ(web["up"]["bytes"], 1000);
  EXPECT_EQ(web["down"]["bytes"], 1000);
  EXPECT_EQ(web["up"]["flows"], 1);
  EXPECT_GT(web["up"]["rate_kbit"], 0.0);
  EXPECT_GE(stats["sched_late_us"]["count"], 20);
  EXPECT_EQ(stats["profile"], "lan");
  EXPECT_EQ(Command("stats reset"), "ok");
  stats = Stats();
  EXPECT_EQ(stats["routes"][0]["up"]["bytes"], 0);
  EXPECT_EQ(stats["sched_late_us"]["count"], 0);
  ::close(tcp);
}

TEST_F(StandaloneTest, ScheduledSwitchesFireOnTimeAndMessagesEditTheSchedule) {
  Start("profile slow\n  up delay 100ms\nend\nprofile fast\nend\nstart fast\nat 1s use slow\n");
  const auto start = Clock::now();
  const int tcp = ConnectTcp(webPort_);
  ASSERT_GT(RoundTripMs(tcp, "warm-up"), 0);
  EXPECT_LT(TcpRoundTrip(tcp, 1), 100.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1'050) - (Clock::now() - start));
  EXPECT_GE(TcpRoundTrip(tcp, 1), 100.0 - kEarly);
  // Entries added by message count from the program's start too; a cleared
  // schedule fires nothing more.
  EXPECT_EQ(Command("use fast"), "ok");
  EXPECT_EQ(Command("schedule at 2s use slow"), "ok");
  EXPECT_EQ(Command("schedule clear"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100) - (Clock::now() - start));
  EXPECT_LT(TcpRoundTrip(tcp, 1), 100.0);
  ::close(tcp);
}

TEST_F(StandaloneTest, RampMovesTheDelayOverItsDuration) {
  Start("profile none\nend\nprofile far\n  up delay 400ms\nend\nstart none\n");
  const int udp = ConnectUdp(dnsPort_);
  ASSERT_LT(RoundTripMs(udp, "before", 5'000), 100.0);
  EXPECT_EQ(Command("use far ramp 2s"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(1'000));
  // Half way: about 200 ms; neither the old nor the new profile's value.
  const double halfway = RoundTripMs(udp, "halfway", 5'000);
  EXPECT_GE(halfway, 150.0);
  EXPECT_LT(halfway, 390.0);
  ::close(udp);
}

TEST_F(StandaloneTest, RoutesOnIpv6ReportTheirAddressInBrackets) {
  Start("", {"--route", "route six tcp listen [::1]:0 upstream 127.0.0.1:" + std::to_string(tcp_.Port())});
  // The start lines were read by Start; ask the statistics for the address.
  const auto stats = Stats();
  ASSERT_EQ(stats["routes"].size(), 3u);
  const std::string listen = stats["routes"][2]["listen"];
  ASSERT_EQ(listen.rfind("[::1]:", 0), 0u) << listen;
  const int tcp = ConnectTcp(static_cast<std::uint16_t>(std::stoi(listen.substr(6))), true);
  ASSERT_GE(tcp, 0);
  EXPECT_GT(RoundTripMs(tcp, "over six"), 0);
  ::close(tcp);
}

TEST_F(StandaloneTest, WithAnIntervalTheRateIsThatOfTheLastInterval) {
  Start("stats every 200ms\n");
  const int udp = ConnectUdp(dnsPort_);
  for (int i = 0; i < 20; ++i) ASSERT_GT(RoundTripMs(udp, std::string(1000, 'u'), 5'000), 0);
  // Traffic, then at least two quiet intervals: the last one saw nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto stats = Stats();
  EXPECT_EQ(stats["routes"][1]["up"]["bytes"], 20'000);
  EXPECT_EQ(stats["routes"][1]["up"]["rate_kbit"], 0.0);
  // Busy for longer than two intervals: the last whole one was busy.
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(450)) {
    ASSERT_GT(RoundTripMs(udp, std::string(1000, 'u'), 5'000), 0);
  }
  EXPECT_GT(Stats()["routes"][1]["up"]["rate_kbit"], 0.0);
  ::close(udp);
}

TEST_F(StandaloneTest, ZeroLengthDatagramsAreForwarded) {
  Start("");
  const int udp = ConnectUdp(dnsPort_);
  ASSERT_EQ(::send(udp, "", 0, 0), 0);
  std::string data = "x";
  EXPECT_EQ(ReceiveDatagram(udp, &data, 5'000), 0);
  EXPECT_TRUE(data.empty());
  // And the flow goes on.
  EXPECT_GT(RoundTripMs(udp, "after", 5'000), 0);
  ::close(udp);
}

TEST_F(StandaloneTest, StatisticsFileGetsALinePerIntervalAndOneAtTheEnd) {
  const std::string file = WriteTempFile("stats.jsonl", "");
  Start("stats every 100ms\n", {"--stats-file", file});
  const int udp = ConnectUdp(dnsPort_);
  ASSERT_GT(RoundTripMs(udp, "ping", 5'000), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ::kill(emulator_.pid, SIGTERM);
  EXPECT_EQ(emulator_.Wait(), 0);
  std::ifstream in(file);
  int lines = 0;
  nlohmann::json last;
  for (std::string line; std::getline(in, line); ++lines) last = nlohmann::json::parse(line);
  EXPECT_GE(lines, 3);
  EXPECT_EQ(last["routes"][1]["up"]["packets"], 1);
  ::close(udp);
  std::remove(file.c_str());
}

TEST_F(StandaloneTest, AReaderThatStopsReadingStallsNeitherTrafficNorSignals) {
  Start("");
  // Far more answers than the pipe holds, none read.
  constexpr int kAnswers = 2'000;
  std::string many;
  for (int i = 0; i < kAnswers; ++i) many += "stats\n";
  emulator_.Write(many);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int udp = ConnectUdp(dnsPort_);
  EXPECT_GT(RoundTripMs(udp, "still served", 5'000), 0);
  ::close(udp);
  // Reading again gets every answer, in order.
  int answers = 0;
  for (; answers < kAnswers; ++answers) {
    const std::string line = emulator_.ReadLine();
    ASSERT_EQ(line.rfind("{\"t_us\":", 0), 0u) << "answer " << answers << ": " << line.substr(0, 80);
  }
  EXPECT_EQ(emulator_.ReadLine(200), "");  // and no more
  // Stuck again, a signal still ends it.
  emulator_.Write(many);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(emulator_.pid, SIGTERM);
  EXPECT_EQ(emulator_.Wait(5'000), 0);
}

// The most memory the process has held, in KiB.
long PeakKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(StandaloneTest, InputKeepsNoMoreThanOneMessageMayHold) {
  Start("");
  const std::string huge(64 << 20, 'x');
  struct Case {
    std::string before, after;
    const char* answer;
  };
  const Case cases[] = {
      {"", "\n", "error: line 1, column 65537: text longer than 65536 bytes"},
      {"profile x\n  # ", "\nend\n", "error: line 2, column 65527: text longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const long before = PeakKib(emulator_.pid);
    ASSERT_GT(before, 0);
    emulator_.Write(c.before);
    emulator_.Write(huge);
    emulator_.Write(c.after);
    EXPECT_EQ(Command("# next"), c.answer);
    EXPECT_EQ(emulator_.ReadLine(), "ok");
    // 64 MiB went through; a few pages of it stayed.
    EXPECT_LT(PeakKib(emulator_.pid) - before, 8 * 1024);
  }
  // The block that was too long defined nothing.
  EXPECT_EQ(Command("use x").rfind("error: line 1, column 5: ", 0), 0u);
}

TEST(StandaloneStartTest, ScriptThatDoesNotParseFailsTheStartWithFileLineAndColumn) {
  const std::string path = WriteTempFile("bad.usr", "# fine\nprofile x\n  delay 5 parsecs\nend\n");
  Emulator emulator;
  ASSERT_TRUE(emulator.Start({"--script", path}, false));
  EXPECT_EQ(emulator.Wait(), 3);
  const std::string errors = emulator.ReadErrors(1'000);
  EXPECT_EQ(errors.rfind(path + ":3:", 0), 0u) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_EQ(emulator.ReadLine(100), "");
  std::remove(path.c_str());
}

TEST(StandaloneStartTest, ARouteThatCannotBeBoundFailsTheStart) {
  EchoServer taken(false);  // its port is in use
  const std::string port = std::to_string(taken.Port());
  Emulator emulator;
  ASSERT_TRUE(emulator.Start({"--route", "route x tcp listen 127.0.0.1:" + port + " upstream 127.0.0.1:9"}, false));
  EXPECT_EQ(emulator.Wait(), 3);
  EXPECT_NE(emulator.ReadErrors(1'000).find("route x: cannot listen on 127.0.0.1:" + port), std::string::npos);
  EXPECT_EQ(emulator.ReadLine(100), "");
}

TEST(StandaloneStartTest, ARouteOffLoopbackFailsTheStart) {
  for (const char* listen : {"0.0.0.0:0", "[::]:0"}) {
    SCOPED_TRACE(listen);
    Emulator emulator;
    ASSERT_TRUE(
        emulator.Start({"--route", std::string("route x tcp listen ") + listen + " upstream 127.0.0.1:9"}, false));
    EXPECT_EQ(emulator.Wait(), 3);
    EXPECT_NE(emulator.ReadErrors(1'000).find("route x: listen address"), std::string::npos);
    EXPECT_EQ(emulator.ReadLine(100), "");
  }
}

TEST(StandaloneStartTest, AStatisticsFileThatCannotTakeTheLinesFailsTheStart) {
  const std::string fifo = WriteTempFile("stats.fifo", "");
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& file : {fifo, std::string("/dev/full"), fifo + ".missing/stats.jsonl"}) {
    SCOPED_TRACE(file);
    Emulator emulator;
    ASSERT_TRUE(emulator.Start({"--stats-file", file}, false));
    EXPECT_EQ(emulator.Wait(), 3);
    const std::string errors = emulator.ReadErrors(1'000);
    EXPECT_NE(errors.find(file + ": cannot write the statistics: "), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
  std::remove(fifo.c_str());
}

TEST(StandaloneStartTest, HelpAndUsageErrors) {
  Emulator help;
  ASSERT_TRUE(help.Start({"--help"}, false));
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.ReadLine().find("gx_wan_emulation.exe"), std::string::npos);
  Emulator bogus;
  ASSERT_TRUE(bogus.Start({"--bogus"}, false));
  EXPECT_EQ(bogus.Wait(), 2);
  EXPECT_NE(bogus.ReadErrors(1'000).find("unknown option --bogus"), std::string::npos);
  Emulator missing;
  ASSERT_TRUE(missing.Start({"--script", "/nonexistent/x.usr"}, false));
  EXPECT_EQ(missing.Wait(), 3);
}

// Every load thread's emulator starts from the shipped script: each must draw
// its own jitter and loss, or all threads lose the same datagrams at once.
TEST(StandaloneStartTest, EmulatorsOnTheShippedScriptDrawTheirOwnLosses) {
  EchoServer echo(true);
  std::vector<std::vector<int>> arrived(2);
  for (auto& seen : arrived) {
    Emulator emulator;
    ASSERT_TRUE(emulator.Start({"-usr", "..\\dat\\gx_wan_emulation.usr", "--profile", "3g", "--route",
                                "route u udp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(echo.Port())},
                               false));
    std::string lines;
    for (std::string line = emulator.ReadLine(); line != "ready"; line = emulator.ReadLine()) {
      ASSERT_FALSE(line.empty()) << emulator.ReadErrors(100);
      lines += line + "\n";
    }
    const int udp = ConnectUdp(PortOf(lines, "u"));
    std::string data;
    for (int i = 0; i < 600; ++i) {
      ASSERT_EQ(::send(udp, &i, sizeof i, 0), static_cast<ssize_t>(sizeof i));
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (ReceiveDatagram(udp, &data, 500) >= 0) {
      int number = -1;
      if (data.size() == sizeof number) std::memcpy(&number, data.data(), sizeof number);
      seen.push_back(number);
    }
    ::close(udp);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    // What the profile took is the emulator's own count: 1 % each way of 600,
    // some and not many. The arrivals alone cannot say it, since a loaded
    // machine's kernel drops datagrams at the emulator's or this test's socket
    // (one CI run received 447 of 600 so).
    emulator.Write("stats\n");
    const auto stats = nlohmann::json::parse(emulator.ReadLine(), nullptr, false);
    ASSERT_TRUE(stats.contains("routes")) << stats.dump();
    int lost = -1;
    for (const auto& route : stats["routes"]) {
      if (route["name"] == "u") lost = route["up"]["lost"].get<int>() + route["down"]["lost"].get<int>();
    }
    EXPECT_GE(lost, 1) << stats.dump();
    EXPECT_LE(lost, 40) << stats.dump();
    emulator.Kill();
  }
  EXPECT_NE(arrived[0], arrived[1]) << "both emulators lost the same datagrams";
}

}  // namespace
}  // namespace nwemu::testing

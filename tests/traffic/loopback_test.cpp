// The own upstream and the generators through real loopback sockets, with no
// emulator between them; a fake relay stands in for the controller path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "channel/stats_reply.h"
#include "traffic/generators.h"
#include "traffic/summary.h"
#include "traffic/traffic_run.h"
#include "traffic/upstream.h"
#include "traffic/wire.h"

namespace nwtraffic {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kMs = 1'000'000;

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_upstream.Start({})) << m_upstream.Error(); }

  GeneratorSettings Settings(TrafficKind kind, bool upload = false) {
    GeneratorSettings settings;
    settings.kind = kind;
    settings.target = {"127.0.0.1", m_upstream.PortFor(kind, upload)};
    settings.originNs = MonotonicNs();
    settings.upload = upload;
    return settings;
  }

  // Runs `settings` for `ms` into phase 0, then drains.
  ThreadRecorder RunFor(const GeneratorSettings& settings, std::int64_t ms) {
    ThreadRecorder recorder(1);
    auto generator = MakeGenerator(settings);
    generator->Run(MonotonicNs() + ms * kMs, 0, recorder);
    generator->Drain(MonotonicNs() + 200 * kMs, recorder);
    return recorder;
  }

  Upstream m_upstream;
};

// Binds `fd` to a free port on 127.0.0.1 and returns that port.
std::uint16_t BindAnyLoopbackPort(int fd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port on which nothing listens: bound, then closed.
std::uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const std::uint16_t port = BindAnyLoopbackPort(fd);
  ::close(fd);
  return port;
}

TEST_F(Loopback, TcpRrMeasuresEveryRoundTripOnEachConnection) {
  GeneratorSettings settings = Settings(TrafficKind::kTcpRr);
  settings.size = 3000;
  settings.connections = 3;
  const ThreadRecorder recorder = RunFor(settings, 300);
  const PhaseStats& stats = recorder.Phases()[0];
  EXPECT_EQ(stats.errors, 0u) << stats.errorReason;
  EXPECT_GT(stats.requests, 30u);
  EXPECT_EQ(stats.rttUs.Count(), stats.requests);
  // Every completed request brought its whole echo back; at most one per
  // connection was cut short by the end.
  EXPECT_GE(stats.bytes, stats.requests * 3000);
  EXPECT_LT(stats.bytes, (stats.requests + 3) * 3000);
  EXPECT_GT(stats.rttUs.Min(), 0u);
  EXPECT_EQ(m_upstream.StreamConnections(), 3u);
}

TEST_F(Loopback, TcpBulkCountsWhatArrivesOrLeaves) {
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "up" : "down");
    GeneratorSettings settings = Settings(TrafficKind::kTcpBulk, upload);
    const ThreadRecorder recorder = RunFor(settings, 200);
    EXPECT_EQ(recorder.Phases()[0].errors, 0u) << recorder.Phases()[0].errorReason;
    EXPECT_GT(recorder.Phases()[0].bytes, 1'000'000u);  // loopback moves far more than 5 MB/s
  }
}

// A sink that takes the connection and never reads, with a small receive
// buffer: what its side acknowledged is that buffer's worth, while the
// upload's own socket holds far more that never arrived.
TEST_F(Loopback, TcpBulkUploadCountsWhatTheSinkAcknowledgedNotWhatWasWritten) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::uint16_t port = BindAnyLoopbackPort(listener);
  ASSERT_EQ(::listen(listener, 4), 0);
  GeneratorSettings settings = Settings(TrafficKind::kTcpBulk, true);
  settings.target = {"127.0.0.1", port};
  const ThreadRecorder recorder = RunFor(settings, 300);
  int received = 0;
  socklen_t size = sizeof received;
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::getsockopt(accepted, SOL_SOCKET, SO_RCVBUF, &received, &size);
  // The kernel may hold a little more than the buffer it reports (its
  // window rounds up), but nowhere near the 128 KiB the upload's socket takes.
  EXPECT_GT(recorder.Phases()[0].bytes, 0u);
  EXPECT_LE(recorder.Phases()[0].bytes, static_cast<std::uint64_t>(received) * 2 + 16'384u)
      << "the sink's buffer is " << received << " bytes";
  ::close(accepted);
  ::close(listener);
}

TEST_F(Loopback, UdpMeasuresOneWayDelaysWithoutLossOrDuplicates) {
  GeneratorSettings settings = Settings(TrafficKind::kUdp);
  settings.rate = 500;
  settings.size = 200;
  const ThreadRecorder recorder = RunFor(settings, 400);
  const PhaseStats& stats = recorder.Phases()[0];
  EXPECT_GE(stats.datagramsSent, 150u);
  EXPECT_LE(stats.datagramsSent, 260u);  // the rate holds: about 200 in 0.4 s
  EXPECT_EQ(stats.datagramsReceived, stats.datagramsSent);
  EXPECT_EQ(stats.duplicates, 0u);
  EXPECT_EQ(stats.reordered, 0u);
  EXPECT_EQ(stats.upUs.Count(), stats.datagramsReceived);
  EXPECT_EQ(stats.downUs.Count(), stats.datagramsReceived);
  // Both halves are part of the round trip.
  EXPECT_LE(stats.upUs.Max(), stats.rttUs.Max() + 1);
  EXPECT_EQ(m_upstream.DatagramsEchoed(), stats.datagramsSent);
}

TEST_F(Loopback, HttpTimesTheFirstByteAndTheWholeResponse) {
  for (auto [path, bytes] : {std::pair{"/1k", 1000u}, {"/64k", 64000u}, {"/bytes/12345", 12345u}}) {
    SCOPED_TRACE(path);
    GeneratorSettings settings = Settings(TrafficKind::kHttp);
    settings.path = path;
    const ThreadRecorder recorder = RunFor(settings, 200);
    const PhaseStats& stats = recorder.Phases()[0];
    EXPECT_EQ(stats.errors, 0u) << stats.errorReason;
    ASSERT_GT(stats.requests, 5u);
    EXPECT_EQ(stats.bytes, stats.requests * bytes);
    EXPECT_EQ(stats.ttfbUs.Count(), stats.requests);
    EXPECT_LE(stats.ttfbUs.Min(), stats.rttUs.Max());
  }
  GeneratorSettings missing = Settings(TrafficKind::kHttp);
  missing.path = "/nothing-here";
  const ThreadRecorder recorder = RunFor(missing, 100);
  EXPECT_GT(recorder.Phases()[0].errors, 0u);
  EXPECT_THAT(recorder.Phases()[0].errorReason, HasSubstr("status 404"));
}

// An echo that misbehaves as a network may: every tenth datagram comes back
// twice, every datagram with a sequence of 5 mod 10 is held back and sent
// after the next one, every datagram of 7 mod 10 is lost.
class UnrulyEcho {
 public:
  UnrulyEcho() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_port = BindAnyLoopbackPort(m_fd);
    timeval tick{0, 20'000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    m_thread = std::thread([this] { Run(); });
  }
  ~UnrulyEcho() {
    m_done = true;
    m_thread.join();
    ::close(m_fd);
  }
  std::uint16_t Port() const { return m_port; }

 private:
  void Run() {
    char buffer[2048], held[2048];
    ssize_t heldLength = 0;
    while (!m_done) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n <= 0) continue;
      DatagramHead head;
      if (!ReadHead(buffer, static_cast<std::size_t>(n), &head)) continue;
      head.echoedNs = MonotonicNs();
      WriteHead(head, buffer);
      auto send = [&](const char* data, ssize_t size) {
        ::sendto(m_fd, data, static_cast<std::size_t>(size), 0, reinterpret_cast<sockaddr*>(&peer), length);
      };
      const std::uint64_t digit = head.sequence % 10;
      if (digit == 7) continue;
      if (digit == 5) {
        std::memcpy(held, buffer, static_cast<std::size_t>(n));
        heldLength = n;
        continue;
      }
      send(buffer, n);
      if (digit == 0) send(buffer, n);
      if (heldLength != 0) {
        send(held, heldLength);
        heldLength = 0;
      }
    }
  }

  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

TEST(Generators, UdpCountsLossDuplicatesAndReorderingBySequence) {
  UnrulyEcho echo;
  GeneratorSettings settings;
  settings.kind = TrafficKind::kUdp;
  settings.target = {"127.0.0.1", echo.Port()};
  settings.rate = 1000;
  settings.originNs = MonotonicNs();
  ThreadRecorder recorder(1);
  auto generator = MakeGenerator(settings);
  generator->Run(MonotonicNs() + 300 * kMs, 0, recorder);
  generator->Drain(MonotonicNs() + 200 * kMs, recorder);
  const PhaseStats& stats = recorder.Phases()[0];
  const std::uint64_t sent = stats.datagramsSent;
  ASSERT_GT(sent, 100u);
  // Per ten sent: one lost, one duplicated, one reordered (the held one may
  // still be held at the end).
  EXPECT_NEAR(static_cast<double>(sent - stats.datagramsReceived), static_cast<double>(sent) / 10, 2);
  EXPECT_NEAR(static_cast<double>(stats.duplicates), static_cast<double>(sent) / 10, 2);
  EXPECT_NEAR(static_cast<double>(stats.reordered), static_cast<double>(sent) / 10, 2);
  // A duplicate is not a second sample.
  EXPECT_EQ(stats.rttUs.Count(), stats.datagramsReceived);
}

TEST(Generators, ARefusingTargetIsCountedAsErrorsNotHammered) {
  for (TrafficKind kind : {TrafficKind::kTcpRr, TrafficKind::kTcpBulk, TrafficKind::kHttp}) {
    GeneratorSettings settings;
    settings.kind = kind;
    settings.target = {"127.0.0.1", ClosedPort()};
    settings.originNs = MonotonicNs();
    settings.retryUs = 50'000;
    ThreadRecorder recorder(1);
    MakeGenerator(settings)->Run(MonotonicNs() + 300 * kMs, 0, recorder);
    const PhaseStats& stats = recorder.Phases()[0];
    EXPECT_GE(stats.errors, 2u) << static_cast<int>(kind);
    EXPECT_LE(stats.errors, 12u) << static_cast<int>(kind);  // one try per retry wait
    EXPECT_EQ(stats.requests, 0u);
  }
}

TEST(Upstream, APortInUseIsAStartError) {
  Upstream first;
  ASSERT_TRUE(first.Start({}));
  UpstreamSettings settings;
  settings.fixedKind = TrafficKind::kTcpRr;
  settings.fixedPort = first.Ports().tcpEcho;
  Upstream second;
  EXPECT_FALSE(second.Start(settings));
  EXPECT_THAT(second.Error(), HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(settings.fixedPort)));
  settings.fixedKind = TrafficKind::kHttp;
  settings.fixedPort = first.Ports().http;
  EXPECT_FALSE(second.Start(settings));
  // A free fixed port goes to the server of that traffic.
  const std::uint16_t freePort = first.Ports().tcpSink;
  first.Stop();
  for (bool up : {false, true}) {
    UpstreamSettings bulk;
    bulk.fixedKind = TrafficKind::kTcpBulk;
    bulk.fixedPort = freePort;
    bulk.fixedBulkUp = up;
    Upstream third;
    ASSERT_TRUE(third.Start(bulk)) << third.Error();
    EXPECT_EQ(third.PortFor(TrafficKind::kTcpBulk, up), freePort);
  }
}

// A run's upstream serves its own traffic alone: the server of that kind
// (and, for tcp-bulk, direction) is bound, no other port is.
TEST(Upstream, OnlyTheFixedKindsServerIsBoundWhenAsked) {
  struct Case {
    TrafficKind kind;
    bool up;
    std::uint16_t UpstreamPorts::*port;
  } cases[] = {
      {TrafficKind::kTcpRr, false, &UpstreamPorts::tcpEcho},
      {TrafficKind::kTcpBulk, false, &UpstreamPorts::tcpSource},
      {TrafficKind::kTcpBulk, true, &UpstreamPorts::tcpSink},
      {TrafficKind::kUdp, false, &UpstreamPorts::udpEcho},
      {TrafficKind::kHttp, false, &UpstreamPorts::http},
  };
  const std::uint16_t UpstreamPorts::*all[] = {&UpstreamPorts::tcpEcho, &UpstreamPorts::tcpSink,
                                               &UpstreamPorts::tcpSource, &UpstreamPorts::udpEcho,
                                               &UpstreamPorts::http};
  for (const Case& c : cases) {
    UpstreamSettings settings;
    settings.fixedKind = c.kind;
    settings.fixedBulkUp = c.up;
    settings.onlyFixedKind = true;
    settings.loops = 2;
    Upstream upstream;
    ASSERT_TRUE(upstream.Start(settings)) << upstream.Error();
    for (const auto port : all) {
      if (port == c.port) {
        EXPECT_NE(upstream.Ports().*port, 0) << KindName(c.kind) << (c.up ? " up" : "");
        EXPECT_EQ(upstream.PortFor(c.kind, c.up), upstream.Ports().*port);
      } else {
        EXPECT_EQ(upstream.Ports().*port, 0) << KindName(c.kind) << (c.up ? " up" : "");
      }
    }
    EXPECT_EQ(upstream.HttpBacklog() >= 0, c.kind == TrafficKind::kHttp) << KindName(c.kind);
    // And it serves it.
    GeneratorSettings load;
    load.kind = c.kind;
    load.upload = c.up;
    load.size = 100;
    load.path = "/1k";
    load.target = {"127.0.0.1", upstream.PortFor(c.kind, c.up)};
    load.originNs = MonotonicNs();
    std::unique_ptr<Generator> generator = MakeGenerator(load);
    ASSERT_NE(generator, nullptr);
    ThreadRecorder recorder(1);
    generator->Run(MonotonicNs() + 200 * kMs, 0, recorder);
    generator->Drain(MonotonicNs() + 200 * kMs, recorder);
    const PhaseStats& stats = recorder.Phase(0);
    EXPECT_EQ(stats.errors, 0u) << KindName(c.kind) << ": " << stats.errorReason;
    EXPECT_GT(c.kind == TrafficKind::kTcpBulk ? stats.bytes : stats.requests, 0u) << KindName(c.kind);
  }
  // Without it, or with no kind, every server is bound.
  UpstreamSettings every;
  every.onlyFixedKind = true;
  Upstream upstream;
  ASSERT_TRUE(upstream.Start(every)) << upstream.Error();
  for (const auto port : all) EXPECT_NE(upstream.Ports().*port, 0);
}

// A relay stand-in that records the messages and answers like an emulator.
struct FakeRelay {
  std::mutex mutex;
  std::vector<std::string> messages;
  std::string rejectContaining;
  Delivery operator()(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(message);
    if (!rejectContaining.empty() && message.find(rejectContaining) != std::string::npos) {
      return {true, 2, "line 3, column 5: unknown profile"};
    }
    if (message.rfind("stats\n", 0) == 0 || message == "stats") {
      nwchan::StatsReply reply;
      static_cast<nwchan::WaitFigures&>(reply.late) = {5, 3, 9, 11};
      return {true, 0, nwchan::WriteStatsReply(reply)};
    }
    return {true, 0, ""};
  }
};

TrafficPlan TwoPhasePlan(TrafficKind kind, Address, std::int64_t switchUs, std::int64_t durationUs) {
  TrafficPlan plan;
  plan.kind = kind;
  plan.durationUs = durationUs;
  SwitchPlan schedule{{{0, "lan"}, {switchUs, "dsl"}}};
  plan.phases = PlanPhases(schedule, "lan", durationUs);
  return plan;
}

TEST_F(Loopback, AThreadSwitchesBetweenRequestsAndBooksEachPhase) {
  const Address target{"127.0.0.1", m_upstream.Ports().tcpEcho};
  const TrafficPlan plan = TwoPhasePlan(TrafficKind::kTcpRr, target, 200'000, 400'000);
  FakeRelay relay;
  relay.rejectContaining = "use dsl";
  ThreadRecorder recorder(plan.phases.size());
  RunTrafficThread(plan, target, MonotonicNs(), [&](const std::string& m) { return relay(m); }, nullptr, &recorder);
  ASSERT_EQ(relay.messages.size(), 3u);
  EXPECT_EQ(relay.messages[0], "stats reset\nuse lan");
  EXPECT_EQ(relay.messages[1], "stats\nstats reset\nuse dsl");
  EXPECT_EQ(relay.messages[2], "stats");
  const auto& phases = recorder.Phases();
  EXPECT_GT(phases[0].requests, 10u);
  EXPECT_GT(phases[1].requests, 10u);
  // The rejected switch is booked to the phase it was to begin, with the reason.
  EXPECT_EQ(phases[0].messagesRejected, 0u);
  EXPECT_EQ(phases[1].messagesRejected, 1u);
  EXPECT_EQ(phases[1].rejectReason, "line 3, column 5: unknown profile");
  // The last statistics belong to the last phase; the first phase's were in
  // the rejected reply, which carries none.
  EXPECT_EQ(phases[1].emulator.replies, 1);
  EXPECT_EQ(phases[0].emulator.replies, 0);
}

TEST(TrafficRun, ARequestThatHangsDoesNotHoldUpTheSwitch) {
  // A listener that never accepts: the connection is made by the kernel, the
  // GET is sent and no answer ever comes (the client waits up to 10 s).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const Address target{"127.0.0.1", BindAnyLoopbackPort(fd)};
  ASSERT_EQ(::listen(fd, 16), 0);
  TrafficPlan plan = TwoPhasePlan(TrafficKind::kHttp, target, 300'000, 900'000);
  plan.path = "/1k";
  FakeRelay relay;
  ThreadRecorder recorder(plan.phases.size());
  RunTrafficThread(plan, target, MonotonicNs(), [&](const std::string& m) { return relay(m); }, nullptr, &recorder);
  ::close(fd);
  ASSERT_EQ(relay.messages.size(), 3u);
  EXPECT_EQ(relay.messages[1], "stats\nstats reset\nuse dsl");
  ASSERT_EQ(recorder.Switches().size(), 2u);  // the start's `use lan`, then dsl
  const SwitchTime& dsl = recorder.Switches()[1];
  EXPECT_EQ(dsl.phase, 1u);
  EXPECT_EQ(dsl.dueUs, 300'000);
  EXPECT_LT(dsl.doneUs, 900'000);  // within the run, not after the hung request
  EXPECT_TRUE(dsl.applied);
  EXPECT_EQ(recorder.Phases()[1].switchesOnTime + recorder.Phases()[1].switchesLate, 1u);
  // The request cut at the end is neither an answer nor an error.
  EXPECT_EQ(recorder.Phases()[0].requests + recorder.Phases()[1].requests, 0u);
}

TEST(TrafficRun, ASwitchPassedOverIsCountedSkippedAndFailsItsPhase) {
  Upstream upstream;
  ASSERT_TRUE(upstream.Start({}));
  TrafficPlan plan;
  plan.kind = TrafficKind::kTcpRr;
  plan.durationUs = 900'000;
  plan.hasTarget = true;
  plan.target = {"127.0.0.1", upstream.Ports().tcpEcho};
  plan.phases = PlanPhases(SwitchPlan{{{0, "lan"}, {200'000, "dsl"}, {400'000, "3g"}}}, "lan", plan.durationUs);
  TrafficRun run(MonotonicNs());
  std::string error;
  ASSERT_TRUE(run.Start(plan, 1, &error)) << error;
  FakeRelay relay;
  // The start's delivery takes until the third phase: dsl's switch falls due
  // while it is under way and is never sent.
  run.RunThread(0, plan.target, [&](const std::string& m) {
    if (m.rfind("stats reset", 0) == 0) ::usleep(500'000);
    return relay(m);
  });
  const Results results = run.Finish();
  ASSERT_EQ(results.phases.size(), 3u);
  EXPECT_EQ(results.phases[1].stats.switchesSkipped, 1u);
  EXPECT_TRUE(results.phases[1].Failed());
  EXPECT_EQ(results.phases[2].stats.switchesLate, 1u);
  EXPECT_EQ(results.phases[2].stats.switchesSkipped, 0u);
  bool told = false;
  for (const std::string& line : FailureLines(results)) told |= line.find("phase dsl") != std::string::npos &&
                                                              line.find("1 load threads never switched to it") != std::string::npos;
  EXPECT_TRUE(told);
  ASSERT_EQ(results.switches.size(), 2u);
  EXPECT_EQ(results.switches[1].phase, 2u);
  EXPECT_GE(results.switches[1].LateUs(), kLateSwitchUs);
}

TEST(TrafficRun, AnInterruptedRunRatesWhatRanAndSaysWhatWasNotReached) {
  Upstream upstream;
  ASSERT_TRUE(upstream.Start({}));
  TrafficPlan plan = TwoPhasePlan(TrafficKind::kTcpRr, {}, 1'500'000, 3'000'000);
  plan.hasTarget = true;
  plan.target = {"127.0.0.1", upstream.Ports().tcpEcho};
  TrafficRun run(MonotonicNs());
  std::string error;
  ASSERT_TRUE(run.Start(plan, 1, &error)) << error;
  StopSignal stop;
  std::thread stopper([&] {
    while (run.OriginNs() == 0 || MonotonicNs() < run.OriginNs() + 400 * kMs) ::usleep(5000);
    stop.Raise();
  });
  FakeRelay relay;
  run.RunThread(0, plan.target, [&](const std::string& m) { return relay(m); }, &stop);
  stopper.join();
  const Results results = run.Finish();
  ASSERT_EQ(results.phases.size(), 2u);
  const PhaseResult& lan = results.phases[0];
  EXPECT_LT(results.RanUs(), 1'500'000);
  EXPECT_EQ(lan.RanUs(), results.RanUs());
  ASSERT_GT(lan.stats.requests, 0u);
  // The rate is over the time the phase ran, not the 1.5 s it was planned for.
  EXPECT_DOUBLE_EQ(lan.RequestsPerSecond(), static_cast<double>(lan.stats.requests) / (static_cast<double>(lan.RanUs()) / 1e6));
  EXPECT_FALSE(results.phases[1].Reached());
  EXPECT_FALSE(results.phases[1].Failed());
  EXPECT_THAT(FormatSummary(results), HasSubstr("- dsl: not reached, the traffic ended at "));
  EXPECT_THAT(FormatSummary(results), ::testing::Not(HasSubstr("no traffic completed")));
}

TEST(TrafficRun, TargetThatStopsListeningMidRunGivesErrorsInThatPhase) {
  auto upstream = std::make_unique<Upstream>();
  ASSERT_TRUE(upstream->Start({}));
  TrafficPlan plan = TwoPhasePlan(TrafficKind::kTcpRr, {}, 250'000, 600'000);
  plan.hasTarget = true;
  plan.target = {"127.0.0.1", upstream->Ports().tcpEcho};
  TrafficRun run(MonotonicNs());
  std::string error;
  ASSERT_TRUE(run.Start(plan, 2, &error)) << error;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { run.RunThread(i, plan.target, {}); });
  }
  // Stop the upstream inside the second phase.
  while (run.OriginNs() == 0 || MonotonicNs() < run.OriginNs() + 350 * kMs) ::usleep(5000);
  upstream.reset();
  for (auto& thread : threads) thread.join();
  const Results results = run.Finish();
  ASSERT_EQ(results.phases.size(), 2u);
  EXPECT_EQ(results.phases[0].stats.errors, 0u);
  EXPECT_FALSE(results.phases[0].Failed());
  EXPECT_GT(results.phases[1].stats.errors, 0u);
  EXPECT_TRUE(results.phases[1].Failed());
  EXPECT_TRUE(results.Failed());
}

TEST(TrafficRun, EmulatorArgumentsNameTheRouteToTheUpstream) {
  TrafficPlan plan = TwoPhasePlan(TrafficKind::kUdp, {}, 100'000, 200'000);
  plan.scriptPath = "/x/y.usr";
  TrafficRun run;
  std::string error;
  ASSERT_TRUE(run.Start(plan, 1, &error)) << error;
  const std::vector<std::string> args = run.EmulatorArgs();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-nw_route");
  EXPECT_EQ(args[1], "route traffic udp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(run.Upstream().port));
  EXPECT_EQ(args[2], "-nw_script");
  EXPECT_EQ(args[3], "/x/y.usr");
  run.SkipThread(0);
  run.Finish();
}

}  // namespace
}  // namespace nwtraffic

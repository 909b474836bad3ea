// The stop the traffic threads sleep on, and what a delivering thread costs
// the machine while it has nothing due.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "traffic/stop_signal.h"
#include "traffic/traffic_run.h"
#include "traffic/upstream.h"
#include "traffic/wire.h"

namespace nwtraffic {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(StopSignal, AWaitEndsAtItsDeadlineOrAtTheRaiseWhicheverComesFirst) {
  struct Case {
    const char* what;
    std::int64_t deadlineMs;  // from the wait's start
    std::int64_t raiseMs;     // from the wait's start; -1: never
    bool raised;
    std::int64_t atLeastMs, atMostMs;
  };
  const Case cases[] = {
      {"a deadline already past", -5, -1, false, 0, 500},
      {"a deadline with no raise", 60, -1, false, 60, 2000},
      {"a raise long before the deadline", 60'000, 40, true, 40, 2000},
  };
  for (const Case& c : cases) {
    StopSignal stop;
    const std::int64_t start = MonotonicNs();
    std::thread raiser;
    if (c.raiseMs >= 0) {
      raiser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.raiseMs));
        stop.Raise();
      });
    }
    EXPECT_EQ(stop.WaitUntil(start + c.deadlineMs * kMs), c.raised) << c.what;
    const std::int64_t tookMs = (MonotonicNs() - start) / kMs;
    EXPECT_GE(tookMs, c.atLeastMs) << c.what;
    EXPECT_LE(tookMs, c.atMostMs) << c.what;
    if (raiser.joinable()) raiser.join();
    EXPECT_EQ(stop.Raised(), c.raised) << c.what;
  }
  // Once raised, every later wait returns at once.
  StopSignal stop;
  stop.Raise();
  const std::int64_t start = MonotonicNs();
  EXPECT_TRUE(stop.WaitUntil(start + 60'000 * kMs));
  EXPECT_LT(MonotonicNs() - start, 500 * kMs);
}

// A thread that delivers a one-phase run's messages wakes for its start
// message, the statistics poll each second, the end and the traffic thread's
// end, not every few milliseconds to look at the stop.
TEST(StopSignal, ADeliveringThreadSleepsUntilItsNextMessage) {
  Upstream upstream;
  ASSERT_TRUE(upstream.Start({})) << upstream.Error();
  TrafficPlan plan;
  plan.kind = TrafficKind::kTcpRr;
  plan.durationUs = 1'500'000;
  plan.hasTarget = true;
  plan.target = {"127.0.0.1", upstream.Ports().tcpEcho};
  plan.phases = PlanPhases(SwitchPlan{{{0, "lan"}}}, "lan", plan.durationUs);
  StopSignal stop;
  ThreadRecorder recorder(plan.phases.size());
  int messages = 0;
  long switches = -1;
  std::thread delivering([&] {
    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    RunTrafficThread(plan, plan.target, MonotonicNs(), [&](const std::string&) {
      ++messages;
      return Delivery{true, 0, ""};
    }, &stop, &recorder);
    ::getrusage(RUSAGE_THREAD, &after);
    switches = after.ru_nvcsw - before.ru_nvcsw;
  });
  delivering.join();
  EXPECT_GT(recorder.Phases()[0].requests, 0u);
  EXPECT_EQ(messages, 3);  // the start, one poll, the end
  // Looking at the stop every 20 ms made 75 wake-ups of these 1.5 s; what is
  // left: the waits above and the traffic thread's end (its last request, a
  // few 5 ms looks for it, the join).
  EXPECT_LT(switches, 30) << "voluntary context switches of the delivering thread";
  EXPECT_GE(switches, 1);
}

}  // namespace
}  // namespace nwtraffic

// The descriptor budget checked before a run: what each load thread's traffic
// holds, as its generators open sockets, and the total the limit must allow.
#include "host/descriptor_budget.h"

#include <gtest/gtest.h>

#include "traffic/options.h"

namespace nwhost {
namespace {

using nwtraffic::TrafficKind;

TEST(DescriptorBudget, TrafficCountsTheSocketsEachGeneratorHoldsAtOnce) {
  struct Case {
    TrafficKind kind;
    bool hasTarget;
    int connections;
    int perThread;
  } cases[] = {
      {TrafficKind::kNone, false, 8, 0},
      // Streams: one per connection, and the own upstream's accepted end.
      {TrafficKind::kTcpRr, false, 1, 2},
      {TrafficKind::kTcpRr, false, 8, 16},
      {TrafficKind::kTcpRr, true, 8, 8},
      {TrafficKind::kTcpBulk, false, 64, 128},
      {TrafficKind::kTcpBulk, true, 3, 3},
      // http keeps one connection, whatever --connections says.
      {TrafficKind::kHttp, false, 1, 2},
      {TrafficKind::kHttp, false, 64, 2},
      {TrafficKind::kHttp, true, 64, 1},
      // udp sends from one socket to the upstream's one shared socket.
      {TrafficKind::kUdp, false, 1, 1},
      {TrafficKind::kUdp, false, 16, 1},
      {TrafficKind::kUdp, true, 16, 1},
  };
  for (const Case& c : cases) {
    nwtraffic::TrafficPlan plan;
    plan.kind = c.kind;
    plan.hasTarget = c.hasTarget;
    plan.connections = c.connections;
    EXPECT_EQ(TrafficDescriptorsPerThread(plan), c.perThread)
        << nwtraffic::KindName(c.kind) << (c.hasTarget ? " --target" : "") << " --connections " << c.connections;
  }
}

TEST(DescriptorBudget, AnHttpRunWithManyConnectionsNeedsWhatItOpens) {
  // 1000 http threads with --connections 64 open 1000 client and 1000
  // upstream sockets besides the host's own: well under a limit of 8192.
  nwtraffic::TrafficPlan plan;
  plan.kind = TrafficKind::kHttp;
  plan.connections = 64;
  const std::uint64_t inUse = 10;
  const std::uint64_t needed = DescriptorsNeeded({1000, TrafficDescriptorsPerThread(plan)}, inUse);
  EXPECT_EQ(needed, inUse + kDescriptorReserve + 1000 * (kHostDescriptorsPerThread - 2 + 2));
  EXPECT_LE(needed, 8192U);
}

TEST(DescriptorBudget, AThreadNeedsTheLargerOfItsSpawnAndItsRunningTraffic) {
  struct Case {
    int threads;
    int trafficPerThread;
    std::uint64_t perThread;
  } cases[] = {
      {4, 0, kHostDescriptorsPerThread},
      {4, 1, kHostDescriptorsPerThread},  // the spawn's two are closed before the socket opens
      {4, 2, kHostDescriptorsPerThread},
      {4, 16, kHostDescriptorsPerThread - 2 + 16},
      {0, 16, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescriptorsNeeded({c.threads, c.trafficPerThread}, 7),
              7 + kDescriptorReserve + static_cast<std::uint64_t>(c.threads) * c.perThread)
        << c.threads << " threads, " << c.trafficPerThread << " traffic sockets each";
  }
}

}  // namespace
}  // namespace nwhost

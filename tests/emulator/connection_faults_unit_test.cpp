// A connection's faults as decisions and due times, with made-up times: which
// connections draw a share, and where stalls move a piece.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <vector>

#include "emulator/connection_faults.h"
#include "emulator/engine.h"

namespace nwemu {
namespace {

using wanscript::Direction;

constexpr Nanos kMs = 1'000'000;

// Whether each of `n` connections drew a reset, on an engine seeded `seed`
// whose profile in force has `reset P`.
std::vector<bool> Resets(std::uint64_t seed, double share, int n) {
  asio::io_context io;
  Engine engine(io, seed);
  wanscript::Profile profile;
  profile.name = "p";
  profile.up.reset.probability = profile.down.reset.probability = share;
  engine.Profile().Use(profile, 0, 0);
  RouteCounters counters;
  std::vector<bool> out;
  for (int i = 0; i < n; ++i) {
    ConnectionFaults faults(io);
    out.push_back(!faults.Begin(engine, 0, counters, [] {}));
  }
  EXPECT_EQ(counters.faults.reset, static_cast<std::uint64_t>(std::count(out.begin(), out.end(), true)));
  return out;
}

TEST(ConnectionFaultDecisionsTest, ASharePicksConnectionsFromTheRunsSeed) {
  const auto first = Resets(5, 0.3, 400);
  EXPECT_EQ(Resets(5, 0.3, 400), first);  // the same seed, the same connections
  EXPECT_NE(Resets(6, 0.3, 400), first);
  const auto drawn = std::count(first.begin(), first.end(), true);
  EXPECT_GT(drawn, 80);
  EXPECT_LT(drawn, 160);
  // Drawn once for both directions: a share for both is that share, not more.
  const auto all = Resets(5, 1.0, 50);
  EXPECT_EQ(std::count(all.begin(), all.end(), true), 50);
}

TEST(ConnectionFaultDecisionsTest, StallsMoveDueTimesToTheirEndAndKeepTheOrder) {
  asio::io_context io;
  Engine engine(io, 1);
  wanscript::Profile profile;
  profile.name = "p";
  profile.down.stall = {100'000, 1'000'000};  // 100 ms at the start of every second
  profile.up.timeout.probability = 1;
  engine.Profile().Use(profile, 0, 0);
  RouteCounters counters;
  ConnectionFaults faults(io);
  const Nanos start = 10 * kMs;
  ASSERT_TRUE(faults.Begin(engine, start, counters, [] {}));
  struct Case {
    Nanos due, expected;
  };
  Nanos last = 0;
  for (const auto& c : {Case{start, start + 100 * kMs}, Case{start + 99 * kMs, start + 100 * kMs},
                        Case{start + 100 * kMs, start + 100 * kMs}, Case{start + 500 * kMs, start + 500 * kMs},
                        Case{start + 1000 * kMs, start + 1100 * kMs}, Case{start + 1050 * kMs, start + 1100 * kMs},
                        Case{start + 1200 * kMs, start + 1200 * kMs}}) {
    Nanos due = c.due;
    ASSERT_TRUE(faults.Pass(Direction::kDown, 10, false, &due));
    EXPECT_EQ(due, c.expected) << (c.due - start) / kMs << " ms";
    EXPECT_GE(due, last);
    last = due;
  }
  // The direction that times out never delivers; its sender's end closes it.
  Nanos due = start;
  ASSERT_TRUE(faults.Pass(Direction::kUp, 10, false, &due));
  EXPECT_GT(due, start + 3600LL * 24 * 365 * 1000 * kMs);
  EXPECT_FALSE(faults.Pass(Direction::kUp, 0, true, &due));
  EXPECT_EQ(counters.faults.stall, 1u);
  EXPECT_EQ(counters.faults.timeout, 1u);
}

TEST(ConnectionFaultDecisionsTest, ASizeLimitCapsReadsThenEndsOrResets) {
  asio::io_context io;
  Engine engine(io, 1);
  wanscript::Profile profile;
  profile.name = "p";
  profile.up.close = {1, 1500};
  profile.down.reset = {1, 100, 0};
  engine.Profile().Use(profile, 0, 0);
  RouteCounters counters;
  ConnectionFaults faults(io);
  ASSERT_TRUE(faults.Begin(engine, 0, counters, [] {}));
  std::size_t want = 1000;
  EXPECT_EQ(faults.Limit(Direction::kUp, &want), ConnectionFaults::Cut::kNone);
  EXPECT_EQ(want, 1000u);
  Nanos due = 0;
  faults.Pass(Direction::kUp, 1000, false, &due);
  want = 1000;
  EXPECT_EQ(faults.Limit(Direction::kUp, &want), ConnectionFaults::Cut::kNone);
  EXPECT_EQ(want, 500u);
  faults.Pass(Direction::kUp, 500, false, &due);
  EXPECT_EQ(faults.Limit(Direction::kUp, &want), ConnectionFaults::Cut::kEnd);
  faults.Pass(Direction::kDown, 100, false, &due);
  EXPECT_EQ(faults.Limit(Direction::kDown, &want), ConnectionFaults::Cut::kReset);
}

}  // namespace
}  // namespace nwemu

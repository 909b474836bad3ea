// Counters, rate windows, the scheduling error and their JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulator/stats.h"

namespace nwemu {
namespace {

// These tests drive a Stats object on made-up nanosecond times, so no real clock affects the
// results. They write traffic counters straight through the pointer AddRoute returns, then read
// them back from the parsed JSON or, after CloseWindow or Reset, from the same pointer.
constexpr Nanos kMs = 1'000'000;

TEST(StatsTest, JsonCarriesEveryRouteAndDirectionWithTheContractKeys) {
  Stats stats(0);
  auto* web = stats.AddRoute("web", "tcp", "127.0.0.1:4000");
  stats.AddRoute("q\"x", "udp", "[::1]:5000");
  // The pointer is used after a second AddRoute, so adding a route must not move earlier ones.
  web->up.bytes = 1000;
  web->up.packets = 3;
  web->down.queueBytes = 77;
  const auto json = nlohmann::json::parse(stats.Json(2 * kMs, "dsl"));
  EXPECT_EQ(json["t_us"], 2000);
  EXPECT_EQ(json["profile"], "dsl");
  ASSERT_EQ(json["routes"].size(), 2u);
  // The quote in the name must be escaped, or the parse above would already fail.
  EXPECT_EQ(json["routes"][1]["name"], "q\"x");
  EXPECT_EQ(json["routes"][1]["listen"], "[::1]:5000");
  const auto& route = json["routes"][0];
  EXPECT_EQ(route["protocol"], "tcp");
  for (const char* side : {"up", "down"}) {
    for (const char* key : {"flows", "bytes", "packets", "dropped", "duplicated", "reordered", "corrupted", "lost",
                            "kernel_dropped", "budget_dropped", "queue_bytes", "rate_kbit"}) {
      EXPECT_TRUE(route[side].contains(key)) << side << "." << key;
    }
  }
  EXPECT_EQ(route["up"]["bytes"], 1000);
  EXPECT_EQ(route["down"]["queue_bytes"], 77);
  for (const char* key : {"count", "p50", "p99", "max", "early", "spins", "spin_us", "polls", "poll_us"}) {
    EXPECT_TRUE(json["sched_late_us"].contains(key)) << key;
  }
}

TEST(StatsTest, RateIsOverTheLastWindowAndResetKeepsLevels) {
  Stats stats(0);
  auto* route = stats.AddRoute("r", "udp", "127.0.0.1:1");
  route->down.bytes = 125'000;  // 1 Mbit
  stats.CloseWindow(1'000 * kMs);
  // 125,000 bytes are 1,000,000 bits, over 1 s: 1000 kbit/s.
  EXPECT_DOUBLE_EQ(route->down.rateKbit, 1000.0);
  route->down.bytes += 12'500;
  stats.CloseWindow(1'500 * kMs);
  // Only the new 12,500 bytes count: 100,000 bits over 0.5 s. An average since the start would
  // give about 733.
  EXPECT_DOUBLE_EQ(route->down.rateKbit, 200.0);
  route->down.queueBytes = 10;
  stats.RecordDeparture(0, 30'000);
  stats.Reset(2'000 * kMs);
  EXPECT_EQ(route->down.bytes, 0u);
  // Queued bytes are a present level, not a running total, so Reset must leave them.
  EXPECT_EQ(route->down.queueBytes, 10);
  EXPECT_EQ(stats.Lateness().Count(), 0u);
}

TEST(StatsTest, LatenessIsActualMinusPlannedInMicroseconds) {
  Stats stats(0);
  stats.RecordDeparture(10 * kMs, 10 * kMs + 25'000);
  stats.RecordDeparture(10 * kMs, 10 * kMs + 25'000);
  stats.RecordDeparture(10 * kMs, 10 * kMs + 900'000);
  stats.RecordDeparture(10 * kMs, 9 * kMs);  // early: counted, as no lateness
  const auto json = nlohmann::json::parse(stats.Json(0, ""));
  EXPECT_EQ(json["sched_late_us"]["count"], 4);
  // The early departure counts as 0, so the order is 0, 25, 25, 900 and both middle values are 25.
  EXPECT_EQ(json["sched_late_us"]["p50"], 25);
  // The bound leaves 10 us of slack below the exact 900.
  EXPECT_GE(json["sched_late_us"]["max"], 890);
  EXPECT_EQ(json["sched_late_us"]["early"], 1);
}

}  // namespace
}  // namespace nwemu

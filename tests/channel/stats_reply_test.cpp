// The statistics reply: what the writer writes, the reader reads back, key by
// key, and the keys are the ones the reply's readers outside this library
// (scripts, the JSON a user sees) know.
#include "channel/stats_reply.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Every figure distinct and non-zero, so a figure written under one key and
// read under another, or not at all, shows.
nwchan::StatsReply Full() {
  nwchan::StatsReply reply;
  reply.tUs = 123456;
  reply.profile = "dsl \"fast\"";
  std::uint64_t next = 1;
  for (const char* name : {"web", "dns"}) {
    nwchan::RouteFigures& route = reply.routes.emplace_back();
    route.name = name;
    route.protocol = route.name == "web" ? "tcp" : "udp";
    route.listen = route.name == "web" ? "127.0.0.1:40123" : "[::1]:5353";
    for (nwchan::DirectionFigures* d : {&route.up, &route.down}) {
      for (std::uint64_t* f : {&d->flows, &d->bytes, &d->packets, &d->dropped, &d->duplicated, &d->reordered,
                               &d->corrupted, &d->lost, &d->kernelDropped, &d->budgetDropped}) {
        *f = next++;
      }
      d->queueBytes = static_cast<std::int64_t>(next++);
      d->rateKbit = static_cast<double>(next++) + 0.5;
    }
    if (route.protocol == "tcp") route.faults = nwchan::FaultFigures{next, next + 1, next + 2, next + 3};
    next += 4;
  }
  reply.late = {};
  reply.late.count = next++;
  reply.late.p50 = next++;
  reply.late.p99 = next++;
  reply.late.max = next++;
  reply.late.early = next++;
  reply.late.spins = next++;
  reply.late.spinUs = next++;
  reply.late.polls = next++;
  reply.late.pollUs = next++;
  reply.connectWait = {next, next + 1, next + 2, next + 3};
  reply.memory = nwchan::MemoryFigures{1 << 20, 4096, 8192};
  return reply;
}

TEST(StatsReply, EveryFigureReadsBackAsWritten) {
  const nwchan::StatsReply written = Full();
  nwchan::StatsReply read;
  std::string error;
  ASSERT_TRUE(nwchan::ReadStatsReply(nwchan::WriteStatsReply(written), &read, &error)) << error;
  EXPECT_EQ(read, written);

  nwchan::StatsReply bare = written;
  bare.routes.clear();
  bare.memory.reset();
  ASSERT_TRUE(nwchan::ReadStatsReply(nwchan::WriteStatsReply(bare), &read, &error)) << error;
  EXPECT_EQ(read, bare);
}

// The keys are also read by people and scripts from the statistics file and
// the control endpoint: they stay as they are.
TEST(StatsReply, KeysAreTheDocumentedOnes) {
  const auto json = nlohmann::json::parse(nwchan::WriteStatsReply(Full()));
  for (const char* key : {"t_us", "profile", "routes", "sched_late_us", "connect_wait_us", "memory"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  const auto& web = json["routes"][0];
  EXPECT_EQ(web["listen"], "127.0.0.1:40123");
  for (const char* side : {"up", "down"}) {
    for (const char* key : {"flows", "bytes", "packets", "dropped", "duplicated", "reordered", "corrupted", "lost",
                            "kernel_dropped", "budget_dropped", "queue_bytes", "rate_kbit"}) {
      EXPECT_TRUE(web[side].contains(key)) << side << "." << key;
    }
  }
  for (const char* key : {"reset", "timeout", "close", "stall"}) EXPECT_TRUE(web["faults"].contains(key)) << key;
  EXPECT_FALSE(json["routes"][1].contains("faults")) << "datagram routes have no connection faults";
  for (const char* key : {"count", "p50", "p99", "max", "early", "spins", "spin_us", "polls", "poll_us"}) {
    EXPECT_TRUE(json["sched_late_us"].contains(key)) << key;
  }
  for (const char* key : {"budget", "queued", "peak"}) EXPECT_TRUE(json["memory"].contains(key)) << key;
}

TEST(StatsReply, WhatIsNoReplyIsRefusedAndMissingFiguresReadAsZero) {
  nwchan::StatsReply read;
  std::string error;
  for (const char* bad : {"", "not json", "[]", R"({"routes":[]})", R"({"sched_late_us":3})"}) {
    EXPECT_FALSE(nwchan::ReadStatsReply(bad, &read, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  ASSERT_TRUE(nwchan::ReadStatsReply(
      R"({"sched_late_us":{"count":4,"p99":-3},"routes":[{"name":"t","up":{"bytes":7,"queue_bytes":"x"}},5]})", &read));
  EXPECT_EQ(read.late.count, 4u);
  EXPECT_EQ(read.late.p99, 0u) << "a negative count reads as 0";
  ASSERT_EQ(read.routes.size(), 1u);
  EXPECT_EQ(read.routes[0].up.bytes, 7u);
  EXPECT_EQ(read.routes[0].up.queueBytes, 0);
  EXPECT_FALSE(read.memory.has_value());
}

}  // namespace

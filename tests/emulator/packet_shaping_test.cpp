// The packet path's own shaping models, without a device: netem's
// four-state loss chain against its stationary distribution, and slotted
// delivery's bursts against their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emulator/four_state_loss.h"
#include "emulator/slot_gate.h"
#include "wanscript/parser.h"

namespace nwemu {
namespace {

// The down impairment of a script whose one profile is `clause`.
wanscript::Impairment Parsed(const std::string& clause) {
  wanscript::Script script;
  wanscript::ParseError error;
  EXPECT_TRUE(wanscript::ParseScript("profile p\n  " + clause + "\nend\n", "t.usr", &script, &error))
      << error.Format();
  return script.profiles.empty() ? wanscript::Impairment{} : script.profiles[0].down;
}

// The stationary loss of the chain, solved from its balance equations:
// pi3 p31 = pi1 p13, pi2 p23 = pi3 p32, pi4 = pi1 p14.
double BalancedLoss(const wanscript::Loss& l) {
  const double pi1 = 1;
  const double pi3 = pi1 * l.p13 / l.p31;
  const double pi2 = l.p32 == 0 ? 0 : pi3 * l.p32 / l.p23;
  const double pi4 = pi1 * l.p14;
  return (pi3 + pi4) / (pi1 + pi2 + pi3 + pi4);
}

TEST(FourStateLoss, LongRunLossMatchesTheStationaryDistribution) {
  struct Case {
    const char* clause;
    double meanLossRun;  // expected mean run of consecutive losses; 0: not checked
  };
  for (const Case& c : {Case{"loss state 5%", 1 / 0.95},                   // Bernoulli: runs of 1/(1-p)
                        Case{"loss state 2% 30%", 1 / 0.30},               // Gilbert: bursts of 1/p31
                        Case{"loss state 1% 30% 20% 40%", 0},              // bursts with receptions inside
                        Case{"loss state 1% 30% 20% 40% 0.5%", 0},         // and isolated losses
                        Case{"loss state 0.1% 10% 5% 50% 2%", 0}}) {
    SCOPED_TRACE(c.clause);
    const wanscript::Loss loss = Parsed(c.clause).loss;
    ASSERT_EQ(loss.model, wanscript::LossModel::kState);
    const double expected = BalancedLoss(loss);
    EXPECT_NEAR(StationaryLoss(loss), expected, 1e-9);
    FourStateLoss chain;
    Rng rng(42);
    constexpr int kPackets = 2'000'000;
    int lost = 0, runs = 0;
    bool previous = false;
    for (int i = 0; i < kPackets; ++i) {
      const int before = chain.State();
      const bool now = chain.Lost(loss, rng);
      if (before == 4) {  // an isolated loss lasts one packet
        EXPECT_EQ(chain.State(), 1);
      }
      if (before == 2) {  // a burst ends only from a loss
        EXPECT_NE(chain.State(), 1);
      }
      lost += now ? 1 : 0;
      runs += (now && !previous) ? 1 : 0;
      previous = now;
    }
    const double share = static_cast<double>(lost) / kPackets;
    // Seeded, so this repeats; the bound is wide enough for any seed
    // (correlated losses spread the estimate more than independent ones).
    EXPECT_NEAR(share, expected, 0.1 * expected);
    if (c.meanLossRun != 0) {
      EXPECT_NEAR(static_cast<double>(lost) / runs, c.meanLossRun, 0.1 * c.meanLossRun);
    }
  }
}

TEST(FourStateLoss, NetemsDefaultsFillWhatTheClauseLeavesOut) {
  const wanscript::Loss one = Parsed("loss state 3%").loss;
  EXPECT_DOUBLE_EQ(one.p31, 0.97);
  EXPECT_EQ(one.p32, 0);
  EXPECT_EQ(one.p23, 1);
  EXPECT_EQ(one.p14, 0);
  EXPECT_NEAR(StationaryLoss(one), 0.03, 1e-9);
  const wanscript::Loss two = Parsed("loss state 3% 25%").loss;
  EXPECT_DOUBLE_EQ(two.p31, 0.25);
  EXPECT_EQ(two.p23, 1);
  // A chain that never leaves the loss state loses everything after its first loss.
  const wanscript::Loss stuck = Parsed("loss state 100% 0%").loss;
  FourStateLoss chain;
  Rng rng(1);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(chain.Lost(stuck, rng));
}

struct Release {
  Nanos at;
  std::size_t bytes;
};

// Drains packets due at `dues` through a gate in due order, as the path's
// pump does: each asks for its boundary when it reaches the front.
std::vector<Release> Drain(const std::vector<Nanos>& dues, const std::vector<std::size_t>& sizes,
                           const wanscript::Slot& slot, std::uint64_t seed) {
  SlotGate gate;
  Rng rng(seed);
  std::vector<Release> out;
  for (std::size_t i = 0; i < dues.size(); ++i) {
    const Nanos at = gate.When(dues[i], sizes[i], slot, rng);
    EXPECT_EQ(gate.When(dues[i], sizes[i], slot, rng), at);  // asking again after a wait changes nothing
    EXPECT_GE(at, dues[i]) << "packet " << i << " left before its delay";
    gate.Took(sizes[i]);
    out.push_back({at, sizes[i]});
  }
  return out;
}

TEST(SlotGate, BurstsStayWithinTheirPacketsAndBytesAndComeMinToMaxApart) {
  struct Case {
    const char* clause;
    Nanos spacing;  // between packets' due times
  };
  for (const Case& c : {Case{"slot 1ms 3ms packets 4 bytes 3000B", 10'000},  // always a backlog
                        Case{"slot 1ms 3ms packets 4", 10'000}, Case{"slot 500us 2ms bytes 4500B", 10'000},
                        Case{"slot 2ms 4ms packets 3", 1'500'000},  // mostly idle between packets
                        Case{"slot 2ms", 700'000}}) {
    SCOPED_TRACE(c.clause);
    const wanscript::Slot slot = Parsed(c.clause).slot;
    ASSERT_NE(slot.max, 0);
    std::vector<Nanos> dues;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 5000; ++i) {
      dues.push_back(1'000'000 + i * c.spacing);
      sizes.push_back(static_cast<std::size_t>(60 + (i * 977) % 1441));
    }
    const std::vector<Release> releases = Drain(dues, sizes, slot, 7);
    std::map<Nanos, std::pair<std::size_t, std::size_t>> bursts;  // boundary: packets, bytes
    for (const Release& r : releases) {
      ++bursts[r.at].first;
      bursts[r.at].second += r.bytes;
    }
    const bool backlog = c.spacing * 4 < slot.min * 1000;
    Nanos previous = -1;
    for (const auto& [at, burst] : bursts) {
      if (slot.packets != 0) {
        EXPECT_LE(burst.first, slot.packets) << "at " << at;
      }
      if (slot.bytes != 0 && burst.first > 1) {
        EXPECT_LE(burst.second, slot.bytes) << "at " << at;
      }
      if (previous >= 0) {
        EXPECT_GE(at - previous, slot.min * 1000) << "at " << at;
        if (backlog) {
          EXPECT_LE(at - previous, slot.max * 1000) << "at " << at;
        }
      }
      previous = at;
    }
    // Under a backlog each slot is filled: the budget, not the gate, limits it.
    if (backlog && slot.packets != 0 && slot.bytes == 0) {
      std::size_t full = 0;
      for (const auto& [at, burst] : bursts) full += burst.first == slot.packets ? 1 : 0;
      EXPECT_GE(full + 1, bursts.size());
    }
    // Order kept: boundaries never go back.
    EXPECT_TRUE(std::is_sorted(releases.begin(), releases.end(),
                               [](const Release& a, const Release& b) { return a.at < b.at; }));
  }
}

TEST(SlotGate, AnIdlePacketWaitsForTheNextBoundaryAndABigOneLeavesAlone) {
  wanscript::Slot slot;
  slot.min = slot.max = 2000;  // 2 ms
  slot.bytes = 1000;
  SlotGate gate;
  Rng rng(3);
  EXPECT_EQ(gate.When(10'000'000, 1500, slot, rng), 12'000'000);
  gate.Took(1500);
  // Over the budget even alone: it left, and the next takes the next boundary.
  EXPECT_EQ(gate.When(11'000'000, 100, slot, rng), 14'000'000);
  gate.Took(100);
  EXPECT_EQ(gate.When(11'500'000, 900, slot, rng), 14'000'000);
  gate.Took(900);
  // Long after the last boundary: drawn from its own due time.
  EXPECT_EQ(gate.When(50'000'000, 100, slot, rng), 52'000'000);
}

}  // namespace
}  // namespace nwemu

// The impairment pipeline on made-up times: no sockets, no clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "emulator/shaper.h"

namespace nwemu {
namespace {

using wanscript::Distribution;
using wanscript::Impairment;
using wanscript::LossModel;

// Feeds pieces with chosen arrival times through DirectionShaper::Admit and checks the Verdict:
// when a piece is due and whether it was lost, dropped, duplicated or reordered. The shaper
// carries the random sequence, fixed by its seed, and the order of earlier pieces from call to
// call, while the RateClock, passed in by the caller, carries the link's backlog. Tests without
// randomness compare due times exactly; the others take many draws and allow a tolerance.
// Impairment delays and jitter are in microseconds, due times in nanoseconds.
constexpr Nanos kMs = 1'000'000;

// The 99.9 % Wilson score interval for `k` successes in `n` trials.
struct Interval {
  double low, high;
};
// Unlike p plus or minus an error, this interval keeps a width when k is 0 or n. n must be above
// 0. For k = 5'000 and n = 50'000 it gives about 0.0957 to 0.1044.
Interval Wilson(double k, double n) {
  // Two-sided 99.9 % point of the normal distribution.
  const double z = 3.29;
  const double p = k / n;
  const double centre = (p + z * z / (2 * n)) / (1 + z * z / n);
  const double half = z * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n);
  return {centre - half, centre + half};
}

TEST(ShaperTest, FixedDelayAddsToEveryPieceOfBothKinds) {
  for (const auto kind : {PieceKind::kStream, PieceKind::kDatagram}) {
    for (const wanscript::Micros delay : {0, 100, 20'000, 300'000}) {
      SCOPED_TRACE(testing::Message() << "delay " << delay << " us, kind " << static_cast<int>(kind));
      Impairment impairment;
      impairment.delay = delay;
      DirectionShaper shaper(1);
      RateClock clock;
      for (Nanos t = 5 * kMs; t < 50 * kMs; t += 7 * kMs) {
        const Verdict v = shaper.Admit(t, 100, kind, impairment, &clock, 0);
        ASSERT_FALSE(v.dropped);
        // Microseconds to nanoseconds. With neither a rate cap nor jitter, nothing but the delay
        // may move a piece, whichever kind it is.
        EXPECT_EQ(v.due, t + delay * 1000);
      }
    }
  }
}

struct JitterCase {
  Distribution distribution;
  const char* name;
};

class JitterTest : public testing::TestWithParam<JitterCase> {};

TEST_P(JitterTest, SpreadMatchesTheAmountAndNothingOvertakes) {
  Impairment impairment;
  impairment.delay = 50'000;
  impairment.jitter.amount = 5'000;
  impairment.jitter.distribution = GetParam().distribution;
  DirectionShaper shaper(7);
  RateClock clock;
  // Pieces 1 ms apart: close enough that jitter would reorder them if allowed.
  Nanos last = 0;
  std::vector<double> offsets;
  for (int i = 0; i < 20'000; ++i) {
    const Nanos t = i * kMs;
    const Verdict v = shaper.Admit(t, 100, PieceKind::kDatagram, impairment, &clock, 0);
    // The spread is five times the spacing, so raw jitter would often put a piece before its
    // predecessor. The shaper has to hold it back to the earlier due time instead; equal times are
    // allowed.
    ASSERT_GE(v.due, last) << "piece " << i << " overtook the one before it";
    ASSERT_FALSE(v.reordered);
    last = v.due;
  }
  // The distribution itself, sampled directly.
  DirectionShaper sampler(9);
  // Due times from Admit are bent by the no-overtaking rule, so they can't show the distribution.
  // SampleJitter gives the raw offsets in nanoseconds, divided here to compare with the amount in
  // microseconds.
  double sum = 0, squares = 0;
  for (int i = 0; i < 50'000; ++i) {
    const double x = static_cast<double>(sampler.SampleJitter(impairment.jitter)) / 1000.0;
    offsets.push_back(x);
    sum += x;
    squares += x * x;
  }
  const double mean = sum / static_cast<double>(offsets.size());
  const double sd = std::sqrt(squares / static_cast<double>(offsets.size()) - mean * mean);
  const double amount = 5'000;
  // The amount is the half-width of the uniform distribution but the standard deviation of the
  // other two. Uniform on -5'000 to 5'000 therefore has a deviation of 5'000 / sqrt(3), about
  // 2'887.
  const double expectedSd = GetParam().distribution == Distribution::kUniform ? amount / std::sqrt(3.0) : amount;
  EXPECT_NEAR(mean, 0.0, amount * 0.05);
  EXPECT_NEAR(sd, expectedSd, expectedSd * 0.1);
  if (GetParam().distribution == Distribution::kUniform) {
    EXPECT_LE(*std::max_element(offsets.begin(), offsets.end()), amount);
    EXPECT_GE(*std::min_element(offsets.begin(), offsets.end()), -amount);
  }
  if (GetParam().distribution == Distribution::kPareto) {
    // A long tail to the right, a short floor to the left.
    EXPECT_GT(*std::max_element(offsets.begin(), offsets.end()), 4 * amount);
    // A Pareto of shape 3 with minimum 2 amount / sqrt(3) has mean sqrt(3) amount. Centred on
    // zero, its floor is -amount / sqrt(3), here about -2'887; the extra 1 us leaves room for
    // rounding.
    EXPECT_GE(*std::min_element(offsets.begin(), offsets.end()), -amount / std::sqrt(3.0) - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Distributions, JitterTest,
                         testing::Values(JitterCase{Distribution::kUniform, "uniform"},
                                         JitterCase{Distribution::kNormal, "normal"},
                                         JitterCase{Distribution::kPareto, "pareto"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ShaperTest, JitterReordersOnlyWhenAllowed) {
  Impairment impairment;
  impairment.delay = 50'000;
  impairment.jitter.amount = 5'000;
  impairment.jitter.distribution = Distribution::kNormal;
  impairment.jitter.reorder = true;
  DirectionShaper shaper(3);
  RateClock clock;
  int overtaken = 0;
  for (int i = 0; i < 2'000; ++i) {
    if (shaper.Admit(i * kMs, 100, PieceKind::kDatagram, impairment, &clock, 0).reordered) ++overtaken;
  }
  EXPECT_GT(overtaken, 100);
  // Streams keep their order whatever the profile says.
  DirectionShaper stream(3);
  // The impairment still has reorder set, so it is the piece kind that must keep the due times
  // from falling.
  Nanos last = 0;
  for (int i = 0; i < 2'000; ++i) {
    const Verdict v = stream.Admit(i * kMs, 100, PieceKind::kStream, impairment, &clock, 0);
    ASSERT_GE(v.due, last);
    last = v.due;
  }
}

TEST(ShaperTest, CorrelationCarriesOverFromOnePieceToTheNext) {
  for (const double rho : {0.0, 0.25, 0.75}) {
    SCOPED_TRACE(rho);
    wanscript::Jitter jitter;
    jitter.amount = 1'000;
    jitter.distribution = Distribution::kNormal;
    jitter.correlation = rho;
    DirectionShaper shaper(11);
    std::vector<double> x;
    for (int i = 0; i < 50'000; ++i) x.push_back(static_cast<double>(shaper.SampleJitter(jitter)));
    double sum = 0, squares = 0, lagged = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      sum += x[i];
      squares += x[i] * x[i];
      // The first draw has no predecessor, which leaves n - 1 products to average below.
      if (i > 0) lagged += x[i] * x[i - 1];
    }
    const double n = static_cast<double>(x.size());
    const double mean = sum / n;
    const double variance = squares / n - mean * mean;
    // Lag-one autocorrelation: the mean product of neighbours less the squared mean, over the
    // variance. For draws linked by rho alone it comes out as rho itself.
    EXPECT_NEAR((lagged / (n - 1) - mean * mean) / variance, rho, 0.03);
    // Blending as rho * previous + (1 - rho) * fresh would pass the check above yet shrink the
    // spread: at rho 0.75 the deviation would fall to sqrt(0.25 / 1.75), about 38 % of the amount.
    EXPECT_NEAR(std::sqrt(variance), 1e6, 1e5);  // the spread kept (ns)
  }
}

TEST(ShaperTest, CorrelatedJitterKeepsItsDistribution) {
  const double amount = 10'000;  // us
  for (const auto distribution : {Distribution::kUniform, Distribution::kPareto}) {
    for (const double rho : {0.5, 0.75, 0.95}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(distribution) << " at " << rho);
      wanscript::Jitter jitter;
      jitter.amount = static_cast<wanscript::Micros>(amount);
      jitter.distribution = distribution;
      jitter.correlation = rho;
      DirectionShaper shaper(13);
      std::vector<double> x;
      for (int i = 0; i < 200'000; ++i) x.push_back(static_cast<double>(shaper.SampleJitter(jitter)) / 1000.0);
      double sum = 0, squares = 0, lagged = 0;
      for (std::size_t i = 0; i < x.size(); ++i) {
        sum += x[i];
        squares += x[i] * x[i];
        if (i > 0) lagged += x[i] * x[i - 1];
      }
      const double n = static_cast<double>(x.size());
      const double mean = sum / n;
      const double variance = squares / n - mean * mean;
      const bool uniform = distribution == Distribution::kUniform;
      const double sd = uniform ? amount / std::sqrt(3.0) : amount;
      EXPECT_NEAR(mean, 0.0, sd * 0.1);
      // The Pareto tail is heavy enough that its sample deviation settles slowly, hence the wider
      // tolerance than for the bounded uniform draws.
      EXPECT_NEAR(std::sqrt(variance), sd, sd * (uniform ? 0.03 : 0.1));
      // Still correlated.
      EXPECT_GT((lagged / (n - 1) - mean * mean) / variance, rho - 0.25);
      const double low = *std::min_element(x.begin(), x.end());
      if (uniform) {
        // Flat: a quarter of the draws in each quarter of the range.
        const auto inner = std::count_if(x.begin(), x.end(), [&](double v) { return std::abs(v) < amount / 2; });
        // The inner half of the range must hold half the draws. Correlating by adding draws
        // together tends towards a bell shape, and a normal of this same deviation would put about
        // 61 % there.
        EXPECT_NEAR(static_cast<double>(inner) / n, 0.5, 0.02);
        EXPECT_GE(low, -amount);
      } else {
        // Never below the floor, and as often near it as uncorrelated draws.
        EXPECT_GE(low, -amount / std::sqrt(3.0) - 1);
        const auto nearFloor =
            std::count_if(x.begin(), x.end(), [&](double v) { return v < -amount / std::sqrt(3.0) + amount * 0.1; });
        // P(X < 1.1 xm) for shape 3, with xm = 2 amount / sqrt(3).
        const double expected = 1.0 - std::pow(1.0 / (1.0 + 0.1 * std::sqrt(3.0) / 2.0), 3.0);
        // The threshold lies 0.1 amount above the floor, which is about 1.087 times the Pareto
        // minimum, so 1 - 1 / 1.087^3, some 22 % of the draws, should fall below it.
        EXPECT_NEAR(static_cast<double>(nearFloor) / n, expected, 0.03);
      }
    }
  }
}

// The random cases give a meanBurst of 1, which feeds the slack but not their expected burst
// length; that follows from the probability.
struct LossCase {
  double probability;
  LossModel model;
  double meanBurst;
};

class LossTest : public testing::TestWithParam<LossCase> {};

TEST_P(LossTest, RateInsideTheWilsonIntervalAndBurstsOfTheMeanLength) {
  const auto& param = GetParam();
  Impairment impairment;
  impairment.loss = {param.probability, param.model, param.meanBurst};
  DirectionShaper shaper(42);
  RateClock clock;
  const int n = 200'000;
  int lost = 0, bursts = 0;
  bool inBurst = false;
  for (int i = 0; i < n; ++i) {
    const Verdict v = shaper.Admit(i * 1000, 100, PieceKind::kDatagram, impairment, &clock, 0);
    // No rate cap is set, so no queue can fill and loss is the one reason for a datagram to be
    // dropped.
    EXPECT_EQ(v.dropped, v.lost);
    if (v.lost) {
      ++lost;
      // A burst is counted at its first lost piece; inBurst still holds the fate of the piece
      // before.
      if (!inBurst) ++bursts;
    }
    inBurst = v.lost;
  }
  // Bursts make losses depend on each other: widen by the burst length.
  const Interval interval = Wilson(lost, n);
  // For a loss of 0.1 in bursts of 5 this adds 0.1 * 0.02 * 5 = 0.01 on each side; for single
  // losses at 0.01 it adds a mere 0.0002.
  const double slack = param.probability * 0.02 * param.meanBurst;
  EXPECT_GE(param.probability, interval.low - slack);
  EXPECT_LE(param.probability, interval.high + slack);
  const double meanBurst = static_cast<double>(lost) / bursts;
  // Independent losses also fall next to each other by chance: a run goes on with probability p,
  // so its mean length is 1 / (1 - p), about 1.11 at 0.1.
  const double expected = param.model == LossModel::kBurst ? param.meanBurst : 1.0 / (1.0 - param.probability);
  EXPECT_NEAR(meanBurst, expected, expected * 0.1);
}

INSTANTIATE_TEST_SUITE_P(Models, LossTest,
                         testing::Values(LossCase{0.001, LossModel::kRandom, 1}, LossCase{0.01, LossModel::kRandom, 1},
                                         LossCase{0.1, LossModel::kRandom, 1}, LossCase{0.02, LossModel::kBurst, 3},
                                         LossCase{0.1, LossModel::kBurst, 5}),
                         [](const auto& testCase) {
                           const LossCase& c = testCase.param;
                           // The model's prefix keeps the two cases at 0.1 apart, as test names
                           // must be unique: Random100PerMille and Burst100PerMille. Adding 0.5
                           // makes the cast round to the nearest whole number instead of cutting
                           // off.
                           return std::string(c.model == LossModel::kBurst ? "Burst" : "Random") +
                                  std::to_string(static_cast<int>(c.probability * 1000 + 0.5)) + "PerMille";
                         });

TEST(ShaperTest, SameSeedSameFate) {
  Impairment impairment;
  impairment.loss.probability = 0.3;
  impairment.jitter.amount = 1'000;
  DirectionShaper a(5), b(5), c(6);
  // A clock each, so that the three shapers have no state in common and the seed alone decides
  // whether they agree.
  RateClock ca, cb, cc;
  int differ = 0;
  for (int i = 0; i < 1'000; ++i) {
    const Verdict va = a.Admit(i * kMs, 10, PieceKind::kDatagram, impairment, &ca, 0);
    const Verdict vb = b.Admit(i * kMs, 10, PieceKind::kDatagram, impairment, &cb, 0);
    const Verdict vc = c.Admit(i * kMs, 10, PieceKind::kDatagram, impairment, &cc, 0);
    ASSERT_EQ(va.dropped, vb.dropped);
    ASSERT_EQ(va.due, vb.due);
    // Two unrelated sequences at a loss of 0.3 disagree with probability 2 * 0.3 * 0.7 = 0.42,
    // about 420 times in 1'000.
    if (va.dropped != vc.dropped) ++differ;
  }
  EXPECT_GT(differ, 100);
}

TEST(ShaperTest, RateCapSerialisesBackToBackPieces) {
  Impairment impairment;
  impairment.rate.bitsPerSecond = 1'000'000;  // 125 bytes per millisecond
  // Well above the 125'000 bytes offered at once, so the queue limit plays no part.
  impairment.rate.queueBytes = 1'000'000;
  impairment.delay = 1'000;
  DirectionShaper shaper(1);
  RateClock clock;
  // 100 pieces of 1250 bytes, all at once: one every 10 ms behind each other.
  for (int i = 0; i < 100; ++i) {
    const Verdict v = shaper.Admit(0, 1250, PieceKind::kStream, impairment, &clock, 0);
    // A piece is due once its own last bit has left: 1250 bytes are 10'000 bits, or 10 ms at this
    // rate. Piece 0 is due at 10 + 1 = 11 ms, piece 99 at 1'001 ms.
    EXPECT_EQ(v.due, (i + 1) * 10 * kMs + kMs) << "piece " << i;
  }
  // An idle link does not save up: a piece after a pause waits only for itself.
  const Verdict later = shaper.Admit(5'000 * kMs, 1250, PieceKind::kStream, impairment, &clock, 0);
  EXPECT_EQ(later.due, 5'010 * kMs + kMs);
}

TEST(ShaperTest, FullQueueDropsDatagramsAtTheTailAndTellsStreamsToWait) {
  Impairment impairment;
  impairment.rate.bitsPerSecond = 8'000'000;  // 1 byte per microsecond
  impairment.rate.queueBytes = 10'000;
  DirectionShaper shaper(1);
  RateClock clock;
  int admitted = 0, dropped = 0;
  for (int i = 0; i < 100; ++i) {
    const Verdict v = shaper.Admit(0, 1'000, PieceKind::kDatagram, impairment, &clock, 0);
    v.dropped ? ++dropped : ++admitted;
    if (v.dropped) {
      // Tells a drop at the full queue from a random loss.
      EXPECT_TRUE(v.queueFull);
    }
  }
  // All arrive at time 0, before any byte has left, so exactly 10'000 / 1'000 pieces fit.
  EXPECT_EQ(admitted, 10);
  EXPECT_EQ(dropped, 90);
  EXPECT_TRUE(DirectionShaper::QueueFull(0, impairment, clock));
  // A millisecond later 1000 bytes have left the link: room for that much.
  EXPECT_FALSE(DirectionShaper::QueueFull(1 * kMs, impairment, clock));
  // 9'000 bytes are still queued, so 1'001 more would pass the limit by one byte while 1'000 reach
  // it exactly. The refused piece must not take up room, or the next check would fail.
  EXPECT_TRUE(shaper.Admit(1 * kMs, 1'001, PieceKind::kDatagram, impairment, &clock, 0).dropped);
  EXPECT_FALSE(shaper.Admit(1 * kMs, 1'000, PieceKind::kDatagram, impairment, &clock, 0).dropped);
}

TEST(ShaperTest, SharedLinkSplitsTheRateBetweenFlows) {
  Impairment impairment;
  impairment.rate.bitsPerSecond = 8'000'000;
  impairment.rate.queueBytes = 1'000'000;
  DirectionShaper a(1), b(2);
  RateClock shared;
  Nanos last = 0;
  for (int i = 0; i < 50; ++i) {
    last = std::max(last, a.Admit(0, 1'000, PieceKind::kStream, impairment, &shared, 0).due);
    last = std::max(last, b.Admit(0, 1'000, PieceKind::kStream, impairment, &shared, 0).due);
  }
  // With a clock of its own each flow would be done after 50 ms; the common one lines all 100
  // pieces up behind each other.
  EXPECT_EQ(last, 100 * kMs);  // 100 kB at 1 byte per microsecond
}

TEST(ShaperTest, LostStreamPieceComesOneRoundTripLateAndHoldsBackTheRest) {
  Impairment impairment;
  impairment.delay = 10'000;
  impairment.loss.probability = 1.0;
  DirectionShaper shaper(1);
  RateClock clock;
  const Verdict lost = shaper.Admit(0, 100, PieceKind::kStream, impairment, &clock, 40 * kMs);
  // A stream can't have a hole in it, so a lost piece is marked lost but still delivered, late by
  // the round trip given as the last argument.
  EXPECT_FALSE(lost.dropped);
  EXPECT_TRUE(lost.lost);
  EXPECT_EQ(lost.due, 10 * kMs + 40 * kMs);
  impairment.loss.probability = 0;
  const Verdict next = shaper.Admit(1 * kMs, 100, PieceKind::kStream, impairment, &clock, 40 * kMs);
  // On its own this piece would be due at 11 ms, but stream bytes can't pass the retransmitted
  // ones, so it waits until 50 ms.
  EXPECT_EQ(next.due, lost.due);
  // With no delay at all the retransmission still takes its minimum.
  impairment = {};
  impairment.loss.probability = 1.0;
  // A new shaper, because the first one still holds pieces back to 50 ms and would hide the
  // minimum.
  DirectionShaper fast(1);
  EXPECT_EQ(fast.Admit(0, 1, PieceKind::kStream, impairment, &clock, 0).due, kMinRetransmitDelay);
}

TEST(ShaperTest, DuplicationAndReorderingOfDatagrams) {
  Impairment impairment;
  impairment.delay = 20'000;
  impairment.duplicate = 0.1;
  // Sent ahead with a delay of 1'000 us in place of the 20 ms: such a piece is due 19 ms early and
  // passes some 190 of those before it.
  impairment.reorder = {0.2, 1'000};
  DirectionShaper shaper(8);
  RateClock clock;
  const int n = 50'000;
  int duplicates = 0, reordered = 0;
  for (int i = 0; i < n; ++i) {
    // Widened before multiplying: the product approaches 5'000'000'000, too large for a 32-bit
    // int.
    const Nanos t = Nanos{i} * 100'000;  // 0.1 ms apart: a skip of the 20 ms line overtakes
    const Verdict v = shaper.Admit(t, 100, PieceKind::kDatagram, impairment, &clock, 0);
    if (v.duplicate) {
      ++duplicates;
      EXPECT_GT(v.duplicateDue, v.due);
    }
    if (v.reordered) {
      ++reordered;
      EXPECT_EQ(v.due, t + kMs);
    }
  }
  const Interval dup = Wilson(duplicates, n);
  EXPECT_GE(0.1, dup.low);
  EXPECT_LE(0.1, dup.high);
  const Interval re = Wilson(reordered, n);
  EXPECT_GE(0.2, re.low);
  EXPECT_LE(0.2, re.high);
  // Streams are never duplicated or reordered.
  DirectionShaper stream(8);
  // The probabilities for both are still set, so the stream kind alone has to rule them out.
  for (int i = 0; i < 1'000; ++i) {
    const Verdict v = stream.Admit(Nanos{i} * 100'000, 100, PieceKind::kStream, impairment, &clock, 0);
    ASSERT_FALSE(v.duplicate);
    ASSERT_FALSE(v.reordered);
  }
}

TEST(ShaperTest, ReorderByCountSendsAheadOnlyAfterTheGap) {
  Impairment impairment;
  impairment.delay = 20'000;
  impairment.reorder.probability = 1.0;
  impairment.reorder.gapPackets = 3;
  DirectionShaper shaper(4);
  RateClock clock;
  // Every third datagram skips the 20 ms line; the two after it wait.
  for (int i = 0; i < 12; ++i) {
    const Nanos t = Nanos{i} * kMs;
    const Verdict v = shaper.Admit(t, 100, PieceKind::kDatagram, impairment, &clock, 0);
    // The gap counts the piece sent ahead itself, so with probability 1 these are pieces 2, 5, 8
    // and 11. No delay is set for reordering, which makes them due on arrival.
    const bool ahead = i % 3 == 2;
    EXPECT_EQ(v.due, ahead ? t : t + 20 * kMs) << i;
    EXPECT_EQ(v.reordered, ahead) << i;
  }
  // At a share below 1, the gap is a floor: no two sent ahead closer than it.
  impairment.reorder.probability = 0.5;
  DirectionShaper half(5);
  // Far enough back that the first piece sent ahead passes the gap check whatever its index.
  int last = -100, ahead = 0;
  for (int i = 0; i < 2'000; ++i) {
    const Nanos t = Nanos{i} * kMs;
    // The others wait 20 ms, so being due on arrival singles out a piece sent ahead.
    if (half.Admit(t, 100, PieceKind::kDatagram, impairment, &clock, 0).due == t) {
      EXPECT_GE(i - last, 3) << i;
      last = i;
      ++ahead;
    }
  }
  // Gaps of 3 allow at most 667 in 2'000. The bound makes sure that the gap check above ran on
  // plenty of pieces.
  EXPECT_GT(ahead, 200);
}

}  // namespace
}  // namespace nwemu

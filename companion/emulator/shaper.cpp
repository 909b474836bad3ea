#include "emulator/shaper.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nwemu {
namespace {

// Nanoseconds to send `bytes` at `bitsPerSecond`, rounded to the nearest.
Nanos SerialisationTime(std::size_t bytes, std::uint64_t bitsPerSecond) {
  const long double bits = static_cast<long double>(bytes) * 8.0L;
  return static_cast<Nanos>(bits * 1e9L / static_cast<long double>(bitsPerSecond) + 0.5L);
}

// Pareto jitter: shape 3 (the smallest whole shape with a finite spread), so
// X = xm / U^(1/3) has mean 1.5 xm and standard deviation xm * sqrt(3) / 2.
// Standardised (mean 0, spread 1) its floor is -1/sqrt(3); the long tail is
// cut at kParetoCap spreads so that one draw cannot stall a flow for good.
constexpr double kParetoCap = 20.0;
constexpr double kSqrt3 = 1.7320508075688772;

}  // namespace

std::uint64_t RateClock::Backlog(Nanos now, std::uint64_t bitsPerSecond) const {
  const Nanos free = FreeAt();
  if (bitsPerSecond == 0 || free <= now) return 0;
  const long double seconds = static_cast<long double>(free - now) / 1e9L;
  return static_cast<std::uint64_t>(seconds * static_cast<long double>(bitsPerSecond) / 8.0L);
}

Nanos RateClock::Admit(Nanos now, std::size_t bytes, std::uint64_t bitsPerSecond) {
  if (bitsPerSecond == 0) return now;
  const Nanos took = SerialisationTime(bytes, bitsPerSecond);
  Nanos free = FreeAt();
  Nanos next = std::max(free, now) + took;
  while (!m_free.compare_exchange_weak(free, next, std::memory_order_relaxed)) next = std::max(free, now) + took;
  return next;
}

Nanos RateClock::WhenBacklogAtMost(std::uint64_t bytes, std::uint64_t bitsPerSecond) const {
  if (bitsPerSecond == 0) return 0;
  return FreeAt() - SerialisationTime(static_cast<std::size_t>(bytes), bitsPerSecond);
}

bool DirectionShaper::QueueFull(Nanos now, const wanscript::Impairment& impairment,
                                const RateClock& clock) {
  const auto& rate = impairment.rate;
  return rate.bitsPerSecond != 0 && clock.Backlog(now, rate.bitsPerSecond) >= rate.queueBytes;
}

Nanos DirectionShaper::SampleJitter(const wanscript::Jitter& jitter) {
  if (jitter.amount == 0) return 0;
  const double rho = std::clamp(jitter.correlation, 0.0, 1.0);
  const double xm = 2.0 / kSqrt3;
  double z = 0;  // a draw with mean 0 and spread 1
  if (rho <= 0) {
    switch (jitter.distribution) {
      case wanscript::Distribution::kUniform:
        z = (2.0 * m_rng.Uniform() - 1.0) * kSqrt3;
        break;
      case wanscript::Distribution::kNormal:
        z = m_rng.Normal();
        break;
      case wanscript::Distribution::kPareto:
        z = std::min(xm / std::cbrt(m_rng.UniformOpen()) - 1.5 * xm, kParetoCap);
        break;
    }
    m_lastJitter = 0;
  } else {
    // Correlated: a first-order autoregression on a standard normal behind
    // the draws, each mapped through its own quantile to the distribution
    // asked for. Each draw keeps that distribution exactly (shape, spread,
    // pareto's floor, uniform's bounds); only normal draws correlate by
    // exactly rho, the others a little less.
    const double g = rho * m_lastJitter + std::sqrt(1.0 - rho * rho) * m_rng.Normal();
    m_lastJitter = g;
    constexpr double kSqrt2 = 1.4142135623730951;
    switch (jitter.distribution) {
      case wanscript::Distribution::kUniform:
        z = std::erf(g / kSqrt2) * kSqrt3;  // 2 P(g) - 1, uniform on (-1, 1)
        break;
      case wanscript::Distribution::kNormal:
        z = g;
        break;
      case wanscript::Distribution::kPareto: {
        // The upper tail, uniform on (0, 1]: a high g is a long draw.
        const double tail = std::max(0.5 * std::erfc(g / kSqrt2), std::numeric_limits<double>::min());
        z = std::min(xm / std::cbrt(tail) - 1.5 * xm, kParetoCap);
        break;
      }
    }
  }
  const auto amount = static_cast<double>(FromMicros(jitter.amount));
  if (jitter.distribution == wanscript::Distribution::kUniform) {
    // uniform's amount is its half-width: spread amount / sqrt(3).
    return static_cast<Nanos>(std::clamp(z / kSqrt3, -1.0, 1.0) * amount);
  }
  return static_cast<Nanos>(z * amount);
}

bool DirectionShaper::SampleLoss(const wanscript::Loss& loss) {
  const double p = std::clamp(loss.probability, 0.0, 1.0);
  if (p <= 0) return false;
  if (loss.model == wanscript::LossModel::kRandom || p >= 1.0) return m_rng.Chance(p);
  // Gilbert-Elliott with a bad state that loses every piece: leaving it has
  // probability 1/meanBurst, so bursts last meanBurst on average; entering it
  // has the probability that makes the bad state's long-run share p.
  const double leave = 1.0 / std::max(loss.meanBurst, 1.0);
  const double enter = std::min(1.0, p * leave / (1.0 - p));
  if (m_burstBad) {
    if (m_rng.Chance(leave)) m_burstBad = false;
  } else if (m_rng.Chance(enter)) {
    m_burstBad = true;
  }
  return m_burstBad;
}

Verdict DirectionShaper::Admit(Nanos now, std::size_t bytes, PieceKind kind,
                               const wanscript::Impairment& impairment, RateClock* clock,
                               Nanos roundTrip) {
  Verdict verdict;
  const bool datagram = kind == PieceKind::kDatagram;
  const auto& rate = impairment.rate;
  // 1. Queue: drop-tail for datagrams (a stream's reader stops before it).
  if (datagram && rate.bitsPerSecond != 0 &&
      clock->Backlog(now, rate.bitsPerSecond) + bytes > rate.queueBytes) {
    verdict.dropped = verdict.queueFull = true;
    return verdict;
  }
  // 2. Loss: a lost datagram is gone before it takes link time; a lost
  // stream piece goes on and is late by a round trip (below).
  verdict.lost = SampleLoss(impairment.loss);
  if (verdict.lost && datagram) {
    verdict.dropped = true;
    return verdict;
  }
  // 3. Rate: the piece leaves the link behind everything admitted before it.
  const Nanos linkExit = clock->Admit(now, bytes, rate.bitsPerSecond);
  verdict.linkExit = linkExit;
  // 5. (datagrams) Reordering: a chosen datagram skips the delay line.
  const auto& reorder = impairment.reorder;
  // By count: the gapPackets - 1 datagrams after one sent ahead keep to the
  // delay line; from then on each may go ahead.
  const bool mayGoAhead = reorder.gapPackets == 0 || m_sinceAhead + 1 >= reorder.gapPackets;
  if (datagram && reorder.gapPackets != 0) ++m_sinceAhead;
  if (datagram && mayGoAhead && m_rng.Chance(reorder.probability)) {
    m_sinceAhead = 0;
    verdict.due = linkExit + FromMicros(reorder.gap);
    verdict.reordered = verdict.due < m_lastDue;
  } else {
    // 4. Delay and jitter, from the link's exit; in order unless the
    // profile lets jitter reorder datagrams.
    Nanos due = linkExit + FromMicros(impairment.delay) + SampleJitter(impairment.jitter);
    due = std::max(due, linkExit);
    if (verdict.lost) due += std::max(roundTrip, kMinRetransmitDelay);
    if (!datagram || !impairment.jitter.reorder) due = std::max(due, m_lastDue);
    verdict.reordered = due < m_lastDue;
    m_lastDue = std::max(m_lastDue, due);
    verdict.due = due;
  }
  // 5. (datagrams) Duplication: a second copy right after the first.
  if (datagram && m_rng.Chance(impairment.duplicate)) {
    verdict.duplicate = true;
    verdict.duplicateDue = verdict.due + 1;
  }
  return verdict;
}

}  // namespace nwemu

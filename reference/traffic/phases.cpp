/*
 * Collects what the load threads measure, per phase and along the time axis, and folds the parts
 * into one result. A ThreadRecorder writes each round trip, byte count and error to its phase's
 * PhaseStats, to its TimeSeries and, when one is attached, to the shared LiveStats. The series has
 * a fixed number of bins and doubles their width when a time falls past the end. Nothing here
 * takes a lock, so a recorder must not be merged while its thread still writes to it.
 */
#include "traffic/phases.h"

#include <algorithm>

#include "traffic/live_stats.h"

namespace nwtraffic {

// Percentiles cannot be combined exactly, so the medians are summed beside a count, and the merged
// lateP99 is the largest of the parts, not the 99th percentile of all replies together.
void EmulatorPhase::Merge(const EmulatorPhase& other) {
  replies += other.replies;
  lateCount += other.lateCount;
  lateP50Sum += other.lateP50Sum;
  lateP99 = std::max(lateP99, other.lateP99);
  lateMax = std::max(lateMax, other.lateMax);
  dropped += other.dropped;
  bytesDown += other.bytesDown;
  bytesUp += other.bytesUp;
}

void PhaseStats::Merge(const PhaseStats& other) {
  rttUs.Merge(other.rttUs);
  ttfbUs.Merge(other.ttfbUs);
  upUs.Merge(other.upUs);
  downUs.Merge(other.downUs);
  requests += other.requests;
  errors += other.errors;
  bytes += other.bytes;
  datagramsSent += other.datagramsSent;
  datagramsReceived += other.datagramsReceived;
  duplicates += other.duplicates;
  reordered += other.reordered;
  messagesSent += other.messagesSent;
  messagesRejected += other.messagesRejected;
  messagesUnhandled += other.messagesUnhandled;
  // The first reason found is kept, so the order of merging decides which one is reported.
  if (rejectReason.empty()) rejectReason = other.rejectReason;
  if (errorReason.empty()) errorReason = other.errorReason;
  switchesOnTime += other.switchesOnTime;
  switchesLate += other.switchesLate;
  switchesSkipped += other.switchesSkipped;
  emulator.Merge(other.emulator);
}

void Bin::Add(const Bin& other) {
  // A bin without samples has no real minimum, so the sample counts decide whose minUs is used:
  // adding a bin with a minimum of 30 to an empty one gives 30.
  if (other.samples != 0) {
    minUs = samples == 0 ? other.minUs : std::min(minUs, other.minUs);
    maxUs = std::max(maxUs, other.maxUs);
    samples += other.samples;
    sumUs += other.sumUs;
  }
  bytes += other.bytes;
  errors += other.errors;
  polls += other.polls;
  queueBytesSum += other.queueBytesSum;
  lateP99MaxUs = std::max(lateP99MaxUs, other.lateP99MaxUs);
  rateKbitSum += other.rateKbitSum;
}

// Negative times land in the first bin. With bins of 100000 us, a time of 250000 gives index 2 and
// raises m_used to at least 3. The returned bin covers that time only until the next Widen, so
// callers use it at once.
Bin& TimeSeries::BinFor(std::int64_t atUs) {
  atUs = std::max<std::int64_t>(atUs, 0);
  while (atUs / m_binUs >= static_cast<std::int64_t>(kBins)) Widen();
  const auto index = static_cast<std::size_t>(atUs / m_binUs);
  m_used = std::max(m_used, index + 1);
  return m_bins[index];
}

// Merging in place works because step i reads bins 2i and 2i+1, which no earlier step has
// overwritten. The upper half must be cleared, or its old contents would be counted twice. m_used
// rounds up: 5 used bins become 3.
void TimeSeries::Widen() {
  for (std::size_t i = 0; i < kBins / 2; ++i) {
    Bin merged = m_bins[2 * i];
    merged.Add(m_bins[2 * i + 1]);
    m_bins[i] = merged;
  }
  std::fill(m_bins.begin() + kBins / 2, m_bins.end(), Bin{});
  m_used = (m_used + 1) / 2;
  m_binUs *= 2;
}

void TimeSeries::Sample(std::int64_t atUs, std::uint64_t valueUs) {
  Bin one;
  one.samples = 1;
  one.sumUs = one.minUs = one.maxUs = valueUs;
  BinFor(atUs).Add(one);
}

void TimeSeries::Bytes(std::int64_t atUs, std::uint64_t bytes) { BinFor(atUs).bytes += bytes; }
void TimeSeries::Error(std::int64_t atUs) { BinFor(atUs).errors += 1; }

void TimeSeries::Poll(std::int64_t atUs, const EmulatorPoll& poll) {
  Bin one;
  one.polls = 1;
  one.queueBytesSum = poll.queueBytes;
  one.lateP99MaxUs = poll.lateP99Us;
  one.rateKbitSum = poll.rateKbit;
  BinFor(atUs).Add(one);
}

void TimeSeries::Merge(const TimeSeries& other) {
  // Both series count from the same origin; bring this one to the coarser
  // width, then add the other's bins, each widened to match.
  while (m_binUs < other.m_binUs) Widen();
  // The division is exact only if both series started at the same width, since widths only ever
  // double. With 400 ms here and 100 ms in other the factor is 4, so bins 0 to 3 go into bin 0 and
  // bin 4 into bin 1.
  const std::int64_t factor = m_binUs / other.m_binUs;
  for (std::size_t i = 0; i < other.m_used; ++i) {
    const auto index = static_cast<std::size_t>(static_cast<std::int64_t>(i) / factor);
    m_bins[index].Add(other.m_bins[i]);
    m_used = std::max(m_used, index + 1);
  }
}

ThreadRecorder::ThreadRecorder(std::size_t phases, std::int64_t initialBinUs)
    : m_phases(std::max<std::size_t>(phases, 1)), m_series(initialBinUs) {}

void ThreadRecorder::Rtt(std::size_t phase, std::int64_t atUs, std::uint64_t us) {
  PhaseStats& stats = Phase(phase);
  stats.rttUs.Record(us);
  ++stats.requests;
  m_series.Sample(atUs, us);
  if (m_live != nullptr) m_live->Request(m_liveThread, us);
}

void ThreadRecorder::Bytes(std::size_t phase, std::int64_t atUs, std::uint64_t bytes) {
  Phase(phase).bytes += bytes;
  m_series.Bytes(atUs, bytes);
  if (m_live != nullptr) m_live->Bytes(m_liveThread, bytes);
}

void ThreadRecorder::Error(std::size_t phase, std::int64_t atUs, const std::string& reason) {
  PhaseStats& stats = Phase(phase);
  ++stats.errors;
  if (stats.errorReason.empty()) stats.errorReason = reason;
  m_series.Error(atUs);
  if (m_live != nullptr) m_live->Error(m_liveThread);
}

void ThreadRecorder::Switched(std::size_t phase, std::int64_t dueUs, std::int64_t doneUs, bool applied) {
  m_switches.push_back({0, phase, dueUs, doneUs, applied});
  PhaseStats& stats = Phase(phase);
  // A delay of exactly kLateSwitchUs already counts as late. applied is stored with the switch but
  // does not affect this count.
  ++(doneUs - dueUs >= kLateSwitchUs ? stats.switchesLate : stats.switchesOnTime);
}

void ThreadRecorder::Merge(const ThreadRecorder& other) {
  // Grows to the longer list and never shrinks, so recorders with different phase counts can be
  // merged in either order.
  if (other.m_phases.size() > m_phases.size()) m_phases.resize(other.m_phases.size());
  for (std::size_t i = 0; i < other.m_phases.size(); ++i) m_phases[i].Merge(other.m_phases[i]);
  m_series.Merge(other.m_series);
  m_switches.insert(m_switches.end(), other.m_switches.begin(), other.m_switches.end());
}

}  // namespace nwtraffic

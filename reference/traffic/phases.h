// What a run measured, per profile phase and over time, in memory that does
// not grow with the run's length: fixed-bucket histograms per phase, and a
// time series of a fixed number of bins that doubles its bin width (merging
// neighbours) whenever the run outgrows it.
//
// A load thread records into its own ThreadRecorder (no locks); the recorders
// are merged once the threads have ended.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/histogram.h"

namespace nwtraffic {

class LiveStats;

// The emulator's own figures for one phase, from its statistics replies.
struct EmulatorPhase {
  int replies = 0;                 // statistics replies that parsed
  std::uint64_t lateCount = 0;     // deliveries behind sched_late_us
  std::uint64_t lateP50Sum = 0;    // sum over replies of p50 x count, for a weighted mean
  std::uint64_t lateP99 = 0;       // the largest p99 of any reply
  std::uint64_t lateMax = 0;
  std::uint64_t dropped = 0;       // both directions, all routes
  std::uint64_t bytesDown = 0, bytesUp = 0;
  void Merge(const EmulatorPhase& other);
  std::uint64_t LateP50() const { return lateCount == 0 ? 0 : lateP50Sum / lateCount; }
};

struct PhaseStats {
  nwmetrics::Histogram rttUs;   // tcp-rr request, udp echo, http full response
  nwmetrics::Histogram ttfbUs;  // http: time to the first byte of the body
  nwmetrics::Histogram upUs, downUs;  // udp: one-way delay each way
  std::uint64_t requests = 0;   // completed requests (tcp-rr, http), datagrams echoed (udp)
  std::uint64_t errors = 0;     // refused or broken connections, timeouts, bad responses
  std::uint64_t bytes = 0;      // payload received (sent, for an upload)
  std::uint64_t datagramsSent = 0, datagramsReceived = 0, duplicates = 0, reordered = 0;
  std::uint64_t messagesSent = 0, messagesRejected = 0, messagesUnhandled = 0;
  std::string rejectReason;     // the emulator's reason for the first rejection
  std::string errorReason;      // the first traffic error
  // The threads' switches into this phase: acknowledged within
  // kLateSwitchUs of their time, later, or never sent although the thread
  // ran past the phase's start (filled in when the run ends).
  std::uint64_t switchesOnTime = 0, switchesLate = 0, switchesSkipped = 0;
  EmulatorPhase emulator;
  void Merge(const PhaseStats& other);
};

// One bin of the time series.
// What one poll of an emulator's statistics saw (the load thread asks every
// second): its scheduling error, queued bytes and achieved rate, all routes.
struct EmulatorPoll {
  std::uint64_t lateP99Us = 0;
  std::uint64_t queueBytes = 0;
  double rateKbit = 0;  // both directions, over the emulator's last interval
};

struct Bin {
  std::uint64_t samples = 0, sumUs = 0, minUs = 0, maxUs = 0;
  std::uint64_t bytes = 0, errors = 0;
  // Emulator polls in the bin: counted, summed (queue, rate) or the largest (late).
  std::uint64_t polls = 0, queueBytesSum = 0, lateP99MaxUs = 0;
  double rateKbitSum = 0;
  void Add(const Bin& other);
};

class TimeSeries {
 public:
  static constexpr std::size_t kBins = 240;
  explicit TimeSeries(std::int64_t initialBinUs = 50'000) : m_binUs(initialBinUs) {}

  void Sample(std::int64_t atUs, std::uint64_t valueUs);
  void Bytes(std::int64_t atUs, std::uint64_t bytes);
  void Error(std::int64_t atUs);
  void Poll(std::int64_t atUs, const EmulatorPoll& poll);
  void Merge(const TimeSeries& other);

  std::int64_t BinUs() const noexcept { return m_binUs; }
  // Bins in use: up to the last one that holds anything.
  std::size_t Used() const noexcept { return m_used; }
  const Bin& At(std::size_t i) const noexcept { return m_bins[i]; }

 private:
  Bin& BinFor(std::int64_t atUs);
  void Widen();  // doubles the bin width

  std::int64_t m_binUs;
  std::size_t m_used = 0;
  std::array<Bin, kBins> m_bins{};
};

// A switch is late when its message is acknowledged this long after the
// switch's time or later.
inline constexpr std::int64_t kLateSwitchUs = 100'000;

// When one thread's switch into a phase was due and when its emulator
// acknowledged it, from the start of the traffic.
struct SwitchTime {
  int thread = 0;
  std::size_t phase = 0;
  std::int64_t dueUs = 0, doneUs = 0;
  bool applied = false;  // acknowledged as applied
  std::int64_t LateUs() const { return doneUs - dueUs; }
};

class ThreadRecorder {
 public:
  ThreadRecorder(std::size_t phases, std::int64_t initialBinUs = 50'000);
  PhaseStats& Phase(std::size_t index) { return m_phases[index < m_phases.size() ? index : m_phases.size() - 1]; }
  const std::vector<PhaseStats>& Phases() const noexcept { return m_phases; }
  TimeSeries& Series() noexcept { return m_series; }
  const TimeSeries& Series() const noexcept { return m_series; }

  // Shorthands that feed both the phase and the series.
  void Rtt(std::size_t phase, std::int64_t atUs, std::uint64_t us);
  void Bytes(std::size_t phase, std::int64_t atUs, std::uint64_t bytes);
  void Error(std::size_t phase, std::int64_t atUs, const std::string& reason);
  // A switch into `phase`, due at `dueUs`, acknowledged at `doneUs`.
  void Switched(std::size_t phase, std::int64_t dueUs, std::int64_t doneUs, bool applied);
  // When the thread's traffic began and ended (from the start of the
  // traffic), and whether it delivered the switches itself.
  void Ran(std::int64_t beganUs, std::int64_t endedUs, bool switching) {
    m_ran = true;
    m_beganUs = beganUs;
    m_endedUs = endedUs;
    m_switching = switching;
  }

  const std::vector<SwitchTime>& Switches() const noexcept { return m_switches; }
  bool HasRun() const noexcept { return m_ran; }
  bool Switching() const noexcept { return m_switching; }
  std::int64_t BeganUs() const noexcept { return m_beganUs; }
  std::int64_t EndedUs() const noexcept { return m_endedUs; }

  void Merge(const ThreadRecorder& other);

  // Rtt, Bytes and Error also count in `live` (for the progress line), as
  // load thread `thread`; null: nowhere. Not merged.
  void SetLive(LiveStats* live, int thread) {
    m_live = live;
    m_liveThread = thread;
  }
  LiveStats* Live() const noexcept { return m_live; }
  int LiveThread() const noexcept { return m_liveThread; }

 private:
  std::vector<PhaseStats> m_phases;
  LiveStats* m_live = nullptr;
  int m_liveThread = 0;
  TimeSeries m_series;
  std::vector<SwitchTime> m_switches;
  bool m_ran = false, m_switching = false;
  std::int64_t m_beganUs = 0, m_endedUs = 0;
};

}  // namespace nwtraffic

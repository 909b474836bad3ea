// What the emulator counts, per route and direction, and its own scheduling
// error; rendered as one line of JSON (the reply to `stats` and each line of
// the statistics file).
#pragma once

#include <cstdint>
#include <string>
#include <deque>

#include "emulator/clock.h"
#include "metrics/histogram.h"
#include "emulator/memory_budget.h"

namespace nwemu {

// `lost`, `dropped` and `kernelDropped` never count the same datagram: what
// reached a direction's socket is packets - duplicated + dropped + lost +
// kernelDropped, and its losses of any kind are their sum.
struct DirectionCounters {
  std::uint64_t flows = 0;  // flows opened
  std::uint64_t bytes = 0;  // delivered
  std::uint64_t packets = 0;
  // Datagrams not delivered for any reason but the loss model: a full queue,
  // a full delay line, a closed flow, a full socket buffer on the way out.
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  // Datagrams delivered after one that arrived later: out of order as their
  // receiver sees it (a reordered datagram, or those it overtook).
  std::uint64_t reordered = 0;
  std::uint64_t corrupted = 0;     // the packet path: delivered with a flipped bit
  std::uint64_t lost = 0;          // taken by the loss model (streams: delivered late)
  // Datagrams the kernel dropped at the emulator's receiving socket (its
  // buffer was full) before the emulator could read them: not in `dropped`.
  std::uint64_t kernelDropped = 0;
  std::uint64_t budgetDropped = 0; // datagrams dropped for the memory budget (not in `dropped`)
  std::int64_t queueBytes = 0;     // waiting now: a level, not a count
  std::uint64_t bytesAtMark = 0;   // `bytes` when the rate window started
  double rateKbit = 0;             // achieved over the last window
};

// TCP connections that drew each fault (a connection may draw several).
struct FaultCounters {
  std::uint64_t reset = 0;
  std::uint64_t timeout = 0;
  std::uint64_t close = 0;
  std::uint64_t stall = 0;
};

struct RouteCounters {
  std::string name;
  std::string protocol;  // "tcp" or "udp"
  std::string listen;    // ADDRESS:PORT as bound
  DirectionCounters up, down;
  FaultCounters faults;
};

class Stats {
 public:
  explicit Stats(Nanos start) : m_start(start), m_mark(start) {}

  // Returns the counters of a new route; the reference stays valid (routes
  // are added before the first flow and never removed).
  RouteCounters* AddRoute(std::string name, std::string protocol, std::string listen);

  // A delivery left at `actual`, planned for `planned`.
  void RecordDeparture(Nanos planned, Nanos actual);
  // A departure waited `spun` by spinning for its due time.
  void RecordSpin(Nanos spun) {
    ++m_spins;
    m_spinNanos += static_cast<std::uint64_t>(spun);
  }
  // The loop polled for `polled` after a turn instead of sleeping, and
  // found work (`found`: a wake-up saved) or went to sleep after it.
  void RecordPoll(Nanos polled, bool found) {
    if (found) ++m_polls;
    m_pollNanos += static_cast<std::uint64_t>(polled);
  }
  // An upstream connect took `took`: the upstream's time, not the program's
  // lateness, so it is kept apart from the scheduling error.
  void RecordConnectWait(Nanos took);

  // Closes the rate window at `now`: each direction's rate over it.
  void CloseWindow(Nanos now);
  // With a statistics interval the windows are the intervals; without, a
  // request for the statistics closes one.
  void SetWindowsByInterval(bool byInterval) { m_byInterval = byInterval; }
  bool WindowsByInterval() const { return m_byInterval; }
  // The budget whose level and peak the statistics show.
  void SetMemory(MemoryBudget* memory) { m_memory = memory; }
  // Zeroes every count (levels such as queue bytes stay).
  void Reset(Nanos now);

  // Adds another loop's counts to these: the same routes in the same order,
  // each count summed, the histograms merged, the levels added (the rate
  // windows of both closed at the same instant). The memory shown is the
  // budget's, which every loop shares.
  void Merge(const Stats& other);

  // The statistics as one line of JSON (no newline).
  std::string Json(Nanos now, const std::string& profile) const;

  const std::deque<RouteCounters>& Routes() const { return m_routes; }
  const nwmetrics::Histogram& Lateness() const { return m_late; }

 private:
  Nanos m_start;
  Nanos m_mark;
  std::deque<RouteCounters> m_routes;
  nwmetrics::Histogram m_late;  // microseconds
  std::uint64_t m_early = 0;    // departures before their time (counted as 0 late)
  std::uint64_t m_spins = 0;    // departures that spun for their due time
  std::uint64_t m_spinNanos = 0;  // the CPU time those spins took
  std::uint64_t m_polls = 0;      // polls after a turn that found work before the loop slept
  std::uint64_t m_pollNanos = 0;  // the CPU time all such polls took
  nwmetrics::Histogram m_connectWait;  // microseconds
  MemoryBudget* m_memory = nullptr;
  bool m_byInterval = false;
};

// `text` as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

}  // namespace nwemu

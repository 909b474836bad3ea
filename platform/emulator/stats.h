// What the emulator counts, per route and direction, and its own scheduling
// error; rendered as one line of JSON (the reply to `stats` and each line of
// the statistics file).
#pragma once

#include <cstdint>
#include <string>
#include <deque>

#include "clock.h"
#include "histogram.h"

namespace nwemu {

struct DirectionCounters {
  std::uint64_t flows = 0;  // flows opened
  std::uint64_t bytes = 0;  // delivered
  std::uint64_t packets = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t corrupted = 0;     // the packet path: delivered with a flipped bit
  std::uint64_t lost = 0;          // taken by the loss model (streams: delivered late)
  std::int64_t queueBytes = 0;     // waiting now: a level, not a count
  std::uint64_t bytesAtMark = 0;   // `bytes` when the rate window started
  double rateKbit = 0;             // achieved over the last window
};

struct RouteCounters {
  std::string name;
  std::string protocol;  // "tcp" or "udp"
  std::string listen;    // ADDRESS:PORT as bound
  DirectionCounters up, down;
};

class Stats {
 public:
  explicit Stats(Nanos start) : m_start(start), m_mark(start) {}

  // Returns the counters of a new route; the reference stays valid (routes
  // are added before the first flow and never removed).
  RouteCounters* AddRoute(std::string name, std::string protocol, std::string listen);

  // A delivery left at `actual`, planned for `planned`.
  void RecordDeparture(Nanos planned, Nanos actual);

  // Closes the rate window at `now`: each direction's rate over it.
  void CloseWindow(Nanos now);
  // With a statistics interval the windows are the intervals; without, a
  // request for the statistics closes one.
  void SetWindowsByInterval(bool byInterval) { m_byInterval = byInterval; }
  bool WindowsByInterval() const { return m_byInterval; }
  // Zeroes every count (levels such as queue bytes stay).
  void Reset(Nanos now);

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
  bool m_byInterval = false;
};

// `text` as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

}  // namespace nwemu

/*
 * Keeps traffic counters per route and histograms of timing, and turns them into one line of JSON.
 * AddRoute hands out a pointer through which a route's counters are filled. Rates change only when
 * CloseWindow compares the byte counts with those at the previous mark, so Json shows the last
 * closed window, not the moment of the call. Merge folds another object's counts into this one by
 * route position. The counters are plain integers with no lock, so the other object must not
 * change while it is read.
 */
#include "emulator/stats.h"

#include <algorithm>
#include <cstdio>

#include "channel/stats_reply.h"

namespace nwemu {
namespace {

nwchan::DirectionFigures Figures(const DirectionCounters& c) {
  // Values are matched by position, so this order must follow that of DirectionFigures; two
  // swapped counters of the same type would still compile.
  return {c.flows,   c.bytes,         c.packets,       c.dropped,    c.duplicated, c.reordered,
          c.corrupted, c.lost,        c.kernelDropped, c.budgetDropped, c.queueBytes, c.rateKbit};
}

nwchan::WaitFigures Figures(const nwmetrics::Histogram& h) {
  return {h.Count(), h.Percentile(0.5), h.Percentile(0.99), h.Max()};
}

void ResetCounts(DirectionCounters* c) {
  // Bytes still waiting outlive a reset. bytes and bytesAtMark go to zero together, so their
  // unsigned difference in CloseWindow cannot wrap.
  const std::int64_t level = c->queueBytes;
  *c = DirectionCounters{};
  c->queueBytes = level;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character; unsigned, it is copied through unchanged.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
      out += escape;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

RouteCounters* Stats::AddRoute(std::string name, std::string protocol, std::string listen) {
  // A deque's push_back leaves existing elements in place, so pointers handed out earlier stay
  // valid.
  m_routes.push_back(RouteCounters{std::move(name), std::move(protocol), std::move(listen), {}, {}, {}});
  return &m_routes.back();
}

void Stats::RecordDeparture(Nanos planned, Nanos actual) {
  // A negative difference would wrap to a huge unsigned value, so an early departure is recorded
  // as 0 late.
  if (actual < planned) {
    ++m_early;
    m_late.Record(0);
    return;
  }
  m_late.Record(static_cast<std::uint64_t>((actual - planned) / kNanosPerMicro));
}

void Stats::RecordConnectWait(Nanos took) {
  m_connectWait.Record(static_cast<std::uint64_t>(std::max<Nanos>(took, 0) / kNanosPerMicro));
}

void Stats::CloseWindow(Nanos now) {
  const Nanos window = now - m_mark;
  for (auto& route : m_routes) {
    for (DirectionCounters* c : {&route.up, &route.down}) {
      // For example, 125,000 bytes over a window of one second are 1,000,000 bits, a rate of 1000
      // kbit/s. An empty window gives 0 instead of a division by zero.
      const auto bits = static_cast<double>(c->bytes - c->bytesAtMark) * 8.0;
      c->rateKbit = window > 0 ? bits / (static_cast<double>(window) / 1e9) / 1000.0 : 0.0;
      c->bytesAtMark = c->bytes;
    }
  }
  m_mark = now;
}

void Stats::Reset(Nanos now) {
  for (auto& route : m_routes) {
    ResetCounts(&route.up);
    ResetCounts(&route.down);
    route.faults = {};
  }
  m_late.Reset();
  m_early = 0;
  m_spins = 0;
  m_spinNanos = 0;
  m_polls = 0;
  m_pollNanos = 0;
  m_connectWait.Reset();
  if (m_memory != nullptr) m_memory->ResetPeak();
  // m_start is left alone, so the time Json reports runs on across a reset.
  m_mark = now;
}

namespace {

void AddDirection(DirectionCounters* to, const DirectionCounters& from) {
  to->flows += from.flows;
  to->bytes += from.bytes;
  to->packets += from.packets;
  to->dropped += from.dropped;
  to->duplicated += from.duplicated;
  to->reordered += from.reordered;
  to->corrupted += from.corrupted;
  to->lost += from.lost;
  to->kernelDropped += from.kernelDropped;
  to->budgetDropped += from.budgetDropped;
  to->queueBytes += from.queueBytes;
  to->bytesAtMark += from.bytesAtMark;
  to->rateKbit += from.rateKbit;
}

}  // namespace

void Stats::Merge(const Stats& other) {
  for (std::size_t i = 0; i < other.m_routes.size(); ++i) {
    const RouteCounters& from = other.m_routes[i];
    // Routes are paired by index and their names are not compared. A missing one is appended
    // first, so the index below is in range.
    if (i == m_routes.size()) AddRoute(from.name, from.protocol, from.listen);
    RouteCounters& to = m_routes[i];
    AddDirection(&to.up, from.up);
    AddDirection(&to.down, from.down);
    to.faults.reset += from.faults.reset;
    to.faults.timeout += from.faults.timeout;
    to.faults.close += from.faults.close;
    to.faults.stall += from.faults.stall;
  }
  m_late.Merge(other.m_late);
  m_early += other.m_early;
  m_spins += other.m_spins;
  m_spinNanos += other.m_spinNanos;
  m_polls += other.m_polls;
  m_pollNanos += other.m_pollNanos;
  m_connectWait.Merge(other.m_connectWait);
  m_mark = std::max(m_mark, other.m_mark);
}

std::string Stats::Json(Nanos now, const std::string& profile) const {
  nwchan::StatsReply reply;
  reply.tUs = (now - m_start) / kNanosPerMicro;
  reply.profile = profile;
  reply.routes.reserve(m_routes.size());
  for (const auto& route : m_routes) {
    nwchan::RouteFigures& r = reply.routes.emplace_back();
    r.name = route.name;
    r.protocol = route.protocol;
    r.listen = route.listen;
    r.up = Figures(route.up);
    r.down = Figures(route.down);
    if (route.protocol == "tcp") {
      r.faults = nwchan::FaultFigures{route.faults.reset, route.faults.timeout, route.faults.close,
                                      route.faults.stall};
    }
  }
  // Assigns only the base part of reply.late; the fields after it are filled one by one.
  static_cast<nwchan::WaitFigures&>(reply.late) = Figures(m_late);
  reply.late.early = m_early;
  reply.late.spins = m_spins;
  // Dividing the sum, not each spin, keeps short ones: three of 400 ns show as 1 microsecond, not
  // 0.
  reply.late.spinUs = m_spinNanos / kNanosPerMicro;
  reply.late.polls = m_polls;
  reply.late.pollUs = m_pollNanos / kNanosPerMicro;
  reply.connectWait = Figures(m_connectWait);
  if (m_memory != nullptr) reply.memory = nwchan::MemoryFigures{m_memory->Limit(), m_memory->Used(), m_memory->Peak()};
  return nwchan::WriteStatsReply(reply);
}

}  // namespace nwemu

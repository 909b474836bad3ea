/*
 * Keeps traffic counters per route together with timing histograms, and renders them as one JSON
 * object. Callers fill the counters through the pointer AddRoute returns and report timings with
 * the Record methods. CloseWindow turns the bytes since the last mark into a rate, and Json prints
 * that stored rate without closing a window itself. Reset starts the counting over, while Merge
 * adds another object's figures route by route so that several can be reported as one.
 */
#include "stats.h"

#include <algorithm>
#include <cstdio>

namespace nwemu {
namespace {

void AppendDirection(std::string* out, const DirectionCounters& c) {
  char buffer[448];
  std::snprintf(buffer, sizeof buffer,
                "{\"flows\":%llu,\"bytes\":%llu,\"packets\":%llu,\"dropped\":%llu,"
                "\"duplicated\":%llu,\"reordered\":%llu,\"corrupted\":%llu,\"lost\":%llu,\"kernel_dropped\":%llu,"
                "\"budget_dropped\":%llu,\"queue_bytes\":%lld,\"rate_kbit\":%.3f}",
                static_cast<unsigned long long>(c.flows), static_cast<unsigned long long>(c.bytes),
                static_cast<unsigned long long>(c.packets),
                static_cast<unsigned long long>(c.dropped),
                static_cast<unsigned long long>(c.duplicated),
                static_cast<unsigned long long>(c.reordered),
                static_cast<unsigned long long>(c.corrupted),
                static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.kernelDropped),
                static_cast<unsigned long long>(c.budgetDropped),
                static_cast<long long>(c.queueBytes),
                c.rateKbit);
  out->append(buffer);
}

// `bytes` and `bytesAtMark` go to zero together, so the unsigned subtraction in CloseWindow does
// not wrap.
void ResetCounts(DirectionCounters* c) {
  const std::int64_t level = c->queueBytes;
  *c = DirectionCounters{};
  c->queueBytes = level;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte above 0x7F is negative and would be taken for a control
    // character; as unsigned it passes through unchanged.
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

// Growing a deque at its end does not move its elements, which keeps earlier pointers valid; a
// vector would break them.
RouteCounters* Stats::AddRoute(std::string name, std::string protocol, std::string listen) {
  m_routes.push_back(RouteCounters{std::move(name), std::move(protocol), std::move(listen), {}, {}, {}});
  return &m_routes.back();
}

// An early departure counts in `m_early` and also adds a 0 to the histogram, so the histogram's
// count covers early and late ones alike. Casting the negative difference to unsigned instead
// would record a huge lateness.
void Stats::RecordDeparture(Nanos planned, Nanos actual) {
  if (actual < planned) {
    ++m_early;
    m_late.Record(0);
    return;
  }
  // The division drops the fraction: 1,999 ns late is recorded as 1 us.
  m_late.Record(static_cast<std::uint64_t>((actual - planned) / kNanosPerMicro));
}

void Stats::RecordConnectWait(Nanos took) {
  m_connectWait.Record(static_cast<std::uint64_t>(std::max<Nanos>(took, 0) / kNanosPerMicro));
}

void Stats::CloseWindow(Nanos now) {
  const Nanos window = now - m_mark;
  for (auto& route : m_routes) {
    for (DirectionCounters* c : {&route.up, &route.down}) {
      const auto bits = static_cast<double>(c->bytes - c->bytesAtMark) * 8.0;
      // 125,000 bytes over one second are 1,000,000 bits, so 1000 kbit/s. A window of no length
      // gives 0 and not a division by zero.
      c->rateKbit = window > 0 ? bits / (static_cast<double>(window) / 1e9) / 1000.0 : 0.0;
      c->bytesAtMark = c->bytes;
    }
  }
  m_mark = now;
}

// Routes keep their names and places, so pointers from AddRoute still hold. `m_start` is not
// touched either, so "t_us" keeps running across a reset.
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
  m_connectWait.Reset();
  if (m_memory != nullptr) m_memory->ResetPeak();
  // Without a new mark, the next rate would spread fresh bytes over time from before the reset.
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
  // Summed along with `bytes`, so their difference remains the bytes of the open window.
  to->bytesAtMark += from.bytesAtMark;
  to->rateKbit += from.rateKbit;
}

}  // namespace

// Routes are matched by index and their names are not compared, so both objects need the same
// routes in the same order. Where this one has fewer, the other's next route is appended first;
// merging into an empty object therefore copies the whole list.
void Stats::Merge(const Stats& other) {
  for (std::size_t i = 0; i < other.m_routes.size(); ++i) {
    const RouteCounters& from = other.m_routes[i];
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
  m_connectWait.Merge(other.m_connectWait);
  m_mark = std::max(m_mark, other.m_mark);
}

std::string Stats::Json(Nanos now, const std::string& profile) const {
  std::string out;
  out.reserve(256 + 400 * m_routes.size());
  out += "{\"t_us\":" + std::to_string((now - m_start) / kNanosPerMicro);
  out += ",\"profile\":" + JsonString(profile) + ",\"routes\":[";
  for (std::size_t i = 0; i < m_routes.size(); ++i) {
    const auto& route = m_routes[i];
    if (i != 0) out += ',';
    out += "{\"name\":" + JsonString(route.name) + ",\"protocol\":" + JsonString(route.protocol) +
           ",\"listen\":" + JsonString(route.listen) + ",\"up\":";
    AppendDirection(&out, route.up);
    out += ",\"down\":";
    AppendDirection(&out, route.down);
    if (route.protocol == "tcp") {
      const auto& f = route.faults;
      out += ",\"faults\":{\"reset\":" + std::to_string(f.reset) + ",\"timeout\":" + std::to_string(f.timeout) +
             ",\"close\":" + std::to_string(f.close) + ",\"stall\":" + std::to_string(f.stall) + "}";
    }
    out += '}';
  }
  char tail[256];
  std::snprintf(tail, sizeof tail,
                "],\"sched_late_us\":{\"count\":%llu,\"p50\":%llu,\"p99\":%llu,\"max\":%llu,"
                "\"early\":%llu,\"spins\":%llu,\"spin_us\":%llu}}",
                static_cast<unsigned long long>(m_late.Count()),
                static_cast<unsigned long long>(m_late.Percentile(0.5)),
                static_cast<unsigned long long>(m_late.Percentile(0.99)),
                static_cast<unsigned long long>(m_late.Max()),
                static_cast<unsigned long long>(m_early), static_cast<unsigned long long>(m_spins),
                static_cast<unsigned long long>(m_spinNanos / kNanosPerMicro));
  out += tail;
  // Takes off the object's closing brace so that the next section lands inside it; that section's
  // format ends with the brace again. The memory section does the same, and a new one has to
  // follow suit.
  out.pop_back();
  std::snprintf(tail, sizeof tail, ",\"connect_wait_us\":{\"count\":%llu,\"p50\":%llu,\"p99\":%llu,\"max\":%llu}}",
                static_cast<unsigned long long>(m_connectWait.Count()),
                static_cast<unsigned long long>(m_connectWait.Percentile(0.5)),
                static_cast<unsigned long long>(m_connectWait.Percentile(0.99)),
                static_cast<unsigned long long>(m_connectWait.Max()));
  out += tail;
  if (m_memory != nullptr) {
    out.pop_back();
    std::snprintf(tail, sizeof tail, ",\"memory\":{\"budget\":%llu,\"queued\":%llu,\"peak\":%llu}}",
                  static_cast<unsigned long long>(m_memory->Limit()),
                  static_cast<unsigned long long>(m_memory->Used()),
                  static_cast<unsigned long long>(m_memory->Peak()));
    out += tail;
  }
  return out;
}

}  // namespace nwemu

#include "stats.h"

#include <cstdio>

namespace nwemu {
namespace {

void AppendDirection(std::string* out, const DirectionCounters& c) {
  char buffer[360];
  std::snprintf(buffer, sizeof buffer,
                "{\"flows\":%llu,\"bytes\":%llu,\"packets\":%llu,\"dropped\":%llu,"
                "\"duplicated\":%llu,\"reordered\":%llu,\"corrupted\":%llu,\"lost\":%llu,\"queue_bytes\":%lld,"
                "\"rate_kbit\":%.3f}",
                static_cast<unsigned long long>(c.flows), static_cast<unsigned long long>(c.bytes),
                static_cast<unsigned long long>(c.packets),
                static_cast<unsigned long long>(c.dropped),
                static_cast<unsigned long long>(c.duplicated),
                static_cast<unsigned long long>(c.reordered),
                static_cast<unsigned long long>(c.corrupted),
                static_cast<unsigned long long>(c.lost), static_cast<long long>(c.queueBytes),
                c.rateKbit);
  out->append(buffer);
}

void ResetCounts(DirectionCounters* c) {
  const std::int64_t level = c->queueBytes;
  *c = DirectionCounters{};
  c->queueBytes = level;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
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
  m_routes.push_back(RouteCounters{std::move(name), std::move(protocol), std::move(listen), {}, {}});
  return &m_routes.back();
}

void Stats::RecordDeparture(Nanos planned, Nanos actual) {
  if (actual < planned) {
    ++m_early;
    m_late.Record(0);
    return;
  }
  m_late.Record(static_cast<std::uint64_t>((actual - planned) / kNanosPerMicro));
}

void Stats::CloseWindow(Nanos now) {
  const Nanos window = now - m_mark;
  for (auto& route : m_routes) {
    for (DirectionCounters* c : {&route.up, &route.down}) {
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
  }
  m_late.Reset();
  m_early = 0;
  m_mark = now;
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
    out += '}';
  }
  char tail[200];
  std::snprintf(tail, sizeof tail,
                "],\"sched_late_us\":{\"count\":%llu,\"p50\":%llu,\"p99\":%llu,\"max\":%llu,"
                "\"early\":%llu}}",
                static_cast<unsigned long long>(m_late.Count()),
                static_cast<unsigned long long>(m_late.Percentile(0.5)),
                static_cast<unsigned long long>(m_late.Percentile(0.99)),
                static_cast<unsigned long long>(m_late.Max()),
                static_cast<unsigned long long>(m_early));
  out += tail;
  return out;
}

}  // namespace nwemu

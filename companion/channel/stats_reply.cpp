// The statistics reply written and read with one table of keys (see
// stats_reply.h).
#include "channel/stats_reply.h"

#include <nlohmann/json.hpp>

namespace nwchan {
namespace {

using Json = nlohmann::ordered_json;

// Each figure with its key, for the writer and the reader alike.
template <typename Visit>
void EachFigure(DirectionFigures& d, Visit&& visit) {
  // The keys are the format itself, and this list serves both directions: a field missing here is
  // neither written nor read, and a changed key reads as 0 in a program that still has the old
  // one.
  visit("flows", d.flows);
  visit("bytes", d.bytes);
  visit("packets", d.packets);
  visit("dropped", d.dropped);
  visit("duplicated", d.duplicated);
  visit("reordered", d.reordered);
  visit("corrupted", d.corrupted);
  visit("lost", d.lost);
  visit("kernel_dropped", d.kernelDropped);
  visit("budget_dropped", d.budgetDropped);
  visit("queue_bytes", d.queueBytes);
  visit("rate_kbit", d.rateKbit);
}

template <typename Visit>
void EachFigure(FaultFigures& f, Visit&& visit) {
  visit("reset", f.reset);
  visit("timeout", f.timeout);
  visit("close", f.close);
  visit("stall", f.stall);
}

template <typename Visit>
void EachFigure(WaitFigures& w, Visit&& visit) {
  visit("count", w.count);
  visit("p50", w.p50);
  visit("p99", w.p99);
  visit("max", w.max);
}

template <typename Visit>
void EachFigure(LatenessFigures& l, Visit&& visit) {
  // The cast selects the WaitFigures overload; without it the call would choose this same function
  // and never end. The shared figures therefore come first in the output.
  EachFigure(static_cast<WaitFigures&>(l), visit);
  visit("early", l.early);
  visit("spins", l.spins);
  visit("spin_us", l.spinUs);
  visit("polls", l.polls);
  visit("poll_us", l.pollUs);
}

template <typename Visit>
void EachFigure(MemoryFigures& m, Visit&& visit) {
  visit("budget", m.budget);
  visit("queued", m.queued);
  visit("peak", m.peak);
}

// EachFigure takes a mutable reference so that the reader can fill the fields. The const_cast lets
// the writer share it, and holds only as long as this lambda does no more than read `value`.
template <typename Figures>
Json Write(const Figures& figures) {
  Json out = Json::object();
  EachFigure(const_cast<Figures&>(figures), [&](const char* key, auto& value) { out[key] = value; });
  return out;
}

// The field's type decides what is accepted, and `value` is zeroed before any check, so a key that
// is missing or holds no number leaves 0.
template <typename T>
void ReadNumber(const Json& object, const char* key, T* value) {
  const auto found = object.find(key);
  *value = T{};
  if (found == object.end() || !found->is_number()) return;
  if constexpr (std::is_floating_point_v<T>) {
    *value = found->template get<T>();
  } else if constexpr (std::is_signed_v<T>) {
    // A signed field takes whole numbers only: 5 is read, 5.0 leaves 0.
    if (found->is_number_integer()) *value = found->template get<T>();
  } else {
    // An unsigned field also takes a fraction, cut towards zero (12.7 gives 12), while a negative
    // number leaves 0. Non-negative integers are taken directly, since a double would round those
    // above 2^53.
    const double number = found->template get<double>();
    if (found->is_number_unsigned()) {
      *value = found->template get<T>();
    } else if (number > 0) {
      *value = static_cast<T>(number);
    }
  }
}

// Resets the figures before looking at the type, so a value that is not an object gives all
// defaults and not leftovers.
template <typename Figures>
void Read(const Json& object, Figures* figures) {
  *figures = Figures{};
  if (!object.is_object()) return;
  EachFigure(*figures, [&](const char* key, auto& value) { ReadNumber(object, key, &value); });
}

std::string Text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are set here. Optional parts are left out
// when they hold no value, which the reader turns back into an empty optional.
std::string WriteStatsReply(const StatsReply& reply) {
  Json out = Json::object();
  out["t_us"] = reply.tUs;
  out["profile"] = reply.profile;
  Json routes = Json::array();
  for (const RouteFigures& route : reply.routes) {
    Json r = Json::object();
    r["name"] = route.name;
    r["protocol"] = route.protocol;
    r["listen"] = route.listen;
    r["up"] = Write(route.up);
    r["down"] = Write(route.down);
    if (route.faults) r["faults"] = Write(*route.faults);
    // `r` is moved from here and not used again; each turn of the loop makes a new one.
    routes.push_back(std::move(r));
  }
  out["routes"] = std::move(routes);
  out["sched_late_us"] = Write(reply.late);
  out["connect_wait_us"] = Write(reply.connectWait);
  if (reply.memory) out["memory"] = Write(*reply.memory);
  // Names come from scripts: bytes that are not UTF-8 are replaced, not
  // thrown on.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Both failure returns come before `reply` is reset, so a refused text leaves the caller's figures
// as they were. Past them nothing fails: odd parts read as defaults.
bool ReadStatsReply(std::string_view json, StatsReply* reply, std::string* error) {
  // The `false` turns exceptions off: bad JSON comes back as a discarded value, tested below.
  const Json in = Json::parse(json, nullptr, false);
  // Quotes at most the first 200 bytes of the input, to keep the reason short; `error` may be
  // null.
  const auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why + ": " + std::string(json.substr(0, 200));
    return false;
  };
  if (in.is_discarded()) return fail("statistics reply: not JSON");
  // The order matters: `contains` needs an object to find a key in, and the const operator[] must
  // not be given a key that is absent.
  if (!in.is_object() || !in.contains("sched_late_us") || !in["sched_late_us"].is_object()) {
    return fail("not a statistics reply");
  }
  *reply = StatsReply{};
  ReadNumber(in, "t_us", &reply->tUs);
  reply->profile = Text(in, "profile");
  const auto routes = in.find("routes");
  if (routes != in.end() && routes->is_array()) {
    for (const Json& r : *routes) {
      // An entry that is not an object is dropped, so `routes` may end up shorter than the array.
      if (!r.is_object()) continue;
      RouteFigures route;
      route.name = Text(r, "name");
      route.protocol = Text(r, "protocol");
      route.listen = Text(r, "listen");
      if (r.contains("up")) Read(r["up"], &route.up);
      if (r.contains("down")) Read(r["down"], &route.down);
      // emplace makes the optional present as soon as the key exists, so even "faults": null gives
      // present figures, all 0. `memory` below works the same way.
      if (r.contains("faults")) Read(r["faults"], &route.faults.emplace());
      reply->routes.push_back(std::move(route));
    }
  }
  Read(in["sched_late_us"], &reply->late);
  if (in.contains("connect_wait_us")) Read(in["connect_wait_us"], &reply->connectWait);
  if (in.contains("memory")) Read(in["memory"], &reply->memory.emplace());
  return true;
}

}  // namespace nwchan

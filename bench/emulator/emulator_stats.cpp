#include "emulator_stats.h"

#include <nlohmann/json.hpp>

namespace nwbench {

namespace {

DirectionStats ReadDirection(const nlohmann::json& j) {
  DirectionStats d;
  d.flows = j.value("flows", std::uint64_t{0});
  d.bytes = j.value("bytes", std::uint64_t{0});
  d.packets = j.value("packets", std::uint64_t{0});
  d.dropped = j.value("dropped", std::uint64_t{0});
  d.duplicated = j.value("duplicated", std::uint64_t{0});
  d.reordered = j.value("reordered", std::uint64_t{0});
  d.queueBytes = j.value("queue_bytes", std::uint64_t{0});
  d.rateKbit = j.value("rate_kbit", 0.0);
  return d;
}

}  // namespace

bool ParseEmulatorStats(const std::string& json, EmulatorStats* stats, std::string* error) {
  try {
    const nlohmann::json j = nlohmann::json::parse(json);
    if (!j.is_object() || !j.contains("sched_late_us") || !j.contains("routes")) {
      *error = "not a statistics reply: " + json.substr(0, 200);
      return false;
    }
    const nlohmann::json& late = j.at("sched_late_us");
    stats->lateCount = late.value("count", std::uint64_t{0});
    stats->lateP50 = late.value("p50", 0.0);
    stats->lateP99 = late.value("p99", 0.0);
    stats->lateMax = late.value("max", 0.0);
    stats->spins = late.value("spins", std::uint64_t{0});
    stats->spinUs = late.value("spin_us", std::uint64_t{0});
    for (const nlohmann::json& route : j.at("routes")) {
      const std::string name = route.value("name", "");
      if (route.contains("up")) stats->up[name] = ReadDirection(route.at("up"));
      if (route.contains("down")) stats->down[name] = ReadDirection(route.at("down"));
    }
    return true;
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("statistics reply: ") + e.what() + ": " + json.substr(0, 200);
    return false;
  }
}

}  // namespace nwbench

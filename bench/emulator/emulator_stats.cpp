/*
 * The channel library's reader parses the emulator's JSON into its own reply type, and the figures
 * are then copied across, with one up and one down entry per route name. A reply that cannot be
 * read returns before anything is written, so the caller's struct keeps its old contents.
 */
#include "emulator_stats.h"

#include "channel/stats_reply.h"

namespace nwbench {

namespace {

DirectionStats Direction(const nwchan::DirectionFigures& d) {
  DirectionStats out;
  out.flows = d.flows;
  out.bytes = d.bytes;
  out.packets = d.packets;
  out.dropped = d.dropped;
  out.lost = d.lost;
  out.duplicated = d.duplicated;
  out.reordered = d.reordered;
  // The target field is unsigned: a queue figure of -1 would turn into 2^64 - 1 if cast, so zero
  // and below become 0.
  out.queueBytes = d.queueBytes > 0 ? static_cast<std::uint64_t>(d.queueBytes) : 0;
  out.rateKbit = d.rateKbit;
  return out;
}

}  // namespace

bool ParseEmulatorStats(const std::string& json, EmulatorStats* stats, std::string* error) {
  nwchan::StatsReply reply;
  if (!nwchan::ReadStatsReply(json, &reply, error)) return false;
  stats->lateCount = reply.late.count;
  stats->lateP50 = static_cast<double>(reply.late.p50);
  stats->lateP99 = static_cast<double>(reply.late.p99);
  stats->lateMax = static_cast<double>(reply.late.max);
  stats->spins = reply.late.spins;
  stats->spinUs = reply.late.spinUs;
  for (const nwchan::RouteFigures& route : reply.routes) {
    stats->up[route.name] = Direction(route.up);
    stats->down[route.name] = Direction(route.down);
  }
  return true;
}

}  // namespace nwbench

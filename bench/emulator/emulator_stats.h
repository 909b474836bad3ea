// The emulator's statistics reply (one JSON line), read into the few figures
// the benchmark compares with its own measurements.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace nwbench {

struct DirectionStats {
  std::uint64_t flows = 0, bytes = 0, packets = 0, dropped = 0, duplicated = 0, reordered = 0, queueBytes = 0;
  std::uint64_t lost = 0;  // of `dropped`: by the profile's loss, not for want of room
  double rateKbit = 0;
};

struct EmulatorStats {
  std::map<std::string, DirectionStats> up, down;  // by route name
  std::uint64_t lateCount = 0;
  double lateP50 = 0, lateP99 = 0, lateMax = 0;  // µs
  std::uint64_t spins = 0, spinUs = 0;           // waits for a due time by spinning, and their CPU time
};

// False with the reason when `json` is not a statistics reply.
bool ParseEmulatorStats(const std::string& json, EmulatorStats* stats, std::string* error);

}  // namespace nwbench

// The emulation program's statistics reply (the answer to `stats`, and each
// line of a statistics file): its figures, one writer and one reader, so the
// program and the programs that read it use the same keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nwchan {

struct DirectionFigures {
  std::uint64_t flows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t corrupted = 0;
  std::uint64_t lost = 0;
  std::uint64_t kernelDropped = 0;
  std::uint64_t budgetDropped = 0;
  std::int64_t queueBytes = 0;  // a level, not a count
  double rateKbit = 0;

  bool operator==(const DirectionFigures&) const = default;
};

struct FaultFigures {
  std::uint64_t reset = 0, timeout = 0, close = 0, stall = 0;
  bool operator==(const FaultFigures&) const = default;
};

struct RouteFigures {
  std::string name;
  std::string protocol;  // "tcp" or "udp"
  std::string listen;    // ADDRESS:PORT as bound
  DirectionFigures up, down;
  std::optional<FaultFigures> faults;  // stream routes

  bool operator==(const RouteFigures&) const = default;
};

// A distribution in microseconds.
struct WaitFigures {
  std::uint64_t count = 0, p50 = 0, p99 = 0, max = 0;
  bool operator==(const WaitFigures&) const = default;
};

struct LatenessFigures : WaitFigures {
  std::uint64_t early = 0;   // departures before their due time
  std::uint64_t spins = 0;   // departures that spun for their due time
  std::uint64_t spinUs = 0;  // the CPU time those spins took
  std::uint64_t polls = 0;   // the loop's polls after a turn that found work (a wake-up saved)
  std::uint64_t pollUs = 0;  // the CPU time all its polls took
  bool operator==(const LatenessFigures&) const = default;
};

struct MemoryFigures {
  std::uint64_t budget = 0, queued = 0, peak = 0;
  bool operator==(const MemoryFigures&) const = default;
};

struct StatsReply {
  std::int64_t tUs = 0;  // since the program started
  std::string profile;
  std::vector<RouteFigures> routes;
  LatenessFigures late;
  WaitFigures connectWait;
  std::optional<MemoryFigures> memory;  // with a memory budget

  bool operator==(const StatsReply&) const = default;
};

// One line of JSON, no newline.
std::string WriteStatsReply(const StatsReply& reply);

// False with the reason when `json` is not a statistics reply (it must at
// least hold the lateness). Figures the reply leaves out read as 0, those of
// the wrong type too: a program of another version may say less.
bool ReadStatsReply(std::string_view json, StatsReply* reply, std::string* error = nullptr);

}  // namespace nwchan

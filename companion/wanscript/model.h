// What a WAN emulation script and a controller message mean, once parsed:
// routes, profiles of impairments per direction, the schedule of switches.
// The parser (parser.h) produces these; the emulator applies them and the
// reference host reads them to know the profiles before a run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wanscript {

// Every duration is in microseconds.
using Micros = std::int64_t;

// "up" is client -> upstream, "down" is upstream -> client.
enum class Direction { kUp, kDown };
enum class Protocol { kTcp, kUdp };
enum class Distribution { kUniform, kNormal, kPareto };
// burst: Gilbert-Elliott; state: netem's four-state Markov chain (the packet path only)
enum class LossModel { kRandom, kBurst, kState };
enum class RateScope { kFlow, kShared };   // shared: one cap for all flows of the program

struct Jitter {
  Micros amount = 0;  // 0: none. uniform: +-amount; normal and pareto: standard deviation
  Distribution distribution = Distribution::kUniform;
  double correlation = 0;  // 0..1, with the previous piece's jitter
  bool reorder = false;    // may a later piece overtake an earlier one
  bool operator==(const Jitter&) const = default;
};

struct Loss {
  double probability = 0;  // 0..1; for burst: the long-run share of pieces lost
  LossModel model = LossModel::kRandom;
  double meanBurst = 1;  // burst only: mean number of pieces lost in a row
  // state only, as netem names them: state 1 receives in a gap, 2 receives
  // within a burst, 3 loses within a burst, 4 loses one packet on its own.
  // pAB is the chance of going from state A to state B at a packet; those a
  // clause leaves out take netem's defaults (p31 = 1 - p13, p32 = 0,
  // p23 = 1, p14 = 0), and `given` (1 to 5) is how many it wrote.
  double p13 = 0, p31 = 1, p32 = 0, p23 = 1, p14 = 0;
  int given = 0;
  bool operator==(const Loss&) const = default;
};

struct Rate {
  std::uint64_t bitsPerSecond = 0;  // 0: no cap
  std::uint64_t queueBytes = 64 * 1024;
  RateScope scope = RateScope::kFlow;
  // The packet path only: bytes each packet costs beyond its IP bytes
  // (framing), and the cell that a packet's cost is rounded up to (0: none).
  std::uint64_t overheadBytes = 0;
  std::uint64_t cellBytes = 0;
  // The packet path only: the queue's limit in packets instead of bytes (0: by bytes).
  std::uint32_t queuePackets = 0;
  bool operator==(const Rate&) const = default;
};

// Slotted delivery (the packet path only): packets wait for slot
// boundaries, which come a uniformly drawn MIN to MAX apart; at each, those
// whose delay has passed leave together, at most `packets` and `bytes`.
struct Slot {
  Micros min = 0;
  Micros max = 0;               // 0: no slots
  std::uint32_t packets = 0;    // 0: no limit per slot
  std::uint64_t bytes = 0;      // 0: no limit per slot (IP bytes)
  bool operator==(const Slot&) const = default;
};

struct Reorder {
  double probability = 0;  // 0..1, UDP only: a datagram sent ahead of its queue
  Micros gap = 0;          // how far ahead it is sent (0: no delay at all)
  // By count instead: after a datagram sent ahead, the next gapPackets - 1
  // take the delay line; from then on each may be sent ahead (0: by time).
  std::uint32_t gapPackets = 0;
  bool operator==(const Reorder&) const = default;
};

// Faults of a TCP connection, each decided once per connection when it is
// accepted. A fault is drawn once for both directions, so a clause written
// for both does not double its chance. The defaults are "none".
struct Reset {
  double probability = 0;        // 0..1; 0: none
  std::uint64_t afterBytes = 0;  // once this many bytes came in this direction
  Micros afterTime = 0;          // from the accept (both 0: at once)
  bool operator==(const Reset&) const = default;
};
struct Timeout {
  double probability = 0;  // accepted, but this direction never forwards
  bool operator==(const Timeout&) const = default;
};
struct CloseAfter {
  double probability = 0;
  std::uint64_t afterBytes = 0;  // the stream ends (FIN) after this many bytes
  bool operator==(const CloseAfter&) const = default;
};
struct Stall {
  Micros length = 0;  // 0: none; nothing leaves for this long from the accept ...
  Micros every = 0;   // ... and again at the start of each period, if not 0
  bool operator==(const Stall&) const = default;
};

// The impairments of one direction.
struct Impairment {
  Micros delay = 0;
  Jitter jitter;
  Loss loss;
  Rate rate;
  double duplicate = 0;  // 0..1, UDP only
  Reorder reorder;
  double corrupt = 0;  // 0..1, the packet path only: a flipped bit in the payload
  Slot slot;
  // TCP only.
  Reset reset;
  Timeout timeout;
  CloseAfter close;
  Stall stall;
  bool operator==(const Impairment&) const = default;
};

struct Profile {
  std::string name;
  Impairment up, down;
  bool operator==(const Profile&) const = default;
};

// Setting single values: every field left empty keeps what it was.
struct ImpairmentPatch {
  std::optional<Micros> delay;
  std::optional<Jitter> jitter;
  std::optional<Loss> loss;
  std::optional<Rate> rate;
  std::optional<double> duplicate;
  std::optional<Reorder> reorder;
  std::optional<double> corrupt;
  std::optional<Slot> slot;
  std::optional<Reset> reset;
  std::optional<Timeout> timeout;
  std::optional<CloseAfter> close;
  std::optional<Stall> stall;
  bool operator==(const ImpairmentPatch&) const = default;
};

struct ProfilePatch {
  ImpairmentPatch up, down;
  bool operator==(const ProfilePatch&) const = default;
};

void Apply(const ImpairmentPatch& patch, Impairment* impairment);
void Apply(const ProfilePatch& patch, Profile* profile);

struct Endpoint {
  std::string host;  // a numeric address, IPv4 or IPv6
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct Route {
  std::string name;
  Protocol protocol = Protocol::kTcp;
  Endpoint listen{"127.0.0.1", 0};  // port 0: an ephemeral port
  Endpoint upstream;
  Micros idleTimeout = 30'000'000;  // UDP flows
  bool operator==(const Route&) const = default;
};

struct ScheduleEntry {
  Micros at = 0;  // from the program's start
  std::string profile;
  Micros ramp = 0;  // 0: at once
  bool operator==(const ScheduleEntry&) const = default;
};

// The one order of a schedule, wherever one is written (a script's `at`
// lines, a host's list of switches): by time, and entries at one time in the
// order written, so that the later of them is the one that stays in force.
// Nothing is refused for its place in the text: a list written in any order
// means what it means sorted.
template <typename Entry, typename TimeOf>
void OrderByTime(std::vector<Entry>& entries, TimeOf timeOf) {
  std::stable_sort(entries.begin(), entries.end(),
                   [&timeOf](const Entry& a, const Entry& b) { return timeOf(a) < timeOf(b); });
}

struct Script {
  std::vector<Route> routes;
  std::vector<Profile> profiles;
  std::string startProfile;  // empty: no impairment
  std::vector<ScheduleEntry> schedule;
  Micros statsInterval = 0;  // 0: statistics only on request
  std::optional<std::uint64_t> seed;
  std::string statsFile;  // JSON lines; empty: none
  std::optional<std::uint64_t> memory;  // bytes all flows may hold queued; empty: the emulator's default
  bool operator==(const Script&) const = default;
};

// One controller message is a list of commands, checked whole and applied at
// one instant.
struct Command {
  enum class Kind {
    kUse,            // switch to `profile`, over `ramp`
    kSet,            // apply `patch` to the active profile
    kDefine,         // define or replace `definition`
    kScheduleClear,  // drop every schedule entry not yet reached
    kScheduleAdd,    // add `entry`
    kStats,          // answer with the statistics
    kStatsReset,     // zero the statistics
  };
  Kind kind = Kind::kStats;
  std::string profile;
  Micros ramp = 0;
  ProfilePatch patch;
  Profile definition;
  ScheduleEntry entry;
  bool operator==(const Command&) const = default;
};

struct Message {
  std::vector<Command> commands;  // empty (only blanks and comments): valid, changes nothing
  bool operator==(const Message&) const = default;
};

}  // namespace wanscript

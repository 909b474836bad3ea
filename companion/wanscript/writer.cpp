/*
 * Writes scripts, messages and their parts as text, using the unit formatters for the numbers.
 * Each kind of impairment has one clause function that gives the words without direction or line
 * feed. Body passes these to Field for profile blocks, which leaves out defaults, and
 * FormatMessage passes the same ones to SetLines for patches, where presence counts instead. A new
 * impairment therefore needs a clause function and an entry in both lists. The functions only read
 * the model and append to strings, so output order follows call order.
 */
#include "wanscript/writer.h"

#include "wanscript/address.h"
#include "wanscript/units.h"

namespace wanscript {
namespace {

using detail::FormatDuration;
using detail::FormatPercent;

// Takes a reference even for a plain number, because Field and SetLines expect a pointer to a
// function of const T&.
std::string DelayClause(const Micros& delay) { return "delay " + FormatDuration(delay); }

// The optional words come in a fixed order, and a distribution other than normal or pareto adds no
// word.
std::string JitterClause(const Jitter& j) {
  std::string out = "jitter " + FormatDuration(j.amount);
  if (j.distribution == Distribution::kNormal) out += " normal";
  if (j.distribution == Distribution::kPareto) out += " pareto";
  if (j.correlation != 0) out += " correlation " + FormatPercent(j.correlation);
  if (j.reorder) out += " reorder";
  return out;
}

std::string LossClause(const Loss& l) {
  if (l.model == LossModel::kState) {
    std::string out = "loss state " + FormatPercent(l.p13);
    const double rest[] = {l.p31, l.p32, l.p23, l.p14};
    // The given count includes p13, which is already written, so given = 3 adds p31 and p32 only.
    // The second bound keeps the index inside the array if the count is larger than five.
    for (int i = 0; i + 1 < l.given && i < 4; ++i) out += " " + FormatPercent(rest[i]);
    return out;
  }
  std::string out = "loss " + FormatPercent(l.probability);
  if (l.model == LossModel::kBurst) out += " burst " + detail::FormatPlainNumber(l.meanBurst);
  return out;
}

std::string RateClause(const Rate& r) {
  // Without a rate the queue, scope, overhead and cell settings are not written.
  if (r.bitsPerSecond == 0) return "rate off";
  std::string out = "rate " + detail::FormatRate(r.bitsPerSecond);
  // A packet limit takes precedence over a byte limit. The byte limit is written only where it
  // differs from the default of a fresh Rate, so changing that default changes what existing text
  // means.
  if (r.queuePackets != 0) {
    out += " queue " + std::to_string(r.queuePackets);
  } else if (r.queueBytes != Rate{}.queueBytes) {
    out += " queue " + detail::FormatSize(r.queueBytes);
  }
  if (r.scope == RateScope::kShared) out += " shared";
  if (r.overheadBytes != 0) out += " overhead " + detail::FormatSize(r.overheadBytes);
  if (r.cellBytes != 0) out += " cell " + detail::FormatSize(r.cellBytes);
  return out;
}

std::string DuplicateClause(const double& share) { return "duplicate " + FormatPercent(share); }

std::string CorruptClause(const double& share) { return "corrupt " + FormatPercent(share); }

std::string SlotClause(const Slot& s) {
  // The maximum alone decides whether the slot is off; min, packets and bytes are then ignored.
  if (s.max == 0) return "slot off";
  std::string out = "slot " + FormatDuration(s.min);
  // Equal bounds are written once: 10 ms for both gives "slot 10ms", while 10 ms and 20 ms give
  // "slot 10ms 20ms".
  if (s.max != s.min) out += " " + FormatDuration(s.max);
  if (s.packets != 0) out += " packets " + std::to_string(s.packets);
  if (s.bytes != 0) out += " bytes " + detail::FormatSize(s.bytes);
  return out;
}

std::string ReorderClause(const Reorder& r) {
  std::string out = "reorder " + FormatPercent(r.probability);
  // The packet gap wins if both are set. The two forms stay distinct because a duration carries a
  // unit: "gap 5" against "gap 5ms".
  if (r.gapPackets != 0) {
    out += " gap " + std::to_string(r.gapPackets);
  } else if (r.gap != 0) {
    out += " gap " + FormatDuration(r.gap);
  }
  return out;
}

// A fault's chance, left out where it is certain.
std::string ChanceTail(double probability) { return probability == 1 ? "" : " " + FormatPercent(probability); }

// Both conditions may appear, each with its own "after", as in "reset after 64kB after 5s 25%".
std::string ResetClause(const Reset& r) {
  std::string out = "reset";
  if (r.afterBytes != 0) out += " after " + detail::FormatSize(r.afterBytes);
  if (r.afterTime != 0) out += " after " + FormatDuration(r.afterTime);
  return out + ChanceTail(r.probability);
}

std::string TimeoutClause(const Timeout& t) { return "timeout" + ChanceTail(t.probability); }

std::string CloseClause(const CloseAfter& c) {
  return "close after " + detail::FormatSize(c.afterBytes) + ChanceTail(c.probability);
}

std::string StallClause(const Stall& s) {
  std::string out = "stall " + FormatDuration(s.length);
  if (s.every != 0) out += " every " + FormatDuration(s.every);
  return out;
}

// One field of both directions: nothing where a direction keeps its default,
// one line without direction where both agree.
template <typename T>
void Field(const T& up, const T& down, std::string (*clause)(const T&), const std::string& indent, std::string* out) {
  // The default is a value-initialized T, so for delay, duplicate and corrupt it is 0. If up is 20
  // ms and down is 0, only "up delay 20ms" is written and the missing down line stands for the
  // default.
  const T none{};
  if (up == down) {
    if (!(up == none)) *out += indent + clause(up) + "\n";
    return;
  }
  if (!(up == none)) *out += indent + "up " + clause(up) + "\n";
  if (!(down == none)) *out += indent + "down " + clause(down) + "\n";
}

std::string Body(const Impairment& up, const Impairment& down, const std::string& indent) {
  std::string out;
  Field(up.delay, down.delay, DelayClause, indent, &out);
  Field(up.rate, down.rate, RateClause, indent, &out);
  Field(up.jitter, down.jitter, JitterClause, indent, &out);
  Field(up.loss, down.loss, LossClause, indent, &out);
  Field(up.duplicate, down.duplicate, DuplicateClause, indent, &out);
  Field(up.reorder, down.reorder, ReorderClause, indent, &out);
  Field(up.corrupt, down.corrupt, CorruptClause, indent, &out);
  Field(up.slot, down.slot, SlotClause, indent, &out);
  Field(up.reset, down.reset, ResetClause, indent, &out);
  Field(up.timeout, down.timeout, TimeoutClause, indent, &out);
  Field(up.close, down.close, CloseClause, indent, &out);
  Field(up.stall, down.stall, StallClause, indent, &out);
  return out;
}

std::string UseTail(const std::string& profile, Micros ramp) {
  std::string out = "use " + profile;
  if (ramp != 0) out += " ramp " + FormatDuration(ramp);
  return out;
}

// Unlike Field, this writes default values as well: an optional holding a delay of 0 gives "set
// delay 0us", since a patch must be able to put a value back to zero. An empty optional writes
// nothing, so one-sided patches keep their direction.
template <typename T>
void SetLines(const std::optional<T>& up, const std::optional<T>& down, std::string (*clause)(const T&),
              std::string* out) {
  if (up && down && *up == *down) {
    *out += "set " + clause(*up) + "\n";
    return;
  }
  if (up) *out += "set up " + clause(*up) + "\n";
  if (down) *out += "set down " + clause(*down) + "\n";
}

}  // namespace

// Any value other than kTcp gives "udp". The views refer to string literals and stay valid.
std::string_view ProtocolName(Protocol protocol) { return protocol == Protocol::kTcp ? "tcp" : "udp"; }

std::string FormatRoute(const Route& route) {
  std::string out = "route " + route.name + " " + std::string(ProtocolName(route.protocol)) + " listen " +
                    detail::FormatEndpoint(route.listen) + " upstream " + detail::FormatEndpoint(route.upstream);
  // Compared with the default of a fresh Route rather than with zero, so an idle timeout of 0 is
  // still written if the default is something else.
  if (route.idleTimeout != Route{}.idleTimeout) out += " idle " + FormatDuration(route.idleTimeout);
  return out;
}

std::string FormatProfile(const Profile& profile) {
  return "profile " + profile.name + "\n" + Body(profile.up, profile.down, "  ") + "end\n";
}

std::string FormatScript(const Script& script) {
  std::string out;
  // Presence decides here, so a seed of 0 is written too.
  if (script.seed) out += "seed " + std::to_string(*script.seed) + "\n";
  if (script.statsInterval != 0 || !script.statsFile.empty()) {
    out += "stats";
    if (script.statsInterval != 0) out += " every " + FormatDuration(script.statsInterval);
    if (!script.statsFile.empty()) out += " file \"" + script.statsFile + "\"";
    out += "\n";
  }
  if (script.memory) out += "memory " + detail::FormatSize(*script.memory) + "\n";
  for (const Route& r : script.routes) out += FormatRoute(r) + "\n";
  // FormatProfile ends its own last line, unlike FormatRoute, so no line feed is added.
  for (const Profile& p : script.profiles) out += FormatProfile(p);
  if (!script.startProfile.empty()) out += "start " + script.startProfile + "\n";
  for (const ScheduleEntry& e : script.schedule)
    out += "at " + FormatDuration(e.at) + " " + UseTail(e.profile, e.ramp) + "\n";
  return out;
}

std::string FormatMessage(const Message& message) {
  std::string out;
  for (const Command& c : message.commands) {
    switch (c.kind) {
      case Command::Kind::kUse:
        out += UseTail(c.profile, c.ramp) + "\n";
        break;
      case Command::Kind::kSet:
        // One set command can spread over many lines, up to two per impairment, and an empty patch
        // writes none.
        SetLines(c.patch.up.delay, c.patch.down.delay, DelayClause, &out);
        SetLines(c.patch.up.rate, c.patch.down.rate, RateClause, &out);
        SetLines(c.patch.up.jitter, c.patch.down.jitter, JitterClause, &out);
        SetLines(c.patch.up.loss, c.patch.down.loss, LossClause, &out);
        SetLines(c.patch.up.duplicate, c.patch.down.duplicate, DuplicateClause, &out);
        SetLines(c.patch.up.reorder, c.patch.down.reorder, ReorderClause, &out);
        SetLines(c.patch.up.corrupt, c.patch.down.corrupt, CorruptClause, &out);
        SetLines(c.patch.up.slot, c.patch.down.slot, SlotClause, &out);
        SetLines(c.patch.up.reset, c.patch.down.reset, ResetClause, &out);
        SetLines(c.patch.up.timeout, c.patch.down.timeout, TimeoutClause, &out);
        SetLines(c.patch.up.close, c.patch.down.close, CloseClause, &out);
        SetLines(c.patch.up.stall, c.patch.down.stall, StallClause, &out);
        break;
      case Command::Kind::kDefine:
        out += FormatProfile(c.definition);
        break;
      case Command::Kind::kScheduleClear:
        out += "schedule clear\n";
        break;
      case Command::Kind::kScheduleAdd:
        out += "schedule at " + FormatDuration(c.entry.at) + " " + UseTail(c.entry.profile, c.entry.ramp) + "\n";
        break;
      case Command::Kind::kStats:
        out += "stats\n";
        break;
      case Command::Kind::kStatsReset:
        out += "stats reset\n";
        break;
    }
  }
  return out;
}

}  // namespace wanscript

/*
 * Turns a controller's text into changes of the profile in force, the profile list, the schedule
 * and the statistics. Handle parses the text against the known profiles and the room left, refuses
 * clauses that the active path would drop, and gives the message to Apply with one reading of the
 * clock. Apply changes m_profile, the controller's own copy; the loops learn of it when Publish
 * puts it on the engine's board. Schedule entries come in through Use instead and are published at
 * once. m_index holds positions in m_profiles, so the two must change together.
 */
#include "emulator/message_applier.h"

#include <algorithm>

#include "wanscript/parser.h"
#include "wanscript/ranges.h"

namespace nwemu {
namespace {

// Status 2 tells a host that the text was well formed but named something
// unknown or a value out of range; 1 that it did not parse at all.
std::int32_t RejectionStatus(const wanscript::ParseError& error) {
  return error.kind == wanscript::ErrorKind::kInvalid ? 2 : 1;
}

// The first clause of a message that `lister` finds in what its commands
// define or set, with `why` it would be left out silently; empty if none.
std::string UnappliedClauses(const wanscript::Message& message,
                             std::string (*lister)(const wanscript::Impairment&), const char* why) {
  using Kind = wanscript::Command::Kind;
  for (const auto& command : message.commands) {
    std::string clauses;
    if (command.kind == Kind::kDefine) {
      clauses = lister(command.definition.up);
      if (clauses.empty()) clauses = lister(command.definition.down);
    } else if (command.kind == Kind::kSet) {
      // The patch is laid on a default Impairment, not on the profile in force, so the lister
      // judges what this command brings and not what was set earlier. Once `up` has named
      // something, `down` is not listed.
      for (const auto* patch : {&command.patch.up, &command.patch.down}) {
        wanscript::Impairment changed;
        wanscript::Apply(*patch, &changed);
        if (clauses.empty()) clauses = lister(changed);
      }
    }
    if (!clauses.empty()) return clauses + why;
  }
  return {};
}

// What a proxy route would silently leave out of a message.
std::string ProxyProblem(const wanscript::Message& message) {
  return UnappliedClauses(message, PacketOnlyClauses,
                          " has no effect on proxy routes (only on the packet path of the command form)");
}

// What the packet path would silently leave out of a message: it breaks no
// connections.
std::string PacketPathProblem(const wanscript::Message& message) {
  return UnappliedClauses(message, ConnectionFaultClauses, " has no effect on the packet path (only on proxy TCP routes)");
}

}  // namespace

std::string PacketOnlyClauses(const wanscript::Impairment& impairment) {
  std::string out;
  // Puts ", " before every name but the first: corruption and a cell size together give "corrupt,
  // rate cell".
  const auto add = [&out](const char* name) { out += (out.empty() ? "" : ", ") + std::string(name); };
  if (impairment.corrupt != 0) add("corrupt");
  if (impairment.rate.overheadBytes != 0) add("rate overhead");
  if (impairment.rate.cellBytes != 0) add("rate cell");
  if (impairment.rate.queuePackets != 0) add("a queue in packets");
  if (impairment.loss.model == wanscript::LossModel::kState) add("loss state");
  if (impairment.slot.max != 0) add("slot");
  return out;
}

std::string ConnectionFaultClauses(const wanscript::Impairment& impairment) {
  std::string out;
  const auto add = [&out](const char* name) { out += (out.empty() ? "" : ", ") + std::string(name); };
  if (impairment.reset.probability != 0) add("reset");
  if (impairment.timeout.probability != 0) add("timeout");
  if (impairment.close.probability != 0) add("close");
  if (impairment.stall.length != 0) add("stall");
  return out;
}

MessageApplier::MessageApplier(Engine& engine, std::vector<wanscript::Profile> profiles, const std::string& start)
    : m_engine(engine),
      m_profiles(std::move(profiles)),
      m_schedule(engine.Io(), engine.Start(), [this](const wanscript::ScheduleEntry& entry) {
        Use(entry.profile, FromMicros(entry.ramp), Now());
        Publish();
      }) {
  // Positions rather than pointers, because a later define can grow m_profiles and move its
  // elements. Of two profiles with one name, emplace keeps the first.
  for (std::size_t i = 0; i < m_profiles.size(); ++i) m_index.emplace(m_profiles[i].name, i);
  if (const auto* profile = Find(start)) {
    m_profile.Use(*profile, m_engine.Start(), 0);
    Publish();
  }
}

// The pointer is into m_profiles and dies when a define appends to it, so use it at once and do
// not keep it.
const wanscript::Profile* MessageApplier::Find(std::string_view name) const {
  const auto found = m_index.find(std::string(name));
  return found == m_index.end() ? nullptr : &m_profiles[found->second];
}

Reply MessageApplier::Handle(std::string_view text) {
  using wanscript::limits::kMaxProfiles;
  using wanscript::limits::kMaxScheduleEntries;
  wanscript::MessageContext context;
  context.isKnown = [this](std::string_view name) { return Find(name) != nullptr; };
  context.knownNames = [this] {
    std::vector<std::string_view> names;
    names.reserve(m_profiles.size());
    for (const auto& p : m_profiles) names.push_back(p.name);
    return names;
  };
  // The subtraction is unsigned: without the min, a script that already holds more than
  // kMaxProfiles would wrap to an enormous room instead of 0. The schedule's room below is worked
  // out the same way.
  context.profileRoom = kMaxProfiles - std::min(kMaxProfiles, m_profiles.size());
  context.scheduleRoom = kMaxScheduleEntries - std::min(kMaxScheduleEntries, m_schedule.Pending());
  context.scheduleLimit = kMaxScheduleEntries;
  wanscript::Message message;
  wanscript::ParseError error;
  if (!wanscript::ParseMessageWith(text, context, &message, &error)) {
    ++m_rejected;
    return Reply{RejectionStatus(error), error.Format(), false};
  }
  // Checked over the whole message before Apply runs, so a refused clause in the last command also
  // keeps the first from taking effect.
  if (std::string problem = m_packetPath ? PacketPathProblem(message) : ProxyProblem(message); !problem.empty()) {
    ++m_rejected;
    return Reply{2, std::move(problem), false};
  }
  return Apply(message, Now());
}

void MessageApplier::Use(const std::string& profile, Nanos ramp, Nanos now) {
  if (const auto* found = Find(profile)) {
    // ProfileState::Use takes the time before the ramp, the reverse of this class's own Use. A
    // name that is not found leaves the profile in force as it was.
    m_profile.Use(*found, now, ramp);
  }
}

Reply MessageApplier::Apply(const wanscript::Message& message, Nanos now) {
  using Kind = wanscript::Command::Kind;
  Reply reply;
  // The message's changes are posted together, once, before anything that
  // reads the statistics: every loop sees them at one instant.
  bool changed = false;
  const auto post = [this, &changed] {
    if (changed) Publish();
    changed = false;
  };
  for (const auto& command : message.commands) {
    switch (command.kind) {
      case Kind::kUse:
        Use(command.profile, FromMicros(command.ramp), now);
        changed = true;
        break;
      case Kind::kSet:
        m_profile.Set(command.patch, now);
        changed = true;
        break;
      case Kind::kDefine: {
        // The position offered is the one push_back fills next: with 3 profiles a new name gets 3.
        // For a known name emplace changes nothing and `at` leads to the existing entry, which is
        // overwritten in place.
        const auto [at, added] = m_index.emplace(command.definition.name, m_profiles.size());
        if (added) {
          m_profiles.push_back(command.definition);
        } else {
          m_profiles[at->second] = command.definition;
        }
        // Redefining the profile in force changes the traffic at once.
        if (m_profile.Name() == command.definition.name) {
          m_profile.Use(command.definition, now, 0);
          changed = true;
        }
        break;
      }
      case Kind::kScheduleClear:
        m_schedule.Clear();
        break;
      case Kind::kScheduleAdd:
        m_schedule.Add(command.entry);
        break;
      case Kind::kStats:
        post();
        // Without interval windows, each `stats` ends the current window itself. It does so before
        // the merge, with the message's own `now`, so that the JSON below is built from windows
        // closed at one time.
        if (!m_engine.Statistics().WindowsByInterval()) {
          m_engine.EveryLoopsStatistics([now](Stats& stats) { stats.CloseWindow(now); });
        }
        // The newline goes between two answers only, so the text of a single `stats` has none at
        // its end.
        if (reply.hasStats) reply.text += '\n';
        reply.text += m_engine.MergedStatistics().Json(now, m_profile.Name());
        reply.hasStats = true;
        break;
      case Kind::kStatsReset:
        // Changes made earlier in the message are posted before the counters restart, so counting
        // begins anew with them in force.
        post();
        m_engine.EveryLoopsStatistics([now](Stats& stats) { stats.Reset(now); });
        break;
    }
  }
  // Posts what was changed after the last `stats` or reset; without it a message of only `use` or
  // `set` would not reach the loops.
  post();
  return reply;
}

}  // namespace nwemu

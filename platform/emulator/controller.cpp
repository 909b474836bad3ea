/*
 * Turns host messages and due schedule entries into changes of the engine's profile and
 * statistics. A message is parsed as a whole before Apply runs its commands in order, so one that
 * does not parse applies none of them. Both paths find profiles by name in the same list, which a
 * define command can change.
 */
#include "controller.h"

#include <algorithm>

#include "wanscript/parser.h"

namespace nwemu {
namespace {

// Status 2 tells a host that the text was well formed but named something
// unknown or a value out of range; 1 that it did not parse at all.
std::int32_t RejectionStatus(const wanscript::ParseError& error) {
  return error.kind == wanscript::ErrorKind::kInvalid ? 2 : 1;
}

}  // namespace

// The schedule's callback passes a name to Use, which looks it up when the entry fires: a profile
// redefined in the meantime takes effect in its new form.
Controller::Controller(Engine& engine, std::vector<wanscript::Profile> profiles, const std::string& start)
    : m_engine(engine),
      m_profiles(std::move(profiles)),
      m_schedule(engine.Io(), engine.Start(), [this](const wanscript::ScheduleEntry& entry) {
        Use(entry.profile, FromMicros(entry.ramp), Now());
      }) {
  // The start profile counts from the engine's start, without a ramp. A name that is not in the
  // list leaves the engine's initial profile in force.
  if (const auto* profile = wanscript::FindProfile(m_profiles, start)) {
    m_engine.Profile().Use(*profile, m_engine.Start(), 0);
  }
}

Reply Controller::Handle(std::string_view text) {
  wanscript::Message message;
  wanscript::ParseError error;
  if (!wanscript::ParseMessage(text, m_profiles, &message, &error)) {
    ++m_rejected;
    return Reply{RejectionStatus(error), error.Format(), false};
  }
  // The clock is read once, so all commands of a message act at the same instant.
  return Apply(message, Now());
}

void Controller::Use(const std::string& profile, Nanos ramp, Nanos now) {
  // An unknown name changes nothing and is not reported.
  if (const auto* found = wanscript::FindProfile(m_profiles, profile)) {
    m_engine.Profile().Use(*found, now, ramp);
  }
}

Reply Controller::Apply(const wanscript::Message& message, Nanos now) {
  using Kind = wanscript::Command::Kind;
  Reply reply;
  auto& stats = m_engine.Statistics();
  for (const auto& command : message.commands) {
    switch (command.kind) {
      case Kind::kUse:
        Use(command.profile, FromMicros(command.ramp), now);
        break;
      case Kind::kSet:
        m_engine.Profile().Set(command.patch, now);
        break;
      case Kind::kDefine: {
        const auto existing =
            std::find_if(m_profiles.begin(), m_profiles.end(),
                         [&](const wanscript::Profile& p) { return p.name == command.definition.name; });
        // Replaced in place, so a redefinition adds no second entry of that name. A later use in
        // the same message already finds the new one.
        if (existing != m_profiles.end()) {
          *existing = command.definition;
        } else {
          m_profiles.push_back(command.definition);
        }
        // Redefining the profile in force changes the traffic at once.
        if (m_engine.Profile().Name() == command.definition.name) {
          m_engine.Profile().Use(command.definition, now, 0);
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
        // Unless windows close by interval, each stats command ends the current one, before its
        // report is built.
        if (!stats.WindowsByInterval()) stats.CloseWindow(now);
        // The newline goes only between reports: two stats commands give "A\nB", with none at the
        // end.
        if (reply.hasStats) reply.text += '\n';
        reply.text += stats.Json(now, m_engine.Profile().Name());
        reply.hasStats = true;
        break;
      case Kind::kStatsReset:
        stats.Reset(now);
        break;
    }
  }
  return reply;
}

}  // namespace nwemu

/*
 * Turns the schedule text into sorted profile switches and those into back-to-back phases, then
 * builds, sends and books the controller messages that go with them. Parsing comes first, then the
 * check against the script's profiles and the run's length, then the planning, which relies on the
 * sorted order. Messages go out through a function the caller gives. Each delivery is counted in a
 * phase's statistics, and the figures in a reply go to a phase's emulator totals or, for a poll,
 * to a time series.
 */
#include "traffic/test_controller.h"

#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

#include "channel/stats_reply.h"
#include "traffic/options.h"
#include "wanscript/units.h"
#include "wanscript/parser.h"

namespace nwtraffic {
namespace {

// Picks the largest unit that divides the time evenly, so nothing is rounded: 2000000 gives 2s,
// 1500000 gives 1500ms, 1500 gives 1500us and 0 gives 0s.
std::string FormatUs(std::int64_t us) {
  char text[32];
  if (us % 1'000'000 == 0) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(us / 1'000'000));
  } else if (us % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lldms", static_cast<long long>(us / 1000));
  } else {
    std::snprintf(text, sizeof text, "%lldus", static_cast<long long>(us));
  }
  return text;
}

}  // namespace

std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so that an escape can't be mistaken for typed text: a new
    // line becomes \x0a and a backslash \x5c.
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out.push_back(c);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      out += code;
    }
  }
  return out;
}

bool ParseDuration(std::string_view text, std::int64_t* us, std::string* problem) {
  // Up to about 31 years.
  const auto read = wanscript::detail::ReadDuration(text, "a time", 0, 1'000'000'000'000'000);
  if (!read.value) {
    if (problem != nullptr) *problem = read.problem;
    return false;
  }
  *us = *read.value;
  return true;
}

// Cuts the text into entries in one pass, then sorts them and compares neighbours. `out` is
// written only on success.
bool ParseSchedule(std::string_view text, SwitchPlan* out, std::string* error) {
  // Each entry as written, for the line that names it.
  struct Written {
    Switch step;
    int entry = 0;
    // A view into `text`, good only while that lives. `entry` keeps the number as written, which
    // the sort would otherwise lose.
    std::string_view item;
  };
  std::vector<Written> written;
  std::size_t at = 0;
  int entry = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '#') {
      while (at < text.size() && text[at] != '\n') ++at;
      continue;
    }
    if (c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != ',' && text[end] != '#' &&
           std::isspace(static_cast<unsigned char>(text[end])) == 0) {
      ++end;
    }
    const std::string_view item = text.substr(at, end - at);
    at = end;
    ++entry;
    const std::size_t colon = item.find(':');
    Switch step;
    // The first colon splits the entry, so a profile name may hold further colons; an empty time
    // or profile is refused here.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) {
      *error = "--schedule: entry " + std::to_string(entry) + " '" + Escaped(item) +
               "' is not TIME:PROFILE (e.g. 0s:lan,5s:dsl)";
      return false;
    }
    std::string problem;
    if (!ParseDuration(item.substr(0, colon), &step.atUs, &problem)) {
      *error = "--schedule: entry " + std::to_string(entry) + ": " + problem;
      return false;
    }
    step.profile = std::string(item.substr(colon + 1));
    written.push_back({std::move(step), entry, item});
  }
  if (written.empty()) {
    *error = "--schedule: no entries (e.g. 0s:lan,5s:dsl)";
    return false;
  }
  // The script's own rule for `at` lines.
  wanscript::OrderByTime(written, [](const Written& w) { return w.step.atUs; });
  SwitchPlan schedule;
  for (std::size_t i = 0; i < written.size(); ++i) {
    // The script would keep the later of two entries at one time in force;
    // here each entry begins a phase, and one that lasts no time measures
    // nothing, so the two are refused rather than one dropped unseen.
    if (i > 0 && written[i].step.atUs == written[i - 1].step.atUs) {
      *error = "--schedule: entries " + std::to_string(written[i - 1].entry) + " '" + Escaped(written[i - 1].item) +
               "' and " + std::to_string(written[i].entry) + " '" + Escaped(written[i].item) + "' are both at " +
               FormatUs(written[i].step.atUs) + ": each entry begins a phase, so every time must differ";
      return false;
    }
    // The move takes the profile string but leaves atUs readable, and the next pass still compares
    // with it.
    schedule.switches.push_back(std::move(written[i].step));
  }
  *out = std::move(schedule);
  return true;
}

bool LoadSchedule(const std::string& argument, SwitchPlan* out, std::string* error) {
  if (argument.empty() || argument.front() != '@') return ParseSchedule(argument, out, error);
  const std::string path = argument.substr(1);
  std::string text, why;
  if (!ReadTextFile(path, &text, &why)) {
    *error = "--schedule: " + why;
    return false;
  }
  if (!ParseSchedule(text, out, error)) {
    *error = Escaped(path) + ": " + *error;
    return false;
  }
  return true;
}

bool CheckSchedule(const SwitchPlan& schedule, const std::vector<wanscript::Profile>& profiles,
                   std::int64_t durationUs, std::string* error) {
  for (const Switch& step : schedule.switches) {
    if (wanscript::FindProfile(profiles, step.profile) == nullptr) {
      std::string known;
      for (const wanscript::Profile& profile : profiles) known += (known.empty() ? "" : ", ") + profile.name;
      *error = "--schedule: unknown profile '" + Escaped(step.profile) + "' (the script has " +
               (known.empty() ? std::string("none") : known) + ")";
      return false;
    }
    // A switch at the very end would open a phase of no length: in a run of 10s, 10s:dsl is
    // refused.
    if (step.atUs >= durationUs) {
      *error = "--schedule: " + FormatUs(step.atUs) + ":" + Escaped(step.profile) + " is not before the end of the run (--duration " +
               FormatUs(durationUs) + ")";
      return false;
    }
  }
  return true;
}

// Needs the switches in time order. Each phase is first given the run's end, which the next switch
// then cuts back: start profile lan with 5s:dsl and 10s:3g over 15s gives lan 0-5s, dsl 5-10s and
// 3g 10-15s, with lan not marked as switched.
std::vector<PhasePlan> PlanPhases(const SwitchPlan& schedule, const std::string& startProfile,
                                  std::int64_t durationUs) {
  std::vector<PhasePlan> phases;
  if (schedule.switches.empty() || schedule.switches.front().atUs > 0) {
    phases.push_back({startProfile, 0, durationUs, false});
  }
  for (const Switch& step : schedule.switches) {
    if (!phases.empty()) phases.back().endUs = step.atUs;
    phases.push_back({step.profile, step.atUs, durationUs, true});
  }
  return phases;
}

std::size_t PhaseAt(const std::vector<PhasePlan>& phases, std::int64_t elapsedUs) {
  // A phase's start belongs to it and not to the one before: with starts at 0 and 5s, exactly 5s
  // gives 1. An empty list also gives 0, which is then no valid index.
  std::size_t index = 0;
  while (index + 1 < phases.size() && elapsedUs >= phases[index + 1].startUs) ++index;
  return index;
}

std::string StartMessage(const PhasePlan& first, bool clearSchedule) {
  std::string message = clearSchedule ? "stats reset\nschedule clear" : "stats reset";
  // A first phase that runs on the start profile needs no `use`, unless the script's schedule is
  // being cleared and the profile has a name.
  if (first.switched || (clearSchedule && !first.profile.empty())) message += "\nuse " + first.profile;
  return message;
}

// The order matters: the ending phase's figures are asked for before the reset wipes them, and the
// profile changes last.
std::string SwitchMessage(const std::string& profile) { return "stats\nstats reset\nuse " + profile; }

bool ReadEmulatorStats(std::string_view json, EmulatorPhase* out, EmulatorPoll* poll) {
  nwchan::StatsReply stats;
  if (!nwchan::ReadStatsReply(json, &stats)) return false;
  const std::uint64_t count = stats.late.count;
  out->replies += 1;
  out->lateCount += count;
  // Weighted by count, so that dividing by lateCount gives a mean of the medians: a count of 100
  // at 4 and one of 300 at 8 sum to 2800, which over 400 is 7. The p99 and the maximum keep the
  // largest value instead.
  out->lateP50Sum += stats.late.p50 * count;
  out->lateP99 = std::max(out->lateP99, stats.late.p99);
  out->lateMax = std::max(out->lateMax, stats.late.max);
  if (poll != nullptr) poll->lateP99Us = stats.late.p99;
  for (const nwchan::RouteFigures& route : stats.routes) {
    for (const nwchan::DirectionFigures* side : {&route.up, &route.down}) {
      out->dropped += side->dropped;
      (side == &route.up ? out->bytesUp : out->bytesDown) += side->bytes;
      if (poll != nullptr) {
        // Queue and rate add up over all routes and both directions, so `poll` must come in fresh;
        // negative figures count as 0.
        poll->queueBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(side->queueBytes, 0));
        poll->rateKbit += std::max(side->rateKbit, 0.0);
      }
    }
  }
  return true;
}

namespace {

// Counts one delivered message into `counted`; true when it was applied.
bool Book(const Delivery& delivery, PhaseStats* counted) {
  ++counted->messagesSent;
  if (!delivery.handled) {
    ++counted->messagesUnhandled;
    // Only the first reason is kept; later failures raise the counters alone.
    if (counted->rejectReason.empty()) counted->rejectReason = "no handler took the controller message";
    return false;
  }
  if (delivery.status == 0) return true;
  ++counted->messagesRejected;
  if (counted->rejectReason.empty()) {
    counted->rejectReason = delivery.status > 0
                                ? (delivery.reply.empty() ? "rejected, no reason given" : delivery.reply)
                                : "host transport error " + std::to_string(delivery.status);
  }
  return false;
}

}  // namespace

bool SendControl(const DeliverFn& deliver, const std::string& message, PhaseStats* counted, PhaseStats* statsOf) {
  const Delivery delivery = deliver(message);
  if (!Book(delivery, counted)) return false;
  // The message counts as applied even if its reply holds no readable statistics.
  if (statsOf != nullptr && !delivery.reply.empty()) ReadEmulatorStats(delivery.reply, &statsOf->emulator);
  return true;
}

void PollEmulator(const DeliverFn& deliver, std::int64_t atUs, PhaseStats* counted, TimeSeries* series) {
  const Delivery delivery = deliver(std::string(kFinalMessage));
  if (!Book(delivery, counted)) return;
  // Takes the totals and is dropped, so that a poll adds nothing to the phase's own figures.
  EmulatorPhase ignored;
  EmulatorPoll poll;
  if (ReadEmulatorStats(delivery.reply, &ignored, &poll)) series->Poll(atUs, poll);
}

}  // namespace nwtraffic

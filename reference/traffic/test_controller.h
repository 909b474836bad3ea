// The test controller's side of a traffic run: the --schedule of profile
// switches, the phases it makes of the run, and the controller messages a
// load thread delivers through the plug-in's relay at each switch.
//
// A load thread delivers its own messages (the host calls the handlers the
// thread registered, on that thread), so there is no controller thread: the
// phases are a function of the time since the run began, and every thread
// sends the switch when it sees the clock pass it, between two requests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "traffic/phases.h"
#include "wanscript/model.h"

namespace nwtraffic {

struct Switch {
  std::int64_t atUs = 0;  // from the start of the traffic
  std::string profile;
  bool operator==(const Switch&) const = default;
};

struct SwitchPlan {
  std::vector<Switch> switches;
};

// `text` with every byte outside printable ASCII as \xNN, for an error line.
std::string Escaped(std::string_view text);

// A time as the script writes one ("10s", "500ms", "250us", "1.5s"): a unit
// is needed. False with the reason in `problem`.
bool ParseDuration(std::string_view text, std::int64_t* us, std::string* problem = nullptr);

// The text of --schedule: "0s:lan,5s:dsl,10s:3g"; entries may also be apart
// by blanks or new lines, and a # starts a comment to the end of the line
// (for @FILE). The entries may be written in any order: they are sorted by
// time, as the script sorts its `at` lines; two at one time are refused (each
// begins a phase). Checks the form and the times only.
bool ParseSchedule(std::string_view text, SwitchPlan* out, std::string* error);
// --schedule's argument: the text itself, or @FILE for a file holding it.
bool LoadSchedule(const std::string& argument, SwitchPlan* out, std::string* error);
// Checks the profiles against the script's and the times against the run's
// length.
bool CheckSchedule(const SwitchPlan& schedule, const std::vector<wanscript::Profile>& profiles,
                   std::int64_t durationUs, std::string* error);

struct PhasePlan {
  std::string profile;  // as the emulator knows it; empty: the script's start had none
  std::int64_t startUs = 0, endUs = 0;
  bool switched = false;  // the phase begins with a `use` message
};

// The phases of a run of `durationUs`: before the first switch (if it is not
// at 0), the script's start profile; then one phase per switch.
std::vector<PhasePlan> PlanPhases(const SwitchPlan& schedule, const std::string& startProfile,
                                  std::int64_t durationUs);
// The phase that holds `elapsedUs` (the last one past its end).
std::size_t PhaseAt(const std::vector<PhasePlan>& phases, std::int64_t elapsedUs);

// What delivering one controller message through the relay came to.
struct Delivery {
  bool handled = false;     // a handler of the thread took it
  std::int32_t status = 0;  // the ack's status: 0 applied, > 0 rejected, < 0 the host's transport error
  std::string reply;        // the reason of a rejection, or the statistics JSON
};
using DeliverFn = std::function<Delivery(const std::string& message)>;

// The messages of a thread's run: at its start, at each switch, at its end.
// With `clearSchedule` the start also drops the script's own `at` switches
// (and puts the first phase's profile in force, whatever they did before).
std::string StartMessage(const PhasePlan& first, bool clearSchedule = false);
std::string SwitchMessage(const std::string& profile);
inline constexpr std::string_view kFinalMessage = "stats";

// Parses one statistics reply into `out` (adds to it). False when the reply
// is not the statistics JSON.
bool ReadEmulatorStats(std::string_view json, EmulatorPhase* out, EmulatorPoll* poll = nullptr);

// Sends `message` on the calling thread and books it: counts into
// `counted`, statistics in the reply into `statsOf` (the phase that ended).
// True when the emulator applied it.
bool SendControl(const DeliverFn& deliver, const std::string& message, PhaseStats* counted, PhaseStats* statsOf);
// A `stats` poll in the middle of a phase: its figures go to `series` at
// `atUs`; the phase's own statistics are left to its end. Counted as a
// controller message of `counted`.
void PollEmulator(const DeliverFn& deliver, std::int64_t atUs, PhaseStats* counted, TimeSeries* series);

}  // namespace nwtraffic

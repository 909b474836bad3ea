/*
 * Declares the traffic options and turns their values into the plan a run follows. AddOptions ties
 * the options to fields of Options, which CLI11 fills while parsing; Prepare then reads that
 * struct and leaves single checks to the helpers for kind, size, script and files. The order
 * inside Prepare matters, since the script supplies the profiles that the schedule, the mix and
 * the thresholds are checked against. Prepare builds a local plan and assigns the caller's only on
 * success; a failure leaves one message in the error string.
 */
#include "traffic/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "traffic/thresholds.h"
#include "wanscript/option_values.h"
#include "wanscript/parser.h"

namespace nwtraffic {
namespace {

constexpr const char* kGroup = "Traffic";

double Ms(wanscript::Micros us) { return static_cast<double>(us) / 1000.0; }

// A count option read by the script's reader into `into`; a bad value is its
// one line, as CLI11's usage error.
template <typename Int>
std::function<void(const std::string&)> CountInto(const char* name, Int* into, std::uint64_t min, std::uint64_t max) {
  // The lambda runs later, during parsing, so it keeps copies of the name and into pointers, and
  // what they point to must still exist then. The cast loses nothing as long as max fits Int, as
  // it does for the calls below: at most 65535 into an int, and the full 64-bit range into the
  // seed.
  return [name, into, min, max](const std::string& text) {
    std::uint64_t value = 0;
    std::string error;
    if (!wanscript::ReadOptionCount(name, text, min, max, &value, &error)) throw CLI::ValidationError(error);
    *into = static_cast<Int>(value);
  };
}

}  // namespace

// CLI11 keeps references to the fields bound here and the callbacks capture options by reference,
// so options must outlive the parsing of app. Values that can be judged alone are refused during
// parsing; those that need the script, the kind or another option wait for Prepare.
void AddOptions(CLI::App& app, Options& options) {
  app.add_option("--traffic", options.traffic,
                 "traffic each load thread sends through its emulator: tcp-rr (request and echo), "
                 "tcp-bulk (one-way transfer), udp (numbered datagrams), http (GET), none")
      ->check(CLI::IsMember({"tcp-rr", "tcp-bulk", "udp", "http", "none"}))
      ->type_name("KIND")
      ->group(kGroup)
      ->capture_default_str();
  app.add_option("--size", options.size, "tcp-rr request and udp datagram size, as the script writes sizes: B, kB, MB (kB = 1000 B), KiB, MiB")
      ->type_name("SIZE")
      ->group(kGroup)
      ->capture_default_str();
  app.add_option_function<std::string>("--connections", CountInto("--connections", &options.connections, 1, 64),
                                       "tcp-rr and tcp-bulk connections per load thread, 1 to 64 (default 1)")
      ->type_name("N")
      ->group(kGroup);
  app.add_option_function<std::string>(
         "--rate",
         [&options](const std::string& text) {
           std::string error;
           if (!wanscript::ReadOptionNumber("--rate", text, 1, 100000, &options.rate, &error)) {
             throw CLI::ValidationError(error);
           }
         },
         "udp datagrams per second per load thread, a plain number 1 to 100000 (default 200)")
      ->type_name("N")
      ->group(kGroup);
  app.add_option("--path", options.path, "http path: /1k, /64k, /1m or /bytes/N on the own upstream")
      ->type_name("PATH")
      ->group(kGroup)
      ->capture_default_str();
  app.add_option("--direction", options.direction, "tcp-bulk: down (upstream to client) or up")
      ->check(CLI::IsMember({"down", "up"}))
      ->type_name("down|up")
      ->group(kGroup)
      ->capture_default_str();
  app.add_option("--target", options.target,
                 "HOST:PORT of your own upstream service instead of netwarp-host's (tcp-rr needs an echo, "
                 "http an HTTP server)")
      ->type_name("HOST:PORT")
      ->group(kGroup);
  app.add_option_function<std::string>("--upstream-port", CountInto("--upstream-port", &options.upstreamPort, 0, 65535),
                                       "port of netwarp-host's own upstream server, 0 to 65535 (0: any free one)")
      ->type_name("PORT")
      ->group(kGroup);
  app.add_option_function<std::string>(
         "--upstream-loops", CountInto("--upstream-loops", &options.upstreamLoops, 1, 256),
         "event loops of netwarp-host's own upstream servers, 1 to 256 (default: the cores it may use, at most 16, "
         "and no more than the load threads)")
      ->type_name("N")
      ->group(kGroup);
  // The each callback notes that the option was present, which the text alone cannot show: without
  // it, --schedule '' would look the same as no --schedule, and Prepare could not refuse it.
  app.add_option("--schedule", options.schedule,
                 "profile switches, TIME:PROFILE,... (e.g. 0s:lan,5s:dsl,10s:3g) or @FILE; profiles of the script; "
                 "in any order, sorted by time as the script sorts its `at` lines (no two at one time). "
                 "Each phase must last at least one round trip of its profile; the script's own `at` lines are "
                 "cleared from the emulators (with a warning)")
      ->each([&options](const std::string&) { options.scheduleGiven = true; })
      ->type_name("TIME:PROFILE,...|@FILE")
      ->group(kGroup);
  app.add_option("--duration", options.duration, "length of the traffic run, as the script writes times: us, ms, s (e.g. 10s, 1500ms)")
      ->type_name("TIME")
      ->group(kGroup)
      ->capture_default_str();
  // CLI11 throws when a name is added twice, so a host with its own --json has to register it
  // before calling this. options.json then stays empty and Prepare checks no JSON path.
  if (app.get_option_no_throw("--json") == nullptr) {
    app.add_option("--json", options.json, "write the results as JSON to FILE (- for standard output)")->type_name("FILE|-")->group(kGroup);
  }
  app.add_option("--report", options.report, "write the results as one self-contained HTML page")->type_name("FILE.html")
      ->group(kGroup);
  app.add_option("--csv", options.csv,
                 "write one row per phase as CSV to FILE (- for standard output): requests, errors, goodput in "
                 "bit/s, round trip percentiles in us, what was configured, the spread across load threads")
      ->type_name("FILE|-")
      ->group(kGroup);
  app.add_option("--mix", options.mix,
                 "a population of networks for the start of the run, PROFILE:SHARE%,... (e.g. "
                 "cable:50%,dsl:30%,3g:20%): each load thread is given one of the script's profiles, shares adding up "
                 "to 100%; --schedule switches every thread at its later times (not at 0s); the summary, JSON, CSV and "
                 "page show one phase per profile group")
      ->type_name("PROFILE:SHARE%,...")
      ->group(kGroup);
  app.add_option_function<std::string>("--seed", CountInto("--seed", &options.seed, 0, ~std::uint64_t{0}),
                                       "deals the --mix profiles to the load threads: the same seed, the same threads, "
                                       "a whole number (default 1)")
      ->type_name("N")
      ->group(kGroup);
  app.add_option("--threshold", options.thresholds,
                 "a limit on a phase figure, [PROFILE:]FIGURE<VALUE or >VALUE (also <=, >=), e.g. 'rtt_p99<200ms', "
                 "'3g:goodput>1.5mbit', 'loss<1%'; figures rtt_p50 rtt_p90 rtt_p99 rtt_max ttfb_p50 ttfb_p99, goodput "
                 "(steady, per load thread), loss, req_s, errors, with values as the script writes them; repeatable; a crossed "
                 "one makes the exit status 5")
      ->type_name("EXPR")
      ->group(kGroup);
  app.add_option("--script", options.script,
                 "WAN emulation script for the emulators (default: the one they read, dat/gx_wan_emulation.usr)")
      ->type_name("FILE")
      ->group(kGroup);
}

// The upper limit is 64,000,000 bytes, so 64MB is accepted while 64MiB, which is 67,108,864 bytes,
// is refused. problem may be null when the caller needs no reason.
bool ParseSize(const std::string& text, std::uint64_t* bytes, std::string* problem) {
  std::string error;
  if (!wanscript::ReadOptionSize("--size", text, 1, 64ULL * 1000 * 1000, bytes, &error)) {
    if (problem != nullptr) *problem = error;
    return false;
  }
  return true;
}

// Compares with KindName instead of holding the spellings a second time. A new kind has to be
// added to this list as well as to the switch in KindName, or its name will not parse. On false,
// kind is left untouched.
bool ParseKind(const std::string& text, TrafficKind* kind) {
  for (TrafficKind k : {TrafficKind::kNone, TrafficKind::kTcpRr, TrafficKind::kTcpBulk, TrafficKind::kUdp,
                        TrafficKind::kHttp}) {
    if (text == KindName(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind left out. A value without a case of its own comes out as "none".
const char* KindName(TrafficKind kind) {
  switch (kind) {
    case TrafficKind::kTcpRr:
      return "tcp-rr";
    case TrafficKind::kTcpBulk:
      return "tcp-bulk";
    case TrafficKind::kUdp:
      return "udp";
    case TrafficKind::kHttp:
      return "http";
    case TrafficKind::kNone:
      break;
  }
  return "none";
}

// Converts the script's units to those of the report: a delay of 15000 us becomes 15 ms, a loss
// probability of 0.01 becomes 1 percent, and 1,500,000 bit/s becomes 1500 kbit/s. A null profile,
// as from a failed lookup, gives the defaults with known false. One shared direction is enough to
// set rateShared.
Configured ConfiguredOf(const wanscript::Profile* profile) {
  Configured c;
  if (profile == nullptr) return c;
  c.known = true;
  c.delayUpMs = Ms(profile->up.delay);
  c.delayDownMs = Ms(profile->down.delay);
  c.jitterUpMs = Ms(profile->up.jitter.amount);
  c.jitterDownMs = Ms(profile->down.jitter.amount);
  c.lossUpPct = profile->up.loss.probability * 100;
  c.lossDownPct = profile->down.loss.probability * 100;
  c.rateUpKbit = profile->up.rate.bitsPerSecond / 1000;
  c.rateDownKbit = profile->down.rate.bitsPerSecond / 1000;
  c.rateShared = profile->down.rate.scope == wanscript::RateScope::kShared ||
                 profile->up.rate.scope == wanscript::RateScope::kShared;
  // A run of losses holds at least one loss, so a smaller mean is lifted to 1. The other loss
  // models keep the default of 1, which stands for independent losses.
  if (profile->up.loss.model == wanscript::LossModel::kBurst) c.burstUp = std::max(profile->up.loss.meanBurst, 1.0);
  if (profile->down.loss.model == wanscript::LossModel::kBurst) c.burstDown = std::max(profile->down.loss.meanBurst, 1.0);
  return c;
}

bool ReadTextFile(const std::string& path, std::string* text, std::string* error) {
  struct stat info {};
  // The type is checked before the file is opened, because opening a FIFO for reading would
  // already wait for a writer. stat follows symbolic links, so a link to a regular file is
  // accepted.
  if (::stat(path.c_str(), &info) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = "cannot read " + path + ": not a regular file";
    return false;
  }
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  std::ostringstream content;
  // For an empty file this sets the fail bit on content, as no character was inserted, but str()
  // still returns an empty string. An empty file therefore counts as read, and it is left to the
  // caller to judge the text.
  content << file.rdbuf();
  *text = content.str();
  return true;
}

bool CheckWritable(const std::string& path, std::string* error) {
  if (path == "-") return true;
  // There is no O_TRUNC, so the contents of an existing file survive the check. O_NONBLOCK makes a
  // FIFO without a reader fail at once instead of hanging the start.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// Runs the checks that need only the options first, then those that need the script, then the
// connection to the target. The output files come last because checking them can create them, so a
// run refused earlier leaves no new files behind.
bool Prepare(const Options& options, const std::string& defaultScriptPath, TrafficPlan* out, std::string* error) {
  TrafficPlan plan;
  if (!ParseKind(options.traffic, &plan.kind)) {
    *error = "--traffic: '" + options.traffic + "' is not tcp-rr, tcp-bulk, udp, http or none";
    return false;
  }
  plan.kindName = KindName(plan.kind);
  // Without traffic the plan goes back with only its kind set: the script is not read, and phases
  // and configured stay empty. Options that would have no effect in that case, such as --csv or
  // --mix, are refused by name so that the user notices.
  if (plan.kind == TrafficKind::kNone) {
    for (auto [name, value] : {std::pair{"--schedule", &options.schedule}, std::pair{"--target", &options.target},
                               std::pair{"--report", &options.report}, std::pair{"--csv", &options.csv},
                               std::pair{"--mix", &options.mix}}) {
      if (!value->empty()) {
        *error = std::string(name) + " needs --traffic (tcp-rr, tcp-bulk, udp or http)";
        return false;
      }
    }
    if (!options.thresholds.empty()) {
      *error = "--threshold needs --traffic (tcp-rr, tcp-bulk, udp or http)";
      return false;
    }
    *out = std::move(plan);
    return true;
  }
  if (!ParseSize(options.size, &plan.size, error)) return false;
  // A UDP datagram over IPv4 carries at most 65507 bytes, and this limit stays below that.
  // ParseSize alone would let larger values through: 64kB (64000) passes here, 64KiB (65536) does
  // not.
  if (plan.kind == TrafficKind::kUdp && plan.size > 65000) {
    *error = "--size: a udp datagram holds at most 65000 bytes";
    return false;
  }
  plan.connections = options.connections;
  plan.rate = options.rate;
  plan.path = options.path;
  if (plan.path.empty() || plan.path.front() != '/') {
    *error = "--path: '" + plan.path + "' does not begin with /";
    return false;
  }
  plan.upload = options.direction == "up";
  // Up to about 31 years; a shorter run than 100ms measures nothing.
  if (!wanscript::ReadOptionDuration("--duration", options.duration, 100'000, 1'000'000'000'000'000, &plan.durationUs,
                                     error)) {
    return false;
  }
  // The narrowing keeps the value because --upstream-port accepts only 0 to 65535. Code that fills
  // Options by other means has to keep to that range.
  plan.upstreamPort = static_cast<std::uint16_t>(options.upstreamPort);
  plan.upstreamLoops = options.upstreamLoops;

  plan.scriptPath = options.script.empty() ? defaultScriptPath : options.script;
  {
    std::string text, why;
    if (!ReadTextFile(plan.scriptPath, &text, &why)) {
      *error = "the script: " + why + (options.script.empty() ? " (give one with --script)" : "");
      return false;
    }
    wanscript::ParseError parseError;
    if (!wanscript::ParseScript(text, plan.scriptPath, &plan.script, &parseError)) {
      *error = parseError.Format();
      return false;
    }
  }
  if (options.scheduleGiven && options.schedule.empty()) {
    *error = "--schedule: empty (give TIME:PROFILE,..., e.g. 0s:lan,5s:dsl, or @FILE)";
    return false;
  }
  const bool scheduled = !options.schedule.empty();
  if (scheduled) {
    if (!LoadSchedule(options.schedule, &plan.schedule, error)) return false;
    if (!CheckSchedule(plan.schedule, plan.script.profiles, plan.durationUs, error)) return false;
  }
  // An empty schedule is passed on as it is, so the run is planned from the script's start profile
  // alone. The loop below adds one Configured per phase in the same order, which lets both vectors
  // share an index.
  plan.phases = PlanPhases(plan.schedule, plan.script.startProfile, plan.durationUs);
  for (const PhasePlan& phase : plan.phases) {
    Configured configured = ConfiguredOf(wanscript::FindProfile(plan.script.profiles, phase.profile));
    // A phase that ends before one request could come back measures nothing.
    const auto roundTripUs = static_cast<std::int64_t>((configured.delayUpMs + configured.delayDownMs) * 1000);
    // With 40 ms up and 60 ms down the round trip is 100000 us, so a phase of 80 ms is refused and
    // one of exactly 100 ms passes. Only the two delays count, not jitter or rate. A phase whose
    // profile is not found has delays of 0 and passes.
    if (phase.endUs - phase.startUs < roundTripUs) {
      *error = "--schedule: phase " + (phase.profile.empty() ? std::string("(start)") : phase.profile) + " lasts " +
               std::to_string((phase.endUs - phase.startUs) / 1000) + " ms, less than one round trip of its profile (" +
               std::to_string(roundTripUs / 1000) + " ms)";
      return false;
    }
    plan.configured.push_back(configured);
  }
  plan.seed = options.seed;
  // The phases a threshold may name: the mix's groups are phases of their own.
  std::vector<PhasePlan> named = plan.phases;
  if (!options.mix.empty()) {
    if (!ParseMix(options.mix, plan.script.profiles, &plan.mix, error)) return false;
    if (plan.phases.front().switched) {
      *error = "--mix and a --schedule entry at 0s both set the start: let the schedule begin later (it then switches "
               "every thread)";
      return false;
    }
    // The groups go into the copy only, so plan.phases keeps the phases of the schedule. Each
    // group covers the first phase: with the first switch at 5s, cable is entered as 0 to 5 s.
    for (const MixShare& share : plan.mix) named.push_back({share.profile, 0, plan.phases.front().endUs, true});
  }
  // This has to follow the mix, because a threshold such as '3g:goodput>1.5mbit' may name a group
  // that appears only in named. The first threshold that fails ends the preparation with its
  // message.
  for (const std::string& text : options.thresholds) {
    Threshold threshold;
    if (!ParseThreshold(text, &threshold, error) || !CheckThreshold(threshold, plan.kindName, named, error)) {
      return false;
    }
    plan.thresholds.push_back(std::move(threshold));
  }
  // Has to come after configured is filled, since one branch marks its entries as unknown. Neither
  // branch stops the run; each adds a warning such as "2 `at` lines (the first: at 5000ms use
  // dsl)", with the script's microseconds divided down to milliseconds.
  if (!plan.script.schedule.empty()) {
    const wanscript::ScheduleEntry& first = plan.script.schedule.front();
    const std::string lines = std::to_string(plan.script.schedule.size()) + " `at` line" +
                              (plan.script.schedule.size() == 1 ? "" : "s") + " (the first: at " +
                              std::to_string(first.at / 1000) + "ms use " + first.profile + ")";
    if (scheduled) {
      plan.clearScriptSchedule = true;
      plan.warnings.push_back("the script's " + lines + " are cleared from the emulators: --schedule alone switches");
    } else {
      // They switch on each emulator's own clock, which the phases cannot follow.
      for (Configured& configured : plan.configured) configured.known = false;
      plan.warnings.push_back("the script's " + lines +
                              " switch on each emulator's own clock: the phases are not judged against a profile "
                              "(give --schedule to switch in step with the traffic)");
    }
  }

  if (!options.target.empty()) {
    // Zero stands for not given in both fields, so an explicit --upstream-port 0 is accepted next
    // to --target.
    if (options.upstreamPort != 0 || options.upstreamLoops != 0) {
      *error = std::string("--target and ") + (options.upstreamPort != 0 ? "--upstream-port" : "--upstream-loops") +
               " exclude each other: the own upstream is not started with --target";
      return false;
    }
    if (!ParseAddress(options.target, &plan.target, error)) {
      *error = "--target: " + *error;
      return false;
    }
    plan.hasTarget = true;
    // A datagram service cannot be probed without its own protocol; a stream
    // one can: refused or silent now means the whole run would be errors.
    if (plan.kind != TrafficKind::kUdp) {
      std::string why;
      int fd = ConnectTcp(plan.target, 2000, &why);
      if (fd < 0) {
        *error = "--target " + options.target + ": cannot connect: " + why;
        return false;
      }
      // The connection only proves that the target answers. Its descriptor belongs to this block
      // and is closed at once; the plan keeps the address, not the socket.
      CloseSocket(fd);
    }
  }
  plan.jsonPath = options.json;
  plan.reportPath = options.report;
  plan.csvPath = options.csv;
  // An empty path means that the output was not asked for. This stays the last check, as
  // CheckWritable creates a file that is missing.
  for (const std::string* path : {&plan.jsonPath, &plan.reportPath, &plan.csvPath}) {
    if (!path->empty() && !CheckWritable(*path, error)) return false;
  }
  *out = std::move(plan);
  return true;
}

}  // namespace nwtraffic

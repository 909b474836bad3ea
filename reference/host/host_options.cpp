/*
 * Turns the program's arguments into filled-in options, or into a text and an exit status. The
 * host's own options are rows of a table, each with a function that adds it to the CLI11 parser
 * and ties it to a field of the caller's options object, which must therefore outlive the parse. A
 * first look at the words decides whether the named rows are enough or the whole set, traffic
 * options included, is built. Setters report bad values by throwing, and the parse turns that into
 * one usage line. Left-over words and rules that span several options are checked last.
 */
#include "host/host_options.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string_view>

#include "host/run_report.h"
#include "host/version.h"
#include "wanscript/option_values.h"

namespace nwhost {
namespace {

// This also bounds the indexes in a --fault list, so the highest is 4095. The help text of
// --threads spells the number out and must change with it.
constexpr long kMaxThreads = 4096;
// Shared by --messages and --crash-after. It must stay within an int, to which the message count
// is cast.
constexpr long kMaxMessages = 100000000;
// 600 seconds in microseconds. In milliseconds that is 600000, which fits the 32-bit field the
// value ends up in.
constexpr wanscript::Micros kMaxKillTimeoutUs = 600'000'000;

const char kDescription[] =
    "Loads the netwarp plug-in, runs load threads through it (each one launches\n"
    "its WAN emulation process) while playing the test controller, and prints a\n"
    "summary.";

// Printed after the options by --help. The fault kinds, the list form and the default thread
// repeat what ParseFaultOption accepts, and its error message names the kinds once more, so a new
// kind has to be added in each place.
const char kFooter[] =
    "Faults (--fault KIND[@LIST], LIST of load thread indexes from 0, e.g. 0,3-5;\n"
    "default 0; may be given more than once):\n"
    "  crash        the process crashes after --crash-after messages\n"
    "  no-start     the process fails to start\n"
    "  never-ready  the process never says it is ready (the plug-in waits 120 s)\n"
    "  ignore-stop  the process ignores the stop request and is forced\n"
    "\n"
    "Values: times, sizes, rates and percentages as the script writes them (1500ms,\n"
    "64KiB, 1.5mbit, 1%: a unit needed, no exponent), counts as whole numbers; a\n"
    "value that does not read is one line naming the option and the form.\n"
    "\n"
    "Exit status:\n"
    "  0  every thread started and stopped, no emulation process crashed or\n"
    "     failed, every message was acknowledged and applied, nothing is left\n"
    "  2  usage error: a bad option or value, an output file that cannot be\n"
    "     written, a plug-in that cannot be loaded, more threads than the\n"
    "     descriptor limit (raised to its hard limit first) allows; nothing was\n"
    "     launched\n"
    "  3  the run had failures (listed after the summary); with\n"
    "     --allow-failures, those of threads given a --fault do not count;\n"
    "     with --traffic, also a phase whose figures miss its profile\n"
    "  4  processes of the run were left running (they are stopped on exit)\n"
    "  5  the run went well but crossed a --threshold (shown with a cross after\n"
    "     the summary; 3 and 4 win over it)\n"
    "  A first SIGINT or SIGTERM ends the run in order (summary, trace, log and\n"
    "  JSON still written, status 3); a second one ends it at once (128 + signal).\n"
    "\n"
    "--json keys: version, command, plugin, exit_status, interrupted, threads{},\n"
    "processes{}, processes_left, messages{}, message_rate_per_s, relay_rtt_us\n"
    "{count,p50,p90,p99,max}, thread_start_ms{}, thread_stop_ms{}, wall_ms, log{},\n"
    "failures[] (see reference/host/netwarp-host.md).\n"
    "\n"
    "Traffic verdict: each phase is held against its profile. E = delay up + down\n"
    "(+ the request and answer at the caps), J = jitter up + down, floor = the\n"
    "round trip without emulation (a 0.3 s probe of the upstream before the run):\n"
    "  round trip p50 (http: time to first byte)  E-J-10%E-0.5ms .. E+J+25%E+5ms+5 floor\n"
    "  udp one-way p50, each way (delay d)        d-j-10%d-0.5ms .. d+j+25%d+2.5ms+2.5 floor\n"
    "  tcp-bulk goodput per thread, cap X         <= 110%X + 64 kbit/s; >= X/2 when\n"
    "                                             X x round trip fits 64 kB; never 0 in\n"
    "                                             the phase's last half\n"
    "  udp loss, P = 1-(1-up)(1-down)             P +- (4 sd + 1 point)\n"
    "A switch acknowledged 100 ms late or more is late; one never sent is skipped\n"
    "(a failure). Rates are in bit/s with SI prefixes (16.0 Mbit/s).";

// What --version prints, without its line end.
std::string VersionText() { return std::string("netwarp-host ") + kNetwarpHostVersion; }

// A count option's value, or the reader's one line as the usage error.
long Count(const std::string& name, const std::string& text, long low, long high) {
  std::uint64_t value = 0;
  std::string error;
  // The bounds are cast to unsigned, so low must not be negative; the callers pass 0 or 1.
  if (!wanscript::ReadOptionCount(name, text, static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high),
                                  &value, &error)) {
    // Count runs inside a CLI11 setter, so this exception leaves through app.parse and is caught
    // in ParseCommandLine with the other parse errors.
    throw CLI::ValidationError(error);
  }
  return static_cast<long>(value);
}

// A thread index of a --fault list, 0 to kMaxThreads - 1.
bool ThreadIndex(const std::string& text, long low, long* index) {
  std::uint64_t value = 0;
  std::string error;
  // For the end of a range, low is the range's start, so 5-3 is refused. The reader's own message
  // is dropped, because ParseFaultOption reports the whole list instead.
  if (!wanscript::ReadOptionCount("--fault", text, static_cast<std::uint64_t>(low), kMaxThreads - 1, &value, &error)) {
    return false;
  }
  *index = static_cast<long>(value);
  return true;
}

// Appends the indexes of a list with both ends of a range included: 0,3-5 gives 0, 3, 4 and 5.
// Repeated indexes are kept. After a false return, out may already hold the items before the bad
// one.
bool ParseThreadList(const std::string& text, std::vector<int>* out) {
  std::size_t at = 0;
  // The test includes the end of the text so that an empty item after a last comma is still put to
  // ThreadIndex and not dropped in silence. For 0,3-5 the position goes 0, 2, 6, and 6 is past the
  // length of 5 and ends the loop.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    long first = 0, last = 0;
    // The first dash splits the item, so it is never read as a sign: -3 is a range with an empty
    // start.
    if (dash == std::string::npos) {
      if (!ThreadIndex(item, 0, &first)) return false;
      last = first;
    } else if (!ThreadIndex(item.substr(0, dash), 0, &first) || !ThreadIndex(item.substr(dash + 1), first, &last)) {
      return false;
    }
    // Both ends are below kMaxThreads, so one item adds at most 4096 entries.
    for (long i = first; i <= last; ++i) out->push_back(static_cast<int>(i));
    at = comma + 1;
  }
  return !out->empty();
}

// Splits the text at the first @, so crash@0,3-5 is the kind crash for threads 0, 3, 4 and 5.
// Without an @ the whole text is the kind and the list becomes thread 0. Whether those threads
// exist is left to CheckOptions, since --threads may come later on the command line.
FaultPlan ParseFaultOption(const std::string& text) {
  const std::size_t at = text.find('@');
  FaultPlan plan;
  if (!ParseFault(text.substr(0, at), &plan.fault)) {
    throw CLI::ValidationError("--fault: unknown kind '" + text.substr(0, at) +
                               "' (crash, no-start, never-ready, ignore-stop)");
  }
  if (at != std::string::npos && !ParseThreadList(text.substr(at + 1), &plan.threads)) {
    throw CLI::ValidationError("--fault: bad thread list '" + text.substr(at + 1) + "' (e.g. 0,3-5)");
  }
  if (plan.threads.empty()) plan.threads.push_back(0);
  return plan;
}

}  // namespace

namespace {

// The host's own options, each built on its own (so that a command line
// builds only those it names), in the order --help lists them.
struct HostOption {
  // Must be the same name that add gives to CLI11, because OwnOptionsNamed picks rows by this one.
  // It views a string literal, so copies of the view stay valid.
  std::string_view name;
  // A plain function pointer, so the table's lambdas cannot capture anything and reach their
  // fields through the options argument.
  void (*add)(CLI::App& app, HostOptions& options);
};

const HostOption kHostOptions[] = {
    {"--version", [](CLI::App& app, HostOptions&) { app.set_version_flag("--version", VersionText()); }},
    {"--threads",
     [](CLI::App& app, HostOptions& options) {
       // The setter runs during the parse, long after this function has returned. Capturing run is
       // still valid then, because it refers to the caller's object and not to a local one.
       RunOptions& run = options.run;
       app.add_option_function<std::string>(
              "--threads",
              [&run](const std::string& v) { run.threads = static_cast<int>(Count("--threads", v, 1, kMaxThreads)); },
              "load threads, 1 to 4096 (default 4)")
           ->type_name("N");
     }},
    {"--messages",
     [](CLI::App& app, HostOptions& options) {
       RunOptions& run = options.run;
       app.add_option_function<std::string>(
              "--messages",
              [&run](const std::string& v) { run.messages = static_cast<int>(Count("--messages", v, 0, kMaxMessages)); },
              "controller messages per load thread, 0 to 100000000 (default 100)")
           ->type_name("M");
     }},
    {"--plugin",
     [](CLI::App& app, HostOptions& options) {
       app.add_option("--plugin", options.run.pluginPath, "the plug-in library (default: libnetwarp.so beside this program)")
           ->type_name("PATH");
     }},
    {"--controller-host",
     [](CLI::App& app, HostOptions& options) {
       app.add_option("--controller-host", options.run.host.controllerHost,
                      "attribute \"controllerhost\" (default localhost)")
           ->type_name("HOST");
     }},
    {"--data-dir",
     [](CLI::App& app, HostOptions& options) {
       app.add_option("--data-dir", options.run.host.dataDir,
                      "attribute \"gx_dat_dir\", where the message catalog is (default: the build's data folder)")
           ->type_name("DIR");
     }},
    {"--program-dir",
     [](CLI::App& app, HostOptions& options) {
       app.add_option("--program-dir", options.run.host.programDir,
                      "where the emulation program is looked up (default: this program's folder)")
           ->type_name("DIR");
     }},
    {"--log",
     [](CLI::App& app, HostOptions& options) {
       app.add_option("--log", options.logPath,
                      "write the plug-in's log lines, rendered through the catalog, to FILE (- : standard error)")
           ->type_name("FILE");
     }},
    {"--trace",
     [](CLI::App& app, HostOptions& options) {
       app.add_option("--trace", options.tracePath,
                      "write the threads' timelines (launch, ready, relaying, stop) as trace-event JSON, which "
                      "browsers' trace viewers open (- : standard output)")
           ->type_name("FILE");
     }},
    {"--json",
     [](CLI::App& app, HostOptions& options) {
       app.add_option("--json", options.jsonPath, "write the summary as one JSON object to FILE (- : standard output)")
           ->type_name("FILE|-");
     }},
    {"--fault",
     [](CLI::App& app, HostOptions& options) {
       RunOptions& run = options.run;
       // take_all hands over the values of every --fault in one call, and each value becomes a
       // plan of its own. With extra arguments off, each --fault takes one value and leaves the
       // next word alone.
       app.add_option_function<std::vector<std::string>>(
              "--fault",
              [&run](const std::vector<std::string>& texts) {
                for (const std::string& text : texts) run.faults.push_back(ParseFaultOption(text));
              },
              "give the emulation processes of the load threads in LIST a fault (see below)")
           ->type_name("KIND[@LIST]")
           ->allow_extra_args(false)
           ->take_all();
     }},
    {"--crash-after",
     [](CLI::App& app, HostOptions& options) {
       RunOptions& run = options.run;
       app.add_option_function<std::string>(
              "--crash-after",
              [&run](const std::string& v) {
                run.host.crashAfterMessages = static_cast<std::uint32_t>(Count("--crash-after", v, 0, kMaxMessages));
              },
              "messages a crashing process acknowledges first (default 3)")
           ->type_name("N");
     }},
    {"--kill-timeout",
     [](CLI::App& app, HostOptions& options) {
       RunOptions& run = options.run;
       app.add_option_function<std::string>(
              "--kill-timeout",
              [&run](const std::string& v) {
                // The value is read in microseconds and rounded up to milliseconds: 1500 us gives
                // (1500 + 999) / 1000 = 2 ms, and 1 us gives 1 ms, so only a true zero becomes a
                // cap of 0.
                wanscript::Micros us = 0;
                std::string error;
                if (!wanscript::ReadOptionDuration("--kill-timeout", v, 0, kMaxKillTimeoutUs, &us, &error)) {
                  throw CLI::ValidationError(error);
                }
                // Whole milliseconds, as the plug-in asks; a finer cap rounds up.
                run.host.killTimeoutCapMs = static_cast<std::uint32_t>((us + 999) / 1000);
              },
              "caps the time a stop waits before it forces the process, 0s to 600s, as the script writes times "
              "(e.g. 5s, 1500ms; the plug-in asks for 60s)")
           ->type_name("TIME");
     }},
    {"--allow-failures",
     [](CLI::App& app, HostOptions& options) {
       app.add_flag("--allow-failures", options.allowFailures,
                    "what the --fault options cause does not count as a failure of the run");
     }},
    {"--no-progress",
     [](CLI::App& app, HostOptions& options) {
       app.add_flag("--no-progress", options.noProgress,
                    "no progress line, even on a terminal (on a terminal one line is redrawn: threads and messages, "
                    "and during --traffic the elapsed time, the phase and profile, the last second's req/s, p50, "
                    "goodput and errors)");
     }},
    {"--network",
     [](CLI::App& app, HostOptions& options) {
       RunOptions& run = options.run;
       app.add_option_function<std::string>(
              "--network",
              [&run](const std::string& v) {
                // The match is exact, so another spelling or an empty value is a usage error and
                // does not fall back to proxy.
                if (v != "proxy" && v != "packet") {
                  throw CLI::ValidationError("--network: '" + v + "' is not proxy or packet");
                }
                run.host.packetNetwork = v == "packet";
              },
              "how --traffic meets the WAN: proxy (default: through each emulator's route, a split proxy) or packet "
              "(each load thread's own sockets inside its emulator's network, so its own TCP sees every delay and "
              "loss; Linux with user namespaces and /dev/net/tun; see packet_network.md)")
           ->type_name("proxy|packet");
     }},
};

// Finds the row whose name matches in full, or returns null; a shortened name does not match. The
// pointer is into the static table and stays valid.
const HostOption* FindHostOption(std::string_view name) {
  for (const HostOption& option : kHostOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

// Lists the names in table order, which is also the order of --help. The views outlive the vector,
// as they refer to string literals.
std::vector<std::string_view> HostOptionNames() {
  std::vector<std::string_view> names;
  for (const HostOption& option : kHostOptions) names.push_back(option.name);
  return names;
}

// A null list means every row. The table's order decides the order of building, not the order in
// the list, and names without a row are passed over. It is meant for a fresh app, since CLI11
// throws when an option is added twice.
void BuildHostOptions(CLI::App& app, HostOptions& options, const std::vector<std::string_view>* only) {
  app.description(kDescription);
  app.footer(kFooter);
  for (const HostOption& option : kHostOptions) {
    if (only == nullptr || std::find(only->begin(), only->end(), option.name) != only->end()) {
      option.add(app, options);
    }
  }
}

// Builds the full set. Traffic options have no row in the table, so a command line that names one
// makes OwnOptionsNamed give up and ends here.
void BuildOptions(CLI::App& app, HostOptions& options) {
  BuildHostOptions(app, options);
  // Options of the traffic generators are added here, next to the host's own.
  nwtraffic::AddOptions(app, options.traffic);
}

// Returns the host options a command line names, or nullopt when the full set is needed. For
// --threads=8 --json - the result is --threads and --json. An empty list is a different answer
// from nullopt: no option was named, so none has to be built.
std::optional<std::vector<std::string_view>> OwnOptionsNamed(int argc, const char* const* argv) {
  std::vector<std::string_view> named;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    // A value ("-" is standard output) or a word after one; CLI11 takes only
    // words that start with a dash as options.
    if (word.size() < 2 || word[0] != '-') continue;
    // "--" ends the options: whatever follows is left to the full set. So is
    // --help, which lists every option, and any word not among the host's own
    // (a traffic option or an unknown one, which the full set tells apart).
    const HostOption* option = word == "--" ? nullptr : FindHostOption(word.substr(0, word.find('=')));
    // A value that starts with a dash, as in --messages -5, also ends the search. That costs only
    // the larger build, as the full parse then judges the word.
    if (option == nullptr) return std::nullopt;
    // An option given several times, as --fault may be, is listed once.
    if (std::find(named.begin(), named.end(), option->name) == named.end()) named.push_back(option->name);
  }
  return named;
}

// Holds the rules that compare one option with another, so it has to run after the whole line is
// parsed. Returns the first problem found, or an empty string.
std::string CheckOptions(const HostOptions& options) {
  for (const FaultPlan& plan : options.run.faults) {
    for (int thread : plan.threads) {
      // Indexes start at 0, so with --threads 4 the value crash@4 is refused and the message gives
      // 0 to 3 as the range.
      if (thread >= options.run.threads) {
        return "--fault " + std::string(FaultName(plan.fault)) + "@" + std::to_string(thread) +
               ": there is no load thread " + std::to_string(thread) + " (--threads " +
               std::to_string(options.run.threads) + ": 0 to " + std::to_string(options.run.threads - 1) + ")";
      }
    }
  }
  if (options.run.host.packetNetwork) {
    const std::string& target = options.traffic.target;
    // Searching backwards from position 0 can match only at the start, which makes each of these a
    // prefix test. The colon belongs to the prefix, so a longer host name that merely begins with
    // localhost does not pass. An empty target passes, as no outside address was named.
    if (!target.empty() && target.rfind("127.0.0.1:", 0) != 0 && target.rfind("localhost:", 0) != 0 &&
        target.rfind("[::1]:", 0) != 0) {
      return "--network packet reaches only this machine's loopback (127.0.0.1 or [::1]), not --target " + target;
    }
  }
  return {};
}

// Returns -1 when the run should go ahead. Any other value is the exit status, with the text to
// print in *out for help and version or one line in *error for a usage error. After an error
// *options may be partly filled.
int ParseCommandLine(int argc, const char* const* argv, HostOptions* options, std::string* out,
                     std::string* error) {
  // --version alone, as scripts ask it, is answered before the option set is
  // built: building it (some fifty options, each checked against the others)
  // costs more than all the rest of the program's start. With other
  // arguments the full parse decides, as it does for a bad one beside it.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    *out = VersionText() + "\n";
    return kExitOk;
  }
  CLI::App app(kDescription, "netwarp-host");
  // Words that CLI11 cannot place are collected and do not throw, so that the check after the
  // parse can tell an unknown option from a stray argument.
  app.allow_extras(true);
  // Building an option costs CLI11 far more than parsing it (each is checked
  // against those built before it). A command line of the host's own options
  // alone builds only those it names: every word that CLI11 could take for an
  // option is then one of them, so it reads as with the whole set, and the
  // options left out keep their defaults, as they would unnamed. Any other
  // word (a traffic option, an unknown one, --help) builds the whole set.
  if (const auto named = OwnOptionsNamed(argc, argv)) {
    BuildHostOptions(app, *options, &*named);
  } else {
    BuildOptions(app, *options);
  }
  // Every usage error leaves through here, so each has the same prefix, the same hint and the same
  // status.
  auto usage = [error](const std::string& message) {
    *error = "netwarp-host: " + message + " (netwarp-host --help lists the options)";
    return kExitUsage;
  };
  // CLI11 reports help and version as exceptions derived from ParseError. Their handlers must stay
  // ahead of the general one, or both would end as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    *out = app.help();
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    *out = std::string(e.what()) + "\n";
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  }
  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty()) {
    // Only the first left-over word is reported. A lone dash counts as an argument and not as an
    // option, hence the test of the length.
    const std::string& first = extras.front();
    return usage(first.rfind("-", 0) == 0 && first.size() > 1 ? "unknown option " + first
                                                                : "unexpected argument '" + first + "'");
  }
  // Comes after the left-over words, so a mistyped option is named before any conflict between the
  // options that were understood.
  if (const std::string problem = CheckOptions(*options); !problem.empty()) return usage(problem);
  return -1;
}

}  // namespace nwhost

/*
 * Reads the command line into an Options and holds the help and version texts. ParseOptions first
 * walks the arguments, looking each up in the tables of flags and text options and then among
 * those that need a number. Only when all are read does it check the combinations, so the order of
 * options does not matter to those checks. The first problem ends the work with one line in
 * `error`. Script, route and impairment texts are stored in the walk; the one-line form and the
 * control address are checked at the end.
 */
#include "emulator/options.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "channel/protocol.h"
#include "emulator/configuration.h"
#include "emulator/control_endpoint.h"
#include "wanscript/option_values.h"

namespace nwemu {
namespace {

// A count option's value, read as the script reads a whole number; false
// with its one line (naming the option and the range) in `error`.
bool ParseCount(const std::string& name, std::string_view text, std::uint64_t min, std::uint64_t max,
                std::uint64_t* out, std::string* error) {
  return wanscript::ReadOptionCount(name, text, min, max, out, error);
}

// Options that only switch something on.
struct Flag {
  // Written with a single dash, the form to which ParseOptions brings "--name" before it looks
  // here. An entry written with two dashes would not be found.
  std::string_view name;
  // A pointer to member says which bool the option sets, so a new flag needs a table row and a
  // field but no new branch.
  bool Options::*member;
};
// Two names may share a field, as -h and -help do. The names taken from nwchan are those of the
// host channel's protocol header, so both sides can use one spelling.
constexpr Flag kFlags[] = {
    {"-h", &Options::help},
    {"-help", &Options::help},
    {"-version", &Options::version},
    {"-print-script", &Options::printScript},
    {"-udp", &Options::udp},
    {"-monitor_parent", &Options::monitorParent},
    {"-no_drv_log", &Options::noDriverLog},
    {"-no_exception", &Options::noException},
    {nwchan::kOptFailStart, &Options::failStart},
    {nwchan::kOptNeverReady, &Options::neverReady},
    {nwchan::kOptIgnoreStop, &Options::ignoreStop},
    {"-allow-remote-listen", &Options::allowRemoteListen},
};

// Options whose value is taken as it is.
struct Text {
  std::string_view name;
  std::string Options::*member;
};
// Aliases write to the same string, so the last one on the command line wins: "-nw_script a
// --script b" leaves "b". An empty value is stored as it is, and the checks at the end of
// ParseOptions that test for empty treat it like an option not given.
constexpr Text kTexts[] = {
    {"-usr", &Options::usrScript},
    {"-controllerhost", &Options::controllerHost},
    {"-nw_script", &Options::script},
    {"-script", &Options::script},
    {"-nw_profile", &Options::profile},
    {"-profile", &Options::profile},
    {"-stats-file", &Options::statsFile},
    {"-nw_memory", &Options::memory},
    {"-memory", &Options::memory},
    {"-control", &Options::control},
    {"-control-token", &Options::controlToken},
    {"-listen", &Options::listen},
    {"-upstream", &Options::upstream},
    {"-delay", &Options::delay},
    {"-jitter", &Options::jitter},
    {"-loss", &Options::loss},
    {"-rate", &Options::rate},
    {"-control-socket", &Options::controlSocket},
};

// Works for both tables, as each entry type has a `name`; N is deduced from the array. The result
// points into the constant table and stays valid, and is null for a name not listed.
template <typename Entry, std::size_t N>
const Entry* Find(const Entry (&table)[N], std::string_view name) {
  const auto found = std::find_if(std::begin(table), std::end(table), [&](const Entry& e) { return e.name == name; });
  return found == std::end(table) ? nullptr : found;
}

}  // namespace

// On false, `options` may already hold the values read before the problem, so the caller should
// not run with it. The caller also provides `error`, which is written without a null check.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  // Remembers that "--" was seen: a "--" with nothing after it leaves the command empty, just as
  // no "--" at all does, and only this tells them apart.
  bool dashes = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Everything after "--" goes to the command unread, so a "--seed" there is the command's own.
    // The test comes before the dash is stripped, and a bare "--" is too short for that step
    // anyway.
    if (arg == "--") {
      dashes = true;
      options->command.assign(argv + i + 1, argv + argc);
      break;
    }
    std::string_view inlineValue;
    bool hasInline = false;
    // "--name" and "-name" are the same option; "--name=value" is allowed.
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      // "--seed=7" becomes "-seed=7", then the name "-seed" with the inline value "7". Only the
      // two-dash form is split: "-seed=7" stays whole and ends as an unknown option.
      arg.remove_prefix(1);
      // Splits at the first '=', so later ones stay in the value: "--control-token=a=b" gives
      // "a=b".
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInline = true;
      }
    }
    // Copied after the dash and the value are stripped, so messages built from it show the
    // single-dash form: a final "--loss" gives "option -loss needs a value".
    const std::string name(arg);
    // Gives the inline value if there is one, else takes the next argument and moves `i` past it
    // so that the loop does not read it as an option. The next argument is taken whatever it looks
    // like: "--profile --udp" asks for a profile called "--udp". Call it once per option, as a
    // second call would take another argument.
    auto value = [&](std::string_view* out) {
      if (hasInline) {
        *out = inlineValue;
        return true;
      }
      if (i + 1 >= argc) {
        *error = "option " + name + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string_view v;
    // Flags and text options are looked up first; the branches after them are for values that need
    // a conversion or are collected in a list.
    if (const Flag* flag = Find(kFlags, arg)) {
      options->*(flag->member) = true;
    } else if (const Text* text = Find(kTexts, arg)) {
      if (!value(&v)) return false;
      // The assignment copies the characters into the Options string, so nothing stored here
      // depends on argv afterwards.
      options->*(text->member) = v;
    } else if (arg == nwchan::kOptControlFd || arg == nwchan::kOptServiceFd) {
      if (!value(&v)) return false;
      std::uint64_t n = 0;
      // The upper bound keeps the cast to int below exact. 0 is a descriptor like any other, which
      // is why the pair check later tests for >= 0 and not for nonzero.
      if (!ParseCount(name, v, 0, 1023, &n, error)) return false;
      (arg == nwchan::kOptControlFd ? options->controlFd : options->serviceFd) = static_cast<int>(n);
    } else if (arg == nwchan::kOptControlHandle || arg == nwchan::kOptServiceHandle) {
      if (!value(&v)) return false;
      // Read as unsigned and then widened to a signed 64-bit field, so even 0xffffffff stays
      // positive and cannot be mistaken for the negative that stands for no handle.
      std::uint64_t n = 0;
      // Handle values fit in 32 bits, also in a 64-bit process.
      if (!ParseCount(name, v, 0, 0xffffffffULL, &n, error)) return false;
      (arg == nwchan::kOptControlHandle ? options->controlHandle : options->serviceHandle) = static_cast<std::int64_t>(n);
    } else if (arg == nwchan::kOptCrashAfter) {
      if (!value(&v)) return false;
      std::uint64_t n = 0;
      if (!ParseCount(name, v, 0, 1'000'000'000'000ULL, &n, error)) return false;
      options->crashAfter = static_cast<long>(n);
    } else if (arg == "-nw_route" || arg == "-route") {
      if (!value(&v)) return false;
      // Collected in command-line order and not parsed here; a mistake in a route line does not
      // show up in this function.
      options->routes.emplace_back(v);
    } else if (arg == "-loops") {
      if (!value(&v)) return false;
      std::uint64_t n = 0;
      // The range starts at 1 because the caller's own loop always counts as one.
      if (!ParseCount("--loops", v, 1, kMaxLoops, &n, error)) return false;
      options->loops = static_cast<unsigned>(n);
    } else if (arg == "-seed") {
      if (!value(&v)) return false;
      std::uint64_t n = 0;
      // The whole 64-bit range is accepted, 0 included.
      if (!ParseCount("--seed", v, 0, ~std::uint64_t{0}, &n, error)) return false;
      options->seed = n;
    } else {
      *error = "unknown option " + std::string(argv[i]);
      // The message shows the argument as it was typed, both dashes and any "=value" included.
      // That works because `value` has not run in this branch, so `i` still stands at the option.
      return false;
    }
  }
  // From here on the rules concern combinations. They wait until the loop is done, since an option
  // that settles one of them may come last.
  if (dashes && options->command.empty()) {
    *error = "'--' must be followed by the command to run";
    return false;
  }
  // The two forms exclude each other, and this is tested before the checks that depend on either.
  if (options->CommandForm() && options->HostForm()) {
    *error = "the command form (-- COMMAND) is not for a host's companion";
    return false;
  }
  if (!options->controlSocket.empty() && !options->CommandForm()) {
    *error = "--control-socket is for the command form (-- COMMAND); standalone, messages come on standard input";
    return false;
  }
  // True when exactly one of the two was given: 3 and -1 compare as true and false, and are
  // refused. Both or neither pass.
  if ((options->controlFd >= 0) != (options->serviceFd >= 0)) {
    *error = std::string("the host channel needs both ") + nwchan::kOptControlFd + " and " + nwchan::kOptServiceFd;
    return false;
  }
  // The handles are checked as a pair of their own, so a descriptor together with a handle does
  // not count as a channel.
  if ((options->controlHandle >= 0) != (options->serviceHandle >= 0)) {
    *error = std::string("the host channel needs both ") + nwchan::kOptControlHandle + " and " + nwchan::kOptServiceHandle;
    return false;
  }
  // Comes before CheckOneLine, which therefore runs only when both addresses have some text.
  if (options->OneLine() && (options->listen.empty() || options->upstream.empty())) {
    *error = "the one-line form needs both --listen ADDR:PORT and --upstream ADDR:PORT";
    return false;
  }
  if (options->OneLine() && !options->script.empty()) {
    *error = "--listen and --upstream build their own script: give them or --script, not both";
    return false;
  }
  // `shaping` gathers every option that has a meaning in the one-line form alone. Given elsewhere
  // they are refused with a reason, rather than leaving the user to think that a delay or loss is
  // being applied.
  const bool shaping = !options->delay.empty() || !options->jitter.empty() || !options->loss.empty() ||
                       !options->rate.empty() || options->udp;
  if (shaping && !options->OneLine()) {
    *error = "--udp, --delay, --jitter, --loss and --rate belong to the one-line form: add --listen and --upstream";
    return false;
  }
  // Has the values of the one-line form checked now, so that a bad one is reported as an option
  // error.
  if (options->OneLine() && !CheckOneLine(*options, error)) return false;
  if (!options->control.empty()) {
    // The address is parsed here to find mistakes early and to learn whether it is loopback. The
    // result is then dropped, and options->control keeps the text.
    ControlAddress address;
    if (!ParseControlAddress(options->control, &address, error)) return false;
    // A token on the command line wins over the environment variable. The variable has to be read
    // before the test below, which would otherwise refuse a remote address whose token came from
    // there. A variable that is set but empty leaves the token empty, as if it were not set.
    if (options->controlToken.empty()) {
      if (const char* token = std::getenv(kControlTokenVariable)) options->controlToken = token;
    }
    // Loopback may go without a token; any other address must have one from either source.
    if (!address.loopback && options->controlToken.empty()) {
      *error = std::string("--control on a non-loopback address needs a token: --control-token TOKEN or ") +
               kControlTokenVariable;
      return false;
    }
  }
  return true;
}

// The project's version, as netwarp-host shows it (set by the build).
std::string VersionText() { return std::string("gx_wan_emulation.exe ") + NETWARP_VERSION + "\n"; }

// The option names are typed out here and not drawn from the tables above, so an option that is
// added or renamed has to be changed in both places. The same goes for figures: the 64MiB given as
// the default memory is MemoryBudget::kDefaultLimit, 64 * 1024 * 1024, written by hand.
std::string HelpText() {
  // A raw string: quotes, backslashes and line breaks appear as they stand, including the
  // backslashes in the -usr path. The text must not contain a closing parenthesis directly
  // followed by a double quote, since that pair ends the string. The first words follow the
  // opening parenthesis at once, so that the output does not begin with a blank line.
  return R"(gx_wan_emulation.exe: a user-space WAN emulator. Each route is a listener on
loopback that forwards to an upstream, shaping each direction with the delay,
jitter, loss, rate cap, duplication and reordering of the profile in force,
and breaking TCP connections with its faults (reset, timeout, close after a
size, stall), each drawn per connection from the run's seed.

On its own (standalone):
  gx_wan_emulation.exe [--script FILE] [--route "LINE"]... [--profile NAME]
                       [--stats-file FILE] [--seed N] [--memory SIZE]
                       [--control ADDRESS] [--loops N]
  gx_wan_emulation.exe --listen ADDR:PORT --upstream ADDR:PORT [--udp]
                       [--delay T] [--jitter T] [--loss P] [--rate R] ...
  Without --script it reads the shipped script beside it,
  ../dat/gx_wan_emulation.usr from its own folder, if there is one. It
  prints "script FILE" for the script it read, "control http://ADDRESS:PORT"
  with --control, one line per bound route, "route NAME tcp|udp
  ADDRESS:PORT", then "ready" (warning on standard error when it has no
  routes). It reads controller messages from standard input,
  one per line (a "profile NAME" block runs to its "end" line), and answers
  each with one line: "ok", "error: line L, column C: REASON", or the
  statistics as JSON for "stats"; "show" answers with the profile in force,
  the profiles and the routes, "help" with the messages there are. SIGINT or
  SIGTERM ends it.

The one-line form (instead of --script):
  --listen ADDR:PORT   where to listen (port 0 takes a free one)
  --upstream ADDR:PORT where to forward to
  --udp                a UDP route (default TCP)
  --delay T, --jitter T, --loss P, --rate R
                  the impairments of both directions, as in a profile
                  ("20ms", "5ms", "1%", "10mbit")
  It builds a script of one route "main" and one profile "wan" it starts
  with; --print-script shows it, to grow into a file.

Running a command behind the emulated network (the command form, packet level):
  gx_wan_emulation.exe --script FILE [--profile NAME] [--seed N]
                       [--stats-file FILE] [--control-socket PATH]
                       [--control ADDRESS] -- COMMAND [ARGS...]
  Runs COMMAND in network, user and PID namespaces of its own, without root:
  every IP packet it sends or receives crosses the profile in force (delay,
  jitter, loss including netem's four-state model, corruption,
  duplication, reordering, rate on the wire, queue, slotted delivery). The
  outside's loopback
  services are reached at the address in NETWARP_HOST (10.0.2.2; IPv6:
  NETWARP_HOST6, fd00:6e77::2) on their own ports; other addresses are
  unreachable. COMMAND keeps standard input, output and error.
  --control-socket PATH
                  listen for controller messages on a Unix socket at PATH
                  (one message a line, one answer line each, as standard
                  input takes them standalone); PATH is removed at the end
  --control ADDRESS
                  the HTTP control endpoint, as standalone; its line
                  "control http://ADDRESS:PORT" goes to standard error
  The exit status is COMMAND's (128+N when it died by signal N); 126 when
  it cannot be run, 127 when it does not exist, 125 when the emulator
  could not start (the one line on standard error says what is missing and
  which setting to change: /dev/net/tun access, user namespaces). SIGTERM
  and SIGHUP are passed on to COMMAND (a second SIGTERM kills it); SIGINT
  is left to the terminal, which sends it to COMMAND as well.

Options of both forms:
  --script FILE, -nw_script FILE
                  the WAN script (instead of resolving -usr)
  -usr FILE       the WAN script; backslashes are separators, a relative path
                  is taken from the program's own folder
  --route "LINE", -nw_route "LINE"
                  a route line of the script grammar, e.g.
                  "route web tcp listen 127.0.0.1:0 upstream 127.0.0.1:8080"
                  (the word "route" may be left out);
                  adds a route or replaces the script's route of that name
                  (repeatable; port 0 takes an ephemeral port)
  --profile NAME, -nw_profile NAME
                  the profile to start with, instead of the script's "start"
  --stats-file FILE
                  write the statistics as JSON lines to FILE, every "stats
                  every" interval of the script and once at the end
  --seed N        the random seed (instead of the script's "seed")
  --loops N       the routes' event loops, each on a thread of its own with
                  its own listeners on the same ports (default: the cores
                  the program may run on, from its affinity; as a host's
                  companion, one per load thread already, 1; 1 keeps every
                  flow on one thread; Windows: 1 only). A switch, a set, a
                  schedule entry or a ramp takes effect on every loop at one
                  instant; the statistics are every loop's summed; a
                  `shared` rate is one link for all, as the memory budget
                  is one budget. The command form has one loop
  --allow-remote-listen
                  let routes listen on addresses other than loopback (0.0.0.0,
                  ::, an interface's address). Without it such a route fails
                  the start. The risk: the program then relays, with no
                  authentication, whatever any host that can reach the
                  address sends, to the upstream and back
  --memory SIZE, -nw_memory SIZE
                  what all flows together may hold queued (instead of the
                  script's "memory"; default 64MiB): beyond it TCP stops
                  reading and UDP drops
  --control ADDRESS
                  serve HTTP on ADDRESS: PORT or :PORT (loopback), or
                  ADDR:PORT / [V6]:PORT (port 0 takes a free one). POST
                  /message (body: a controller message) answers
                  {"status":S,"reply":"..."} with S as on the host channel
                  (0 applied, 1 does not parse, 2 invalid; HTTP 200, 400,
                  422); GET /stats, GET /profiles (and the one in force),
                  GET /health
  --control-token TOKEN
                  the token every request must bring as "Authorization:
                  Bearer TOKEN" (else 401); also from GX_WAN_CONTROL_TOKEN.
                  Required when ADDRESS is not a loopback address
  --print-script  print the script as it would run (routes and profiles
                  from every option), then end
  --version       the program's version
  --help, -h      this text

As a load thread's companion (options a host passes):
  -usr "..\dat\gx_wan_emulation.usr" -controllerhost "HOST" -monitor_parent
  -no_drv_log -no_exception
                  the plug-in's fixed command line; -monitor_parent ends the
                  program when its host ends (the control channel closes)
  -nw_control_fd N, -nw_service_fd N
                  the host's channel: two SOCK_SEQPACKET descriptors. On
                  control the program sends its ready packet, "R" and one
                  line per bound route, and receives "S" (stop). On service it
                  accepts "O"+"MWanEmulationService" and answers each "M"
                  message with "A", the 64-bit message count, a 32-bit status
                  (0 applied, 1 does not parse, 2 invalid, 3 applied but the
                  reply is longer than the 61440 bytes an ack holds) and the reply text
                  (the reason, or the statistics for "stats"). The program
                  also ends when both channels have closed.
  -nw_control_handle N, -nw_service_handle N
                  the same channel on Windows: the inherited client ends of
                  two message-mode named pipes, opened for overlapped I/O;
                  the packets are the same. The program ends when its
                  channel breaks.
  -nw_crash_after N   crash (SIGSEGV; on Windows exit code 0xC0000005) on
                      receiving message N+1
  -nw_fail_start      exit with status 3 before readiness
  -nw_never_ready     serve, but never send the ready packet
  -nw_ignore_stop     ignore "S" and SIGTERM

Exit status: 0 after a stop, a signal or the end of the host; 3 when it could
not start (a bad option in the host form, a script that does not read or
parse, a route or a control address that cannot be bound, a route that
listens off loopback, a host channel on descriptors that cannot carry it); 2
for a bad option in the standalone form. A value that does not read is one
line naming the option and its form: times, sizes, rates and percentages are
read as the script reads them, counts as whole numbers.
)";
}

}  // namespace nwemu

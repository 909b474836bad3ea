/*
 * Turns the program's arguments into an Options value, or into one line of text saying why they
 * were refused. ParseOptions walks the arguments once from left to right: it reduces each name to
 * its single-dash spelling, looks it up in two tables of plain switches and plain texts, and
 * handles names that need a number check or a list in branches of their own. Rules that span
 * several options are tested after the walk, so the order in which those were given does not
 * matter. HelpText is fixed text, so an option added to the parser has to be described there by
 * hand.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "channel_protocol.h"

namespace nwemu {
namespace {

// Reads an unsigned decimal number of at most `max`, and writes `*out` only on success. A leading
// sign is refused up front because strtoull accepts one and negates: "-1" would come back as
// 18446744073709551615, which the range of a seed allows.
bool ParseNumber(std::string_view text, unsigned long long max, unsigned long long* out) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  // strtoull needs a terminating zero, which a view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  // strtoull reports overflow through errno but does not clear it on success, so a leftover value
  // would look like a failure.
  errno = 0;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, 10);
  // `end` has to reach the terminator: "12x" stops at the x and is refused, and text without
  // digits leaves `end` at the start.
  if (errno != 0 || end == copy.c_str() || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

bool ParseFd(std::string_view text, int* fd) {
  unsigned long long value = 0;
  if (!ParseNumber(text, 1023, &value)) return false;
  *fd = static_cast<int>(value);
  return true;
}

// Options that only switch something on.
struct Flag {
  std::string_view name;
  bool Options::*member;
};
// An entry needs a single dash, since ParseOptions strips one from "--name" before the lookup; one
// written with two would not match it.
constexpr Flag kFlags[] = {
    {"-h", &Options::help},
    {"-help", &Options::help},
    {"-monitor_parent", &Options::monitorParent},
    {"-no_drv_log", &Options::noDriverLog},
    {"-no_exception", &Options::noException},
    {nwchan::kOptFailStart, &Options::failStart},
    {nwchan::kOptNeverReady, &Options::neverReady},
    {nwchan::kOptIgnoreStop, &Options::ignoreStop},
};

// Options whose value is taken as it is.
struct Text {
  std::string_view name;
  std::string Options::*member;
};
// Two spellings may share a field; when both are given, the later one on the command line
// overwrites the earlier.
constexpr Text kTexts[] = {
    {"-usr", &Options::usrScript},
    {"-controllerhost", &Options::controllerHost},
    {"-nw_script", &Options::script},
    {"-script", &Options::script},
    {"-nw_profile", &Options::profile},
    {"-profile", &Options::profile},
    {"-stats-file", &Options::statsFile},
    {"-control-socket", &Options::controlSocket},
};

// Returns the entry with exactly this name, or null; a prefix such as "-prof" does not match.
template <typename Entry, std::size_t N>
const Entry* Find(const Entry (&table)[N], std::string_view name) {
  const auto found = std::find_if(std::begin(table), std::end(table), [&](const Entry& e) { return e.name == name; });
  return found == std::end(table) ? nullptr : found;
}

}  // namespace

// On false, `error` holds the reason and `options` keeps whatever was set before the failure, so a
// caller cannot count on it being unchanged.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  bool dashes = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Tested before the prefix handling: everything after this bare "--" belongs to the command,
    // so the command's own options are not parsed here.
    if (arg == "--") {
      dashes = true;
      options->command.assign(argv + i + 1, argv + argc);
      break;
    }
    std::string_view inlineValue;
    bool hasInline = false;
    // "--name" and "-name" are the same option; "--name=value" is allowed.
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      // With "--seed=5", dropping one dash leaves "-seed=5", which splits into the name "-seed"
      // and the value "5". The first '=' is the divider, so a value may contain more of them. A
      // single-dash "-seed=5" is not split and ends as an unknown option.
      arg.remove_prefix(1);
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        // Kept apart from the text so that "--profile=" means an empty value and does not take the
        // next argument.
        hasInline = true;
      }
    }
    const std::string name(arg);
    // Fetches the current option's value, either inline or from the next argument, whatever that
    // looks like. The second way advances `i` past the value, so a second call for the same option
    // would eat another argument.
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
    if (const Flag* flag = Find(kFlags, arg)) {
      options->*(flag->member) = true;
    } else if (const Text* text = Find(kTexts, arg)) {
      if (!value(&v)) return false;
      options->*(text->member) = v;
    } else if (arg == nwchan::kOptControlFd || arg == nwchan::kOptServiceFd) {
      if (!value(&v)) return false;
      int* fd = arg == nwchan::kOptControlFd ? &options->controlFd : &options->serviceFd;
      if (!ParseFd(v, fd)) {
        *error = "option " + name + " must be a descriptor number 0 to 1023, got '" + std::string(v) + "'";
        return false;
      }
    } else if (arg == nwchan::kOptCrashAfter) {
      if (!value(&v)) return false;
      unsigned long long n = 0;
      if (!ParseNumber(v, 1'000'000'000'000ULL, &n)) {
        *error = "option " + name + " must be a message count, got '" + std::string(v) + "'";
        return false;
      }
      options->crashAfter = static_cast<long>(n);
    } else if (arg == "-nw_route" || arg == "-route") {
      if (!value(&v)) return false;
      options->routes.emplace_back(v);
    } else if (arg == "-seed") {
      if (!value(&v)) return false;
      unsigned long long n = 0;
      // Every 64-bit value is a legal seed, so the range test cannot fail here;
      // 18446744073709551616 is still refused, through errno.
      if (!ParseNumber(v, ~0ULL, &n)) {
        *error = "option --seed must be a whole number 0 to 18446744073709551615, got '" + std::string(v) + "'";
        return false;
      }
      options->seed = n;
    } else {
      *error = "unknown option " + std::string(argv[i]);
      return false;
    }
  }
  if (dashes && options->command.empty()) {
    *error = "'--' must be followed by the command to run";
    return false;
  }
  if (options->CommandForm() && options->HostForm()) {
    *error = "the command form (-- COMMAND) is not for a host's companion";
    return false;
  }
  if (!options->controlSocket.empty() && !options->CommandForm()) {
    *error = "--control-socket is for the command form (-- COMMAND); standalone, messages come on standard input";
    return false;
  }
  // A negative number means not given, and ParseFd never yields one. Control 5 with service -1
  // compares true with false and is refused; both or neither pass.
  if ((options->controlFd >= 0) != (options->serviceFd >= 0)) {
    *error = std::string("the host channel needs both ") + nwchan::kOptControlFd + " and " + nwchan::kOptServiceFd;
    return false;
  }
  return true;
}

// A raw string, so quotes and backslashes appear as they are typed; a closing parenthesis directly
// followed by a quote would end it early.
std::string HelpText() {
  return R"(gx_wan_emulation.exe: a user-space WAN emulator. Each route is a listener on
loopback that forwards to an upstream, shaping each direction with the delay,
jitter, loss, rate cap, duplication and reordering of the profile in force.

On its own (standalone):
  gx_wan_emulation.exe --script FILE [--route "LINE"]... [--profile NAME]
                       [--stats-file FILE] [--seed N]
  It prints one line per bound route, "route NAME tcp|udp ADDRESS:PORT", then
  "ready". It reads controller messages from standard input, one per line (a
  "profile NAME" block runs to its "end" line), and answers each with one
  line: "ok", "error: line L, column C: REASON", or the statistics as JSON
  for "stats". SIGINT or SIGTERM ends it.

Running a command behind the emulated network (the command form, packet level):
  gx_wan_emulation.exe --script FILE [--profile NAME] [--seed N]
                       [--stats-file FILE] [--control-socket PATH]
                       -- COMMAND [ARGS...]
  Runs COMMAND in network, user and PID namespaces of its own, without root:
  every IP packet it sends or receives crosses the profile in force (delay,
  jitter, loss, corruption, duplication, reordering, rate on the wire,
  queue). The outside's loopback
  services are reached at the address in NETWARP_HOST (10.0.2.2; IPv6:
  NETWARP_HOST6, fd00:6e77::2) on their own ports; other addresses are
  unreachable. COMMAND keeps standard input, output and error.
  --control-socket PATH
                  listen for controller messages on a Unix socket at PATH
                  (one message a line, one answer line each, as standard
                  input takes them standalone); PATH is removed at the end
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
                  "route web tcp listen 127.0.0.1:0 upstream 127.0.0.1:8080";
                  adds a route or replaces the script's route of that name
                  (repeatable; port 0 takes an ephemeral port)
  --profile NAME, -nw_profile NAME
                  the profile to start with, instead of the script's "start"
  --stats-file FILE
                  write the statistics as JSON lines to FILE, every "stats
                  every" interval of the script and once at the end
  --seed N        the random seed (instead of the script's "seed")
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
                  (0 applied, 1 does not parse, 2 invalid) and the reply text
                  (the reason, or the statistics for "stats"). The program
                  also ends when both channels have closed.
  -nw_crash_after N   crash (SIGSEGV) on receiving message N+1
  -nw_fail_start      exit with status 3 before readiness
  -nw_never_ready     serve, but never send the ready packet
  -nw_ignore_stop     ignore "S" and SIGTERM

Exit status: 0 after a stop, a signal or the end of the host; 3 when it could
not start (bad option in the host form, a script that does not read or parse,
a route that cannot be bound); 2 for a bad option in the standalone form.
)";
}

}  // namespace nwemu

/*
 * Builds the configuration in layers. LoadConfiguration chooses a script path, parses the one-line
 * options or the script file into one script, then lays the command line's routes, start profile,
 * seed, memory and statistics file over it. The one-line options are turned into script text
 * first, so they go through the same parser as a file, and CheckOneLine maps a parse error in that
 * text back to the option behind it. Announce reads the finished result.
 */
#include "emulator/configuration.h"

#include <asio/ip/address.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "emulator/os/files.h"
#include "wanscript/parser.h"
#include "wanscript/ranges.h"
#include "wanscript/option_values.h"

namespace nwemu {

// Text that is not a numeric address, a host name such as "localhost" included, counts as not
// loopback.
bool IsLoopbackHost(const std::string& host) {
  asio::error_code failed;
  const asio::ip::address address = asio::ip::make_address(host, failed);
  if (failed) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

bool CheckListenAddresses(const std::vector<wanscript::Route>& routes, bool allowRemote, std::string* error) {
  if (allowRemote) return true;
  for (const auto& route : routes) {
    if (IsLoopbackHost(route.listen.host)) continue;
    *error = "route " + route.name + ": listen address " + route.listen.host +
             " is not loopback, so the route would relay traffic from the network (--allow-remote-listen allows it)";
    return false;
  }
  return true;
}

namespace {

// A route line given without its leading word.
std::string RouteLine(const std::string& line, bool* prefixed) {
  const auto start = line.find_first_not_of(" \t");
  *prefixed = start == std::string::npos || line.compare(start, 6, "route ") != 0;
  // `*prefixed` is true when the word was added here; the caller then takes its six characters off
  // an error's column.
  return *prefixed ? "route " + line : line;
}

std::string JoinList(const std::vector<wanscript::Profile>& profiles) {
  std::string out;
  for (const auto& profile : profiles) out += (out.empty() ? "" : ", ") + profile.name;
  return out;
}

}  // namespace

// Each impairment goes on a line of its own, led by its option's name; CheckOneLine depends on
// this to name the option at fault.
std::string OneLineScript(const Options& options) {
  std::string text = "route main ";
  text += options.udp ? "udp" : "tcp";
  text += " listen " + options.listen + " upstream " + options.upstream + "\n";
  std::string body;
  if (!options.delay.empty()) body += "  delay " + options.delay + "\n";
  if (!options.jitter.empty()) body += "  jitter " + options.jitter + "\n";
  if (!options.loss.empty()) body += "  loss " + options.loss + "\n";
  if (!options.rate.empty()) body += "  rate " + options.rate + "\n";
  // With no impairment the text is the route line alone, with no profile to start.
  if (!body.empty()) text += "profile wan\n" + body + "end\nstart wan\n";
  return text;
}

bool CheckOneLine(const Options& options, std::string* error) {
  const std::string text = OneLineScript(options);
  wanscript::Script script;
  wanscript::ParseError parseError;
  if (wanscript::ParseScript(text, "", &script, &parseError)) return true;
  // Say which option was wrong, not where in a script the user never wrote.
  std::size_t lineStart = 0;
  for (int line = 1; line < parseError.line; ++line) lineStart = text.find('\n', lineStart) + 1;
  const std::string line = text.substr(lineStart, text.find('\n', lineStart) - lineStart);
  const auto word = line.find_first_not_of(' ');
  // For "  delay 50ms" the word starts at 2 and the next space is at 7, which gives "delay".
  std::string option = line.substr(word, line.find(' ', word) - word);
  if (option == "route") {
    // The route line carries two options; a column (counted from 1) before " upstream " belongs to
    // the listen address.
    option = static_cast<std::size_t>(parseError.column - 1) < line.find(" upstream ") ? "listen" : "upstream";
  }
  *error = "--" + option + ": " + parseError.message;
  return false;
}

void Announce(const Configuration& config, std::FILE* out, std::FILE* err) {
  if (!config.scriptPath.empty()) {
    std::fprintf(out, "script %s\n", config.scriptPath.c_str());
  } else if (config.script.profiles.empty()) {
    std::fprintf(err, "gx_wan_emulation: warning: no script read (no --script, none at %s beside the program): "
                      "no profiles\n", kShippedScript);
  }
  if (config.script.routes.empty()) {
    std::fputs("gx_wan_emulation: warning: no routes: nothing will be forwarded (give --route, or --listen and "
               "--upstream)\n", err);
  }
  // Standard output to a pipe is held in a buffer; the flush lets a waiting reader see the script
  // line at once.
  std::fflush(out);
}

bool LoadConfiguration(const Options& options, const std::string& programDir, Configuration* out,
                       std::string* error) {
  // Filled in a local and moved to `*out` at the very end, so a failed load leaves the caller's
  // configuration as it was.
  Configuration config;
  if (!options.script.empty()) {
    config.scriptPath = options.script;
  } else if (!options.usrScript.empty()) {
    config.scriptPath = wanscript::ResolveScriptPath(programDir, options.usrScript);
  } else if (!options.OneLine() && !programDir.empty()) {
    const std::string shipped = wanscript::ResolveScriptPath(programDir, kShippedScript);
    // A missing shipped script is no error, whereas a named one that cannot be read fails the load
    // below.
    if (os::IsRegularFile(shipped)) {
      config.scriptPath = shipped;
      config.shippedScript = true;
    }
  }
  if (options.OneLine() && !CheckOneLine(options, error)) return false;
  // CheckOneLine has just parsed this same text, so no error is asked for here.
  if (options.OneLine()) wanscript::ParseScript(OneLineScript(options), "", &config.script, nullptr);
  if (!config.scriptPath.empty()) {
    std::string text;
    if (!os::ReadRegularFile(config.scriptPath, wanscript::kMaxScriptBytes, &text, error)) return false;
    wanscript::ParseError parseError;
    if (!wanscript::ParseScript(text, config.scriptPath, &config.script, &parseError)) {
      *error = parseError.Format();
      return false;
    }
  }
  for (const auto& given : options.routes) {
    wanscript::Route route;
    wanscript::ParseError parseError;
    bool prefixed = false;
    const std::string line = RouteLine(given, &prefixed);
    if (!wanscript::ParseRoute(line, &route, &parseError)) {
      // In "route main ...", an error at column 12 is column 6 of what the user typed. Columns up
      // to 6 lie in the added word and stay as they are.
      if (prefixed && parseError.column > 6) parseError.column -= 6;
      *error = "route \"" + given + "\": " + parseError.Format();
      return false;
    }
    wanscript::AddOrReplaceRoute(&config.script.routes, std::move(route));
  }
  if (!options.profile.empty()) {
    // Looked up only now, because the known profiles come from the script parsed above.
    if (wanscript::FindProfile(config.script.profiles, options.profile) == nullptr) {
      *error = "unknown profile '" + options.profile + "'" +
               (config.script.profiles.empty()
                    ? std::string(": no profiles (no script was read; name one with --script)")
                    : "; known: " + JoinList(config.script.profiles));
      return false;
    }
    config.script.startProfile = options.profile;
  }
  // Runs once the routes are merged, so those from the script, the one-line form and --route all
  // pass the same check.
  if (!CheckListenAddresses(config.script.routes, options.allowRemoteListen, error)) return false;
  if (options.seed) config.script.seed = options.seed;
  if (!options.memory.empty()) {
    std::uint64_t bytes = 0;
    if (!wanscript::ReadOptionSize("--memory", options.memory, wanscript::limits::kMinMemory,
                                   wanscript::limits::kMaxMemory, &bytes, error)) {
      return false;
    }
    config.script.memory = bytes;
  }
  if (!options.statsFile.empty()) config.script.statsFile = options.statsFile;
  *out = std::move(config);
  return true;
}

}  // namespace nwemu

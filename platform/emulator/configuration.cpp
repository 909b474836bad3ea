/*
 * Builds a run's settings in layers inside a local Configuration: the script file is read and
 * parsed first, then the command line's values are put over it. The loopback check runs on the
 * merged routes, so it covers those from both sources. The caller's output is written only at the
 * very end, so a failure at an earlier step leaves it as it was.
 */
#include "configuration.h"

#include <asio/ip/address.hpp>

#include "os/files.h"
#include "wanscript/parser.h"
#include "wanscript/ranges.h"
#include "wanscript/units.h"

namespace nwemu {

bool IsLoopbackHost(const std::string& host) {
  // Only parses text and never looks a name up, so "localhost" counts as not loopback.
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

bool LoadConfiguration(const Options& options, const std::string& programDir, Configuration* out,
                       std::string* error) {
  Configuration config;
  // A script given directly wins; the other option is looked at only when this one is empty.
  if (!options.script.empty()) {
    config.scriptPath = options.script;
  } else if (!options.usrScript.empty()) {
    config.scriptPath = wanscript::ResolveScriptPath(programDir, options.usrScript);
  }
  if (!config.scriptPath.empty()) {
    std::string text;
    if (!os::ReadRegularFile(config.scriptPath, wanscript::kMaxScriptBytes, &text, error)) return false;
    wanscript::ParseError parseError;
    if (!wanscript::ParseScript(text, config.scriptPath, &config.script, &parseError)) {
      *error = parseError.Format();
      return false;
    }
  }
  for (const auto& line : options.routes) {
    wanscript::Route route;
    wanscript::ParseError parseError;
    if (!wanscript::ParseRoute(line, &route, &parseError)) {
      *error = "route \"" + line + "\": " + parseError.Format();
      return false;
    }
    wanscript::AddOrReplaceRoute(&config.script.routes, std::move(route));
  }
  if (!options.profile.empty()) {
    // Looked up after the script is parsed, so the name can be one the script defines.
    if (wanscript::FindProfile(config.script.profiles, options.profile) == nullptr) {
      *error = "unknown profile '" + options.profile + "'";
      return false;
    }
    config.script.startProfile = options.profile;
  }
  if (!CheckListenAddresses(config.script.routes, options.allowRemoteListen, error)) return false;
  if (options.seed) config.script.seed = options.seed;
  if (!options.memory.empty()) {
    const auto read = wanscript::detail::ReadSize(options.memory, "--memory", wanscript::limits::kMinMemory,
                                                  wanscript::limits::kMaxMemory);
    if (!read.value) {
      *error = "option " + read.problem;
      return false;
    }
    config.script.memory = read.value;
  }
  if (!options.statsFile.empty()) config.script.statsFile = options.statsFile;
  *out = std::move(config);
  return true;
}

}  // namespace nwemu

#include "configuration.h"

#include "os/files.h"
#include "wanscript/parser.h"

namespace nwemu {

bool LoadConfiguration(const Options& options, const std::string& programDir, Configuration* out,
                       std::string* error) {
  Configuration config;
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
    if (wanscript::FindProfile(config.script.profiles, options.profile) == nullptr) {
      *error = "unknown profile '" + options.profile + "'";
      return false;
    }
    config.script.startProfile = options.profile;
  }
  if (options.seed) config.script.seed = options.seed;
  if (!options.statsFile.empty()) config.script.statsFile = options.statsFile;
  *out = std::move(config);
  return true;
}

}  // namespace nwemu

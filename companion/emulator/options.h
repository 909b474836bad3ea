// The program's command line, in its two forms: as a load thread's companion
// (started by a host with the plug-in's fixed options and the host's private
// ones) and on its own (standalone, serving a script's routes from a shell).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nwemu {

// The most event loops --loops takes.
inline constexpr unsigned kMaxLoops = 256;

struct Options {
  // The plug-in's fixed options.
  std::string usrScript;  // -usr: resolved against the program's folder
  std::string controllerHost;
  bool monitorParent = false;  // end when the host does
  bool noDriverLog = false;
  bool noException = false;
  // The host's private ones: the channel, and faults it can ask for.
  int controlFd = -1;
  int serviceFd = -1;
  std::int64_t controlHandle = -1;  // the same on Windows, as pipe handles
  std::int64_t serviceHandle = -1;
  long crashAfter = -1;  // crash on receiving message N+1
  bool failStart = false;
  bool neverReady = false;
  bool ignoreStop = false;
  // Both forms.
  std::string script;               // -nw_script / --script: instead of -usr
  std::vector<std::string> routes;  // -nw_route / --route: route lines
  std::string profile;              // -nw_profile / --profile: the profile to start with
  std::string statsFile;            // --stats-file
  unsigned loops = 0;                // --loops: the routes' event loops; 0: one per usable core
  std::string memory;               // -nw_memory / --memory: the memory budget, a size
  std::optional<std::uint64_t> seed;
  bool allowRemoteListen = false;  // routes may listen on other than loopback
  bool help = false;
  bool version = false;
  bool printScript = false;  // print the script as it will run, then end
  // The control endpoint: where ("" none) and the token it asks for.
  std::string control;
  std::string controlToken;
  // The one-line form: one route and one profile built from these.
  std::string listen;
  std::string upstream;
  bool udp = false;
  std::string delay, jitter, loss, rate;

  // The command form: everything after "--", run inside the emulated network.
  std::vector<std::string> command;
  std::string controlSocket;  // --control-socket: controller messages there

  bool HostForm() const { return controlFd >= 0 || serviceFd >= 0 || controlHandle >= 0 || serviceHandle >= 0; }
  bool CommandForm() const { return !command.empty(); }
  bool OneLine() const { return !listen.empty() || !upstream.empty(); }
};

// Reads argv into `options`; false with the reason in `error`.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// What --help prints.
std::string HelpText();
// What --version prints.
std::string VersionText();

}  // namespace nwemu

// What the program runs with: the script (found through -nw_script or the
// resolved -usr path), with the command line's routes, start profile, seed
// and statistics file laid over it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "emulator/options.h"
#include "wanscript/model.h"

namespace nwemu {

struct Configuration {
  wanscript::Script script;
  std::string scriptPath;  // empty: no script file (command-line routes, or the one-line form)
  bool shippedScript = false;  // read from beside the program, since none was named
};

// The folder the running program lives in (for -usr's relative paths), in
// UTF-8; each system's own in os/files_*.cpp.
std::string ProgramDir();

// Whether `host` (numeric) is on loopback: 127.0.0.0/8, ::1, or the
// IPv4-mapped form of 127.0.0.0/8.
bool IsLoopbackHost(const std::string& host);

// A route listening on any other address (0.0.0.0, ::, an interface's own)
// takes connections from the network and relays them: refused unless
// `allowRemote`. False with the first such route in `error`.
bool CheckListenAddresses(const std::vector<wanscript::Route>& routes, bool allowRemote, std::string* error);

// The script a standalone start reads when it names none: the one shipped
// in dat/ beside the program's bin/ folder.
inline constexpr const char* kShippedScript = "../dat/gx_wan_emulation.usr";

// The one-line form's script: a route "main" and, when any impairment is
// given, a profile "wan" it starts with. Text in the script grammar, so that
// --print-script can hand it to a user to grow into a file.
std::string OneLineScript(const Options& options);
// Whether the one-line form's values read; if not, which option and why.
bool CheckOneLine(const Options& options, std::string* error);

// Says on `out` which script was read ("script PATH"), and warns on `err`
// of what a user may not have meant: no script at all, no route.
void Announce(const Configuration& config, std::FILE* out, std::FILE* err);

// Without --script, -usr or the one-line form, the shipped script is read if
// it is there (else the program runs with no profiles).
// On failure `error` holds one line: "FILE:LINE:COLUMN: REASON" for a script
// that does not parse, else what could not be read or what was wrong.
bool LoadConfiguration(const Options& options, const std::string& programDir, Configuration* out,
                       std::string* error);

}  // namespace nwemu

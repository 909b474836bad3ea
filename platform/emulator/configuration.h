// What the program runs with: the script (found through -nw_script or the
// resolved -usr path), with the command line's routes, start profile, seed
// and statistics file laid over it.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "wanscript/model.h"

namespace nwemu {

struct Configuration {
  wanscript::Script script;
  std::string scriptPath;  // empty: no script, only command-line routes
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

// On failure `error` holds one line: "FILE:LINE:COLUMN: REASON" for a script
// that does not parse, else what could not be read or what was wrong.
bool LoadConfiguration(const Options& options, const std::string& programDir, Configuration* out,
                       std::string* error);

}  // namespace nwemu

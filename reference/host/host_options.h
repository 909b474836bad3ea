// netwarp-host's command line (CLI11): the option set, built in one place,
// and the checks that need all of it.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/load_driver.h"
#include "traffic/options.h"

namespace nwhost {

struct HostOptions {
  RunOptions run;
  std::string logPath;    // --log; "-": standard error
  std::string tracePath;  // --trace
  std::string jsonPath;   // --json; "-": standard output
  bool allowFailures = false;
  bool noProgress = false;
  nwtraffic::Options traffic;  // --traffic, --schedule, --report, ...
};

// Every option of netwarp-host goes onto `app` here.
void BuildOptions(CLI::App& app, HostOptions& options);
// The host's own options alone (BuildOptions adds the traffic's to them).
void BuildHostOptions(CLI::App& app, HostOptions& options);

// With `app` holding the host's own options: whether a word of the command
// line needs the traffic's too (one of theirs, an unknown one, --help, "--").
bool WantsTrafficOptions(const CLI::App& app, int argc, const char* const* argv);

// The checks that span options (a --fault thread beyond --threads). Empty, or
// the one-line error.
std::string CheckOptions(const HostOptions& options);

// Parses the command line. Returns -1 when the run should go ahead; else the
// exit status, with what to print in `*out` (help, version) or `*error` (a
// usage error: one line and a hint to --help).
int ParseCommandLine(int argc, const char* const* argv, HostOptions* options, std::string* out,
                     std::string* error);

}  // namespace nwhost

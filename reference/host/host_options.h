// netwarp-host's command line (CLI11): the option set, built in one place,
// and the checks that need all of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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
// The host's own options alone (BuildOptions adds the traffic's to them), or
// those of them in `only`.
void BuildHostOptions(CLI::App& app, HostOptions& options, const std::vector<std::string_view>* only = nullptr);
// The names of the host's own options, in the order --help lists them.
std::vector<std::string_view> HostOptionNames();

// The host's own options a command line names (with or without "=value"),
// when every word CLI11 could take for an option is one of them; nothing
// when the whole set must be built (a traffic option, an unknown word,
// --help, "--").
std::optional<std::vector<std::string_view>> OwnOptionsNamed(int argc, const char* const* argv);

// The checks that span options (a --fault thread beyond --threads). Empty, or
// the one-line error.
std::string CheckOptions(const HostOptions& options);

// Parses the command line. Returns -1 when the run should go ahead; else the
// exit status, with what to print in `*out` (help, version) or `*error` (a
// usage error: one line and a hint to --help).
int ParseCommandLine(int argc, const char* const* argv, HostOptions* options, std::string* out,
                     std::string* error);

}  // namespace nwhost

// The command form: `-- COMMAND [ARGS...]` runs COMMAND inside the emulated
// network (sandbox.h) with the packet path (packet_path.h) between it and
// the outside, and ends with COMMAND's exit status.
#pragma once

#include "configuration.h"
#include "options.h"

namespace nwemu {

// Runs the whole program in the command form; returns its exit status.
int RunCommandForm(const Options& options, const Configuration& config, std::uint64_t seed);

}  // namespace nwemu

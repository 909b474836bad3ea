// The command form: `-- COMMAND [ARGS...]` runs COMMAND inside the emulated
// network (sandbox.h) with the packet path (packet_path.h) between it and
// the outside, and ends with COMMAND's exit status.
#pragma once

#include <cstdint>

#include "emulator/configuration.h"
#include "emulator/options.h"

namespace nwemu {

// The emulator's own failure in the command form (the command's statuses
// are its own; 126 and 127 as a shell gives them).
inline constexpr int kCommandFormFailureExit = 125;

// Runs the whole program in the command form; returns its exit status.
int RunCommandForm(const Options& options, const Configuration& config, std::uint64_t seed);

}  // namespace nwemu

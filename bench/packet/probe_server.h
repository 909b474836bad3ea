// The server that packet_bench_probe talks to, run inside the benchmark: the same
// code behind the reference wire and behind the emulator (on the outside's
// loopback, where the emulated network reaches it).
#pragma once

namespace nwbench {

// Serves one connection of the probe protocol until it closes.
void ServeProbe(int fd);

}  // namespace nwbench

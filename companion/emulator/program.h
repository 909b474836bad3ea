// The emulator program's run, from its arguments to its exit status, so that
// the program's main can pick the build of it to run (emulator_main.cpp).
#pragma once

namespace nwemu {

// Runs the program. `handOver` set: this build may decline to run it (it is
// not the one for the command form, the packet network or --epoll), and
// then sets *handOver and returns at once, having done nothing the other
// build would not do again. `note`: a line to print once the program is
// about to serve, when it runs on a loop other than the one it would have
// chosen.
int RunProgram(int argc, char** argv, bool* handOver, const char* note);

}  // namespace nwemu

// The emulator program's run, from its arguments to its exit status, so that
// the program's main can pick the build of it to run (emulator_main.cpp).
#pragma once

namespace nwemu {

// Runs the program. `handOver` set: this build may decline to run it (it is
// the io_uring one, and the program is to run on epoll: the command form, the
// packet network, no --io-uring), and then sets *handOver and returns at
// once, having done nothing the other build would not do again. `note`: a
// line to print once the program is about to serve, when it runs on epoll
// although --io-uring asked for io_uring.
int RunProgram(int argc, char** argv, bool* handOver, const char* note);

}  // namespace nwemu

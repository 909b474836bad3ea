// What the program asks of its operating system as a process: its arguments,
// the settings it serves with, whether its host is gone already, a seed,
// and a crash on request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nwemu::os {

// The command line in UTF-8, the program's name first (on Windows from the
// wide-character command line, which the ANSI argv may have mangled).
std::vector<std::string> Arguments(int argc, char** argv);

// Before serving: writes to a closed peer fail instead of ending the
// program, `ignoreTerminate` makes a polite termination request (SIGTERM)
// pass unheeded, and the timers get the finest resolution the system gives.
void PrepareProcess(bool ignoreTerminate);

// Whether the host that started the program has ended already.
bool HostGone();

// Hands the allocator's free pages back to the system after a burst (the
// C library keeps freed small blocks otherwise); nothing where it does so itself.
void ReturnFreeMemory();

// A seed for a run that names none, from the system's random source.
std::uint64_t RandomSeed();

// The cores this process may run on (its affinity mask), at least 1.
unsigned UsableCores();

// An abnormal end, as a crash looks to the host: on Linux by SIGSEGV without
// a core file, on Windows with the exit code of an access violation.
[[noreturn]] void Crash();

}  // namespace nwemu::os

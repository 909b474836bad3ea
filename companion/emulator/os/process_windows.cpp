// The process on Windows.
#include "emulator/os/process.h"

#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <shellapi.h>
#include <timeapi.h>

#include "emulator/clock.h"
#include "emulator/os/wide.h"

namespace nwemu::os {

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

void PrepareProcess(bool) {
  // A crash ends the process at once, with no dialog that waits for a user.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // The system timer ticks every 15.6 ms by default; Asio's timers wake no
  // finer than that tick. 1 ms is the finest this asks for; the departure
  // timers use high-resolution waitable timers where the system has them
  // (os/precise_timer_windows.cpp). Windows ends the request with the process.
  ::timeBeginPeriod(1);
  // A polite termination request on Windows is a console event: the stop
  // events (os/stop_events_windows.cpp) heed or ignore it.
}

// The host's end of the channel breaking tells that the host has ended (and
// its job object ends the program with it): nothing to ask beforehand.
bool HostGone() { return false; }

std::uint64_t RandomSeed() {
  std::uint64_t seed = 0;
  if (::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&seed), sizeof seed, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    seed = static_cast<std::uint64_t>(Now()) ^ ::GetCurrentProcessId();
  }
  return seed;
}

void Crash() {
  // The exit code a host sees for an access violation; no error report.
  ::TerminateProcess(::GetCurrentProcess(), 0xC0000005);
  ::ExitProcess(0xC0000005);
}

// The Windows heap gives back freed pages by itself.
void ReturnFreeMemory() {}

unsigned UsableCores() {
  const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace nwemu::os

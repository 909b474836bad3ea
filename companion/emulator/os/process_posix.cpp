// The process on Linux.
#include "emulator/os/process.h"

#include <malloc.h>
#include <sched.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>

#include "emulator/clock.h"

namespace nwemu::os {

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

void PrepareProcess(bool ignoreTerminate) {
  if (ignoreTerminate) ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // The kernel may otherwise fire a timer up to 50 us late to batch wake-ups.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

bool HostGone() { return ::getppid() == 1; }

std::uint64_t RandomSeed() {
  // Straight from the kernel: std::random_device probes the CPU first, and
  // CPUID is slow under a hypervisor.
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<std::uint64_t>(Now()) ^ static_cast<std::uint64_t>(::getpid());
  }
  return seed;
}

void Crash() {
  // Without a core file and past any sanitizer's own handler.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::_Exit(139);
}

void ReturnFreeMemory() { ::malloc_trim(0); }

unsigned UsableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  const int count = CPU_COUNT(&cores);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace nwemu::os

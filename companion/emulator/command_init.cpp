#include "emulator/command_init.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulator/sandbox.h"

namespace nwemu {

int EncodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kCommandFormFailureExit;
}

// PID 1 of the command's namespace: starts the command once the emulator
// is ready, passes on the signals sent to it (not those a terminal sends
// the whole group: the command has them already), reaps whatever is
// orphaned to it, and ends with the command's status.
[[noreturn]] void RunCommandInit(char** argv, int go) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  char byte = 0;
  ssize_t n;
  do n = ::read(go, &byte, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(kCommandFormFailureExit);
  ::close(go);
  ::setenv("NETWARP_HOST", kHostAddress4, 1);
  ::setenv("NETWARP_HOST6", kHostAddress6, 1);
  sigset_t all, old;
  ::sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &old);
  // The command starts as from a shell: no signal ignored on the
  // emulator's account (it ignores SIGPIPE), none blocked. A spawn shares
  // this process's memory until the exec instead of copying its page
  // tables, which is most of what a fork costs here.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &old);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t command = -1;
  const int error = ::posix_spawnp(&command, argv[0], nullptr, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    const std::string line =
        std::string("gx_wan_emulation: cannot run '") + argv[0] + "': " + std::strerror(error) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(error == ENOENT ? 127 : 126);
  }
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&all, &info);
    if (signal < 0) continue;
    if (signal != SIGCHLD) {
      if (info.si_code != SI_KERNEL) ::kill(command, signal);
      continue;
    }
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (ended == command) ::_exit(EncodeStatus(status));
    }
  }
}

}  // namespace nwemu

// Process handles of the command form's processes: pidfds, so that a
// signal or a wait can never reach a process that took a reused PID, and
// the wait that reports a child's end in the command form's terms.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "emulator/command_form.h"
#include "emulator/command_init.h"

namespace nwemu {

inline int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int PidfdSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// waitpid through EINTR: the child's status in the command form's terms.
inline int Wait(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kCommandFormFailureExit;
  }
  return EncodeStatus(status);
}

}  // namespace nwemu

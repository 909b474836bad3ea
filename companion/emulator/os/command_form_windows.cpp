// The command form on Windows: it needs Linux's user and network namespaces
// and TUN devices, so it is refused there in one line.
#include <cstdio>

#include "emulator/command_form.h"

namespace nwemu {

int RunCommandForm(const Options&, const Configuration&, std::uint64_t) {
  std::fputs("gx_wan_emulation: the command form (-- COMMAND) needs Linux's user and network namespaces; "
             "on Windows use routes (--script or --listen/--upstream)\n",
             stderr);
  return kCommandFormFailureExit;
}

}  // namespace nwemu

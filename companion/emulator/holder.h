// The holder of the command form's emulated network: a process forked by
// the emulator that enters new user, network and PID namespaces, makes the
// inner and the outer network with a TUN device in each, hands both devices
// to the emulator, starts the command's init, and then answers the
// emulator's requests for sockets until the emulator closes the channel.
#pragma once

#include <sys/types.h>

namespace nwemu {

// Runs in the forked child and never returns. `channel` is its end of the
// socket pair to the emulator, `uid` and `gid` the emulator's own (mapped to
// root inside), `argv` the command (empty: the networks alone).
[[noreturn]] void RunHolder(int channel, uid_t uid, gid_t gid, char** argv);

}  // namespace nwemu

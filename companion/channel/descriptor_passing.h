// Messages with descriptors over a Unix socket (SCM_RIGHTS): how the holder
// of the emulated network hands its TUN devices and sockets to the emulator,
// and the emulator a socket of that network to a host's load thread.
// Received descriptors are close-on-exec. POSIX only.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace nwchan {

// Sends `size` bytes with `count` (0 to 2) descriptors; true when all went.
bool SendWithFds(int socket, const void* data, std::size_t size, const int* fds, int count);

// Receives one message and up to two descriptors into `fds` (their number in
// `count`); any descriptor beyond is closed, so none stays open unseen.
// `flags` are recvmsg's (MSG_DONTWAIT). The message's length, or -1.
ssize_t ReceiveWithFds(int socket, void* data, std::size_t size, int* fds, int* count, int flags = 0);

}  // namespace nwchan

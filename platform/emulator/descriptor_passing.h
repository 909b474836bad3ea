// Messages with descriptors over a Unix socket (SCM_RIGHTS): how the
// holder of the emulated network hands its TUN devices and sockets to the
// emulator. Received descriptors are close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace nwemu {

// Sends `size` bytes with `count` (0 to 2) descriptors; true when all went.
bool SendWithFds(int socket, const void* data, std::size_t size, const int* fds, int count);

// Receives one message and up to two descriptors into `fds` (their number in
// `count`); any descriptor beyond is closed. The message's length, or -1.
ssize_t ReceiveWithFds(int socket, void* data, std::size_t size, int* fds, int* count);

}  // namespace nwemu

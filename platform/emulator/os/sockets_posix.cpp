// Socket error numbers on POSIX: errno.
#include "os/sockets.h"

#include <cerrno>

namespace nwemu::os {

int LastSocketError() { return errno; }

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool Interrupted(int error) { return error == EINTR; }

}  // namespace nwemu::os

// Socket error numbers on POSIX: errno.
#include "emulator/os/sockets.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace nwemu::os {

int LastSocketError() { return errno; }

// Linux gives both names one value, but POSIX lets them differ, so both are tested.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool Interrupted(int error) { return error == EINTR; }

int UnsentBytes(NativeSocket socket) {
  int unsent = 0;
  // For TCP the count includes bytes sent but not yet acknowledged. A refused call also reads as
  // 0.
  return ::ioctl(socket, SIOCOUTQ, &unsent) == 0 ? unsent : 0;
}

bool CanSharePorts() { return true; }

bool SharePort(NativeSocket socket) {
  const int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

}  // namespace nwemu::os

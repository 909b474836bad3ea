// Socket error numbers on Windows: WSAGetLastError(), where a non-blocking
// socket with nothing to read says WSAEWOULDBLOCK (never EAGAIN).
#include "emulator/os/sockets.h"

namespace nwemu::os {

int LastSocketError() { return ::WSAGetLastError(); }

bool WouldBlock(int error) { return error == WSAEWOULDBLOCK; }

bool Interrupted(int error) { return error == WSAEINTR; }

int UnsentBytes(NativeSocket) { return 0; }

bool CanSharePorts() { return false; }

bool SharePort(NativeSocket) { return false; }

}  // namespace nwemu::os

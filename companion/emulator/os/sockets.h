// The socket layer's names that differ between POSIX and Windows: the native
// socket type Asio hands out, the address length type, and which error
// numbers of a non-blocking read mean "nothing there yet".
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

namespace nwemu::os {

#ifdef _WIN32
using NativeSocket = SOCKET;
using SockLength = int;
#else
using NativeSocket = int;
using SockLength = socklen_t;
#endif

// The error of the last failed socket call (errno, or WSAGetLastError()).
int LastSocketError();

// Whether a failed non-blocking socket call only found nothing to do.
bool WouldBlock(int error);

// Whether a failed socket call was interrupted by a signal, to be retried.
bool Interrupted(int error);

// How many bytes written to a stream socket the kernel still holds unsent;
// 0 where the system cannot tell (Windows: an abortive close may then cut
// what was written just before it).
int UnsentBytes(NativeSocket socket);

// Whether several listening sockets of this program may share one port,
// the kernel spreading connections and datagrams between them (Linux's
// SO_REUSEPORT); Windows has no such spreading.
bool CanSharePorts();
// Lets `socket`, not yet bound, share its port with the program's others;
// false when the system refuses.
bool SharePort(NativeSocket socket);

}  // namespace nwemu::os

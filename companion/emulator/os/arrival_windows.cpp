// Reads on Windows, which stamps no receptions (Winsock has no SO_TIMESTAMPNS
// counterpart for TCP, and none at all before Windows 11 for UDP): the
// arrival is the moment the read returned. What the loop took to get round
// to a read therefore adds to the delay a piece is given, and the statistics'
// scheduling error does not show it. A stream's reset is told from its
// orderly end here too.
#include "emulator/arrival.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace nwemu {
namespace {

Nanos ReadRealTime() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  ULARGE_INTEGER ticks{};
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  return static_cast<Nanos>(ticks.QuadPart) * 100;
}

// Whether a stream socket whose read found its end was reset rather than
// closed in order. Windows' recv fails with WSAECONNRESET itself, but Wine's
// reads a reset as an end of stream, which would pass a truncated transfer
// on as a clean end; its poll still reports the error.
bool PeerReset(os::NativeSocket fd) {
  WSAPOLLFD poll{fd, POLLRDNORM, 0};
  return ::WSAPoll(&poll, 1, 0) == 1 && (poll.revents & POLLERR) != 0;
}

}  // namespace

RealTimeReader g_readRealTime = &ReadRealTime;

void EnableArrivalStamps(os::NativeSocket) {}

// Winsock reports no drops at a socket: the counter stays 0 there.
void EnableDropCount(os::NativeSocket) {}

Received ReceiveStamped(os::NativeSocket fd, char* buffer, std::size_t size, sockaddr_storage* from,
                        os::SockLength* fromLength) {
  // The socket is non-blocking (Asio set it so): an empty one fails with
  // WSAEWOULDBLOCK at once.
  const int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  int fromSize = sizeof *from;
  int n = 0;
  do {
    n = from != nullptr ? ::recvfrom(fd, buffer, length, 0, reinterpret_cast<sockaddr*>(from), &fromSize)
                        : ::recv(fd, buffer, length, 0);
  } while (n < 0 && os::Interrupted(os::LastSocketError()));
  Received result;
  result.arrival = Now();
  if (n < 0) {
    result.error = os::LastSocketError();
    return result;
  }
  if (n == 0 && from == nullptr && PeerReset(fd)) {
    result.error = WSAECONNRESET;
    return result;
  }
  result.bytes = static_cast<long>(n);
  if (from != nullptr && fromLength != nullptr) *fromLength = fromSize;
  return result;
}

}  // namespace nwemu

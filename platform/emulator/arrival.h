// When a read's bytes reached this host, by the kernel's receive timestamp:
// a piece's delay counts from then, not from when the event loop got round
// to reading it, so the program's own wake-up latency does not add to the
// delay it emulates.
#pragma once

#include <cstddef>

#include "clock.h"
#include "os/sockets.h"

namespace nwemu {

// Asks the kernel to stamp what `fd` receives.
void EnableArrivalStamps(os::NativeSocket fd);

struct Received {
  long bytes = -1;  // -1: error (os::LastSocketError() in `error`), 0: end of stream or an empty datagram
  int error = 0;
  Nanos arrival = 0;  // on the monotonic clock; now when the kernel gave no stamp
};

// Reads the real-time clock for the stamps; tests replace it to stretch the
// gap between the two clock reads.
using RealTimeReader = Nanos (*)();
extern RealTimeReader g_readRealTime;

// One recvmsg() without blocking; `from` (if not null) gets the sender's address.
Received ReceiveStamped(os::NativeSocket fd, char* buffer, std::size_t size, sockaddr_storage* from = nullptr,
                        os::SockLength* fromLength = nullptr);

}  // namespace nwemu

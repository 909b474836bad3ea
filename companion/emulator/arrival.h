// When a read's bytes reached this host, by the kernel's receive timestamp:
// a piece's delay counts from then, not from when the event loop got round
// to reading it, so the program's own wake-up latency does not add to the
// delay it emulates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulator/clock.h"
#include "emulator/os/sockets.h"

namespace nwemu {

// Asks the kernel to stamp what `fd` receives.
void EnableArrivalStamps(os::NativeSocket fd);

// Asks the kernel to tell, with each datagram `fd` receives, how many it
// has dropped at that socket so far (its receive buffer was full).
void EnableDropCount(os::NativeSocket fd);

struct Received {
  long bytes = -1;  // -1: error (os::LastSocketError() in `error`), 0: end of stream or an empty datagram
  int error = 0;
  Nanos arrival = 0;  // on the monotonic clock; now when the kernel gave no stamp
  bool hasDrops = false;    // `drops` came with this datagram
  std::uint32_t drops = 0;  // the socket's drops so far (wraps at 2^32)
};

// Adds the kernel's drops since the last datagram of the same socket to
// `counter`; `last` is that socket's previous total.
inline void CountKernelDrops(const Received& got, std::uint32_t* last, std::uint64_t* counter) {
  if (!got.hasDrops) return;
  *counter += static_cast<std::uint32_t>(got.drops - *last);
  *last = got.drops;
}

// Reads the real-time clock for the stamps; tests replace it to stretch the
// gap between the two clock reads.
using RealTimeReader = Nanos (*)();
extern RealTimeReader g_readRealTime;

// One recvmsg() without blocking; `from` (if not null) gets the sender's address.
Received ReceiveStamped(os::NativeSocket fd, char* buffer, std::size_t size, sockaddr_storage* from = nullptr,
                        os::SockLength* fromLength = nullptr);

}  // namespace nwemu

#include "emulator/arrival.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace nwemu {
namespace {

Nanos ReadRealTime() {
  timespec real{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  return static_cast<Nanos>(real.tv_sec) * kNanosPerSecond + real.tv_nsec;
}

}  // namespace

RealTimeReader g_readRealTime = &ReadRealTime;

void EnableArrivalStamps(os::NativeSocket fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

void EnableDropCount(os::NativeSocket fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

Received ReceiveStamped(os::NativeSocket fd, char* buffer, std::size_t size, sockaddr_storage* from,
                        os::SockLength* fromLength) {
  iovec vector{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (from != nullptr) {
    message.msg_name = from;
    message.msg_namelen = sizeof *from;
  }
  Received result;
  ssize_t n = 0;
  do {
    n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // The stamp is on the real-time clock. Read that clock before the
  // monotonic one: whatever passes between the two reads then makes the
  // arrival look later than it was, never earlier, so a piece cannot leave
  // before its delay is up.
  const Nanos real = g_readRealTime();
  const Nanos now = Now();
  result.arrival = now;
  if (n < 0) {
    result.error = errno;
    return result;
  }
  result.bytes = static_cast<long>(n);
  if (from != nullptr && fromLength != nullptr) *fromLength = message.msg_namelen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SO_RXQ_OVFL) {
      std::memcpy(&result.drops, CMSG_DATA(c), sizeof result.drops);
      result.hasDrops = true;
      continue;
    }
    if (c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    const Nanos ago = real - (static_cast<Nanos>(stamp.tv_sec) * kNanosPerSecond + stamp.tv_nsec);
    // A clock step would give nonsense: trust only a plausible past.
    if (ago > 0 && ago < kNanosPerSecond) result.arrival = now - ago;
  }
  return result;
}

}  // namespace nwemu

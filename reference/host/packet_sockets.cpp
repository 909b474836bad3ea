#include "host/packet_sockets.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "channel/socket_requests.h"

namespace nwhost {
namespace {

int Fail(std::string* error, const std::string& why) {
  *error = "packet network: " + why;
  return -1;
}

}  // namespace

int RequestPacketSocket(int channel, int family, int type, int timeoutMs, std::string* error) {
  if (family != AF_INET && family != AF_INET6) return Fail(error, "no such address family");
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return Fail(error, "no such socket type");
  const char request[nwchan::kPacketRequestSize] = {nwchan::kPacketRequest, static_cast<char>(family == AF_INET6 ? 6 : 4),
                                                    type == SOCK_STREAM ? 't' : 'u'};
  if (::send(channel, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
    return Fail(error, std::string("the emulator takes no requests: ") + std::strerror(errno));
  }
  pollfd wait{channel, POLLIN, 0};
  int ready;
  do ready = ::poll(&wait, 1, timeoutMs);
  while (ready < 0 && errno == EINTR);
  if (ready == 0) return Fail(error, "the emulator did not answer within " + std::to_string(timeoutMs) + " ms");
  char answer[16];
  iovec part{answer, sizeof answer};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  // Every descriptor that came is taken, so that none stays open unseen.
  int fd = -1;
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(h) + i * sizeof(int), sizeof got);
      if (fd < 0) {
        fd = got;
      } else {
        ::close(got);
      }
    }
  }
  std::int32_t result = EIO;
  if (n == nwchan::kPacketAnswerSize && answer[0] == nwchan::kPacketAnswer) std::memcpy(&result, answer + 1, sizeof result);
  if (n <= 0) result = EPIPE;
  if (result == 0 && fd >= 0) return fd;
  if (fd >= 0) ::close(fd);
  if (n <= 0) return Fail(error, "the emulator closed its request channel");
  return Fail(error, std::string("the emulator refused a socket: ") + std::strerror(result == 0 ? EIO : result));
}

}  // namespace nwhost

/*
 * Gets one socket from the emulator at the far end of a channel. A call is a single exchange: the
 * arguments are checked, a request goes out, poll bounds the wait, and the answer's result code
 * and the descriptor passed with it together decide the outcome. The caller owns the returned
 * descriptor.
 */
#include "host/packet_sockets.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "channel/descriptor_passing.h"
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
  const auto request = nwchan::EncodeSocketRequest({family == AF_INET6 ? 6 : 4, type == SOCK_STREAM});
  if (::send(channel, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return Fail(error, std::string("the emulator takes no requests: ") + std::strerror(errno));
  }
  pollfd wait{channel, POLLIN, 0};
  int ready;
  do ready = ::poll(&wait, 1, timeoutMs);
  while (ready < 0 && errno == EINTR);
  if (ready == 0) return Fail(error, "the emulator did not answer within " + std::to_string(timeoutMs) + " ms");
  char answer[16];
  int fds[2];
  int count = 0;
  const ssize_t n = nwchan::ReceiveWithFds(channel, answer, sizeof answer, fds, &count, MSG_DONTWAIT);
  // Every descriptor that came is taken, so that none stays open unseen.
  for (int i = 1; i < count; ++i) ::close(fds[i]);
  const int fd = count > 0 ? fds[0] : -1;
  // EIO stands until an answer is decoded over it, so a reply that sets no result counts as a
  // refusal.
  std::int32_t result = EIO;
  if (n > 0) nwchan::DecodeSocketAnswer(answer, static_cast<std::size_t>(n), &result);
  if (n <= 0) result = EPIPE;
  if (result == 0 && fd >= 0) return fd;
  if (fd >= 0) ::close(fd);
  if (n <= 0) return Fail(error, "the emulator closed its request channel");
  // A result of 0 gets here when no descriptor came with it; EIO is named then, since strerror(0)
  // would describe a success.
  return Fail(error, std::string("the emulator refused a socket: ") + std::strerror(result == 0 ? EIO : result));
}

}  // namespace nwhost

/*
 * Runs a strict request-then-reply exchange over a socket that stays open and in the caller's
 * hands. OpenService goes first: the receive time-out it sets on the socket also bounds the wait
 * for the ack in SendMessage. Both send a one-byte tag with the data behind it, then take the
 * answer from a single Receive, which folds errno into its negative result.
 */
#include "p2p_transport.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel_protocol.h"

namespace nwhost {
namespace {

// Its length, 0 when the peer is gone, or a negative errno.
ssize_t Receive(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // An expired SO_RCVTIMEO shows up as one of these two codes, so they become a time-out here.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -ETIMEDOUT;
    return -errno;
  }
}

}  // namespace

bool OpenService(int fd, const char* service, std::uint32_t timeoutMs) {
  timeval timeout{};
  // 1500 ms becomes 1 s and 500000 us; 0 ms switches the time-out off, and Receive may then block
  // without limit.
  timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;
  std::string request(1, nwchan::kOpen);
  request += service;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  char reply[16];
  return Receive(fd, reply, sizeof reply) >= 1 && reply[0] == nwchan::kAccept;
}

std::int32_t SendMessage(int fd, const void* message, std::size_t length, Ack* ack) {
  if (length > nwchan::kMaxPayload || (message == nullptr && length != 0)) return -EMSGSIZE;
  char tag = nwchan::kMessage;
  iovec parts[2] = {{&tag, 1}, {const_cast<void*>(message), length}};
  msghdr header{};
  header.msg_iov = parts;
  // An empty message goes out as the tag alone, which is why a null pointer is accepted with
  // length 0.
  header.msg_iovlen = length != 0 ? 2 : 1;
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(fd, &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // MSG_NOSIGNAL turns a vanished peer into an error code here instead of a SIGPIPE that would end
  // the host.
  if (sent < 0) return errno == ECONNRESET ? -EPIPE : -errno;
  // Left uninitialised: only the pages a long reply reaches become resident,
  // so a thread's buffer costs a page or two, not the largest reply.
  constexpr std::size_t kSize = nwchan::kAckHeader + nwchan::kMaxReply;
  thread_local std::unique_ptr<char[]> reply(new char[kSize]);
  const ssize_t n = Receive(fd, reply.get(), kSize);
  if (n == 0 || n == -ECONNRESET) return -EPIPE;
  if (n < 0) return static_cast<std::int32_t>(n);
  return ParseAck(reply.get(), static_cast<std::size_t>(n), ack) ? 0 : kAckMalformed;
}

}  // namespace nwhost

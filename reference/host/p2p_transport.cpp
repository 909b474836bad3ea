#include "host/p2p_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/protocol.h"

namespace nwhost {
namespace {

// Its length, 0 when the peer is gone, or a negative errno.
ssize_t Receive(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -ETIMEDOUT;
    return -errno;
  }
}

// Whether `fd` has something to read before `deadline`.
bool Readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the read that follows reports the error
  }
}

}  // namespace

bool OpenService(int fd, const char* service, std::uint32_t timeoutMs) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;
  const std::string request = nwchan::EncodeOpen(service);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char reply[16];
  for (bool late = false;; late = true) {
    if (late && !Readable(fd, deadline)) return false;
    if (Receive(fd, reply, sizeof reply) < 1) return false;
    // The late ack of a message that an earlier client of this channel gave
    // up on: the answer to this request is still to come.
    bool accepted = false;
    if (nwchan::DecodeOpenAnswer(std::string_view(reply, 1), &accepted)) return accepted;
    if (reply[0] != nwchan::kAck) return false;
  }
}

std::int32_t SendMessage(int fd, ChannelCounts* counts, std::uint32_t timeoutMs, const void* message,
                         std::size_t length, nwchan::Ack* ack) {
  if (length > nwchan::kMaxPayload || (message == nullptr && length != 0)) return -EMSGSIZE;
  // EncodeMessage's packet, gathered from the tag and the caller's bytes
  // without a copy.
  char tag = nwchan::kMessage;
  iovec parts[2] = {{&tag, 1}, {const_cast<void*>(message), length}};
  msghdr header{};
  header.msg_iov = parts;
  header.msg_iovlen = length != 0 ? 2 : 1;
  ssize_t result = 0;
  do {
    result = ::sendmsg(fd, &header, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return errno == ECONNRESET ? -EPIPE : -errno;
  // The child numbers the messages it received; this one is the next.
  const std::uint64_t count = ++counts->sent;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Left uninitialised: only the pages a long reply reaches become resident,
  // so a thread's buffer costs a page or two, not the largest reply.
  constexpr std::size_t kSize = nwchan::kAckHeader + nwchan::kMaxReply;
  thread_local std::unique_ptr<char[]> reply(new char[kSize]);
  for (bool late = false;; late = true) {
    // The first wait is the socket's own time-out; after a late ack, only
    // what is left of this message's time.
    if (late && !Readable(fd, deadline)) return -ETIMEDOUT;
    const ssize_t n = Receive(fd, reply.get(), kSize);
    if (n == 0 || n == -ECONNRESET) return -EPIPE;
    if (n < 0) return static_cast<std::int32_t>(n);
    if (!nwchan::ParseAck(reply.get(), static_cast<std::size_t>(n), ack)) return nwchan::kAckMalformed;
    // An earlier message's answer that came after its sender gave up on it.
    if (ack->count < count) {
      ++counts->lateAcks;
      continue;
    }
    // An answer to a message not sent yet: the two ends are out of step.
    return ack->count == count ? 0 : nwchan::kAckMalformed;
  }
}

}  // namespace nwhost

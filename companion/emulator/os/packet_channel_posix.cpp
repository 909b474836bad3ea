// The host's channel on Linux: SOCK_SEQPACKET descriptors the host passed.
// A packet of no length is not an end: recv() returns 0 for both, so a 0
// counts as the end only when the peer has hung up.
#include "emulator/os/packet_channel.h"

#include <asio/posix/stream_descriptor.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "channel/protocol.h"

namespace nwemu::os {
namespace {

// Whether the peer of a socket has hung up (its end is closed).
bool PeerHungUp(int fd) {
  // POLLRDHUP is reported only when asked for; the other three flags tested below come unasked.
  pollfd p{fd, POLLRDHUP, 0};
  // The zero timeout makes this a check, not a wait; a failed poll counts as not hung up.
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

struct PacketChannel::State {
  State(asio::io_context& io, int fd) : descriptor(io, fd) {}
  asio::posix::stream_descriptor descriptor;
};

// The narrowing to int keeps the value for ends that passed CheckChannelEnds, which refuses those
// above INT32_MAX.
PacketChannel::PacketChannel(asio::io_context& io, std::int64_t end)
    : m_state(std::make_unique<State>(io, static_cast<int>(end))) {}

// release() gives the descriptor up without closing it and cancels waits under way, which complete
// with operation_aborted.
PacketChannel::~PacketChannel() {
  // The descriptors are the host's to close with the process.
  m_state->descriptor.release();
}

// Waits for readiness only and takes no data; the packet stays queued until Receive.
void PacketChannel::AsyncWaitReadable(std::function<void(const asio::error_code&)> ready) {
  m_state->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, std::move(ready));
}

// `*size` is set only with kPacket, so callers must not read it after the other results.
PacketChannel::Got PacketChannel::Receive(char* buffer, std::size_t capacity, std::size_t* size) {
  const int fd = m_state->descriptor.native_handle();
  ssize_t n = 0;
  do {
    // MSG_DONTWAIT applies to this call alone, so Receive never blocks whatever mode the host left
    // the descriptor in.
    n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // An empty queue is kNothing; any other error, such as a reset connection, ends the channel.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Got::kNothing : Got::kClosed;
  if (n == 0) return PeerHungUp(fd) ? Got::kClosed : Got::kEmpty;
  *size = static_cast<std::size_t>(n);
  return Got::kPacket;
}

PacketChannel::Sent PacketChannel::Send(const void* data, std::size_t size) {
  ssize_t n = 0;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, hence kGone, where SIGPIPE
    // would by default end the process.
    n = ::send(m_state->descriptor.native_handle(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Sending an empty packet returns 0, which equals `size` and so counts as whole.
  if (n == static_cast<ssize_t>(size)) return Sent::kWhole;
  // A packet goes whole or not at all.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) ? Sent::kFull : Sent::kGone;
}

void PacketChannel::AsyncWaitWritable(std::function<void(const asio::error_code&)> ready) {
  m_state->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, std::move(ready));
}

bool ChannelEnds(const Options& options, std::int64_t* control, std::int64_t* service, std::string* error) {
  // Zero is a valid number, so only negative values count as not given. On failure `*control` and
  // `*service` are left untouched.
  if (options.controlHandle >= 0 || options.serviceHandle >= 0) {
    *error = std::string("the host channel is named by descriptors here (") + nwchan::kOptControlFd + ", " +
             nwchan::kOptServiceFd + "); handles are for Windows";
    return false;
  }
  *control = options.controlFd;
  *service = options.serviceFd;
  return true;
}

// Checks the control end before the service end and stops at the first fault, so `*error`
// describes one problem.
bool CheckChannelEnds(const Options& options, std::string* error) {
  std::int64_t ends[2] = {-1, -1};
  if (!ChannelEnds(options, &ends[0], &ends[1], error)) return false;
  const char* const names[] = {nwchan::kOptControlFd, nwchan::kOptServiceFd};
  if (ends[0] == ends[1]) {
    *error = std::string(names[0]) + " and " + names[1] + " name the same descriptor " + std::to_string(ends[0]);
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    int type = 0;
    socklen_t size = sizeof type;
    const char* why = nullptr;
    // The range test must come before the cast below: 4294967299 would be cut to 3 and some other
    // descriptor examined.
    if (ends[i] < 0 || ends[i] > INT32_MAX) {
      why = "is not open";
    } else if (::getsockopt(static_cast<int>(ends[i]), SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
      // errno still belongs to the getsockopt call here; a call placed between could overwrite it.
      why = errno == EBADF ? "is not open" : errno == ENOTSOCK ? "is not a socket" : std::strerror(errno);
    } else if (type != SOCK_SEQPACKET) {
      // Another socket type, such as SOCK_STREAM, would not keep the packet boundaries that
      // Receive and Send rely on.
      why = "is not a SOCK_SEQPACKET socket";
    }
    if (why != nullptr) {
      *error = std::string(names[i]) + " " + std::to_string(ends[i]) + ": the descriptor " + why;
      return false;
    }
  }
  return true;
}

}  // namespace nwemu::os

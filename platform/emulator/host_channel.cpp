#include "host_channel.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "channel_protocol.h"

namespace nwemu {
namespace {

constexpr std::size_t kPacketBuffer = nwchan::kAckHeader + nwchan::kMaxPayload + 1;

[[noreturn]] void Crash() {
  // An abnormal end by signal, without a core file and past any sanitizer's
  // own handler.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::_Exit(139);
}

// Whether the peer of a socket has hung up (its end is closed).
bool PeerHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

bool HostChannel::Check(const Options& options, std::string* error) {
  const int fds[] = {options.controlFd, options.serviceFd};
  const char* const names[] = {nwchan::kOptControlFd, nwchan::kOptServiceFd};
  if (fds[0] == fds[1]) {
    *error = std::string(names[0]) + " and " + names[1] + " name the same descriptor " + std::to_string(fds[0]);
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    int type = 0;
    socklen_t size = sizeof type;
    const char* why = nullptr;
    if (::getsockopt(fds[i], SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
      why = errno == EBADF ? "is not open" : errno == ENOTSOCK ? "is not a socket" : std::strerror(errno);
    } else if (type != SOCK_SEQPACKET) {
      why = "is not a SOCK_SEQPACKET socket";
    }
    if (why != nullptr) {
      *error = std::string(names[i]) + " " + std::to_string(fds[i]) + ": the descriptor " + why;
      return false;
    }
  }
  return true;
}

HostChannel::HostChannel(asio::io_context& io, Controller& controller, const Options& options,
                         std::function<void()> end)
    : m_controller(controller),
      m_options(options),
      m_end(std::move(end)),
      m_control(io, options.controlFd),
      m_service(io, options.serviceFd),
      m_packet(std::make_unique_for_overwrite<char[]>(kPacketBuffer)) {}

HostChannel::~HostChannel() {
  // The descriptors are the host's to close with the process.
  m_control.release();
  m_service.release();
}

bool HostChannel::Start(const std::vector<BoundRoute>& routes) {
  if (!m_options.neverReady) {
    std::string ready(1, nwchan::kReady);
    for (const auto& route : routes) ready += route.Line() + "\n";
    if (Send(m_control.native_handle(), ready.data(), ready.size()) != Sent::kWhole) return false;
  }
  Wait(m_control, m_controlOpen, &HostChannel::OnControl);
  Wait(m_service, m_serviceOpen, &HostChannel::OnService);
  return true;
}

HostChannel::Sent HostChannel::Send(int fd, const void* data, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(size)) return Sent::kWhole;
  // A packet goes whole or not at all; a full channel is not a gone host.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) ? Sent::kFull : Sent::kGone;
}

void HostChannel::Answer(const char* data, std::size_t size) {
  if (Send(m_service.native_handle(), data, size) == Sent::kFull) m_unsent.assign(data, size);
}

bool HostChannel::Flush() {
  if (m_unsent.empty()) return true;
  if (Send(m_service.native_handle(), m_unsent.data(), m_unsent.size()) == Sent::kFull) return false;
  // Sent, or the host is gone: the next read sees the end.
  m_unsent.clear();
  return true;
}

HostChannel::Got HostChannel::Receive(int fd, std::size_t* size) {
  ssize_t n = 0;
  do {
    n = ::recv(fd, m_packet.get(), kPacketBuffer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Got::kNothing : Got::kClosed;
  if (n == 0) return PeerHungUp(fd) ? Got::kClosed : Got::kEmpty;
  *size = static_cast<std::size_t>(n);
  return Got::kPacket;
}

void HostChannel::Wait(asio::posix::stream_descriptor& channel, bool open, void (HostChannel::*on)()) {
  if (!open || m_ended) return;
  channel.async_wait(asio::posix::stream_descriptor::wait_read, [this, on](const asio::error_code& ec) {
    if (ec || m_ended) return;
    (this->*on)();
  });
}

void HostChannel::OnControl() {
  for (;;) {
    std::size_t size = 0;
    const Got got = Receive(m_control.native_handle(), &size);
    if (got == Got::kNothing) break;
    if (got == Got::kClosed) {
      // The host's end closed: the host has ended.
      m_controlOpen = false;
      if (m_options.monitorParent) {
        m_ended = true;
        m_end();
        return;
      }
      CheckBothClosed();
      return;
    }
    if (got == Got::kPacket && m_packet[0] == nwchan::kStop && !m_options.ignoreStop) {
      m_ended = true;
      m_end();
      return;
    }
  }
  Wait(m_control, m_controlOpen, &HostChannel::OnControl);
}

void HostChannel::OnService() {
  for (;;) {
    if (!Flush()) {
      // Nothing more is read until the host has taken this answer.
      m_service.async_wait(asio::posix::stream_descriptor::wait_write, [this](const asio::error_code& ec) {
        if (ec || m_ended) return;
        OnService();
      });
      return;
    }
    std::size_t size = 0;
    const Got got = Receive(m_service.native_handle(), &size);
    if (got == Got::kNothing) break;
    if (got == Got::kClosed) {
      m_serviceOpen = false;
      CheckBothClosed();
      return;
    }
    if (got == Got::kEmpty) continue;
    if (m_packet[0] == nwchan::kOpen) {
      const std::string_view name(m_packet.get() + 1, size - 1);
      const char reply = name == nwchan::kServiceName ? nwchan::kAccept : nwchan::kRefuse;
      Answer(&reply, 1);
    } else if (m_packet[0] == nwchan::kMessage) {
      OnMessage(size);
      if (m_ended) return;
    }
  }
  Wait(m_service, m_serviceOpen, &HostChannel::OnService);
}

void HostChannel::OnMessage(std::size_t size) {
  if (m_options.crashAfter >= 0 && m_messages >= static_cast<std::uint64_t>(m_options.crashAfter)) {
    Crash();
  }
  ++m_messages;
  const Reply reply = m_controller.Handle(std::string_view(m_packet.get() + 1, size - 1));
  if (reply.status != 0) {
    std::fprintf(stderr, "gx_wan_emulation: message %llu rejected: %s\n",
                 static_cast<unsigned long long>(m_messages), reply.text.c_str());
  }
  // The ack reuses the packet's buffer: the message has been read whole.
  char* ack = m_packet.get();
  ack[0] = nwchan::kAck;
  std::memcpy(ack + 1, &m_messages, sizeof m_messages);
  std::size_t length = 1 + sizeof m_messages;
  std::int32_t status = reply.status;
  std::string_view text = reply.text;
  std::string tooLong;
  if (text.size() > nwchan::kMaxReply) {
    // Cut JSON would read as an answer; say instead why there is none.
    status = nwchan::kStatusReplyTooLong;
    tooLong = "the reply of " + std::to_string(text.size()) + " bytes is longer than the " +
              std::to_string(nwchan::kMaxReply) + " an ack holds; the message was applied";
    text = tooLong;
    std::fprintf(stderr, "gx_wan_emulation: message %llu: %s\n", static_cast<unsigned long long>(m_messages),
                 tooLong.c_str());
  }
  if (status != 0 || !text.empty()) {
    std::memcpy(ack + length, &status, sizeof status);
    length += sizeof status;
    std::memcpy(ack + length, text.data(), text.size());
    length += text.size();
  }
  Answer(ack, length);
}

void HostChannel::CheckBothClosed() {
  if (m_controlOpen || m_serviceOpen || m_ended) return;
  m_ended = true;
  m_end();
}

}  // namespace nwemu

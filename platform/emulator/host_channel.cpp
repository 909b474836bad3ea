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
    if (!Send(m_control.native_handle(), ready.data(), ready.size())) return false;
  }
  Wait(m_control, m_controlOpen, &HostChannel::OnControl);
  Wait(m_service, m_serviceOpen, &HostChannel::OnService);
  return true;
}

bool HostChannel::Send(int fd, const void* data, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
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
      Send(m_service.native_handle(), &reply, 1);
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
  if (reply.status != 0 || !reply.text.empty()) {
    std::memcpy(ack + length, &reply.status, sizeof reply.status);
    length += sizeof reply.status;
    const std::size_t text = std::min(reply.text.size(), nwchan::kMaxReply);
    std::memcpy(ack + length, reply.text.data(), text);
    length += text;
  }
  Send(m_service.native_handle(), ack, length);
}

void HostChannel::CheckBothClosed() {
  if (m_controlOpen || m_serviceOpen || m_ended) return;
  m_ended = true;
  m_end();
}

}  // namespace nwemu

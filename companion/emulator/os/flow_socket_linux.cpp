// A flow's sockets as plain descriptors, its listener in the loop's own
// reactor (os/flow_socket.h).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "emulator/arrival.h"
#include "emulator/os/flow_socket.h"

namespace nwemu::os {
namespace {

// After a failed accept (out of descriptors, say), wait before the next.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(20);
// Connections taken per wake-up before the other sockets get a turn; the
// listener is level-triggered, so the rest wake the next wait.
constexpr int kAcceptsPerWake = 16;

asio::error_code ErrorOf(int error) { return asio::error_code(error, asio::system_category()); }

// Errors of a connection that failed while it waited to be accepted (Linux
// passes them on through accept): the next one is taken as if nothing came.
bool AcceptAgain(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

FlowSocket::FlowSocket(asio::io_context&) {}

FlowSocket::FlowSocket(FlowSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

void FlowSocket::Adopt(int fd) {
  Close();
  m_fd = fd;
}

bool FlowSocket::IsOpen() const { return m_fd >= 0; }

NativeSocket FlowSocket::Handle() { return m_fd; }

std::size_t FlowSocket::WriteSome(const char* data, std::size_t size, asio::error_code& ec) {
  for (;;) {
    const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = ErrorOf(errno);
    return 0;
  }
}

void FlowSocket::ShutdownSend() {
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_WR);
}

void FlowSocket::ResetOnClose() {
  if (m_fd < 0) return;
  const linger abort{1, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void FlowSocket::Close() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
}

FlowListener::FlowListener(asio::io_context& io) : m_io(io), m_acceptor(io), m_backoff(io) {}

FlowListener::~FlowListener() { Close(); }

bool FlowListener::Open(const asio::ip::tcp::endpoint& endpoint, bool share, asio::error_code& ec) {
  m_acceptor.open(endpoint.protocol(), ec);
  if (!ec) m_acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec && share && !SharePort(m_acceptor.native_handle())) ec = ErrorOf(LastSocketError());
  if (!ec) m_acceptor.bind(endpoint, ec);
  if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Accepted from the loop, which must never block in accept4.
  if (!ec) m_acceptor.non_blocking(true, ec);
  if (ec) return false;
  // What every accepted socket needs it inherits from the listener: no
  // Nagle delay on top of the emulated one, and kernel arrival stamps.
  const int fd = m_acceptor.native_handle();
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  EnableArrivalStamps(fd);
  // Out of Asio's reactor, which would otherwise wake the loop too.
  m_reactor = &Reactor::Of(m_io);
  m_reactor->TakeFromIo(fd);
  return true;
}

void FlowListener::Start(Accepted accepted) {
  m_accepted = std::move(accepted);
  if (!m_acceptor.is_open()) return;
  if (!m_reactor->Add(m_acceptor.native_handle(), EPOLLIN, this, &m_token)) return Backoff();
  m_registered = true;
}

void FlowListener::Close() {
  if (m_registered) m_reactor->Remove(m_token, m_acceptor.native_handle(), true);
  m_registered = false;
  m_backoff.cancel();
  asio::error_code ignored;
  m_acceptor.close(ignored);
}

void FlowListener::Backoff() {
  // Level-triggered, a waiting connection would wake every wait: the
  // listener hears nothing until the pause is over.
  if (m_registered) m_reactor->Modify(m_token, m_acceptor.native_handle(), 0);
  m_backoff.expires_after(kAcceptBackoff);
  m_backoff.async_wait([this](const asio::error_code& waited) {
    if (waited || !m_acceptor.is_open()) return;
    const int fd = m_acceptor.native_handle();
    if (m_registered ? m_reactor->Modify(m_token, fd, EPOLLIN) : m_reactor->Add(fd, EPOLLIN, this, &m_token)) {
      m_registered = true;
      return;
    }
    Backoff();
  });
}

void FlowListener::OnReady(std::uint32_t) {
  for (int i = 0; i < kAcceptsPerWake && m_acceptor.is_open(); ++i) {
    const int fd = ::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (AcceptAgain(error)) continue;
      return Backoff();
    }
    FlowSocket socket(m_io);
    socket.Adopt(fd);
    m_accepted(std::move(socket));
  }
}

}  // namespace nwemu::os

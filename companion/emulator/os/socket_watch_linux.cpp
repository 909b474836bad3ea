// A TCP socket's readiness from the loop's own reactor (os/reactor.h).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>

#include "emulator/arrival.h"
#include "emulator/os/socket_watch.h"

namespace nwemu::os {

void RunLoop(asio::io_context& io) { Reactor::Of(io).Run(); }

SocketWatch::SocketWatch(asio::io_context& io, Owner& owner) : m_io(io), m_owner(owner) {}

SocketWatch::~SocketWatch() { Detach(); }

Reactor& SocketWatch::TheReactor() {
  if (m_reactor == nullptr) m_reactor = &Reactor::Of(m_io);
  return *m_reactor;
}

void SocketWatch::Attach(FlowSocket& socket, std::weak_ptr<void> life) {
  // Registered when first waited on: a socket nobody waits on yet needs no
  // call, and its first interest is set by the call that registers it.
  if (m_registered) TheReactor().Remove(m_token, m_fd);
  m_registered = false;
  m_connecting = false;
  m_read = m_write = false;
  m_events = 0;
  m_fd = socket.Handle();
  m_life = std::move(life);
}

bool SocketWatch::Register(std::uint32_t events) {
  if (m_registered) {
    if (events == m_events) return true;
    m_events = events;
    return TheReactor().Modify(m_token, m_fd, events);
  }
  if (events == 0) return true;  // nothing to wait for: stays unregistered
  if (!TheReactor().Add(m_fd, events, this, &m_token)) return false;
  m_registered = true;
  m_events = events;
  return true;
}

void SocketWatch::Connect(FlowSocket& socket, const asio::ip::tcp::endpoint& to, std::weak_ptr<void> life) {
  Detach();
  m_life = std::move(life);
  int error = 0;
  const int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
  } else {
    socket.Adopt(fd);
    m_fd = fd;
    // No Nagle delay on top of the emulated one, and kernel arrival stamps.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    EnableArrivalStamps(fd);
    const int made = ::connect(fd, to.data(), static_cast<socklen_t>(to.size()));
    if (made != 0) error = errno;
    // Under way (an interrupted connect goes on too): its end shows as
    // writability, an error or a hang-up.
    if (made != 0 && (error == EINPROGRESS || error == EINTR)) {
      m_connecting = true;
      if (Register(EPOLLOUT)) return;
      m_connecting = false;
      error = errno;
    }
  }
  // Ended at once: the owner is told from the loop, as for any other end.
  asio::post(m_io, [this, weak = m_life, error] {
    if (const auto held = weak.lock()) ConnectEnded(error);
  });
}

void SocketWatch::ConnectEnded(int error) {
  m_connecting = false;
  if (error != 0 && m_registered) {
    // The socket is left to be closed by its owner; nothing of it is waited for.
    TheReactor().Remove(m_token, m_fd);
    m_registered = false;
    m_events = 0;
  }
  if (error != 0) m_fd = -1;
  m_owner.OnSocketConnected(*this, error == 0 ? asio::error_code() : asio::error_code(error, asio::system_category()));
}

void SocketWatch::Want(bool read, bool write) {
  if (m_fd < 0 || m_connecting) return;
  m_read = read;
  m_write = write;
  // Compared with the registration, not the last wish: after a connect the
  // socket is still registered for its writability.
  const std::uint32_t events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  if (m_registered ? events == m_events : events == 0) return;
  if (Register(events)) return;
  // Refused (out of memory, or the user's epoll watches): a socket that
  // cannot be waited on has failed, and its owner hears so from the loop.
  asio::post(m_io, [this, weak = m_life] {
    if (const auto held = weak.lock(); held && m_fd >= 0 && (m_read || m_write))
      m_owner.OnSocketReady(*this, m_read, m_write, true);
  });
}

void SocketWatch::Detach() {
  if (m_registered) TheReactor().Remove(m_token, m_fd, true);
  m_registered = false;
  m_connecting = false;
  m_events = 0;
  m_fd = -1;
  m_read = m_write = false;
}

void SocketWatch::OnReady(std::uint32_t events) {
  const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if (m_connecting) {
    // Writable without an error or a hang-up: connected (the kernel shows
    // no writability while the handshake is under way). Otherwise the
    // socket's error says why it failed; none, and the reads will tell.
    int error = 0;
    if (failed) {
      socklen_t length = sizeof error;
      if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    } else if ((events & EPOLLOUT) == 0) {
      return;
    }
    ConnectEnded(error);
    return;
  }
  // An error or a hang-up shows whatever the interest: it goes to whichever
  // direction waits, whose read or write then finds it. With no interest
  // it shows once (the registration is edge-triggered then) and is found
  // when a direction next waits, the interest set again reporting it.
  const bool readable = m_read && ((events & EPOLLIN) != 0 || failed);
  const bool writable = m_write && ((events & EPOLLOUT) != 0 || failed);
  if (readable || writable) m_owner.OnSocketReady(*this, readable, writable, false);
}

}  // namespace nwemu::os

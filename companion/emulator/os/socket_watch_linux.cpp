// A TCP socket's readiness from the loop's own reactor (os/reactor.h).
#include <sys/epoll.h>

#include "emulator/os/socket_watch.h"

namespace nwemu::os {

void RunLoop(asio::io_context& io) { Reactor::Of(io).Run(); }

SocketWatch::SocketWatch(asio::io_context& io, Owner& owner) : m_io(io), m_owner(owner) {}

SocketWatch::~SocketWatch() { Detach(); }

bool SocketWatch::Attach(asio::ip::tcp::socket& socket, std::weak_ptr<void>) {
  Detach();
  m_reactor = &Reactor::Of(m_io);
  m_read = m_write = false;
  const int fd = socket.native_handle();
  m_reactor->TakeFromIo(fd);
  if (!m_reactor->Add(fd, 0, this, &m_token)) return false;
  m_fd = fd;
  return true;
}

void SocketWatch::Want(bool read, bool write) {
  if (m_fd < 0 || (read == m_read && write == m_write)) return;
  m_read = read;
  m_write = write;
  m_reactor->Modify(m_token, m_fd, (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u));
}

void SocketWatch::Detach() {
  if (m_fd < 0) return;
  m_reactor->Remove(m_token, m_fd);
  m_fd = -1;
  m_read = m_write = false;
}

void SocketWatch::OnReady(std::uint32_t events) {
  // An error or a hang-up shows whatever the interest: it goes to whichever
  // direction waits, whose read or write then finds it. With no interest
  // it shows once (the registration is edge-triggered then) and is found
  // when a direction next waits, the interest set again reporting it.
  const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
  const bool readable = m_read && ((events & EPOLLIN) != 0 || failed);
  const bool writable = m_write && ((events & EPOLLOUT) != 0 || failed);
  if (readable || writable) m_owner.OnSocketReady(*this, readable, writable, false);
}

}  // namespace nwemu::os

// A TCP socket's readiness on Windows: Asio's async_wait on its completion
// port, one wait per direction at a time, started again after each report
// while the owner still wants it.
#include "emulator/os/socket_watch.h"

namespace nwemu::os {

void RunLoop(asio::io_context& io) { io.run(); }

SocketWatch::SocketWatch(asio::io_context& io, Owner& owner) : m_io(io), m_owner(owner) {}

SocketWatch::~SocketWatch() { Detach(); }

void SocketWatch::Attach(FlowSocket& socket, std::weak_ptr<void> life) {
  m_socket = &socket.Asio();
  m_life = std::move(life);
  m_read = m_write = false;
}

void SocketWatch::Connect(FlowSocket& socket, const asio::ip::tcp::endpoint& to, std::weak_ptr<void> life) {
  socket.Asio().async_connect(to, [this, &socket, life = life.lock()](const asio::error_code& ec) {
    // `life` holds the owner, and with it this watch and the socket.
    if (!ec) {
      // No Nagle delay on top of the emulated one; reads and writes that
      // never block the loop.
      asio::error_code ignored;
      socket.Asio().set_option(asio::ip::tcp::no_delay(true), ignored);
      socket.Asio().non_blocking(true, ignored);
      Attach(socket, life);
    }
    m_owner.OnSocketConnected(*this, ec);
  });
}

void SocketWatch::Want(bool read, bool write) {
  m_read = read;
  m_write = write;
  if (m_socket == nullptr) return;
  if (read && !m_waiting[0]) StartWait(false);
  if (write && !m_waiting[1]) StartWait(true);
}

void SocketWatch::Detach() {
  // A wait under way ends with the socket's close (operation_aborted) and
  // reports nothing.
  m_socket = nullptr;
  m_read = m_write = false;
}

void SocketWatch::StartWait(bool write) {
  m_waiting[write] = true;
  m_socket->async_wait(write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                       [this, life = m_life.lock(), write](const asio::error_code& ec) {
                         m_waiting[write] = false;
                         if (ec == asio::error::operation_aborted || m_socket == nullptr) return;
                         if (!(write ? m_write : m_read)) return;
                         m_owner.OnSocketReady(*this, !write, write, static_cast<bool>(ec));
                         // `life` holds the owner, and with it this watch.
                         if (m_socket != nullptr && (write ? m_write : m_read) && !m_waiting[write]) StartWait(write);
                       });
}

}  // namespace nwemu::os

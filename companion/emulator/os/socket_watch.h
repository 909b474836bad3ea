// Readiness of one connected TCP socket for its owner (a flow), and the
// loop that serves it. Linux: the socket leaves Asio's reactor for the
// loop's own level-triggered one (os/reactor.h), registered once, its
// interest changed only when it changes; the loop must then be run by
// RunLoop. Windows: Asio's async_wait on its completion port, one wait at a
// time per direction, as the flows have always used it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

#ifndef _WIN32
#include "emulator/os/reactor.h"
#endif

namespace nwemu::os {

// Runs `io`'s loop until it is stopped or out of work (io_context::run()
// where the watches need no more).
void RunLoop(asio::io_context& io);

class SocketWatch final
#ifndef _WIN32
    : private Reactor::Handler
#endif
{
 public:
  class Owner {
   public:
    // The socket may be read from (`readable`) or written to (`writable`),
    // for the interest it was given. `failed`: the wait itself failed
    // (Windows); on Linux an error shows as readiness, found by the read or
    // the write. The watch may be destroyed inside: it touches nothing of
    // its own after the call.
    virtual void OnSocketReady(SocketWatch& watch, bool readable, bool writable, bool failed) = 0;
    virtual ~Owner() = default;
  };

  // `life` keeps the owner alive while a wait is under way (Windows).
  SocketWatch(asio::io_context& io, Owner& owner);
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Starts watching `socket`, open, connected and non-blocking, with no
  // interest. False (with errno) if the loop's reactor refused it.
  bool Attach(asio::ip::tcp::socket& socket, std::weak_ptr<void> life);
  // What the owner waits for; on Linux one epoll_ctl when it changes, none
  // otherwise.
  void Want(bool read, bool write);
  // Before the socket is closed: nothing more is reported.
  void Detach();

  bool WantsRead() const { return m_read; }
  bool WantsWrite() const { return m_write; }

 private:
#ifndef _WIN32
  void OnReady(std::uint32_t events) override;
  Reactor* m_reactor = nullptr;
  Reactor::Token m_token = 0;
  int m_fd = -1;
#else
  void StartWait(bool write);
  asio::ip::tcp::socket* m_socket = nullptr;
  std::weak_ptr<void> m_life;
  bool m_waiting[2] = {false, false};
#endif
  asio::io_context& m_io;
  Owner& m_owner;
  bool m_read = false;
  bool m_write = false;
};

}  // namespace nwemu::os

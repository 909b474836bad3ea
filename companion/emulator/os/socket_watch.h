// Readiness of one TCP socket of a flow for its owner, and the loop that
// serves it. Linux: the socket sits in the loop's own level-triggered
// reactor (os/reactor.h), never in Asio's, registered once when it is first
// waited on, its interest changed only when it changes; the loop must then
// be run by RunLoop. Windows: Asio's async_wait on its completion port, one
// wait at a time per direction, as the flows have always used it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

#include "emulator/os/flow_socket.h"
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
    // A connect started by Connect has ended: `ec` is its error, else the
    // socket is connected, prepared and attached, with no interest.
    virtual void OnSocketConnected(SocketWatch& watch, const asio::error_code& ec) = 0;
    virtual ~Owner() = default;
  };

  // `life` (given to Attach and Connect) keeps the owner alive while a wait
  // is under way (Windows) or a report is posted to the loop.
  SocketWatch(asio::io_context& io, Owner& owner);
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Starts watching `socket`, open, connected and non-blocking, with no
  // interest.
  void Attach(FlowSocket& socket, std::weak_ptr<void> life);
  // Opens `socket` and connects it to `to`, without blocking; the owner is
  // told the outcome from the loop (OnSocketConnected). Linux: the socket is
  // made non-blocking, with no delay and receive stamps, and registered
  // once, for writability, which shows the connect's end.
  void Connect(FlowSocket& socket, const asio::ip::tcp::endpoint& to, std::weak_ptr<void> life);
  // What the owner waits for; on Linux one epoll_ctl when it changes (the
  // first registers the socket), none otherwise. Should the loop's reactor
  // refuse the socket, the owner is told, from the loop, that it failed.
  void Want(bool read, bool write);
  // Right before the socket is closed: nothing more is reported.
  void Detach();

  bool WantsRead() const { return m_read; }
  bool WantsWrite() const { return m_write; }

 private:
#ifndef _WIN32
  void OnReady(std::uint32_t events) override;
  // Gives the registration `events`, registering the socket first if it is
  // not yet; false (with errno) when the reactor refuses.
  bool Register(std::uint32_t events);
  void ConnectEnded(int error);
  Reactor& TheReactor();
  Reactor* m_reactor = nullptr;
  Reactor::Token m_token = 0;
  int m_fd = -1;
  std::uint32_t m_events = 0;  // what the registration asks for
  bool m_registered = false;
  bool m_connecting = false;
#else
  void StartWait(bool write);
  asio::ip::tcp::socket* m_socket = nullptr;
  bool m_waiting[2] = {false, false};
#endif
  std::weak_ptr<void> m_life;
  asio::io_context& m_io;
  Owner& m_owner;
  bool m_read = false;
  bool m_write = false;
};

}  // namespace nwemu::os

// The sockets of TCP flows: a route's listener and each flow's two ends.
//
// Linux: plain descriptors that Asio never sees. The listener sits in the
// loop's own reactor (os/reactor.h), registered once, and each connection
// is taken with accept4, already non-blocking; the accepted socket inherits
// the listener's no-delay and receive stamps, so it needs no option of its
// own, and each end is registered in the loop's reactor once, when it is
// first waited on (os/socket_watch.h). Before, Asio registered every
// accepted and connecting socket in its own epoll set only for the flow to
// take it out again: a connection's set-up cost a dozen epoll_ctl calls.
//
// Windows: Asio's sockets, its async_accept on the listener, as the flows
// have always used them.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <functional>

#include "emulator/os/sockets.h"

#ifndef _WIN32
#include "emulator/os/reactor.h"
#endif

namespace nwemu::os {

// One end of a flow: a connected (or connecting) stream socket, non-blocking.
class FlowSocket {
 public:
  explicit FlowSocket(asio::io_context& io);
  ~FlowSocket() { Close(); }
  FlowSocket(FlowSocket&& other) noexcept;
  FlowSocket& operator=(FlowSocket&&) = delete;
  FlowSocket(const FlowSocket&) = delete;
  FlowSocket& operator=(const FlowSocket&) = delete;

  bool IsOpen() const;
  NativeSocket Handle();
  // One send without blocking; `ec` would_block when the socket's buffer is full.
  std::size_t WriteSome(const char* data, std::size_t size, asio::error_code& ec);
  // Sends the FIN.
  void ShutdownSend();
  // A close after this sends RST rather than FIN (SO_LINGER 0).
  void ResetOnClose();
  // Closes it (its watch detached first); nothing if closed.
  void Close();

#ifndef _WIN32
  // Takes `fd`, connected or connecting, non-blocking, close-on-exec.
  void Adopt(int fd);
#else
  explicit FlowSocket(asio::ip::tcp::socket&& socket);
  asio::ip::tcp::socket& Asio() { return m_socket; }
#endif

 private:
#ifndef _WIN32
  int m_fd = -1;
#else
  asio::ip::tcp::socket m_socket;
#endif
};

// A route's listening socket on one loop, handing each connection it
// accepts to `accepted`. After a failed accept (out of descriptors, say) it
// waits a little before the next.
class FlowListener final
#ifndef _WIN32
    : private Reactor::Handler
#endif
{
 public:
  using Accepted = std::function<void(FlowSocket&& socket)>;
  explicit FlowListener(asio::io_context& io);
  ~FlowListener();
  FlowListener(const FlowListener&) = delete;
  FlowListener& operator=(const FlowListener&) = delete;

  // Opens, binds and listens on `endpoint` (sharing the port with the
  // program's other loops when `share`); false with `ec` set.
  bool Open(const asio::ip::tcp::endpoint& endpoint, bool share, asio::error_code& ec);
  asio::ip::tcp::endpoint LocalEndpoint(asio::error_code& ec) const { return m_acceptor.local_endpoint(ec); }
  // Starts accepting.
  void Start(Accepted accepted);
  void Close();

 private:
  void Backoff();
#ifndef _WIN32
  void OnReady(std::uint32_t events) override;
  Reactor* m_reactor = nullptr;
  Reactor::Token m_token = 0;
  bool m_registered = false;
#else
  void Accept();
#endif
  asio::io_context& m_io;
  asio::ip::tcp::acceptor m_acceptor;
  asio::steady_timer m_backoff;
  Accepted m_accepted;
};

}  // namespace nwemu::os

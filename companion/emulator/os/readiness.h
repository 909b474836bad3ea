// A wait for a stream socket to become readable or writable that costs no
// system call when the caller has just found it empty (or full).
//
// Asio's async_wait never tries the socket first, so on Linux each one
// re-registers the descriptor with epoll (an epoll_ctl per wait, which
// is one per piece forwarded). Its epoll reactor keeps every socket
// registered, edge-triggered, for as long as it is open: a socket the
// caller has just read to "would block" (or written to it) is sure to be
// reported again when bytes (or room) come, so the wait only has to be
// queued. A wait started without that knowledge completes at once, and
// the caller's own read finds out. Windows: async_wait as it is.
//
// One wait per socket and kind at a time; the loop that owns the socket
// alone starts it (the io_context is run by one thread).
#pragma once

#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

namespace nwemu::os {

class ReadinessWait {
 public:
  enum class Kind { kRead, kWrite };
  // Called on the loop's thread with the constructor's context and the
  // owner given to Start: `ec` is set when the wait was cancelled (the
  // socket closed) or the socket cannot be waited on.
  using Wake = void (*)(void* context, void* owner, const asio::error_code& ec);

  ReadinessWait(Kind kind, Wake wake, void* context);
  ~ReadinessWait();
  ReadinessWait(const ReadinessWait&) = delete;
  ReadinessWait& operator=(const ReadinessWait&) = delete;

  // Waits for `socket`; `owner` is kept alive until the wake-up has run.
  // `exhausted`: in this same turn of the loop the caller's write on
  // `socket` would have blocked, or its read would have blocked or came
  // back short with nothing left behind (arrival.h's Received::more).
  // While a wait is under way, starting another does nothing.
  void Start(asio::ip::tcp::socket& socket, bool exhausted, std::shared_ptr<void> owner);
  bool Pending() const;

 private:
  struct Op;
  std::unique_ptr<Op> m_op;
};

}  // namespace nwemu::os

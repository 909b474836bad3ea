// A loop's own readiness reactor on Linux: one level-triggered epoll set
// for the TCP flows' sockets, and the loop's only sleeping point. Asio's
// edge-triggered reactor needs an epoll_ctl for every wait it starts (it
// re-arms the descriptor so that no edge is missed); here each socket is
// registered once and its interest changes only when a direction blocks or
// resumes, and being level-triggered no readiness can be missed between a
// socket's last read and the next wait.
//
// The rest of the loop (timers, accept, datagrams, control, handlers posted
// from other threads) stays on the io_context: its epoll descriptor is one
// member of this set, and the io_context is polled whenever it has anything
// ready. Asio only interrupts its reactor for a posted handler while a
// thread sleeps in it; since the loop sleeps here instead, the scheduler is
// told after every poll that its reactor waits, so that a post (from any
// thread) makes Asio's descriptor readable and wakes this one.
#pragma once

#ifndef _WIN32

#include <asio/io_context.hpp>

#include <cstdint>
#include <vector>

namespace asio::detail {
class scheduler;
}

namespace nwemu::os {

class Reactor final : public asio::execution_context::service {
 public:
  using key_type = Reactor;
  static asio::execution_context::id id;

  // What a registered descriptor is told: the epoll events it showed.
  class Handler {
   public:
    virtual void OnReady(std::uint32_t events) = 0;
    virtual ~Handler() = default;
  };
  // A registration: stays valid for the batch it was removed in, so an
  // event already fetched for a descriptor removed meanwhile goes nowhere.
  using Token = std::uint64_t;

  explicit Reactor(asio::execution_context& context);
  ~Reactor() override;
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // The loop's reactor (made on first use).
  static Reactor& Of(asio::io_context& io) { return asio::use_service<Reactor>(io); }

  // Registers `fd` with `events` (EPOLLIN, EPOLLOUT; 0 for none). False with
  // errno set when epoll refuses.
  bool Add(int fd, std::uint32_t events, Handler* handler, Token* token);
  // Takes `fd`, a socket of the io_context's, out of Asio's own reactor
  // (which would otherwise wake the loop at each of its edges), for Add.
  // Nothing of Asio may wait on it afterwards; it is closed as before.
  void TakeFromIo(int fd);
  // Changes what `fd` is watched for. An empty interest is kept
  // edge-triggered: an error or hang-up that nobody asked about then shows
  // once, not at every wait; the interest set again reports it at once.
  bool Modify(Token token, int fd, std::uint32_t events);
  // Forgets `fd`: events of it still in the batch being handed out are
  // dropped. `closing`: `fd` is closed right after, and with it the kernel
  // drops its registration, so no epoll_ctl is made (the program holds no
  // other descriptor of its sockets: they are close-on-exec and never
  // duplicated; a child's copy between its fork and its exec would only
  // show as events of a removed token, dropped, until the exec).
  void Remove(Token token, int fd, bool closing = false);

  // Runs the loop until its io_context is stopped or out of work, like
  // io_context::run().
  void Run();
  // One wait of at most `timeoutMs` (-1: until something is ready) and what
  // it found, the io_context polled if it had anything; how many events the
  // wait returned.
  int Turn(int timeoutMs);

  std::size_t Registered() const { return m_registered; }

 private:
  struct Slot {
    Handler* handler = nullptr;
    std::uint32_t generation = 0;
  };
  void shutdown() override {}
  void PollIo();

  asio::io_context& m_io;
  asio::detail::scheduler& m_scheduler;  // the io_context's own
  int m_epoll = -1;
  int m_ioEpoll = -1;  // Asio's own reactor's descriptor
  std::vector<Slot> m_slots;
  std::vector<std::uint32_t> m_free;
  std::size_t m_registered = 0;
  bool m_started = false;
  bool m_ioPending = false;  // the io_context has handlers queued
};

}  // namespace nwemu::os

#endif

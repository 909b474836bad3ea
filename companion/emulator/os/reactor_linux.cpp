// The loop's own level-triggered epoll set and its one sleeping point
// (os/reactor.h); the io_context's scheduler and reactor are reached where
// Asio keeps them.
#include "emulator/os/reactor.h"

#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/op_queue.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/version.hpp>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// What follows reads members Asio keeps private: checked against this
// release's layout, so another release must be read again before it builds.
static_assert(ASIO_VERSION / 100 == 1022, "the loop's reactor reaches into Asio 1.22's scheduler: check it again");
// The io_context's task must be the epoll reactor, its timers on a timerfd
// in that reactor's set: then whatever the io_context waits for shows on
// the one descriptor held here.
#if !defined(ASIO_HAS_EPOLL) || !defined(ASIO_HAS_TIMERFD) || defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the loop's reactor needs Asio's epoll reactor with its timers on a timerfd"
#endif

namespace nwemu::os {
namespace {

// A private member named through an explicit instantiation, where access is
// not checked: Get(Tag) yields the member pointer.
template <class Tag, auto Member>
struct Expose {
  friend auto Get(Tag) { return Member; }
};
struct EpollFd {
  friend auto Get(EpollFd);
};
struct SchedulerMutex {
  friend auto Get(SchedulerMutex);
};
struct TaskInterrupted {
  friend auto Get(TaskInterrupted);
};
struct OpQueue {
  friend auto Get(OpQueue);
};
struct TaskOperation {
  friend auto Get(TaskOperation);
};
template struct Expose<EpollFd, &asio::detail::epoll_reactor::epoll_fd_>;
template struct Expose<SchedulerMutex, &asio::detail::scheduler::mutex_>;
template struct Expose<TaskInterrupted, &asio::detail::scheduler::task_interrupted_>;
template struct Expose<OpQueue, &asio::detail::scheduler::op_queue_>;
template struct Expose<TaskOperation, &asio::detail::scheduler::task_operation_>;

// The token of Asio's own descriptor in the set; a socket's is its slot and
// the slot's generation, never all ones.
constexpr Reactor::Token kIoToken = ~Reactor::Token{0};
// Events handed out per wait.
constexpr int kBatch = 128;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "gx_wan_emulation: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

asio::execution_context::id Reactor::id;

Reactor::Reactor(asio::execution_context& context)
    : asio::execution_context::service(context),
      m_io(static_cast<asio::io_context&>(context)),
      m_scheduler(asio::use_service<asio::detail::scheduler>(m_io)) {
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll < 0) Fail("epoll_create1");
  auto& asioReactor = asio::use_service<asio::detail::epoll_reactor>(m_io);
  asioReactor.init_task();  // its wait is the scheduler's task, polled from here
  m_ioEpoll = asioReactor.*Get(EpollFd{});
  epoll_event event{};
  event.events = EPOLLIN;  // level-triggered: anything Asio has not fetched yet wakes the loop
  event.data.u64 = kIoToken;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_ioEpoll, &event) != 0) Fail("epoll_ctl on the loop's reactor");
}

Reactor::~Reactor() {
  if (m_epoll >= 0) ::close(m_epoll);
}

bool Reactor::Add(int fd, std::uint32_t events, Handler* handler, Token* token) {
  std::uint32_t index;
  if (!m_free.empty()) {
    index = m_free.back();
    m_free.pop_back();
  } else {
    index = static_cast<std::uint32_t>(m_slots.size());
    m_slots.emplace_back();
  }
  Slot& slot = m_slots[index];
  slot.handler = handler;
  const Token made = (Token{slot.generation} << 32) | index;
  epoll_event event{};
  event.events = events != 0 ? events : EPOLLET;
  event.data.u64 = made;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    slot.handler = nullptr;
    m_free.push_back(index);
    return false;
  }
  ++m_registered;
  *token = made;
  return true;
}

void Reactor::TakeFromIo(int fd) {
  epoll_event ignored{};
  ::epoll_ctl(m_ioEpoll, EPOLL_CTL_DEL, fd, &ignored);
}

bool Reactor::Modify(Token token, int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events != 0 ? events : EPOLLET;
  event.data.u64 = token;
  return ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0;
}

void Reactor::Remove(Token token, int fd, bool closing) {
  const auto index = static_cast<std::uint32_t>(token);
  if (index >= m_slots.size() || m_slots[index].generation != static_cast<std::uint32_t>(token >> 32)) return;
  if (!closing) {
    epoll_event ignored{};
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ignored);
  }
  Slot& slot = m_slots[index];
  slot.handler = nullptr;
  ++slot.generation;  // an event of it fetched already no longer matches
  m_free.push_back(index);
  --m_registered;
}

void Reactor::PollIo() {
  m_io.poll();
  // Asio takes its reactor for busy once a poll has run it, and then posts
  // without waking it; here the loop is about to sleep on a set that holds
  // Asio's descriptor, so it must be woken. A handler posted between the
  // poll's end and this point is already queued: the next wait then does
  // not block.
  auto& scheduler = m_scheduler;
  auto& mutex = scheduler.*Get(SchedulerMutex{});
  mutex.lock();
  scheduler.*Get(TaskInterrupted{}) = false;
  auto& queue = scheduler.*Get(OpQueue{});
  asio::detail::scheduler_operation* task = &(scheduler.*Get(TaskOperation{}));
  asio::detail::scheduler_operation* front = queue.front();
  m_ioPending = front != nullptr && (front != task || asio::detail::op_queue_access::next(front) != nullptr);
  mutex.unlock();
}

int Reactor::Turn(int timeoutMs) {
  if (!m_started || m_ioPending) {
    // Handlers posted before the loop first slept, or since the last poll.
    m_started = true;
    PollIo();
    if (m_io.stopped()) return 0;
    if (m_ioPending) timeoutMs = 0;
  }
  epoll_event events[kBatch];
  const int n = ::epoll_wait(m_epoll, events, kBatch, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return 0;
    Fail("epoll_wait on the loop's reactor");
  }
  bool io = false;
  for (int i = 0; i < n; ++i) {
    const Token token = events[i].data.u64;
    if (token == kIoToken) {
      io = true;
      continue;
    }
    const auto index = static_cast<std::uint32_t>(token);
    // Removed (and maybe its slot taken again) by a handler earlier in this
    // batch: the event was its, not the new one's.
    if (index >= m_slots.size()) continue;
    Slot& slot = m_slots[index];
    if (slot.generation != static_cast<std::uint32_t>(token >> 32) || slot.handler == nullptr) continue;
    slot.handler->OnReady(events[i].events);
  }
  if (io) PollIo();
  return n;
}

void Reactor::Run() {
  while (!m_io.stopped()) Turn(-1);
}

}  // namespace nwemu::os

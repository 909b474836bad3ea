#include "host/status_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "channel/protocol.h"
#include "host/runtime_objects.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace nwhost {
namespace {

constexpr std::uint64_t kKeyWake = 0;
constexpr std::uint64_t kKeyControl = 1;
constexpr std::uint64_t kKeyPid = 2;
constexpr std::uint64_t kKeyWatch = 3;
constexpr std::uint64_t Key(std::uint64_t id, std::uint64_t kind) { return (id << 2) | kind; }

}  // namespace

StatusLoop::~StatusLoop() {
  Stop();
  if (m_wake >= 0) ::close(m_wake);
  if (m_epoll >= 0) ::close(m_epoll);
}

bool StatusLoop::Start(std::string* error) {
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll < 0) {
    *error = std::string("epoll_create1: ") + std::strerror(errno);
    return false;
  }
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kKeyWake;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0) {
    *error = std::string("epoll_ctl: ") + std::strerror(errno);
    return false;
  }
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    *error = std::string("cannot start the status thread: ") + e.what();
    return false;
  }
  return true;
}

void StatusLoop::Stop() {
  if (!m_thread.joinable()) return;
  RequestStop();
  m_thread.join();
}

void StatusLoop::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(m_postMutex);
    if (m_stopping) return;
    m_stopping = true;
  }
  Wake();
}

void StatusLoop::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

bool StatusLoop::Watch(HostRuntime::Launch& launch) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Key(launch.id, kKeyControl);
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, launch.controlFd, &ev) != 0) return false;
  // Once: a pidfd stays readable after the end, also while a stopping
  // thread's copy of it keeps it registered.
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = Key(launch.id, kKeyPid);
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, launch.pidfd, &ev) != 0) {
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, launch.controlFd, nullptr);
    return false;
  }
  return true;
}

void StatusLoop::Post(std::uint64_t id, std::uint32_t status) {
  {
    std::lock_guard<std::mutex> lock(m_postMutex);
    m_posted.emplace_back(id, status);
  }
  Wake();
}

bool StatusLoop::WatchReadable(int fd, std::function<void()> onReadable) {
  std::lock_guard<std::mutex> lock(m_watchMutex);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Key(m_watches.size(), kKeyWatch);
  m_watches.push_back(std::move(onReadable));
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  m_watches.pop_back();
  return false;
}

void StatusLoop::Run() {
  epoll_event events[64];
  std::vector<std::pair<std::uint64_t, std::uint32_t>> posted;
  for (;;) {
    const int n = ::epoll_wait(m_epoll, events, 64, -1);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if ((key & 3) == kKeyWake) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(m_wake, &count, sizeof count);
        continue;
      }
      if ((key & 3) == kKeyWatch) {
        std::function<void()> onReadable;
        {
          std::lock_guard<std::mutex> lock(m_watchMutex);
          onReadable = m_watches[key >> 2];
        }
        onReadable();
        continue;
      }
      // A launch released since is no longer of interest: it was reaped.
      const std::shared_ptr<HostRuntime::Launch> launch = m_runtime.FindLaunch(key >> 2);
      if (!launch) continue;
      if ((key & 3) == kKeyControl) {
        DrainControl(launch);
      } else {
        ChildEnded(launch);
      }
    }
    {
      std::lock_guard<std::mutex> lock(m_postMutex);
      posted.swap(m_posted);
      if (m_stopping) break;
    }
    for (const auto& [id, status] : posted) {
      if (auto launch = m_runtime.FindLaunch(id)) m_runtime.Deliver(launch, status);
    }
    posted.clear();
  }
}

void StatusLoop::DrainControl(const std::shared_ptr<HostRuntime::Launch>& launch) {
  // Every packet waiting is read first and the readiness delivered after,
  // with the launch's lock no longer taken by this thread: the report wakes
  // the launch's owner, which takes that lock at once (to open its client)
  // and would otherwise wait for this thread's next read under it. Only a
  // launch's first readiness counts.
  std::optional<std::vector<nwchan::BoundRoute>> ready;
  for (;;) {
    ssize_t n = 0;
    {
      // Under the launch's lock: a stopping thread may reap the child and
      // close this channel at any time.
      std::lock_guard<std::mutex> lock(launch->mutex);
      if (launch->controlFd < 0) break;
      n = ::recv(launch->controlFd, m_buffer.get(), kBufferSize, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        // The child's end closed: it is ending, which its pidfd reports.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, launch->controlFd, nullptr);
        break;
      }
    }
    std::vector<nwchan::BoundRoute> routes;
    if (!ready && nwchan::DecodeReady(std::string_view(m_buffer.get(), static_cast<std::size_t>(n)), &routes)) {
      ready = std::move(routes);
    }
  }
  if (ready) m_runtime.OnReady(launch, std::move(*ready));
}

void StatusLoop::ChildEnded(const std::shared_ptr<HostRuntime::Launch>& launch) {
  // A readiness the child sent just before it ended still counts.
  DrainControl(launch);
  m_runtime.OnChildEnded(launch);
}

}  // namespace nwhost

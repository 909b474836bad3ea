// The launches of a HostRuntime: process_launch's steps, readiness and end,
// status delivery, stop and release.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "channel/protocol.h"
#include "host/host_runtime.h"
#include "host/runtime_objects.h"
#include "host/status_loop.h"

namespace nwhost {
namespace {

// NewLaunch copies this into the record of a launch made on the same thread; a thread that set no
// profile records label -1 and no fault.
struct ThreadProfile {
  int label = -1;
  Fault fault = Fault::kNone;
};
thread_local ThreadProfile t_profile;

// The calling thread's newest launch.
thread_local std::uint64_t t_lastLaunchSerial = 0;
// The serial beside it tells which runtime made the launch, so a thread does not take an earlier
// runtime's launch for the current one's. The shared pointer keeps the record readable after
// Release has taken the launch out of the map.
thread_local std::shared_ptr<HostRuntime::Launch> t_lastLaunch;

// Reads a handle's text, so "L42" gives 42. The result is 0 for null, another first letter, a
// character that is no digit, no digits at all, or no terminator within NW_LAUNCH_HANDLE_SIZE
// bytes.
std::uint64_t ParseHandle(const void* handle) {
  if (handle == nullptr) return 0;
  const char* bytes = static_cast<const char*>(handle);
  if (bytes[0] != 'L') return 0;
  std::uint64_t id = 0;
  std::size_t n = 1;
  for (; n < NW_LAUNCH_HANDLE_SIZE && bytes[n] != '\0'; ++n) {
    // The limit is tested before multiplying, so that the next line cannot wrap around to some
    // other launch's id.
    if (bytes[n] < '0' || bytes[n] > '9' || id > (UINT64_MAX / 10) - 10) return 0;
    id = id * 10 + static_cast<std::uint64_t>(bytes[n] - '0');
  }
  return n > 1 && n < NW_LAUNCH_HANDLE_SIZE ? id : 0;
}

}  // namespace

void HostRuntime::SetThreadProfile(int label, Fault fault) { t_profile = ThreadProfile{label, fault}; }

// Fills in a launch that no other thread can reach yet, which is why only the id is taken under a
// lock. The start instant is set here, before Spawn, so the measured start time includes creating
// the process.
std::shared_ptr<HostRuntime::Launch> HostRuntime::NewLaunch(NwLaunchStatusCallback callback, void* context) {
  auto launch = std::make_shared<Launch>();
  launch->callback = callback;
  launch->context = context;
  {
    std::lock_guard<std::mutex> lock(m_launchMutex);
    launch->id = m_nextLaunchId++;
  }
  launch->handleText = "L" + std::to_string(launch->id);
  LaunchRecord& record = launch->record;
  record.id = launch->id;
  record.threadLabel = t_profile.label;
  record.fault = t_profile.fault;
  record.launchedAt = std::chrono::steady_clock::now();
  return launch;
}

// Needs the record's fault from NewLaunch and has to come before Publish, as it writes the launch
// without its lock. On failure it leaves spawned false and the error in the record, and Publish
// reports it.
void HostRuntime::Spawn(Launch& launch, const char* executable, const char* commandLine) {
  ChildOptions options;
  options.programDir = m_settings.programDir;
  options.fault = launch.record.fault;
  options.crashAfterMessages = m_settings.crashAfterMessages;
  options.extraArgs = m_settings.emulatorArgs;
  SpawnedChild child;
  const int error = SpawnChild(ChildArguments(executable, commandLine, options), &child, m_settings.packetNetwork);
  launch.record.spawnError = error;
  if (error != 0) return;
  launch.spawned = launch.record.spawned = true;
  launch.pid = child.pid;
  launch.record.pid = child.pid;
  launch.pidfd = child.pidfd;
  launch.controlFd = child.controlFd;
  launch.serviceFd = child.serviceFd;
  launch.packetFd = child.packetFd;
}

// The launch enters the map before it is watched: the status thread finds launches by id and drops
// an event whose id is unknown, and the pidfd's event comes only once.
void HostRuntime::Publish(const std::shared_ptr<Launch>& launch) {
  {
    std::lock_guard<std::mutex> lock(m_launchMutex);
    m_launches.emplace(launch->id, launch);
    if (m_settings.keepLaunchRecords) m_history.push_back(launch);
  }
  t_lastLaunchSerial = m_serial;
  t_lastLaunch = launch;
  m_launchCount.fetch_add(1, std::memory_order_relaxed);
  if (launch->spawned && !m_statusLoop->Watch(*launch)) {
    // Unwatched, its end would never be seen: it did not start.
    ::syscall(SYS_pidfd_send_signal, launch->pidfd, SIGKILL, nullptr, 0);
    // This wait blocks until the killed child is reaped, so that none is left behind when the
    // pidfd closes. From here on the launch is handled like one that could not be spawned.
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(launch->pidfd), &info, WEXITED);
    std::lock_guard<std::mutex> lock(launch->mutex);
    launch->spawned = launch->record.spawned = false;
    launch->record.spawnError = ENOSPC;
    // Set to -1 as well, or the launch's destructor would close the same numbers a second time.
    for (int* fd : {&launch->pidfd, &launch->controlFd, &launch->serviceFd, &launch->packetFd}) {
      ::close(*fd);
      *fd = -1;
    }
  }
  if (!launch->spawned) {
    m_spawnFailures.fetch_add(1, std::memory_order_relaxed);
    // Posted rather than delivered here, so that the callback runs on the status thread and not
    // inside the call that launches.
    m_statusLoop->Post(launch->id, LNCH_STATUS_START_FAILED);
  }
}

// The caller gets its own reference, so the launch outlives a Release on another thread.
std::shared_ptr<HostRuntime::Launch> HostRuntime::FindLaunch(std::uint64_t id) const {
  std::lock_guard<std::mutex> lock(m_launchMutex);
  const auto it = m_launches.find(id);
  return it == m_launches.end() ? nullptr : it->second;
}

std::shared_ptr<HostRuntime::Launch> HostRuntime::FindLaunch(const void* handle) const {
  const std::uint64_t id = ParseHandle(handle);
  return id == 0 ? nullptr : FindLaunch(id);
}

void HostRuntime::OnReady(const std::shared_ptr<Launch>& launch, std::vector<nwchan::BoundRoute> routes) {
  {
    std::lock_guard<std::mutex> lock(launch->mutex);
    // Only the first readiness sets the instant and the routes and reaches the callback. Deliver
    // is called after this block because it takes the same lock, which is not recursive.
    if (launch->ready) return;
    launch->ready = launch->record.ready = true;
    launch->record.readyAt = std::chrono::steady_clock::now();
    launch->record.routes = std::move(routes);
  }
  Deliver(launch, LNCH_STATUS_READY);
}

// Collects the child's end without blocking and gives its final status to exactly one caller. The
// status thread and a stopping thread may both try; the lock and the reaped flag let the first one
// win, and the other gets nullopt, as does a call while the child still runs.
std::optional<std::uint32_t> HostRuntime::Reap(Launch& launch) {
  std::lock_guard<std::mutex> lock(launch.mutex);
  if (!launch.spawned || launch.reaped || launch.pidfd < 0) return std::nullopt;
  siginfo_t info{};
  // With WNOHANG a child that still runs is no error: the call succeeds and si_pid stays 0.
  if (::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(launch.pidfd), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0) {
    return std::nullopt;
  }
  // Closing them also takes them out of the status thread's epoll set, and
  // under the lock, so that it never reads a number the system reused.
  for (int* fd : {&launch.pidfd, &launch.controlFd, &launch.packetFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  launch.reaped = true;
  LaunchRecord& record = launch.record;
  record.ended = true;
  record.endedAt = std::chrono::steady_clock::now();
  // si_status holds the exit code after a normal exit and the signal number otherwise.
  if (info.si_code == CLD_EXITED) {
    record.exitCode = info.si_status;
  } else {
    record.termSignal = info.si_status;
  }
  // The order of the tests decides. A stop request followed by SIGSEGV is a crash, the host's
  // forced SIGKILL counts as killed, exit code 1 before readiness without a stop is a failed
  // start, and exit code 0 without a stop is a plain exit.
  std::uint32_t final = 0;
  // A signal other than the host's own SIGKILL is a crash, also when it
  // came while a stop was being asked for.
  if (launch.interrupted && !launch.ready) {
    // Its owner is waiting for it to be ready and did not stop it: for the
    // owner, its start failed.
    final = LNCH_STATUS_START_FAILED;
  } else if (record.termSignal != 0 && !(launch.forced && record.termSignal == SIGKILL)) {
    final = LNCH_STATUS_CRASHED;
  } else if (launch.stopRequested) {
    final = LNCH_STATUS_KILLED;
  } else if (!launch.ready && record.exitCode != 0) {
    final = LNCH_STATUS_START_FAILED;
  } else {
    final = LNCH_STATUS_EXITED;
  }
  record.finalStatus = final;
  return final;
}

// Threads waiting for the reaping are woken before the callback runs, so a slow callback does not
// hold them up.
void HostRuntime::OnChildEnded(const std::shared_ptr<Launch>& launch) {
  if (const std::optional<std::uint32_t> final = Reap(*launch)) {
    launch->changed.notify_all();
    Deliver(launch, *final);
  }
}

// Runs the callback without the launch's lock, so that it may call functions that take it. The
// delivering mark and the thread's id are set before unlocking, which lets
// DetachAllStatusCallbacks wait for a call in progress.
void HostRuntime::Deliver(const std::shared_ptr<Launch>& launch, std::uint32_t status) {
  const bool final = status != LNCH_STATUS_READY;
  std::unique_lock<std::mutex> lock(launch->mutex);
  // A launch that was not spawned has no child to reap, so its end is recorded here instead of in
  // Reap.
  if (status == LNCH_STATUS_START_FAILED && !launch->spawned) {
    launch->record.ended = true;
    launch->record.finalStatus = status;
    launch->record.endedAt = std::chrono::steady_clock::now();
  }
  if (launch->callback != nullptr) {
    // Copied while locked, because a detach may clear both fields during the call.
    const NwLaunchStatusCallback callback = launch->callback;
    void* context = launch->context;
    launch->delivering = true;
    launch->deliveringThread = std::this_thread::get_id();
    m_statusCalls.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    callback(static_cast<std::int32_t>(status), context);
    lock.lock();
    launch->delivering = false;
    // A reported end is the end of the launch for its owner too, which forgets
    // the handle then and never stops it: the launch is released here.
    if (final && (launch->reaped || !launch->spawned)) Release(*launch);
  }
  // Set without a callback too, or AwaitEndReported would wait its full time for nothing.
  if (final) launch->endReported = true;
  lock.unlock();
  launch->changed.notify_all();
}

// With the launch's lock held.
void HostRuntime::Release(Launch& launch) {
  // A reported end and a Kill can both arrive here for the same launch; the second call does
  // nothing.
  if (launch.released) return;
  launch.released = true;
  // With a client still open the descriptor stays, as a send may be using its number.
  if (!launch.clientOpen && launch.serviceFd >= 0) {
    ::close(launch.serviceFd);
    launch.serviceFd = -1;
  }
  // The order is the launch's lock first, then this one; taking them the other way round elsewhere
  // could deadlock. The caller must hold its own reference, since erasing may drop the map's while
  // the launch's mutex is locked.
  std::lock_guard<std::mutex> lock(m_launchMutex);
  m_launches.erase(launch.id);
}

void HostRuntime::AwaitEndReported(Launch& launch) {
  // The service closes as the process ends, a moment before the end can be
  // reaped; a send that found it gone returns once the end has been reported,
  // so that the sender sees the status before the failure.
  std::unique_lock<std::mutex> lock(launch.mutex);
  // The limit lets the send return even when no end gets reported.
  launch.changed.wait_for(lock, std::chrono::seconds(2), [&] { return launch.endReported; });
}

// Asks the child to stop, waits up to timeoutMs, then sends SIGKILL and waits for the end. It
// returns kKillForced only when that signal was needed. A cap in the settings shortens the wait:
// with a cap of 500, a request for 3000 waits 500 ms.
std::int32_t HostRuntime::Kill(const std::shared_ptr<Launch>& launch, std::uint32_t timeoutMs) {
  if (m_settings.killTimeoutCapMs) timeoutMs = std::min(timeoutMs, *m_settings.killTimeoutCapMs);
  bool forced = false;
  int watch = -1;
  {
    std::lock_guard<std::mutex> lock(launch->mutex);
    if (launch->spawned) {
      // Set before the message goes out and under the lock that Reap takes, so that a child ending
      // at once counts as killed, not as exited.
      launch->stopRequested = launch->record.killRequested = true;
      m_kills.fetch_add(1, std::memory_order_relaxed);
      if (!launch->reaped && launch->controlFd >= 0) {
        // The send must not block while the lock is held. If the message is not delivered, the
        // timeout below leads to the forced stop.
        const std::string stop = nwchan::EncodeStop();
        [[maybe_unused]] const ssize_t n =
            ::send(launch->controlFd, stop.data(), stop.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      // The stopping thread waits on the child's own pidfd (a copy, which
      // stays valid whoever reaps) and reaps it itself: stops of many threads
      // neither queue behind the status thread nor wake each other.
      if (!launch->reaped) watch = ::fcntl(launch->pidfd, F_DUPFD_CLOEXEC, 0);
    }
  }
  if (launch->spawned) {
    auto reaped = [&] {
      std::lock_guard<std::mutex> lock(launch->mutex);
      return launch->reaped;
    };
    // Tells whether the child was reaped within ms. With a pidfd copy this thread polls, reaps and
    // delivers the final status itself, unless another thread was first; without one it waits for
    // the launch's condition.
    auto awaitEnd = [&](std::uint32_t ms) {
      if (watch >= 0) {
        pollfd p{watch, POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // A time above INT_MAX becomes an endless poll, which the wait after SIGKILL relies on.
        while (::poll(&p, 1, ms > INT_MAX ? -1 : static_cast<int>(ms)) < 0 && errno == EINTR) {
          // After an interrupting signal only the rest is waited for: 1200 ms into 5000 leaves
          // 3800.
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          ms = left.count() > 0 ? static_cast<std::uint32_t>(left.count()) : 0;
        }
        // Also called after a timeout, where Reap finds the child running and changes nothing.
        OnChildEnded(launch);
        return reaped();
      }
      std::unique_lock<std::mutex> lock(launch->mutex);
      return launch->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return launch->reaped; });
    };
    if (!awaitEnd(timeoutMs)) {
      {
        std::lock_guard<std::mutex> lock(launch->mutex);
        // Tested again under the lock, as the child may have been reaped since the wait ran out;
        // then nothing was forced.
        if (!launch->reaped) {
          forced = launch->forced = launch->record.forced = true;
          m_killsForced.fetch_add(1, std::memory_order_relaxed);
          // The pidfd names this child alone; it is open until the child is reaped.
          ::syscall(SYS_pidfd_send_signal, launch->pidfd, SIGKILL, nullptr, 0);
        }
      }
      if (forced) {
        awaitEnd(UINT32_MAX);
        std::unique_lock<std::mutex> lock(launch->mutex);
        launch->changed.wait(lock, [&] { return launch->reaped; });
      }
    }
    if (watch >= 0) ::close(watch);
  }
  std::lock_guard<std::mutex> lock(launch->mutex);
  Release(*launch);
  return forced ? kKillForced : 0;
}

void HostRuntime::StopLaunchesNotReady() {
  std::vector<std::shared_ptr<Launch>> launches;
  {
    std::lock_guard<std::mutex> lock(m_launchMutex);
    // The list is copied so that no launch's lock is taken under the map's, the reverse of the
    // order in Release.
    for (auto& [id, launch] : m_launches) launches.push_back(launch);
  }
  for (auto& launch : launches) {
    std::lock_guard<std::mutex> lock(launch->mutex);
    if (!launch->spawned || launch->ready || launch->reaped || launch->interrupted) continue;
    // Makes Reap report a failed start, although the signal is the host's own SIGKILL.
    launch->interrupted = true;
    ::syscall(SYS_pidfd_send_signal, launch->pidfd, SIGKILL, nullptr, 0);
  }
}

void HostRuntime::DetachAllStatusCallbacks() {
  std::vector<std::shared_ptr<Launch>> launches;
  {
    std::lock_guard<std::mutex> lock(m_launchMutex);
    for (auto& [id, launch] : m_launches) launches.push_back(launch);
  }
  const auto self = std::this_thread::get_id();
  for (auto& launch : launches) {
    std::unique_lock<std::mutex> lock(launch->mutex);
    launch->callback = nullptr;
    launch->context = nullptr;
    // Waits while a delivery is marked as running on another thread, since it may still use the
    // old context. A callback that calls this function itself is not waited for, or it would wait
    // for its own return.
    launch->changed.wait(lock, [&] { return !launch->delivering || launch->deliveringThread == self; });
  }
}

std::vector<nwchan::BoundRoute> HostRuntime::ThreadRoutes() const {
  const std::optional<LaunchRecord> record = ThreadLastLaunch();
  return record ? record->routes : std::vector<nwchan::BoundRoute>{};
}

// Gives the caller a descriptor of its own to close, which stays valid when Reap closes the
// original. The result is -1 when this thread has no launch in this runtime or the launch has no
// open packet channel.
int HostRuntime::ThreadPacketChannel() const {
  if (t_lastLaunchSerial != m_serial || !t_lastLaunch) return -1;
  std::lock_guard<std::mutex> lock(t_lastLaunch->mutex);
  if (t_lastLaunch->packetFd < 0) return -1;
  return ::fcntl(t_lastLaunch->packetFd, F_DUPFD_CLOEXEC, 0);
}

// Returns a copy made under the lock, because other threads may still be writing the record.
std::optional<LaunchRecord> HostRuntime::ThreadLastLaunch() const {
  if (t_lastLaunchSerial != m_serial || !t_lastLaunch) return std::nullopt;
  std::lock_guard<std::mutex> lock(t_lastLaunch->mutex);
  return t_lastLaunch->record;
}

}  // namespace nwhost

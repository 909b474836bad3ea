/*
 * Starts emulation programs as child processes for a plug-in, talks to each over two packet
 * sockets, and reports how each launch goes. The constructor fills a table of C entry points
 * through which the plug-in's process, event, channel and log calls reach the runtime. One status
 * thread waits on epoll for control packets, ended children and posted statuses, and makes the
 * status callbacks, so it shares the launch state with the callers under m_mutex. Kill and the
 * destructor need that thread running, because it is the one that marks a child as reaped and
 * wakes them.
 */
#include "host_runtime.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <initializer_list>
#include <shared_mutex>
#include <unordered_set>

#include "channel_protocol.h"
#include "command_line.h"
#include "log_render.h"
#include "textdesk.h"

#ifndef P_PIDFD
// The Linux value of the waitid id type, for C library headers that do not define it.
#define P_PIDFD 3
#endif

extern char** environ;

namespace nwhost {

// The live state of one launch, guarded by m_mutex once it is in m_launches. The map, the status
// thread and a caller in Kill can each hold a reference, so a launch may leave the map while
// another thread still works on it.
struct HostRuntime::Launch {
  std::uint64_t id = 0;
  std::string handleText;
  pid_t pid = -1;
  int pidfd = -1;
  int controlFd = -1;  // the host's ends of the child's channels
  int serviceFd = -1;
  bool spawned = false;
  bool ready = false;
  // Set by the status thread once waitid has collected the child; Kill waits for this flag and not
  // for the process itself.
  bool reaped = false;
  bool stopRequested = false;
  // At most one client at a time may use the service channel: requests and replies carry no
  // sender, so two clients would take each other's replies.
  bool clientOpen = false;
  bool controlWatched = false;
  bool pidWatched = false;
  // The host sent SIGKILL itself, which lets OnChildEnded tell its own kill from a crash by the
  // same signal.
  bool forced = false;
  std::vector<BoundRoute> routes;
  bool endReported = false;  // the end's status went to the callback, or there was none
  NwLaunchStatusCallback callback = nullptr;
  void* context = nullptr;
  // True while the callback runs with m_mutex released. A detach waits for it to clear, unless
  // deliveringThread is the detaching thread, which would wait for itself.
  bool delivering = false;
  std::thread::id deliveringThread;

  Launch() = default;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  // The descriptors close with the last reference, so that the status thread
  // never reads one that a concurrent release closed and the system reused.
  ~Launch() {
    for (int fd : {pidfd, controlFd, serviceFd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Each event has its own mutex, so a long wait on one event blocks neither the launch state nor
// other events.
struct HostRuntime::Event {
  std::mutex mutex;
  std::condition_variable cv;
  bool set = false;
  bool manualReset = true;
};

// The weak reference lets a launch be released while a client is still open; the client's fd is
// its own duplicate and outlives the launch's descriptors.
struct HostRuntime::Client {
  std::weak_ptr<Launch> launch;
  int fd = -1;
};

// The owner is the thread that registered the handler, and messages reach it when they are
// delivered on that same thread.
struct HostRuntime::Registration {
  std::thread::id owner;
  std::string service;
  NwP2PHandler handler = nullptr;
};

namespace {

// What SetThreadProfile stored for this thread. ProcessLaunch copies it, so a later change affects
// the thread's next launches and not those already made.
struct ThreadProfile {
  int label = -1;
  Fault fault = Fault::kNone;
};
thread_local ThreadProfile t_profile;
// The newest launch the thread made, and its last send's answer.
thread_local std::uint64_t t_lastLaunchId = 0;
// Thread-local, so that sends on different threads do not overwrite each other's answer.
thread_local std::int32_t t_lastStatus = 0;
thread_local std::string t_lastReply;

constexpr std::uint64_t kKeyWake = 0;
constexpr std::uint64_t kKeyControl = 1;
constexpr std::uint64_t kKeyPid = 2;
// Packs a launch id and an event kind into epoll's 64-bit value: launch 5 with the control kind
// gives 5 * 4 + 1 = 21, and the loop gets back 21 >> 2 = 5 and 21 & 3 = 1. An id and not a pointer
// is stored, so an event for a released launch finds nothing in the map.
constexpr std::uint64_t Key(std::uint64_t id, std::uint64_t kind) { return (id << 2) | kind; }

// log_message carries no instance value, so the lines go to the runtime most
// recently created that is still alive.
std::shared_mutex g_logTargetsMutex;
std::vector<HostRuntime*> g_logTargets;

// The scan stops at the handle size, so a buffer without a terminator is not read past its end. A
// null handle gives an empty text, which FindLaunch refuses.
std::string TextOfHandle(const void* handle) {
  if (handle == nullptr) return {};
  const char* bytes = static_cast<const char*>(handle);
  std::size_t n = 0;
  while (n < NW_LAUNCH_HANDLE_SIZE && bytes[n] != '\0') ++n;
  return std::string(bytes, n);
}

// Returns above 0 when readable, 0 on a time-out and -1 on an error. poll takes a signed int, so a
// time-out above INT_MAX milliseconds becomes -1, which waits without limit.
int WaitReadable(int fd, std::uint32_t timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, timeoutMs > INT_MAX ? -1 : static_cast<int>(timeoutMs));
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

// Receives the reply to a service request: its length, 0 when the peer is
// gone, or a negative errno.
ssize_t ReceiveReply(int fd, char* buffer, std::size_t size, std::uint32_t timeoutMs) {
  // The time-out covers the wait for readability; the recv that follows then finds a packet or the
  // end of the stream.
  const int ready = WaitReadable(fd, timeoutMs);
  if (ready == 0) return -ETIMEDOUT;
  if (ready < 0) return -errno;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -errno : n;
  }
}

// With the folder /opt/bin, "emu" becomes /opt/bin/emu, while "tools\emu" becomes tools/emu and is
// left relative to the working directory. posix_spawn does not search PATH, so a bare name needs
// the folder in front.
std::string ResolveExecutable(const std::string& dir, const char* executable) {
  std::string name(executable);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.find('/') != std::string::npos) return name;
  return dir + "/" + name;
}

// Returns the duplicate, or -1 if none could be made. The old descriptor is closed in both cases,
// so the caller must replace its copy with the result.
int MoveHigh(int fd) {
  // The child's ends are moved above the fixed descriptor numbers, so that
  // placing one at its number cannot overwrite the other.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

}  // namespace

// The C entry points of the table; each one forwards to its runtime.
struct Entries {
  // The instance is the HostRuntime pointer itself passed through an opaque type, so whoever hands
  // out an instance must pass exactly that pointer.
  static HostRuntime* Rt(NwHostInstance instance) { return static_cast<HostRuntime*>(instance); }

  static std::int32_t NW_CALL LogMessage(std::uint32_t classWord, std::int32_t id,
                                         const void* payload) {
    // Held until the line is written: the destructor takes this mutex exclusively to remove its
    // runtime, so it cannot go on while a line is still being written to it.
    std::shared_lock<std::shared_mutex> targets(g_logTargetsMutex);
    if (g_logTargets.empty()) return -1;
    HostRuntime* rt = g_logTargets.back();
    std::string text;
    // Id 0 means that the payload is the text itself; with another id it points to the arguments
    // for a template from the catalog.
    if (id == 0) {
      text = payload != nullptr ? static_cast<const char*>(payload) : "(null)";
    } else {
      std::vector<char> buffer(512);
      std::int32_t found = 0;
      for (;;) {
        found = textdesk_find_text(id, buffer.data(), buffer.size());
        // The buffer grows fourfold, 512, 2048, 8192, 32768 and then 131072 bytes, where the size
        // test ends the loop. A text still cut at that size is rendered as far as it goes.
        if (found != TEXTDESK_E_TRUNCATED || buffer.size() >= 64 * 1024) break;
        buffer.resize(buffer.size() * 4);
      }
      if (found < 0 && found != TEXTDESK_E_TRUNCATED) {
        text = "(no catalog text for message " + std::to_string(id) + ")";
      } else {
        va_list* args = static_cast<va_list*>(const_cast<void*>(payload));
        text = RenderLogTemplate(buffer.data(), args);
      }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    rt->WriteLogLine(ClassWordName(classWord) + " " + std::to_string(id) + ": " + text);
    return 0;
  }

  static const char* NW_CALL GetAttribute(NwHostInstance instance, const char* name) {
    if (instance == nullptr || name == nullptr) return nullptr;
    const auto& attributes = Rt(instance)->m_attributes;
    const auto it = attributes.find(name);
    // The pointer leads into the map's own string. The plug-in may keep it, so an entry must not
    // be changed or erased while the runtime lives.
    return it == attributes.end() ? nullptr : it->second.c_str();
  }

  static NwEvent NW_CALL EventCreate(NwHostInstance instance, std::int32_t manualReset) {
    HostRuntime* rt = Rt(instance);
    auto* event = new HostRuntime::Event;
    event->manualReset = manualReset != 0;
    std::lock_guard<std::mutex> lock(rt->m_mutex);
    // The set is what makes a handle valid: the other event calls look the pointer up there before
    // they use it, and the destructor deletes what is still in it.
    rt->m_events.insert(event);
    return event;
  }

  static HostRuntime::Event* CheckedEvent(HostRuntime* rt, NwEvent handle) {
    std::lock_guard<std::mutex> lock(rt->m_mutex);
    auto* event = static_cast<HostRuntime::Event*>(handle);
    return rt->m_events.count(event) != 0 ? event : nullptr;
  }

  static std::int32_t NW_CALL EventClose(NwHostInstance instance, NwEvent handle) {
    HostRuntime* rt = Rt(instance);
    auto* event = static_cast<HostRuntime::Event*>(handle);
    {
      std::lock_guard<std::mutex> lock(rt->m_mutex);
      // Looking up and erasing are one step under the lock, so of two closes of the same handle
      // one deletes it and the other gets -1.
      if (rt->m_events.erase(event) == 0) return -1;
    }
    delete event;
    return 0;
  }

  static std::int32_t NW_CALL EventWait(NwHostInstance instance, NwEvent handle,
                                        std::uint32_t timeoutMs) {
    HostRuntime::Event* event = CheckedEvent(Rt(instance), handle);
    if (event == nullptr) return -1;
    std::unique_lock<std::mutex> lock(event->mutex);
    // The predicate returns at once for an event that is already set and ignores spurious
    // wake-ups. The result is 0 when set, 1 on a time-out and -1 for an unknown handle. There is
    // no endless wait here: the largest value is about 49.7 days.
    const bool set = event->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [event] { return event->set; });
    if (!set) return 1;
    // Cleared while the mutex is still held, so one waiter alone takes an auto-reset event. The
    // others that notify_all woke find it unset and wait on.
    if (!event->manualReset) event->set = false;
    return 0;
  }

  static std::int32_t NW_CALL EventSet(NwHostInstance instance, NwEvent handle) {
    HostRuntime::Event* event = CheckedEvent(Rt(instance), handle);
    if (event == nullptr) return -1;
    {
      std::lock_guard<std::mutex> lock(event->mutex);
      event->set = true;
    }
    event->cv.notify_all();
    return 0;
  }

  static std::int32_t NW_CALL EventReset(NwHostInstance instance, NwEvent handle) {
    HostRuntime::Event* event = CheckedEvent(Rt(instance), handle);
    if (event == nullptr) return -1;
    std::lock_guard<std::mutex> lock(event->mutex);
    event->set = false;
    return 0;
  }

  // Starts the child and registers the launch. Bad arguments are refused at once, but a failed
  // start still returns 0 with a valid handle: the failure comes later as a status, on the status
  // thread like the others.
  static std::int32_t NW_CALL ProcessLaunch(NwHostInstance instance, std::int32_t /*flags*/,
                                            NwLaunchStatusCallback callback, void* context,
                                            const char* executable, const char* commandLine,
                                            std::int32_t /*mode*/, void* launchHandle,
                                            std::uint32_t handleSize) {
    HostRuntime* rt = Rt(instance);
    // The handle text is "L" and at most 20 digits for a 64-bit id; with its terminator that makes
    // 22 bytes, which fit in the 24 required here.
    if (executable == nullptr || *executable == '\0' || launchHandle == nullptr ||
        handleSize < 24) {
      return kLaunchBadArguments;
    }
    const ThreadProfile profile = t_profile;
    auto launch = std::make_shared<HostRuntime::Launch>();
    launch->callback = callback;
    launch->context = context;

    std::vector<std::string> args;
    args.push_back(ResolveExecutable(rt->m_programDir, executable));
    for (auto& arg : SplitWindowsCommandLine(commandLine != nullptr ? commandLine : "")) {
      args.push_back(std::move(arg));
    }
    // Tells the child at which descriptor numbers it finds its channels; they must match the
    // targets of the dup2 actions below.
    args.insert(args.end(), {nwchan::kOptControlFd, std::to_string(nwchan::kControlFd),
                             nwchan::kOptServiceFd, std::to_string(nwchan::kServiceFd)});
    // The host does not act out a fault itself. It passes an option on, and the child behaves
    // accordingly.
    switch (profile.fault) {
      case Fault::kCrash:
        args.insert(args.end(), {nwchan::kOptCrashAfter,
                                 std::to_string(rt->m_settings.crashAfterMessages)});
        break;
      case Fault::kNoStart:
        args.emplace_back(nwchan::kOptFailStart);
        break;
      case Fault::kNeverReady:
        args.emplace_back(nwchan::kOptNeverReady);
        break;
      case Fault::kIgnoreStop:
        args.emplace_back(nwchan::kOptIgnoreStop);
        break;
      case Fault::kNone:
        break;
    }
    args.insert(args.end(), rt->m_settings.emulatorArgs.begin(), rt->m_settings.emulatorArgs.end());
    // argv points into the strings of args, so args must not change from here until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int control[2] = {-1, -1};
    int service[2] = {-1, -1};
    int spawnError = 0;
    pid_t pid = -1;
    // SOCK_SEQPACKET keeps packet boundaries, so one recv returns one message, and it reports the
    // end of the stream once the other side has closed.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, service) != 0) {
      spawnError = errno;
    } else {
      control[1] = MoveHigh(control[1]);
      service[1] = MoveHigh(service[1]);
      if (control[1] < 0 || service[1] < 0) spawnError = EMFILE;
    }
    if (spawnError == 0) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // dup2 onto another number gives a descriptor without close-on-exec, so these two survive
      // the exec. The actions run in order: the closing action must come last, since it also
      // closes the sources, and kControlFd must not lie above kServiceFd or it would be closed
      // too.
      posix_spawn_file_actions_adddup2(&actions, control[1], nwchan::kControlFd);
      posix_spawn_file_actions_adddup2(&actions, service[1], nwchan::kServiceFd);
      // Descriptors some other code left inheritable stay with the host.
      posix_spawn_file_actions_addclosefrom_np(&actions, nwchan::kServiceFd + 1);
      posix_spawnattr_t attributes;
      posix_spawnattr_init(&attributes);
      sigset_t none;
      sigemptyset(&none);
      sigset_t defaults;
      sigemptyset(&defaults);
      // A blocked mask and ignored signals both survive an exec. Without this a child of a host
      // that ignores SIGPIPE or blocks SIGTERM would do the same.
      for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
      posix_spawnattr_setsigmask(&attributes, &none);
      posix_spawnattr_setsigdefault(&attributes, &defaults);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      spawnError = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
      posix_spawnattr_destroy(&attributes);
      posix_spawn_file_actions_destroy(&actions);
    }
    // The host must drop its copies of the child's ends. While it held one, the channel would stay
    // open after the child's death and a read would never see the end.
    for (int fd : {control[1], service[1]}) {
      if (fd >= 0) ::close(fd);
    }
    int pidfd = -1;
    if (spawnError == 0) {
      pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      // Without a pidfd the status thread could not notice the child's end, so the child is killed
      // and reaped right here and the launch counts as not started.
      if (pidfd < 0) {
        spawnError = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (spawnError == 0) {
      launch->pid = pid;
      launch->pidfd = pidfd;
      launch->controlFd = control[0];
      launch->serviceFd = service[0];
      launch->spawned = true;
    } else {
      for (int fd : {control[0], service[0]}) {
        if (fd >= 0) ::close(fd);
      }
    }

    std::uint64_t id = 0;
    {
      // The launch enters the map and epoll under one lock. The status thread looks launches up
      // under the same lock, so even an instant event finds the launch complete.
      std::lock_guard<std::mutex> lock(rt->m_mutex);
      id = rt->m_nextLaunchId++;
      launch->id = id;
      launch->handleText = "L" + std::to_string(id);
      t_lastLaunchId = id;
      rt->m_launches.emplace(id, launch);
      // The history entry stays after the launch is released, so ThreadRoutes and Launches can
      // still report on an ended launch.
      LaunchRecord& record = rt->m_history[id];
      record.id = id;
      record.threadLabel = profile.label;
      record.fault = profile.fault;
      record.spawned = launch->spawned;
      record.pid = launch->pid;
      record.launchedAt = std::chrono::steady_clock::now();
      ++rt->m_counters.launches;
      if (!launch->spawned) ++rt->m_counters.spawnFailures;
      if (launch->spawned) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = Key(id, kKeyControl);
        launch->controlWatched = ::epoll_ctl(rt->m_epoll, EPOLL_CTL_ADD, launch->controlFd, &ev) == 0;
        ev.data.u64 = Key(id, kKeyPid);
        launch->pidWatched = ::epoll_ctl(rt->m_epoll, EPOLL_CTL_ADD, launch->pidfd, &ev) == 0;
      }
    }
    // Zeroing the whole buffer first also supplies the terminator that the copied text lacks.
    std::memset(launchHandle, 0, handleSize);
    std::memcpy(launchHandle, launch->handleText.data(), launch->handleText.size());
    // Posted and not called directly, so the callback does not run inside the launch call. If the
    // launch is released before the post is handled, the status is dropped.
    if (!launch->spawned) rt->PostStatus(id, LNCH_STATUS_START_FAILED);
    return 0;
  }

  static std::int32_t NW_CALL ProcessKill(NwHostInstance instance, const void* handle,
                                          std::uint32_t timeoutMs, std::int32_t /*flags*/) {
    HostRuntime* rt = Rt(instance);
    auto launch = rt->FindLaunch(handle);
    if (!launch) return kKillUnknownLaunch;
    return rt->Kill(launch, timeoutMs);
  }

  static std::int32_t NW_CALL ProcessSetStatusCallback(NwHostInstance instance,
                                                       const void* handle,
                                                       NwLaunchStatusCallback callback,
                                                       void* context) {
    HostRuntime* rt = Rt(instance);
    auto launch = rt->FindLaunch(handle);
    if (!launch) return -1;
    // Deliver reads the callback and its context under this lock, so a call that starts later uses
    // the new pair. Statuses already delivered are not repeated for a new callback.
    std::unique_lock<std::mutex> lock(rt->m_mutex);
    launch->callback = callback;
    launch->context = context;
    // A call under way ends before the detach returns, unless the caller is
    // that call itself.
    const auto self = std::this_thread::get_id();
    rt->m_changed.wait(lock, [&] { return !launch->delivering || launch->deliveringThread == self; });
    return 0;
  }

  static NwP2PRegistration NW_CALL P2PRegisterHandler(NwHostInstance instance, const char* service,
                                                      void* /*reserved*/, NwP2PHandler handler) {
    HostRuntime* rt = Rt(instance);
    if (service == nullptr || handler == nullptr) return nullptr;
    auto* registration = new HostRuntime::Registration;
    registration->owner = std::this_thread::get_id();
    registration->service = service;
    registration->handler = handler;
    std::lock_guard<std::mutex> lock(rt->m_mutex);
    // Filed by thread for delivery and in a set for checking handles; both must be kept in step.
    rt->m_registrations[registration->owner].push_back(registration);
    rt->m_registrationSet.insert(registration);
    return registration;
  }

  static std::int32_t NW_CALL P2PUnregisterHandler(NwHostInstance instance,
                                                   NwP2PRegistration handle) {
    HostRuntime* rt = Rt(instance);
    auto* registration = static_cast<HostRuntime::Registration*>(handle);
    {
      std::lock_guard<std::mutex> lock(rt->m_mutex);
      // The set is checked before the pointer is followed, so a stale or unknown handle is refused
      // without reading its owner.
      if (rt->m_registrationSet.erase(registration) == 0) return -1;
      auto it = rt->m_registrations.find(registration->owner);
      if (it != rt->m_registrations.end()) {
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), registration), list.end());
        if (list.empty()) rt->m_registrations.erase(it);
      }
    }
    delete registration;
    return 0;
  }

  static NwP2PClient NW_CALL P2POpenClient(NwHostInstance instance, const char* service,
                                           const void* handle) {
    HostRuntime* rt = Rt(instance);
    auto launch = service != nullptr ? rt->FindLaunch(handle) : nullptr;
    int fd = -1;
    if (launch) {
      std::lock_guard<std::mutex> lock(rt->m_mutex);
      if (launch->spawned && !launch->reaped && !launch->clientOpen) {
        // The client gets a duplicate of the same socket, so closing the client leaves the
        // launch's descriptor open and a new client can be opened later.
        fd = ::fcntl(launch->serviceFd, F_DUPFD_CLOEXEC, 0);
        launch->clientOpen = fd >= 0;
      }
    }
    bool accepted = false;
    if (fd >= 0) {
      std::string request(1, nwchan::kOpen);
      request += service;
      char reply[16];
      // The channel counts as open when the whole request went out and the first reply byte is
      // kAccept. A closed peer, a time-out or another answer takes the failure path, which gives
      // the duplicate back and frees the channel for another try.
      accepted = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(request.size()) &&
                 ReceiveReply(fd, reply, sizeof reply, rt->m_settings.p2pReplyTimeoutMs) >= 1 &&
                 reply[0] == nwchan::kAccept;
    }
    if (!accepted) {
      std::lock_guard<std::mutex> lock(rt->m_mutex);
      // Counts each failed open, also one with an unknown handle or a channel already in use,
      // where nothing was sent.
      ++rt->m_counters.p2pOpenFailures;
      if (fd >= 0) {
        ::close(fd);
        launch->clientOpen = false;
      }
      return nullptr;
    }
    auto* client = new HostRuntime::Client;
    client->launch = launch;
    client->fd = fd;
    std::lock_guard<std::mutex> lock(rt->m_clientMutex);
    rt->m_clients.insert(client);
    return client;
  }

  static std::int32_t NW_CALL P2PCloseClient(NwHostInstance instance, NwP2PClient handle) {
    HostRuntime* rt = Rt(instance);
    auto* client = static_cast<HostRuntime::Client*>(handle);
    {
      std::lock_guard<std::mutex> lock(rt->m_clientMutex);
      if (rt->m_clients.erase(client) == 0) return -1;
    }
    // m_clientMutex has been released by now. The two mutexes are taken one after the other and
    // not nested, which leaves no lock order to get wrong.
    if (auto launch = client->launch.lock()) {
      std::lock_guard<std::mutex> lock(rt->m_mutex);
      launch->clientOpen = false;
    }
    ::close(client->fd);
    delete client;
    return 0;
  }

  static std::int32_t NW_CALL P2PSend(NwHostInstance instance, NwP2PClient handle,
                                      const void* message, std::uintptr_t length) {
    const std::int32_t status = Send(Rt(instance), static_cast<HostRuntime::Client*>(handle), message, length);
    t_lastStatus = status;
    // A negative status carries no reply, so the text of an earlier send must not remain. After a
    // positive one, the emulator's refusal, its reply is kept for LastP2PReply.
    if (status < 0) t_lastReply.clear();
    return status;
  }

  // Sends one message and waits for its ack. The result is 0 or the status from the ack, or a
  // negative errno when the exchange itself failed.
  static std::int32_t Send(HostRuntime* rt, HostRuntime::Client* client, const void* message,
                           std::uintptr_t length) {
    {
      std::lock_guard<std::mutex> lock(rt->m_clientMutex);
      if (rt->m_clients.count(client) == 0) return -EBADF;
    }
    // Counted before the size check, so sends refused for their length are included and the count
    // can exceed that of the acks.
    rt->m_p2pSends.fetch_add(1, std::memory_order_relaxed);
    if (length > nwchan::kMaxPayload || (message == nullptr && length != 0)) return -EMSGSIZE;
    char tag = nwchan::kMessage;
    // Tag and message go out as one packet without copying the message first. An empty message is
    // the tag alone, which is why a null pointer is allowed with length 0.
    iovec parts[2] = {{&tag, 1}, {const_cast<void*>(message), length}};
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = length != 0 ? 2 : 1;
    ssize_t sent = 0;
    do {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE could end the
      // host.
      sent = ::sendmsg(client->fd, &header, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      const int error = errno;
      if (error == EPIPE || error == ECONNRESET) rt->AwaitEndReported(client->launch.lock());
      return -error;
    }
    // Sized for the largest ack and kept per thread, so a send does not allocate it anew and
    // threads do not share it.
    static thread_local std::vector<char> reply(nwchan::kAckHeader + nwchan::kMaxReply);
    const ssize_t n = ReceiveReply(client->fd, reply.data(), reply.size(), rt->m_settings.p2pReplyTimeoutMs);
    // The peer closed instead of answering. This is reported as -EPIPE, the same as when the send
    // itself finds the channel closed.
    if (n == 0 || n == -ECONNRESET) {
      rt->AwaitEndReported(client->launch.lock());
      return -EPIPE;
    }
    if (n < 0) return static_cast<std::int32_t>(n);
    Ack ack;
    if (!ParseAck(reply.data(), static_cast<std::size_t>(n), &ack)) return kAckMalformed;
    rt->m_p2pAcks.fetch_add(1, std::memory_order_relaxed);
    if (ack.status > 0) rt->m_p2pRejected.fetch_add(1, std::memory_order_relaxed);
    t_lastReply = std::move(ack.reply);
    return ack.status;
  }
};

HostRuntime::HostRuntime(HostSettings settings) : m_settings(std::move(settings)) {
  m_programDir = m_settings.programDir.empty() ? ProgramDir() : m_settings.programDir;
  m_attributes["gx_dat_dir"] = m_settings.dataDir.empty() ? DefaultDataDir() : m_settings.dataDir;
  m_attributes["controllerhost"] = m_settings.controllerHost;
  if (!m_settings.logPath.empty()) m_logFile = std::fopen(m_settings.logPath.c_str(), "we");

  // Function pointers of different types go through one generic entry type, so the user of the
  // table must cast each back to its real signature before calling it.
  auto set = [this](int index, auto fn) { m_table.entries[index] = reinterpret_cast<NwHostEntry>(fn); };
  set(NW_HOST_LOG_MESSAGE, &Entries::LogMessage);
  set(NW_HOST_GET_ATTRIBUTE, &Entries::GetAttribute);
  set(NW_HOST_P2P_REGISTER_HANDLER, &Entries::P2PRegisterHandler);
  set(NW_HOST_P2P_UNREGISTER_HANDLER, &Entries::P2PUnregisterHandler);
  set(NW_HOST_P2P_OPEN_CLIENT, &Entries::P2POpenClient);
  set(NW_HOST_P2P_CLOSE_CLIENT, &Entries::P2PCloseClient);
  set(NW_HOST_P2P_SEND, &Entries::P2PSend);
  set(NW_HOST_EVENT_CREATE, &Entries::EventCreate);
  set(NW_HOST_EVENT_CLOSE, &Entries::EventClose);
  set(NW_HOST_EVENT_WAIT, &Entries::EventWait);
  set(NW_HOST_PROCESS_LAUNCH, &Entries::ProcessLaunch);
  set(NW_HOST_PROCESS_KILL, &Entries::ProcessKill);
  set(NW_HOST_PROCESS_SET_STATUS_CALLBACK, &Entries::ProcessSetStatusCallback);
  set(NW_HOST_EVENT_SET, &Entries::EventSet);
  set(NW_HOST_EVENT_RESET, &Entries::EventReset);

  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kKeyWake;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
  // Started after the epoll and wake descriptors exist, since StatusLoop uses them from its first
  // step.
  m_statusThread = std::thread([this] { StatusLoop(); });

  std::lock_guard<std::shared_mutex> targets(g_logTargetsMutex);
  // The newest runtime goes to the back, where LogMessage looks; when it is destroyed, the one
  // before it receives the lines again.
  g_logTargets.push_back(this);
}

HostRuntime::~HostRuntime() {
  {
    std::lock_guard<std::shared_mutex> targets(g_logTargetsMutex);
    g_logTargets.erase(std::remove(g_logTargets.begin(), g_logTargets.end(), this),
                       g_logTargets.end());
  }
  // Callbacks are detached first, so the kills below do not call into a plug-in that may already
  // be gone.
  DetachAllStatusCallbacks();
  std::vector<std::shared_ptr<Launch>> left;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied because Kill takes m_mutex itself and erases from the map, which would break an
    // iteration over it.
    for (auto& [id, launch] : m_launches) left.push_back(launch);
  }
  // Must come before the status thread is stopped: Kill waits for a reaped flag that this thread
  // sets.
  for (auto& launch : left) Kill(launch, 2000);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  const std::uint64_t one = 1;
  // Wakes epoll_wait so that the loop sees m_stopping. The eventfd keeps its count, so a write
  // made before the thread waits is not lost.
  [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
  m_statusThread.join();
  // What a plug-in left behind is released here, so that the host ends clean.
  for (Event* event : m_events) delete event;
  for (Client* client : m_clients) {
    ::close(client->fd);
    delete client;
  }
  for (Registration* registration : m_registrationSet) delete registration;
  ::close(m_wake);
  ::close(m_epoll);
  if (m_logFile != nullptr) std::fclose(m_logFile);
}

void HostRuntime::SetThreadProfile(int label, Fault fault) { t_profile = ThreadProfile{label, fault}; }

std::vector<BoundRoute> HostRuntime::ThreadRoutes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The routes stay empty until the ready packet of this thread's newest launch has been read, and
  // they remain available after the launch is released.
  const auto it = m_history.find(t_lastLaunchId);
  return it == m_history.end() ? std::vector<BoundRoute>{} : it->second.routes;
}

std::int32_t HostRuntime::LastP2PStatus() { return t_lastStatus; }
// A reference to this thread's own string: its next send replaces the text, so copy it to keep it.
const std::string& HostRuntime::LastP2PReply() { return t_lastReply; }

std::shared_ptr<HostRuntime::Launch> HostRuntime::FindLaunch(const void* handle) const {
  const std::string text = TextOfHandle(handle);
  if (text.size() < 2 || text[0] != 'L') return nullptr;
  std::uint64_t id = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    // The limit is checked before the multiplication, so a long run of digits is refused and
    // cannot wrap round to the id of another launch.
    if (text[i] < '0' || text[i] > '9' || id > (UINT64_MAX / 10) - 10) return nullptr;
    id = id * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_launches.find(id);
  return it == m_launches.end() ? nullptr : it->second;
}

void HostRuntime::PostStatus(std::uint64_t id, std::uint32_t status) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Queued before the wake-up is written; in the other order the loop could wake, find nothing
    // and sleep with the status still waiting.
    m_posted.emplace_back(id, status);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void HostRuntime::StatusLoop() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(m_epoll, events, 64, -1);
    // After an interrupted wait n is -1, so the event loop below does nothing and the posted
    // statuses are still looked at.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if ((key & 3) == kKeyWake) {
        std::uint64_t count = 0;
        // One read sets the eventfd back to zero, so several posts may share a wake-up. That is
        // enough, because the swap below takes the whole queue.
        [[maybe_unused]] const ssize_t r = ::read(m_wake, &count, sizeof count);
        continue;
      }
      std::shared_ptr<Launch> launch;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_launches.find(key >> 2);
        // This reference keeps the launch and its descriptors alive during the handling, even if
        // another thread releases it meanwhile.
        if (it != m_launches.end()) launch = it->second;
      }
      if (!launch) continue;
      if ((key & 3) == kKeyControl) {
        DrainControl(launch);
      } else {
        OnChildEnded(launch);
      }
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> posted;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Taken out under the lock and delivered without it, since Deliver locks m_mutex itself and
      // a callback may post again.
      posted.swap(m_posted);
      if (m_stopping) break;
    }
    for (const auto& [id, status] : posted) {
      std::shared_ptr<Launch> launch;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_launches.find(id);
        if (it != m_launches.end()) launch = it->second;
      }
      if (launch) Deliver(launch, status);
    }
  }
}

void HostRuntime::DrainControl(const std::shared_ptr<Launch>& launch) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Checked before each read, because a release, which can happen during the callback below,
      // clears the flag.
      if (!launch->controlWatched) return;
    }
    // Does not block, so a quiet child cannot hold up the status thread. The shared buffer needs
    // no lock, as this thread is its one user.
    const ssize_t n = ::recv(launch->controlFd, m_controlBuffer.data(), m_controlBuffer.size(), MSG_DONTWAIT);
    const char* buffer = m_controlBuffer.data();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The child's end closed: it is ending, which its pidfd reports.
      std::lock_guard<std::mutex> lock(m_mutex);
      ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, launch->controlFd, nullptr);
      // A closed socket stays readable, so leaving it in epoll would wake the loop again and again
      // until the child is reaped.
      launch->controlWatched = false;
      return;
    }
    if (buffer[0] != nwchan::kReady) continue;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The first ready packet counts. A repeated one changes neither the routes nor the time and
      // causes no second callback.
      if (launch->ready) continue;
      launch->ready = true;
      LaunchRecord& record = m_history[launch->id];
      record.ready = true;
      // The routes are stored before READY is delivered, so the callback or a thread it wakes can
      // already read them.
      record.routes = ParseReadyRoutes(std::string_view(buffer + 1, static_cast<std::size_t>(n - 1)));
      record.readyAt = std::chrono::steady_clock::now();
    }
    Deliver(launch, LNCH_STATUS_READY);
  }
}

void HostRuntime::OnChildEnded(const std::shared_ptr<Launch>& launch) {
  // A readiness the child sent just before it ended still counts.
  DrainControl(launch);
  // Must be zeroed: with WNOHANG, waitid also succeeds when no child has ended, and a zero si_pid
  // is then the sign of it.
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(launch->pidfd), &info,
               WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0) {
    return;
  }
  // The order of the tests decides. A SIGSEGV during a stop is CRASHED; the host's own SIGKILL, or
  // any exit after a stop request, is KILLED. Without a stop, exit code 1 before readiness is
  // START_FAILED, but after it EXITED, and so is exit code 0 before readiness.
  std::uint32_t status = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, launch->pidfd, nullptr);
    launch->pidWatched = false;
    if (launch->controlWatched) {
      ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, launch->controlFd, nullptr);
      launch->controlWatched = false;
    }
    launch->reaped = true;
    LaunchRecord& record = m_history[launch->id];
    record.ended = true;
    record.endedAt = std::chrono::steady_clock::now();
    // WEXITED reports exits and deaths by signal, so whatever is not CLD_EXITED has a signal
    // number in si_status.
    if (info.si_code == CLD_EXITED) {
      record.exitCode = info.si_status;
    } else {
      record.termSignal = info.si_status;
    }
    // A signal other than the host's own SIGKILL is a crash, also when it
    // came while a stop was being asked for.
    if (record.termSignal != 0 && !(launch->forced && record.termSignal == SIGKILL)) {
      status = LNCH_STATUS_CRASHED;
    } else if (launch->stopRequested) {
      status = LNCH_STATUS_KILLED;
    } else if (!launch->ready && record.exitCode != 0) {
      status = LNCH_STATUS_START_FAILED;
    } else {
      status = LNCH_STATUS_EXITED;
    }
    record.finalStatus = status;
  }
  // Ends the wait of a Kill for this launch. The status still goes out below, since the reference
  // held here does not depend on the map.
  m_changed.notify_all();
  Deliver(launch, status);
}

void HostRuntime::Deliver(const std::shared_ptr<Launch>& launch, std::uint32_t status) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // No child exists whose end OnChildEnded could record, so the history entry is closed here.
  if (status == LNCH_STATUS_START_FAILED && !launch->spawned) {
    LaunchRecord& record = m_history[launch->id];
    record.ended = true;
    record.finalStatus = status;
    record.endedAt = std::chrono::steady_clock::now();
  }
  // READY is the one status after which another may follow; the others end the launch.
  const bool final = status != LNCH_STATUS_READY;
  if (launch->callback == nullptr) {
    if (final) {
      // Set without a callback too, or a failed send would wait its full two seconds in
      // AwaitEndReported. The launch itself stays in the map until Kill releases it.
      launch->endReported = true;
      lock.unlock();
      m_changed.notify_all();
    }
    return;
  }
  const NwLaunchStatusCallback callback = launch->callback;
  void* context = launch->context;
  launch->delivering = true;
  launch->deliveringThread = std::this_thread::get_id();
  ++m_counters.statusCalls;
  // The callback runs without the lock so that it may call entries that take m_mutex. The
  // delivering flag stands in for the lock in the meantime.
  lock.unlock();
  callback(static_cast<std::int32_t>(status), context);
  lock.lock();
  launch->delivering = false;
  // A reported end is the end of the launch for its owner too, which forgets
  // the handle then and never stops it: the launch is released here.
  if (final) {
    launch->endReported = true;
    if (launch->reaped || !launch->spawned) ReleaseLocked(launch);
  }
  lock.unlock();
  m_changed.notify_all();
}

void HostRuntime::AwaitEndReported(const std::shared_ptr<Launch>& launch) {
  // The service closes as the process ends, a moment before the end can be
  // reaped; a send that found it gone returns once the end has been reported,
  // so that the sender sees the status before the failure.
  if (!launch) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  // Limited to two seconds, so a send still returns its error if the end is never reported, for
  // instance when the child closed its channel but goes on running.
  m_changed.wait_for(lock, std::chrono::seconds(2), [&] { return launch->endReported; });
}

// The caller must hold m_mutex. The descriptors are still open here, as epoll needs them for the
// removal, and close with the last reference. A second call does nothing, because the id is gone
// and the flags are cleared.
void HostRuntime::ReleaseLocked(const std::shared_ptr<Launch>& launch) {
  m_launches.erase(launch->id);
  if (launch->controlWatched) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, launch->controlFd, nullptr);
  if (launch->pidWatched) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, launch->pidfd, nullptr);
  launch->controlWatched = false;
  launch->pidWatched = false;
}

// Asks the child to stop, waits, and uses SIGKILL if it is still there after the time-out. A
// launch that never started is just released. The result is kKillForced if SIGKILL was used and 0
// otherwise.
std::int32_t HostRuntime::Kill(const std::shared_ptr<Launch>& launch, std::uint32_t timeoutMs) {
  // The setting can shorten the wait but not lengthen it: 5000 ms with a cap of 200 waits 200, and
  // 100 stays 100.
  if (m_settings.killTimeoutCapMs) timeoutMs = std::min(timeoutMs, *m_settings.killTimeoutCapMs);
  bool forced = false;
  std::unique_lock<std::mutex> lock(m_mutex);
  if (launch->spawned) {
    // Set before the stop is sent, so that even a child that ends at once is reported as KILLED
    // and not as EXITED.
    launch->stopRequested = true;
    m_history[launch->id].killRequested = true;
    ++m_counters.kills;
    if (!launch->reaped) {
      lock.unlock();
      const char stop = nwchan::kStop;
      // A full or closed channel makes this fail at once; the stop is then missing and the
      // time-out below leads to SIGKILL. The lock is released around the system call.
      [[maybe_unused]] const ssize_t n =
          ::send(launch->controlFd, &stop, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      lock.lock();
    }
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return launch->reaped; })) {
      forced = true;
      // Set under the lock before the signal goes out; otherwise OnChildEnded could see the
      // SIGKILL first and report a crash.
      launch->forced = true;
      ++m_counters.killsForced;
      m_history[launch->id].forced = true;
      // The pidfd names this child alone, even if it has been reaped meanwhile.
      ::syscall(SYS_pidfd_send_signal, launch->pidfd, SIGKILL, nullptr, 0);
      // Needs no time-out of its own, as a process cannot catch or ignore SIGKILL. The wait
      // releases m_mutex, which the status thread needs to set the flag.
      m_changed.wait(lock, [&] { return launch->reaped; });
    }
  }
  ReleaseLocked(launch);
  return forced ? kKillForced : 0;
}

// Calls the handlers that the calling thread registered for the service, in the order of
// registration, and returns how many ran. The result is that of the last one; with no handler it
// is left untouched.
int HostRuntime::DeliverControllerMessage(const char* service, const void* message,
                                          std::size_t length, std::int32_t* result) {
  NwP2PHandler handlers[8];
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_registrations.find(std::this_thread::get_id());
    if (it != m_registrations.end()) {
      for (const Registration* registration : it->second) {
        // Copied out so that the handlers run without the lock and may register or unregister
        // themselves. Beyond eight matches, further ones are not called.
        if (registration->service == service && count < 8) handlers[count++] = registration->handler;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    const std::int32_t r = handlers[i](this, message, length);
    if (result != nullptr) *result = r;
  }
  return count;
}

void HostRuntime::DetachAllStatusCallbacks() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (auto& [id, launch] : m_launches) {
    launch->callback = nullptr;
    launch->context = nullptr;
  }
  const auto self = std::this_thread::get_id();
  // As when a single callback is replaced, calls under way on another thread finish first, so
  // their contexts are no longer in use on return.
  m_changed.wait(lock, [&] {
    for (auto& [id, launch] : m_launches) {
      if (launch->delivering && launch->deliveringThread != self) return false;
    }
    return true;
  });
}

void HostRuntime::WriteLogLine(const std::string& line) {
  // Counted before the early return, so the counter also includes lines that no output takes.
  m_logLineCount.fetch_add(1, std::memory_order_relaxed);
  if (m_logFile == nullptr && m_settings.logStream == nullptr && !m_settings.keepLogLines) return;
  std::lock_guard<std::mutex> lock(m_logMutex);
  if (m_logFile != nullptr) {
    std::fprintf(m_logFile, "%s\n", line.c_str());
    // Flushed line by line, so that the lines written so far are in the file even if the host ends
    // abruptly.
    std::fflush(m_logFile);
  }
  if (m_settings.logStream != nullptr) {
    std::fprintf(m_settings.logStream, "%s\n", line.c_str());
    std::fflush(m_settings.logStream);
  }
  if (m_settings.keepLogLines) m_logLines.push_back(line);
}

int HostRuntime::RunningProcessCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  int running = 0;
  for (const auto& [id, launch] : m_launches) running += launch->spawned && !launch->reaped;
  return running;
}

int HostRuntime::HeldLaunchCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Also counts failed starts and ended launches that nobody has released yet, so it can exceed
  // the number of running processes.
  return static_cast<int>(m_launches.size());
}

int HostRuntime::LiveEventCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_events.size());
}

int HostRuntime::LiveClientCount() const {
  std::lock_guard<std::mutex> lock(m_clientMutex);
  return static_cast<int>(m_clients.size());
}

int HostRuntime::LiveRegistrationCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_registrationSet.size());
}

RuntimeCounters HostRuntime::Counters() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  RuntimeCounters counters = m_counters;
  // These counters are atomics outside m_mutex, so during a send the copy may show the send
  // without its ack.
  counters.p2pSends = m_p2pSends.load(std::memory_order_relaxed);
  counters.p2pAcks = m_p2pAcks.load(std::memory_order_relaxed);
  counters.p2pRejected = m_p2pRejected.load(std::memory_order_relaxed);
  counters.logLines = m_logLineCount.load(std::memory_order_relaxed);
  return counters;
}

std::vector<LaunchRecord> HostRuntime::Launches() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<LaunchRecord> records;
  // Taken from the history and not from the live map, so released launches are included.
  for (const auto& [id, record] : m_history) records.push_back(record);
  return records;
}

std::vector<std::string> HostRuntime::LoggedLines() const {
  std::lock_guard<std::mutex> lock(m_logMutex);
  return m_logLines;
}

std::string HostRuntime::ProgramDir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  // readlink writes no terminator, so the length it returns ends the text.
  std::string text(path, static_cast<std::size_t>(n));
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

namespace {

// The first of the candidates, relative to the program's folder, that exists;
// the first candidate otherwise. The build tree and an installed tree put
// things in different places, and either may have been moved.
std::string FirstExisting(std::initializer_list<const char*> relatives, bool wantDirectory) {
  const std::string base = HostRuntime::ProgramDir();
  for (const char* relative : relatives) {
    const std::string candidate = base + "/" + relative;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) continue;
    // stat follows symbolic links, so a link to a folder counts as one. A file where a folder is
    // wanted is passed over.
    if (S_ISDIR(info.st_mode) != wantDirectory) continue;
    char resolved[PATH_MAX];
    // From /opt/app/bin, "../data" resolves to /opt/app/data. If resolving fails, the path with
    // its dots is returned, which names the same place.
    return ::realpath(candidate.c_str(), resolved) != nullptr ? resolved : candidate;
  }
  // Nothing was found; returning the first candidate lets a later error message name the expected
  // place.
  return base + "/" + *relatives.begin();
}

}  // namespace

std::string HostRuntime::DefaultDataDir() {
  return FirstExisting({"../data", "../share/netwarp/data"}, true);
}

std::string HostRuntime::DefaultPluginPath() {
  return FirstExisting({"libnetwarp.so", "../lib/libnetwarp.so"}, false);
}

}  // namespace nwhost

// The runtime's status thread: it watches every running child's control
// channel (readiness) and pidfd (its end), and delivers the statuses of
// launches that never started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_runtime.h"

namespace nwhost {

class StatusLoop {
 public:
  explicit StatusLoop(HostRuntime& runtime) : m_runtime(runtime) {}
  ~StatusLoop();
  StatusLoop(const StatusLoop&) = delete;
  StatusLoop& operator=(const StatusLoop&) = delete;

  // Creates the epoll set, the wake-up eventfd and the thread. False, with
  // `*error` saying which failed, and nothing left open.
  bool Start(std::string* error);
  // Ends the thread (after every child has been reaped).
  void Stop();
  // Asks the thread to end without waiting for it (Stop still joins it).
  void RequestStop();

  // Watches a spawned launch. False when epoll refused it.
  bool Watch(HostRuntime::Launch& launch);
  // Has the status thread deliver `status` to a launch that never started.
  void Post(std::uint64_t id, std::uint32_t status);
  // Has the status thread call `onReadable` whenever `fd` is readable (it
  // must read it empty), until the loop stops. False when epoll refused it.
  bool WatchReadable(int fd, std::function<void()> onReadable);

 private:
  void Run();
  void DrainControl(const std::shared_ptr<HostRuntime::Launch>& launch);
  void ChildEnded(const std::shared_ptr<HostRuntime::Launch>& launch);
  void Wake();

  HostRuntime& m_runtime;
  int m_epoll = -1;
  int m_wake = -1;
  std::thread m_thread;
  std::mutex m_postMutex;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> m_posted;
  // WatchReadable's, by the index in their key; only ever added to.
  std::mutex m_watchMutex;
  std::vector<std::function<void()>> m_watches;
  bool m_stopping = false;
  // For control packets (a ready packet names every route). Left unwritten
  // until a packet comes: the pages a read never reaches are never touched.
  static constexpr std::size_t kBufferSize = 64 * 1024;
  std::unique_ptr<char[]> m_buffer{new char[kBufferSize]};
};

}  // namespace nwhost

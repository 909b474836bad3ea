// A helper thread beside the load that ends with its owner: the owner's end
// wakes it at once, so the owner's destructor does not wait out the thread's
// pause. Without a thread to spare the owner goes on without it: the load
// matters, the helper does not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace nwhost {

class WakingThread {
 public:
  WakingThread() = default;
  ~WakingThread() { Stop(); }
  WakingThread(const WakingThread&) = delete;
  WakingThread& operator=(const WakingThread&) = delete;

  template <class Body>
  void Start(Body body) {
    try {
      m_thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
    }
  }

  // From the thread: pauses for up to `pause`; true once the owner has ended.
  bool Wait(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, pause, [this] { return m_done; });
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
  }

  // The owner has ended: wakes the thread and waits for it to finish.
  void Stop() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;
};

}  // namespace nwhost

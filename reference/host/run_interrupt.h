// A run's interrupt (a signal): the flag the load threads and the traffic
// read, and the actions that must follow it at once (stopping the launches
// still starting), run by whoever raises it. Nothing waits on a tick for it.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "traffic/stop_signal.h"

namespace nwhost {

class RunInterrupt {
 public:
  RunInterrupt() = default;
  RunInterrupt(const RunInterrupt&) = delete;
  RunInterrupt& operator=(const RunInterrupt&) = delete;

  // Sets the flag, then runs every watching action on the calling thread.
  void Raise() {
    m_raised.Raise();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [id, action] : m_actions) action();
  }
  bool Raised() const noexcept { return m_raised.Raised(); }
  // What the traffic threads sleep on between their events.
  const nwtraffic::StopSignal* Flag() const noexcept { return &m_raised; }

  // Runs `action` at the interrupt, at once when it has come already; until
  // Unwatch, after whose return no action of this watch runs any more.
  int Watch(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int id = ++m_lastId;
    m_actions.emplace_back(id, std::move(action));
    if (m_raised.Raised()) m_actions.back().second();
    return id;
  }
  void Unwatch(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_actions, [id](const auto& entry) { return entry.first == id; });
  }

 private:
  nwtraffic::StopSignal m_raised;
  std::mutex m_mutex;
  int m_lastId = 0;
  std::vector<std::pair<int, std::function<void()>>> m_actions;
};

}  // namespace nwhost

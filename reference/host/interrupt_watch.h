// On an interrupt, stops the children that are not ready yet, so that the
// threads waiting for them in thread_init return and end in order.
#pragma once

#include <atomic>
#include <chrono>

#include "host/host_runtime.h"
#include "host/waking_thread.h"

namespace nwhost {

class InterruptWatch {
 public:
  InterruptWatch(const std::atomic<bool>* interrupt, HostRuntime& runtime) : m_interrupt(interrupt) {
    if (interrupt == nullptr) return;
    m_thread.Start([this, &runtime] {
      while (!m_thread.Ended()) {
        if (m_interrupt->load()) runtime.StopLaunchesNotReady();
        m_thread.Wait(std::chrono::milliseconds(50));
      }
    });
  }

 private:
  const std::atomic<bool>* m_interrupt;
  WakingThread m_thread;
};

}  // namespace nwhost

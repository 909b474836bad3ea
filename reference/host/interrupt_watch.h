// On an interrupt, stops the children that are not ready yet, so that the
// threads waiting for them in thread_init return and end in order. Nothing
// runs for it before the interrupt: the raising thread stops them at once.
#pragma once

#include <chrono>

#include "host/host_runtime.h"
#include "host/run_interrupt.h"
#include "host/waking_thread.h"

namespace nwhost {

class InterruptWatch {
 public:
  InterruptWatch(RunInterrupt* interrupt, HostRuntime& runtime) : m_interrupt(interrupt) {
    if (interrupt != nullptr) m_id = interrupt->Watch([this, &runtime] { Begin(runtime); });
  }
  ~InterruptWatch() {
    if (m_interrupt != nullptr) m_interrupt->Unwatch(m_id);
    m_thread.Stop();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Whether a helper thread is running for the interrupt (none before it).
  bool Helping() const noexcept { return m_begun; }

 private:
  // On the raising thread, under the interrupt's lock. A load thread that
  // passed its check just before the interrupt may launch after it: a helper
  // stops such late launches too, until the run ends.
  void Begin(HostRuntime& runtime) {
    runtime.StopLaunchesNotReady();
    if (m_begun) return;
    m_begun = true;
    m_thread.Start([this, &runtime] {
      while (!m_thread.Wait(std::chrono::milliseconds(50))) runtime.StopLaunchesNotReady();
    });
  }

  RunInterrupt* m_interrupt;
  int m_id = 0;
  bool m_begun = false;
  WakingThread m_thread;  // last: it ends before what it reads
};

}  // namespace nwhost

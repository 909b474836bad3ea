// How early to set a departure timer. A timer wakes the loop some
// microseconds after its time (the kernel's and the machine's wake-up
// latency); setting it earlier by about that much makes deliveries leave
// close to their planned time. The lead follows the lateness the timers
// actually show, aiming a little late rather than early, within a bound.
#pragma once

#include <algorithm>

#include "emulator/clock.h"
#include "emulator/os/precise_timer.h"

namespace nwemu {

class TimerLead {
 public:
  // Where the departures should land after their planned time.
  static constexpr Nanos kTarget = 5'000;
  // Never more than this early, whatever the machine did lately (50 us on
  // Linux, 300 us on Windows, whose timers are that much coarser).
  static constexpr Nanos kMaxLead = os::kMaxTimerLead;

  Nanos Lead() const { return m_lead; }

  // A timer set for a departure planned at `due` woke the loop at `actual`.
  void Observe(Nanos due, Nanos actual) {
    // One very late wake-up (a loaded machine) moves the lead only so far.
    const Nanos error = std::clamp<Nanos>(actual - due - kTarget, -kMaxLead, kMaxLead);
    m_lead = std::clamp<Nanos>(m_lead + error / 8, 0, kMaxLead);
  }

 private:
  Nanos m_lead = 0;
};

}  // namespace nwemu

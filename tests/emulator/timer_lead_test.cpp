// The timer lead follows the wake-up latency the timers show.
#include <gtest/gtest.h>

#include "emulator/timer_lead.h"

namespace nwemu {
namespace {

// Timers that wake `latency` after the time they were set for.
Nanos Settle(TimerLead* lead, Nanos latency, int wakeUps) {
  Nanos lateness = 0;
  for (int i = 0; i < wakeUps; ++i) {
    const Nanos due = 1'000'000'000 + i * 1'000'000;
    const Nanos actual = due - lead->Lead() + latency;
    lateness = actual - due;
    lead->Observe(due, actual);
  }
  return lateness;
}

TEST(TimerLeadTest, DeparturesSettleJustAfterTheirTimeWhateverTheLatency) {
  for (const Nanos latency : {0, 10'000, 30'000}) {
    SCOPED_TRACE(latency);
    TimerLead lead;
    const Nanos lateness = Settle(&lead, latency, 200);
    if (latency > TimerLead::kTarget) {
      EXPECT_NEAR(static_cast<double>(lateness), static_cast<double>(TimerLead::kTarget), 1'000.0);
    } else {
      EXPECT_EQ(lead.Lead(), 0);  // never set a timer late on purpose
    }
  }
}

TEST(TimerLeadTest, BoundedAndNotThrownByOneVeryLateWakeUp) {
  TimerLead lead;
  Settle(&lead, 20'000, 200);
  const Nanos settled = lead.Lead();
  lead.Observe(0, 5'000'000);  // a 5 ms stall
  EXPECT_LE(lead.Lead(), settled + TimerLead::kMaxLead / 8);
  Settle(&lead, 10'000'000, 500);
  EXPECT_EQ(lead.Lead(), TimerLead::kMaxLead);
  Settle(&lead, 0, 500);  // the machine is quiet again
  EXPECT_EQ(lead.Lead(), 0);
}

}  // namespace
}  // namespace nwemu

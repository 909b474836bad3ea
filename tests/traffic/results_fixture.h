// Results of a made-up run, for the summary, JSON and page tests: three
// phases, the last one with refused connections and a rejected switch.
#pragma once

#include "traffic/results.h"

namespace nwtraffic {

// Builds a fixed set of results by hand, with no emulator or traffic behind it, so that tests can
// compare exact figures. Per phase it fills the plan, the configured figures and the statistics,
// and it feeds the shared time series with the same samples; the thread timeline follows at the
// end.
inline Results SampleResults() {
  Results results;
  results.kindName = "tcp-rr";
  results.size = 64;
  results.threads = 4;
  results.durationUs = 10'000'000;
  results.trafficStartUs = 20'000;
  const char* names[] = {"lan", "dsl", "lossy-wifi"};
  // One more entry than there are phases: phase i ends where i + 1 starts, and the last ends at
  // durationUs.
  const std::int64_t starts[] = {0, 3'000'000, 7'000'000, 10'000'000};
  for (int i = 0; i < 3; ++i) {
    PhaseResult phase;
    phase.plan = {names[i], starts[i], starts[i + 1], i != 0};
    phase.configured.known = true;
    phase.configured.delayUpMs = phase.configured.delayDownMs = i == 0 ? 0.1 : (i == 1 ? 15 : 3);
    phase.configured.jitterUpMs = phase.configured.jitterDownMs = i == 2 ? 4 : 0;
    phase.configured.lossUpPct = phase.configured.lossDownPct = i == 2 ? 5 : 0;
    phase.configured.rateDownKbit = i == 1 ? 16000 : 0;
    phase.configured.rateUpKbit = i == 1 ? 1000 : 0;
    const std::uint64_t base = i == 0 ? 250 : (i == 1 ? 30'500 : 8'000);
    for (std::uint64_t k = 0; k < 1000; ++k) {
      phase.stats.rttUs.Record(base + k % 50);
      // 1000 samples 3 ms apart end 2.997 s after the phase starts, so even the 3 s phases hold
      // them.
      const auto at = starts[i] + static_cast<std::int64_t>(k) * 3000;
      results.series.Sample(at, base + k % 50);
      results.series.Bytes(at, 64);
    }
    phase.stats.requests = 1000;
    phase.stats.bytes = 64'000;
    phase.stats.messagesSent = 4;
    phase.stats.emulator.replies = 4;
    phase.stats.emulator.lateCount = 100;
    // Kept as a sum weighted by deliveries: 1200 over 100 gives a median of 12.
    phase.stats.emulator.lateP50Sum = 100 * 12;
    phase.stats.emulator.lateP99 = 40;
    phase.stats.emulator.lateMax = 90;
    if (i == 2) {
      for (int e = 0; e < 17; ++e) results.series.Error(8'000'000 + e * 1000);  // all in one bin
      phase.stats.errors = 17;
      phase.stats.errorReason = "connect: Connection refused";
      phase.stats.messagesRejected = 1;
      phase.stats.rejectReason = "line 3, column 5: unknown profile 'lossy-wifi'";
    }
    results.phases.push_back(phase);
  }
  for (int t = 0; t < 4; ++t) {
    results.timeline.push_back({t, "launch", 1000 * t, 1000 * t + 900, false});
    results.timeline.push_back({t, "ready", 1000 * t + 900, 1000 * t + 900, false});
    // Runs from trafficStartUs for durationUs, whereas phase times count from the start of the
    // traffic.
    results.timeline.push_back({t, "traffic", 20'000, 10'020'000, false});
    results.timeline.push_back({t, "stop", 10'300'000, 10'302'000, false});
  }
  results.timeline.push_back({3, "fault: crashed", 5'000'000, 5'000'000, true});
  return results;
}

}  // namespace nwtraffic

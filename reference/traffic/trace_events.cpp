/*
 * Turns the results of a run into one flat JSON array of trace events. Three passes append to it:
 * the phases, then the bins of the time series, then each thread's switches. Each pass starts
 * again from its own earliest time, so the array as a whole is not sorted by "ts". The results are
 * only read, and nothing is kept between calls.
 */
#include "traffic/trace_events.h"

namespace nwtraffic {

nlohmann::json TraceEvents(const Results& results, int pid) {
  nlohmann::json events = nlohmann::json::array();
  // Phase, bin and switch times count from the start of the traffic; adding this puts them on the
  // load run's clock. TrafficRun::Finish leaves it 0 when either origin is unset.
  const std::int64_t origin = results.trafficStartUs;
  auto counter = [&](const char* name, std::int64_t atUs, nlohmann::json args) {
    events.push_back({{"name", name}, {"cat", "traffic"}, {"ph", "C"}, {"pid", pid}, {"ts", origin + atUs},
                      {"args", std::move(args)}});
  };
  for (const PhaseResult& phase : results.phases) {
    const std::string profile = phase.plan.profile.empty() ? "(start)" : phase.plan.profile;
    events.push_back({{"name", (phase.plan.switched ? "use " : "start ") + profile},
                      {"cat", "traffic"},
                      {"ph", "i"},
                      {"s", "g"},
                      {"pid", pid},
                      {"tid", 0},
                      {"ts", origin + phase.plan.startUs},
                      {"args", {{"profile", profile}, {"failed", phase.Failed()}}}});
    // Each figure is written twice, the second time one microsecond before the phase ends, so it
    // does not share a timestamp with a phase that starts at that end.
    const EmulatorPhase& e = phase.stats.emulator;
    // A phase's figures hold from its start to its end: a step per phase.
    for (const std::int64_t at : {phase.plan.startUs, phase.plan.endUs - 1}) {
      // One counter per series: a viewer stacks the series of one counter.
      counter("emulator sched_late_us p50", at, {{"us", e.LateP50()}});
      counter("emulator sched_late_us p99", at, {{"us", e.lateP99}});
      counter("emulator sched_late_us max", at, {{"us", e.lateMax}});
      counter("emulator dropped", at, {{"dropped", e.dropped}});
      counter("traffic errors", at, {{"errors", phase.stats.errors}});
    }
  }
  const double binSeconds = static_cast<double>(results.series.BinUs()) / 1e6;
  for (std::size_t i = 0; i < results.series.Used(); ++i) {
    const Bin& bin = results.series.At(i);
    const std::int64_t at = static_cast<std::int64_t>(i) * results.series.BinUs();
    // A bin without round trips gets no point, which also keeps the mean from dividing by zero.
    if (bin.samples != 0) {
      counter("round trip mean us", at, {{"us", bin.sumUs / bin.samples}});
      counter("round trip min us", at, {{"us", bin.minUs}});
      counter("round trip max us", at, {{"us", bin.maxUs}});
    }
    // Written for empty bins too, so a stall shows as 0. With bins of 100000 us, 125000 bytes give
    // 125000 * 8 / 0.1 = 10000000 bit/s.
    counter("goodput bit/s", at, {{"bit_s", static_cast<double>(bin.bytes) * 8 / binSeconds}});
    if (bin.polls != 0) {
      // Per emulator, the mean of the polls in the bin.
      const double polls = static_cast<double>(bin.polls);
      counter("emulator rate kbit/s", at, {{"per_emulator", bin.rateKbitSum / polls}});
      counter("emulator queue bytes", at, {{"per_emulator", static_cast<double>(bin.queueBytesSum) / polls}});
      counter("emulator poll sched_late_us p99", at, {{"max", bin.lateP99MaxUs}});
    }
  }
  // Each thread's switches, on that thread's track (the host's tid is the
  // load thread's index plus one).
  for (const SwitchTime& sw : results.switches) {
    // The phase is used as an index for the event's name, so one out of range is skipped.
    if (sw.phase >= results.phases.size()) continue;
    events.push_back({{"name", "switch to " + results.phases[sw.phase].plan.profile},
                      {"cat", "traffic"},
                      {"ph", "i"},
                      {"s", "t"},
                      {"pid", pid},
                      {"tid", sw.thread + 1},
                      {"ts", origin + sw.doneUs},
                      {"args", {{"due_us", origin + sw.dueUs}, {"late_us", sw.LateUs()}, {"applied", sw.applied},
                                {"late", sw.LateUs() >= kLateSwitchUs}}}});
  }
  return events;
}

}  // namespace nwtraffic

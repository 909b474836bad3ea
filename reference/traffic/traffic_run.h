// One traffic run inside netwarp-host: starts the own upstream, tells the
// emulators their route, runs each load thread's traffic through that
// thread's route while the thread delivers the controller's switches, and
// gathers the results.
//
//   TrafficRun run;
//   run.Start(plan, threads, &error);           // before any launch
//   settings.emulatorArgs = run.EmulatorArgs();
//   ... on load thread i, after thread_init:  run.RunThread(i, route, deliver);
//   ... a thread that cannot take part:       run.SkipThread(i);
//   Results results = run.Finish(timeline);
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "traffic/test_controller.h"
#include "traffic/live_stats.h"
#include "traffic/options.h"
#include "traffic/phases.h"
#include "traffic/results.h"
#include "traffic/sockets.h"
#include "traffic/stop_signal.h"
#include "traffic/upstream.h"

namespace nwtraffic {

// The route every emulator is given.
inline constexpr const char* kRouteName = "traffic";

class TrafficRun {
 public:
  // `runOriginNs`: MonotonicNs() at the load run's time 0, the origin of the
  // threads' timeline.
  explicit TrafficRun(std::int64_t runOriginNs = 0) : m_runOriginNs(runOriginNs) {}
  void SetRunOrigin(std::int64_t runOriginNs) { m_runOriginNs = runOriginNs; }

  // Starts the own upstream (unless the plan has a --target). False with a
  // one-line `error` (a port in use) when it cannot.
  bool Start(const TrafficPlan& plan, int threads, std::string* error);
  // The emulator options that make each emulator serve the route.
  std::vector<std::string> EmulatorArgs() const;
  // Where the route's upstream is (own upstream or --target).
  Address Upstream() const { return m_upstream; }

  // On load thread `index`: waits for the other threads (at most a few
  // seconds), then runs the traffic to `route` until the run's end or `stop`.
  // `deliver` sends a controller message through the relay on this thread
  // (empty: no emulator, no messages).
  void RunThread(int index, const Address& route, const DeliverFn& deliver, const StopSignal* stop = nullptr);
  // A thread that will not run traffic (its start failed) still counts for
  // the start barrier.
  void SkipThread(int index);

  std::int64_t OriginNs() const;  // 0 before the traffic began
  // The progress line's text at `nowNs` (MonotonicNs()): elapsed and total,
  // the phase in force, the last second's requests/s, p50, goodput and
  // errors. Empty before the traffic began and once it is over. From any one
  // thread while the load threads run.
  std::string LiveLine(std::int64_t nowNs);
  Results Finish(std::vector<TimelineSpan> timeline = {});

 private:
  std::int64_t WaitForStart();
  // Replaces the first phase with one result per --mix profile group.
  void SplitByGroup(Results* results) const;

  TrafficPlan m_plan;
  int m_threads = 0;
  std::int64_t m_runOriginNs = 0;
  Address m_upstream;
  std::unique_ptr<nwtraffic::Upstream> m_server;
  std::vector<std::unique_ptr<ThreadRecorder>> m_recorders;
  std::vector<std::string> m_threadProfiles;  // --mix: each thread's start profile
  // Made by Start: a run without traffic never builds (nor touches) its shards.
  std::unique_ptr<LiveStats> m_live;
  std::mutex m_liveMutex;
  std::deque<LiveStats::Snapshot> m_liveWindow;  // the last second's, and the one just before it

  mutable std::mutex m_mutex;
  std::condition_variable m_arrived;
  int m_arrivals = 0;
  std::int64_t m_firstArrivalNs = 0;
  std::int64_t m_originNs = 0;
  std::vector<std::int64_t> m_loopCpuAtStartNs;
  std::uint64_t m_floorUs = 0;
};

// The round trip without emulation: the plan's traffic straight to
// `upstream` for a moment, its p50 (http: time to first byte; 0 for
// tcp-bulk, which has no round trip).
std::uint64_t MeasureFloor(const TrafficPlan& plan, const Address& upstream);

// Runs one thread's traffic with the plan's phases from `originNs`: the
// start message, the traffic on a thread of its own while this one delivers
// each switch when it is due, the drain and the final statistics. Used by
// TrafficRun and by tests.
// `startProfile`: the thread's own profile for the first phase (--mix).
void RunTrafficThread(const TrafficPlan& plan, const Address& route, std::int64_t originNs, const DeliverFn& deliver,
                      const StopSignal* stop, ThreadRecorder* recorder, const std::string& startProfile = {});

}  // namespace nwtraffic

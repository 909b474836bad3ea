/*
 * Runs one traffic schedule across several load threads and gathers what they measured. Start
 * prepares a recorder per thread and, unless the plan names a target, a local upstream server
 * whose address EmulatorArgs puts into the route. The threads then meet in WaitForStart, through
 * RunThread or SkipThread, to share one time origin, and RunTrafficThread walks the phases against
 * it. Finish merges the recorders without a lock, so the load threads must have ended by then.
 */
#include "traffic_run.h"

#include <algorithm>
#include <chrono>

#include "generators.h"
#include "wire.h"

namespace nwtraffic {
namespace {

// How long the first thread at the start waits for the others: a thread
// whose emulator is slow to start joins the schedule late instead of holding
// everyone.
constexpr std::int64_t kStartWaitNs = 5'000'000'000;
// A slice of traffic between two looks at the clock and the stop flag.
constexpr std::int64_t kSliceNs = 100'000'000;
// How often a thread asks its emulator for statistics mid-phase (the trace's
// counter series).
constexpr std::int64_t kPollNs = 1'000'000'000;

// An IPv6 host needs brackets to keep its colons apart from the port's: "::1" with port 80 gives
// "[::1]:80".
std::string FormatAddress(const Address& address) {
  return address.host.find(':') != std::string::npos ? "[" + address.host + "]:" + std::to_string(address.port)
                                                     : address.host + ":" + std::to_string(address.port);
}

}  // namespace

bool TrafficRun::Start(const TrafficPlan& plan, int threads, std::string* error) {
  m_plan = plan;
  m_threads = threads;
  m_recorders.clear();
  // Each thread writes to its own recorder, so recording needs no lock; all have the same number
  // of phases, which lets Finish merge them.
  for (int i = 0; i < threads; ++i) m_recorders.push_back(std::make_unique<ThreadRecorder>(plan.phases.size()));
  if (plan.hasTarget) {
    m_upstream = plan.target;
    return true;
  }
  UpstreamSettings settings;
  settings.fixedKind = plan.kind;
  settings.fixedPort = plan.upstreamPort;
  settings.fixedBulkUp = plan.upload;
  settings.httpConnections = threads + 4;
  m_server = std::make_unique<nwtraffic::Upstream>();
  if (!m_server->Start(settings)) {
    *error = "upstream: " + m_server->Error();
    // Dropped only after its error text has been copied, so that Finish finds no server to stop.
    m_server.reset();
    return false;
  }
  m_upstream = Address{settings.address, m_server->PortFor(plan.kind, plan.upload)};
  return true;
}

// Yields nothing for kNone. Listening on port 0 lets the system pick a free port, so the route's
// real address is known only once the emulator listens and is passed to RunThread then. HTTP
// counts as tcp here.
std::vector<std::string> TrafficRun::EmulatorArgs() const {
  std::vector<std::string> args;
  if (m_plan.kind == TrafficKind::kNone) return args;
  const char* protocol = m_plan.kind == TrafficKind::kUdp ? "udp" : "tcp";
  args.push_back("-nw_route");
  args.push_back(std::string("route ") + kRouteName + " " + protocol + " listen 127.0.0.1:0 upstream " + FormatAddress(m_upstream));
  if (!m_plan.scriptPath.empty()) {
    args.push_back("-nw_script");
    args.push_back(m_plan.scriptPath);
  }
  return args;
}

// An m_originNs of 0 means that no origin is set yet. The last expected thread sets it, or else
// the first one whose wait runs out; whoever arrives later gets the same value at once.
std::int64_t TrafficRun::WaitForStart() {
  std::unique_lock<std::mutex> lock(m_mutex);
  const std::int64_t now = MonotonicNs();
  if (m_arrivals++ == 0) m_firstArrivalNs = now;
  if (m_originNs == 0 && m_arrivals >= m_threads) {
    m_originNs = now;
    m_arrived.notify_all();
  }
  if (m_originNs == 0) {
    // Counted from the first arrival, not from this thread's: one that comes 3 s after the first
    // waits 2 s at most.
    const auto deadline = std::chrono::nanoseconds(std::max<std::int64_t>(m_firstArrivalNs + kStartWaitNs - now, 0));
    m_arrived.wait_for(lock, deadline, [&] { return m_originNs != 0; });
    // Checked again under the lock, because several waiters can time out together and only the
    // first of them may set the origin.
    if (m_originNs == 0) {
      m_originNs = MonotonicNs();
      m_arrived.notify_all();
    }
  }
  return m_originNs;
}

// A thread that will carry no traffic still has to be counted, or the others would wait out the
// full start time for it.
void TrafficRun::SkipThread(int /*index*/) { WaitForStart(); }

std::int64_t TrafficRun::OriginNs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_originNs;
}

void TrafficRun::RunThread(int index, const Address& route, const DeliverFn& deliver, const std::atomic<bool>* stop) {
  const std::int64_t origin = WaitForStart();
  // Comes after the wait, so that even a thread with an unusable index counts as arrived.
  if (index < 0 || static_cast<std::size_t>(index) >= m_recorders.size()) return;
  ThreadRecorder* recorder = m_recorders[static_cast<std::size_t>(index)].get();
  RunTrafficThread(m_plan, route, origin, deliver, stop, recorder);
}

void RunTrafficThread(const TrafficPlan& plan, const Address& route, std::int64_t originNs, const DeliverFn& deliver,
                      const std::atomic<bool>* stop, ThreadRecorder* recorder) {
  const std::vector<PhasePlan>& phases = plan.phases;
  const std::int64_t endNs = originNs + plan.durationUs * 1000;
  auto elapsedUs = [&] { return (MonotonicNs() - originNs) / 1000; };
  std::size_t current = PhaseAt(phases, elapsedUs());
  if (deliver) {
    // A thread that arrives late joins the phase in progress.
    PhasePlan first = phases[current];
    SendControl(deliver, StartMessage(first), &recorder->Phase(current), nullptr);
  }
  GeneratorSettings settings;
  settings.kind = plan.kind;
  settings.target = route;
  settings.size = plan.size;
  settings.connections = plan.connections;
  settings.rate = plan.rate;
  settings.path = plan.path;
  settings.upload = plan.upload;
  settings.originNs = originNs;
  std::unique_ptr<Generator> generator = MakeGenerator(settings);
  // For kNone there is no generator, and the thread ends here.
  if (!generator) return;
  std::int64_t nextPollNs = MonotonicNs() + kPollNs;
  for (;;) {
    const std::int64_t now = MonotonicNs();
    if (now >= endNs || (stop != nullptr && stop->load(std::memory_order_relaxed))) break;
    const std::size_t phase = PhaseAt(phases, (now - originNs) / 1000);
    if (phase != current) {
      // The message takes the statistics of the phase entered and of the one left, so `current`
      // may change only afterwards.
      if (deliver) SendControl(deliver, SwitchMessage(phases[phase].profile), &recorder->Phase(phase), &recorder->Phase(current));
      current = phase;
    }
    if (deliver && now >= nextPollNs) {
      PollEmulator(deliver, (now - originNs) / 1000, &recorder->Phase(current), &recorder->Series());
      // Counted from now and not from the missed time, so a late poll is not followed by a burst
      // of others.
      nextPollNs = now + kPollNs;
    }
    const std::int64_t edgeNs =
        phase + 1 < phases.size() ? originNs + phases[phase + 1].startUs * 1000 : endNs;
    // The earliest limit wins: at 2.95 s with a phase edge at 3 s, the slice ends at 3 s and not
    // at 3.05 s. No deadline therefore lies beyond the phase that the results are recorded under.
    generator->Run(std::min({edgeNs, endNs, now + kSliceNs, nextPollNs}), current, *recorder);
  }
  // What is still in flight: the worst round trip seen, three times over,
  // within a quarter to two seconds.
  std::uint64_t worstUs = 0;
  for (const PhaseStats& stats : recorder->Phases()) worstUs = std::max(worstUs, stats.rttUs.Max());
  // The factor 3000 is three times the round trip and microseconds to nanoseconds in one: 200000
  // us gives 600 ms, while 40000 us gives 120 ms and is raised to 250 ms.
  const std::int64_t drainNs = std::clamp<std::int64_t>(static_cast<std::int64_t>(worstUs) * 3000, 250'000'000,
                                                        2'000'000'000);
  if (plan.kind == TrafficKind::kUdp) generator->Drain(MonotonicNs() + drainNs, *recorder);
  // Destroyed before the final message goes out, so that no traffic of this thread can follow it.
  generator.reset();
  if (deliver) SendControl(deliver, std::string(kFinalMessage), &recorder->Phase(current), &recorder->Phase(current));
}

Results TrafficRun::Finish(std::vector<TimelineSpan> timeline) {
  if (m_server) m_server->Stop();
  Results results;
  results.kindName = m_plan.kindName;
  results.size = m_plan.size;
  results.connections = m_plan.connections;
  results.threads = m_threads;
  results.durationUs = m_plan.durationUs;
  const std::int64_t origin = OriginNs();
  // Stays 0 when either origin is unset, as when no thread ever reached WaitForStart; the
  // difference would mean nothing then.
  results.trafficStartUs = origin == 0 || m_runOriginNs == 0 ? 0 : (origin - m_runOriginNs) / 1000;
  ThreadRecorder all(m_plan.phases.size());
  for (const auto& recorder : m_recorders) all.Merge(*recorder);
  for (std::size_t i = 0; i < m_plan.phases.size(); ++i) {
    PhaseResult phase;
    phase.plan = m_plan.phases[i];
    // The plan may hold fewer configured entries than phases; the rest get a default one.
    phase.configured = i < m_plan.configured.size() ? m_plan.configured[i] : Configured{};
    phase.stats = all.Phases()[i];
    results.phases.push_back(std::move(phase));
  }
  results.series = all.Series();
  results.timeline = std::move(timeline);
  return results;
}

}  // namespace nwtraffic

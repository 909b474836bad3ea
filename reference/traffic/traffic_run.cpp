#include "traffic/traffic_run.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "traffic/generators.h"
#include "traffic/mix.h"
#include "traffic/verdict.h"
#include "wanscript/parser.h"
#include "traffic/wire.h"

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
// How long the round trip without emulation is probed before a run.
constexpr std::int64_t kFloorProbeNs = 300'000'000;
// How long the traffic may take to end after the run's end (beyond a udp
// drain, which ends by itself) before a request still blocked is cut.
constexpr std::int64_t kAbortGraceNs = 2'500'000'000;

std::string FormatAddress(const Address& address) {
  return address.host.find(':') != std::string::npos ? "[" + address.host + "]:" + std::to_string(address.port)
                                                     : address.host + ":" + std::to_string(address.port);
}

GeneratorSettings SettingsOf(const TrafficPlan& plan, const Address& target, std::int64_t originNs) {
  GeneratorSettings settings;
  settings.kind = plan.kind;
  settings.target = target;
  settings.size = plan.size;
  settings.connections = plan.connections;
  settings.rate = plan.rate;
  settings.path = plan.path;
  settings.upload = plan.upload;
  settings.originNs = originNs;
  return settings;
}

// The switches each thread should have delivered and did not: into every
// phase that began after the thread joined and before it ended.
void CountSwitches(const std::vector<std::unique_ptr<ThreadRecorder>>& recorders, Results* results) {
  for (std::size_t t = 0; t < recorders.size(); ++t) {
    const ThreadRecorder& recorder = *recorders[t];
    for (SwitchTime sw : recorder.Switches()) {
      sw.thread = static_cast<int>(t);
      results->switches.push_back(sw);
    }
    if (!recorder.HasRun() || !recorder.Switching()) continue;
    for (std::size_t k = 0; k < results->phases.size(); ++k) {
      const PhasePlan& plan = results->phases[k].plan;
      if (!plan.switched || plan.startUs <= recorder.BeganUs() || plan.startUs >= recorder.EndedUs()) continue;
      const bool sent = std::any_of(recorder.Switches().begin(), recorder.Switches().end(),
                                    [k](const SwitchTime& sw) { return sw.phase == k; });
      if (!sent) ++results->phases[k].stats.switchesSkipped;
    }
  }
}

}  // namespace

std::uint64_t MeasureFloor(const TrafficPlan& plan, const Address& upstream) {
  if (plan.kind == TrafficKind::kNone || plan.kind == TrafficKind::kTcpBulk) return 0;
  TrafficPlan probe = plan;
  probe.connections = 1;
  const std::int64_t origin = MonotonicNs();
  std::unique_ptr<Generator> generator = MakeGenerator(SettingsOf(probe, upstream, origin));
  if (!generator) return 0;
  ThreadRecorder recorder(1);
  generator->Run(origin + kFloorProbeNs, 0, recorder);
  if (plan.kind == TrafficKind::kUdp) generator->Drain(MonotonicNs() + kFloorProbeNs / 2, recorder);
  const nwmetrics::Histogram& rtt = plan.kind == TrafficKind::kHttp ? recorder.Phase(0).ttfbUs : recorder.Phase(0).rttUs;
  return rtt.Count() == 0 ? 0 : rtt.Percentile(0.5);
}

bool TrafficRun::Start(const TrafficPlan& plan, int threads, std::string* error) {
  m_plan = plan;
  m_threads = threads;
  m_recorders.clear();
  if (!m_live) m_live = std::make_unique<LiveStats>();
  m_threadProfiles = AssignMix(plan.mix, threads, plan.seed);
  for (int i = 0; i < threads; ++i) {
    m_recorders.push_back(std::make_unique<ThreadRecorder>(plan.phases.size()));
    m_recorders.back()->SetLive(m_live.get(), i);
  }
  if (plan.hasTarget) {
    m_upstream = plan.target;
    m_floorUs = MeasureFloor(plan, m_upstream);
    return true;
  }
  UpstreamSettings settings;
  settings.fixedKind = plan.kind;
  settings.fixedPort = plan.upstreamPort;
  settings.fixedBulkUp = plan.upload;
  settings.onlyFixedKind = true;
  settings.loops = plan.upstreamLoops > 0 ? plan.upstreamLoops : std::min(DefaultUpstreamLoops(), std::max(threads, 1));
  m_server = std::make_unique<nwtraffic::Upstream>();
  if (!m_server->Start(settings)) {
    *error = "upstream: " + m_server->Error();
    m_server.reset();
    return false;
  }
  m_upstream = Address{settings.address, m_server->PortFor(plan.kind, plan.upload)};
  m_floorUs = MeasureFloor(plan, m_upstream);
  return true;
}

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

std::int64_t TrafficRun::WaitForStart() {
  std::unique_lock<std::mutex> lock(m_mutex);
  const std::int64_t now = MonotonicNs();
  if (m_arrivals++ == 0) m_firstArrivalNs = now;
  if (m_originNs == 0 && m_arrivals >= m_threads) {
    m_originNs = now;
    if (m_server) m_loopCpuAtStartNs = m_server->LoopCpuNs();
    m_arrived.notify_all();
  }
  if (m_originNs == 0) {
    const auto deadline = std::chrono::nanoseconds(std::max<std::int64_t>(m_firstArrivalNs + kStartWaitNs - now, 0));
    m_arrived.wait_for(lock, deadline, [&] { return m_originNs != 0; });
    if (m_originNs == 0) {
      m_originNs = MonotonicNs();
      if (m_server) m_loopCpuAtStartNs = m_server->LoopCpuNs();
      m_arrived.notify_all();
    }
  }
  return m_originNs;
}

void TrafficRun::SkipThread(int /*index*/) { WaitForStart(); }

std::int64_t TrafficRun::OriginNs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_originNs;
}

std::string TrafficRun::LiveLine(std::int64_t nowNs) {
  const std::int64_t origin = OriginNs();
  const std::int64_t elapsedUs = (nowNs - origin) / 1000;
  if (origin == 0 || !m_live || elapsedUs < 0 || elapsedUs >= m_plan.durationUs) return "";
  std::lock_guard<std::mutex> lock(m_liveMutex);
  m_liveWindow.push_back(m_live->Take(nowNs));
  // The oldest kept is the newest one at least a second old.
  while (m_liveWindow.size() > 2 && nowNs - m_liveWindow[1].atNs >= 1'000'000'000) m_liveWindow.pop_front();
  const LiveWindow window =
      m_liveWindow.size() < 2 ? LiveWindow{} : Between(m_liveWindow.front(), m_liveWindow.back());
  if (m_plan.mix.empty()) return FormatLive(m_plan.phases, elapsedUs, m_plan.durationUs, window);
  std::vector<PhasePlan> phases = m_plan.phases;
  phases.front().profile = "mix";
  for (const MixShare& share : m_plan.mix) phases.front().profile += (&share == &m_plan.mix.front() ? " " : "/") + share.profile;
  return FormatLive(phases, elapsedUs, m_plan.durationUs, window);
}

void TrafficRun::RunThread(int index, const Address& route, const DeliverFn& deliver, const StopSignal* stop) {
  const std::int64_t origin = WaitForStart();
  if (index < 0 || static_cast<std::size_t>(index) >= m_recorders.size()) return;
  ThreadRecorder* recorder = m_recorders[static_cast<std::size_t>(index)].get();
  const std::size_t i = static_cast<std::size_t>(index);
  RunTrafficThread(m_plan, route, origin, deliver, stop, recorder, i < m_threadProfiles.size() ? m_threadProfiles[i] : "");
}

namespace {

// The traffic itself, on a thread of its own so that a request that blocks
// (a connect being retried, an HTTP response that does not come) never holds
// up a switch: requests are booked to the phase they began in, by the clock.
void RunGenerator(const TrafficPlan& plan, std::int64_t originNs, const std::atomic<bool>& done, Generator* generator,
                  ThreadRecorder* recorder) {
  const std::vector<PhasePlan>& phases = plan.phases;
  const std::int64_t endNs = originNs + plan.durationUs * 1000;
  for (;;) {
    const std::int64_t now = MonotonicNs();
    if (now >= endNs || done.load(std::memory_order_relaxed)) break;
    const std::size_t phase = PhaseAt(phases, (now - originNs) / 1000);
    const std::int64_t edgeNs = phase + 1 < phases.size() ? originNs + phases[phase + 1].startUs * 1000 : endNs;
    generator->Run(std::min({edgeNs, endNs, now + kSliceNs}), phase, *recorder);
  }
  // What is still in flight: the worst round trip seen, three times over,
  // within a quarter to two seconds.
  std::uint64_t worstUs = 0;
  for (const PhaseStats& stats : recorder->Phases()) worstUs = std::max(worstUs, stats.rttUs.Max());
  const std::int64_t drainNs = std::clamp<std::int64_t>(static_cast<std::int64_t>(worstUs) * 3000, 250'000'000,
                                                        2'000'000'000);
  if (plan.kind == TrafficKind::kUdp) generator->Drain(MonotonicNs() + drainNs, *recorder);
}

}  // namespace

void RunTrafficThread(const TrafficPlan& plan, const Address& route, std::int64_t originNs, const DeliverFn& deliver,
                      const StopSignal* stop, ThreadRecorder* recorder, const std::string& startProfile) {
  const std::vector<PhasePlan>& phases = plan.phases;
  const std::int64_t endNs = originNs + plan.durationUs * 1000;
  auto elapsedUs = [&] { return (MonotonicNs() - originNs) / 1000; };
  auto stopped = [&] { return stop != nullptr && stop->Raised(); };
  const std::int64_t beganUs = std::max<std::int64_t>(elapsedUs(), 0);
  std::size_t current = PhaseAt(phases, beganUs);
  if (deliver) {
    // A thread that arrives late joins the phase in progress.
    PhasePlan start = phases[current];
    if (current == 0 && !startProfile.empty()) {
      start.profile = startProfile;
      start.switched = true;
    }
    const bool applied = SendControl(deliver, StartMessage(start, plan.clearScriptSchedule), &recorder->Phase(current), nullptr);
    if (start.switched) recorder->Switched(current, start.startUs, elapsedUs(), applied);
  }
  ThreadRecorder traffic(phases.size());
  traffic.SetLive(recorder->Live(), recorder->LiveThread());
  std::atomic<bool> done{false}, finished{false};
  std::unique_ptr<Generator> generator = MakeGenerator(SettingsOf(plan, route, originNs));
  std::thread worker;
  if (generator) {
    try {
      // The generator's sockets come from where this thread's would.
      worker = std::thread([&, source = ThreadSocketSource()] {
        const ScopedSocketSource sockets(source);
        RunGenerator(plan, originNs, done, generator.get(), &traffic);
        finished.store(true);
      });
    } catch (const std::system_error& e) {
      traffic.Error(current, elapsedUs(), std::string("cannot start the traffic's thread: ") + e.what());
    }
  }
  // This thread only delivers: each switch when it is due, and a statistics
  // poll every second; in between it sleeps until the next of them, the
  // run's end or the stop.
  std::int64_t nextPollNs = MonotonicNs() + kPollNs;
  for (;;) {
    const std::int64_t now = MonotonicNs();
    if (now >= endNs || stopped()) break;
    const std::size_t phase = PhaseAt(phases, (now - originNs) / 1000);
    if (phase != current) {
      // When a delivery took so long that several switches fell due, only
      // the latest is sent: the ones in between are skipped (counted so).
      if (deliver) {
        const bool applied = SendControl(deliver, SwitchMessage(phases[phase].profile), &recorder->Phase(phase),
                                         &recorder->Phase(current));
        recorder->Switched(phase, phases[phase].startUs, elapsedUs(), applied);
      }
      current = phase;
      continue;
    }
    if (deliver && now >= nextPollNs) {
      PollEmulator(deliver, (now - originNs) / 1000, &recorder->Phase(current), &recorder->Series());
      nextPollNs = MonotonicNs() + kPollNs;
      continue;
    }
    std::int64_t wakeNs = endNs;
    if (current + 1 < phases.size()) wakeNs = std::min(wakeNs, originNs + phases[current + 1].startUs * 1000);
    if (deliver) wakeNs = std::min(wakeNs, nextPollNs);
    if (stop != nullptr) {
      stop->WaitUntil(wakeNs);
    } else {
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(wakeNs - MonotonicNs(), 0)));
    }
  }
  recorder->Ran(beganUs, std::min(elapsedUs(), plan.durationUs), static_cast<bool>(deliver));
  done.store(true);
  if (worker.joinable()) {
    // A request still blocked well after the end is cut rather than waited
    // out (an HTTP response may be given ten seconds).
    const std::int64_t graceNs = MonotonicNs() + kAbortGraceNs;
    while (!finished.load() && MonotonicNs() < graceNs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!finished.load()) generator->Abort();
    worker.join();
  }
  generator.reset();
  recorder->Merge(traffic);
  if (deliver) SendControl(deliver, std::string(kFinalMessage), &recorder->Phase(current), &recorder->Phase(current));
}

void TrafficRun::SplitByGroup(Results* results) const {
  const PhaseResult first = results->phases.front();
  std::vector<PhaseResult> groups;
  for (const MixShare& share : m_plan.mix) {
    PhaseResult group = first;
    group.plan.profile = share.profile;
    group.plan.switched = true;
    group.configured = ConfiguredOf(wanscript::FindProfile(m_plan.script.profiles, share.profile));
    // Script `at` lines on the emulators' own clocks leave no phase judged.
    if (!first.configured.known) group.configured.known = false;
    group.configured.packetPath = first.configured.packetPath;
    group.stats = PhaseStats{};
    group.threads.clear();
    auto series = std::make_shared<TimeSeries>();
    for (std::size_t t = 0; t < m_recorders.size() && t < m_threadProfiles.size(); ++t) {
      if (m_threadProfiles[t] != share.profile) continue;
      ++group.groupThreads;
      group.stats.Merge(m_recorders[t]->Phases().front());
      series->Merge(m_recorders[t]->Series());
    }
    for (const ThreadPhase& thread : first.threads) {
      const auto t = static_cast<std::size_t>(thread.thread);
      if (t < m_threadProfiles.size() && m_threadProfiles[t] == share.profile) group.threads.push_back(thread);
    }
    // A share too small for this many threads has no group.
    if (group.groupThreads == 0) continue;
    group.groupSeries = std::move(series);
    groups.push_back(std::move(group));
  }
  results->phases.erase(results->phases.begin());
  results->phases.insert(results->phases.begin(), groups.begin(), groups.end());
}

Results TrafficRun::Finish(std::vector<TimelineSpan> timeline) {
  std::vector<std::int64_t> cpuNs;
  std::uint64_t dropped = 0;
  if (m_server) {
    cpuNs = m_server->LoopCpuNs();
    dropped = m_server->DatagramsDropped();
    m_server->Stop();
  }
  Results results;
  results.kindName = m_plan.kindName;
  results.size = m_plan.size;
  results.connections = m_plan.connections;
  results.upload = m_plan.upload;
  results.datagramRate = m_plan.kind == TrafficKind::kUdp ? m_plan.rate : 0;
  results.floorUs = m_floorUs;
  results.threads = m_threads;
  results.durationUs = m_plan.durationUs;
  const std::int64_t origin = OriginNs();
  results.trafficStartUs = origin == 0 || m_runOriginNs == 0 ? 0 : (origin - m_runOriginNs) / 1000;
  ThreadRecorder all(m_plan.phases.size());
  for (const auto& recorder : m_recorders) all.Merge(*recorder);
  std::int64_t ranUs = -1;
  for (const auto& recorder : m_recorders) {
    if (recorder->HasRun()) ranUs = std::max(ranUs, recorder->EndedUs());
  }
  results.ranUs = ranUs;
  if (!cpuNs.empty() && cpuNs.size() == m_loopCpuAtStartNs.size() && ranUs > 0) {
    for (std::size_t i = 0; i < cpuNs.size(); ++i) {
      results.upstreamLoopBusyPct.push_back(static_cast<double>(cpuNs[i] - m_loopCpuAtStartNs[i]) / 1000 /
                                            static_cast<double>(ranUs) * 100);
    }
  }
  for (const double busy : results.upstreamLoopBusyPct) results.upstreamBusyPct = std::max(results.upstreamBusyPct, busy);
  if (m_server) results.upstreamDatagramsDropped = static_cast<std::int64_t>(dropped);
  for (std::size_t i = 0; i < m_plan.phases.size(); ++i) {
    PhaseResult phase;
    phase.plan = m_plan.phases[i];
    if (ranUs >= 0 && ranUs < m_plan.durationUs) {
      phase.ranUs = std::clamp<std::int64_t>(ranUs - phase.plan.startUs, 0, phase.plan.endUs - phase.plan.startUs);
    }
    phase.configured = i < m_plan.configured.size() ? m_plan.configured[i] : Configured{};
    phase.stats = all.Phases()[i];
    for (std::size_t t = 0; t < m_recorders.size(); ++t) {
      if (!m_recorders[t]->HasRun()) continue;
      const PhaseStats& own = m_recorders[t]->Phases()[i];
      phase.threads.push_back({static_cast<int>(t), own.rttUs.Count(), own.rttUs.Percentile(0.5),
                               own.rttUs.Percentile(0.99), own.requests, own.errors, own.bytes});
    }
    results.phases.push_back(std::move(phase));
  }
  results.series = all.Series();
  results.timeline = std::move(timeline);
  results.thresholds = m_plan.thresholds;
  CountSwitches(m_recorders, &results);
  if (!m_threadProfiles.empty() && !results.phases.empty()) SplitByGroup(&results);
  Judge(&results);
  return results;
}

}  // namespace nwtraffic

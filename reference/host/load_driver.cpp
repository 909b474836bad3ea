#include "host/load_driver.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "channel/protocol.h"
#include "channel/socket_requests.h"
#include "host/packet_sockets.h"
#include "host/process_census.h"
#include "host/sharded_counter.h"
#include "traffic/traffic_run.h"
#include "host/waking_thread.h"
#include "traffic/wire.h"

namespace nwhost {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t Us(Clock::time_point t, Clock::time_point origin) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count();
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank.
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

Fault FaultOf(const RunOptions& options, int index) {
  for (const FaultPlan& plan : options.faults) {
    if (std::find(plan.threads.begin(), plan.threads.end(), index) != plan.threads.end()) return plan.fault;
  }
  return Fault::kNone;
}

// The progress line, redrawn every 100 ms until the run ends.
class Progress {
 public:
  Progress(const RunOptions& options, const std::atomic<int>& started, const std::atomic<int>& finished,
           const ShardedCounter& sent)
      : m_options(options), m_started(started), m_finished(finished), m_sent(sent) {
    if (!options.progress || options.progressStream == nullptr) return;
    m_thread.Start([this] { Run(); });
  }

 private:
  void Run() {
    const std::uint64_t total =
        static_cast<std::uint64_t>(m_options.threads) * static_cast<std::uint64_t>(m_options.messages);
    for (;;) {
      const bool last = m_thread.Wait(std::chrono::milliseconds(100));
      // During the traffic its own figures; before and after it the threads'.
      const std::string live = m_options.traffic != nullptr && !last ? m_options.traffic->LiveLine(nwtraffic::MonotonicNs()) : "";
      if (!live.empty()) {
        // Cleared to the end of the line: the terminal keeps no longer text behind it.
        std::fprintf(m_options.progressStream, "\r  %s\033[K", live.c_str());
      } else {
        std::fprintf(m_options.progressStream, "\r  threads started %d/%d   messages %llu/%llu   threads ended %d\033[K",
                     m_started.load(), m_options.threads, static_cast<unsigned long long>(m_sent.Load()),
                     static_cast<unsigned long long>(total), m_finished.load());
      }
      std::fflush(m_options.progressStream);
      if (last) break;
    }
    std::fprintf(m_options.progressStream, "\n");
  }

  const RunOptions& m_options;
  const std::atomic<int>& m_started;
  const std::atomic<int>& m_finished;
  const ShardedCounter& m_sent;
  WakingThread m_thread;  // last: it ends before what it reads
};

// On an interrupt, stops the children that are not ready yet, so that the
// threads waiting for them in thread_init return and end in order.
class InterruptWatch {
 public:
  InterruptWatch(const std::atomic<bool>* interrupt, HostRuntime& runtime) : m_interrupt(interrupt) {
    if (interrupt == nullptr) return;
    m_thread.Start([this, &runtime] {
      while (!m_thread.Ended()) {
        if (m_interrupt->load()) {
          runtime.StopLaunchesNotReady();
        }
        m_thread.Wait(std::chrono::milliseconds(50));
      }
    });
  }

 private:
  const std::atomic<bool>* m_interrupt;
  WakingThread m_thread;
};

// The relay round trips of all threads. A thread keeps its samples in a small
// batch of its own and hands it over when it is full and when the thread
// ends: a lock once per batch, and a few hundred bytes per thread whatever
// the samples (a histogram per thread grows with its largest sample).
class RttCollector {
 public:
  class Batch {
   public:
    explicit Batch(RttCollector& owner) : m_owner(owner) {}
    ~Batch() { Flush(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void Record(std::uint64_t us) {
      m_samples[m_count++] = static_cast<std::uint32_t>(std::min<std::uint64_t>(us, UINT32_MAX));
      if (m_count == kSize) Flush();
    }

   private:
    static constexpr std::size_t kSize = 64;
    void Flush() {
      if (m_count == 0) return;
      std::lock_guard<std::mutex> lock(m_owner.m_mutex);
      for (std::size_t i = 0; i < m_count; ++i) m_owner.m_histogram.Record(m_samples[i]);
      m_count = 0;
    }
    RttCollector& m_owner;
    std::uint32_t m_samples[kSize];
    std::size_t m_count = 0;
  };

  nwmetrics::Histogram Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_histogram);
  }

 private:
  std::mutex m_mutex;
  nwmetrics::Histogram m_histogram;
};

void Tally(RunReport& report) {
  std::vector<double> starts, stops;
  std::int64_t relayBegin = INT64_MAX, relayEnd = 0;
  for (const ThreadResult& result : report.perThread) {
    (result.created && result.initResult == 0 ? report.threadsStarted : report.threadsFailed) += 1;
    if (!result.created) continue;
    report.messagesSent += result.sent;
    report.messagesHandled += result.handled;
    starts.push_back(static_cast<double>(result.initEndUs - result.initBeginUs) / 1000.0);
    stops.push_back(static_cast<double>(result.termEndUs - result.relayEndUs) / 1000.0);
    relayBegin = std::min(relayBegin, result.initEndUs);
    // The relay-check messages end where a thread's traffic begins.
    relayEnd = std::max(relayEnd, result.trafficEndUs > result.trafficBeginUs ? result.trafficBeginUs : result.relayEndUs);
  }
  report.relayMs = relayEnd > relayBegin ? static_cast<double>(relayEnd - relayBegin) / 1000.0 : 0;
  report.messageRatePerS =
      report.relayMs > 0 ? static_cast<double>(report.messagesSent) / (report.relayMs / 1000.0) : 0;
  report.startMedianMs = Percentile(starts, 0.5);
  report.startP95Ms = Percentile(starts, 0.95);
  report.startMaxMs = Percentile(starts, 1.0);
  report.stopMedianMs = Percentile(stops, 0.5);
  report.stopP95Ms = Percentile(stops, 0.95);
  report.stopMaxMs = Percentile(stops, 1.0);
}

void TallyLaunches(RunReport& report, Clock::time_point origin) {
  for (LaunchRecord& launch : report.launches) {
    launch.launchedUs = Us(launch.launchedAt, origin);
    launch.readyUs = launch.ready ? Us(launch.readyAt, origin) : 0;
    launch.endedUs = launch.ended ? Us(launch.endedAt, origin) : 0;
    ++report.launched;
    report.ready += launch.ready;
    report.forced += launch.forced;
    switch (launch.finalStatus) {
      case LNCH_STATUS_START_FAILED:
        ++report.startFailed;
        break;
      case LNCH_STATUS_CRASHED:
        ++report.crashed;
        break;
      case LNCH_STATUS_EXITED:
        ++report.exited;
        break;
      case LNCH_STATUS_KILLED:
        ++report.killed;
        break;
      default:
        break;
    }
  }
}

// Runs the thread's traffic through the route its emulator reported, the
// switches delivered through the plug-in on this thread.
void RunThreadTraffic(HostRuntime& runtime, nwtraffic::TrafficRun& traffic, ThreadResult& result,
                      const RunOptions& options, Clock::time_point origin) {
  const Clock::time_point begin = Clock::now();
  result.trafficBeginUs = result.trafficEndUs = Us(begin, origin);
  if (result.initResult != 0) {
    traffic.SkipThread(result.index);
    return;
  }
  const std::vector<nwchan::BoundRoute> routes = runtime.ThreadRoutes();
  const auto route = std::find_if(routes.begin(), routes.end(),
                                  [](const nwchan::BoundRoute& r) { return r.name == nwtraffic::kRouteName; });
  if (route == routes.end()) {
    traffic.SkipThread(result.index);
    return;
  }
  auto deliver = [&runtime](const std::string& message) {
    std::int32_t answer = -1;
    nwtraffic::Delivery delivery;
    delivery.handled =
        runtime.DeliverControllerMessage(nwchan::kServiceName, message.data(), message.size(), &answer) > 0;
    delivery.status = answer;
    // The reply belongs to this message only if the plug-in's answer is the ack's.
    if (answer == HostRuntime::LastP2PStatus()) delivery.reply = HostRuntime::LastP2PReply();
    return delivery;
  };
  nwtraffic::Address target{route->address, route->port};
  // The packet network: the thread's sockets are made inside its emulator's
  // network and reach the upstream itself, at the host address.
  int channel = -1;
  std::unique_ptr<nwtraffic::ScopedSocketSource> sockets;
  if (options.host.packetNetwork) {
    channel = runtime.ThreadPacketChannel();
    if (channel < 0) {
      traffic.SkipThread(result.index);
      return;
    }
    const nwtraffic::Address upstream = traffic.Upstream();
    const bool v6 = upstream.host.find(':') != std::string::npos;
    target = nwtraffic::Address{v6 ? nwchan::kPacketHostAddress6 : nwchan::kPacketHostAddress4, upstream.port};
    sockets = std::make_unique<nwtraffic::ScopedSocketSource>([channel](int family, int type, std::string* error) {
      return RequestPacketSocket(channel, family, type, 5000, error);
    });
  }
  traffic.RunThread(result.index, target, deliver, options.interrupt);
  sockets.reset();
  if (channel >= 0) ::close(channel);
  result.trafficEndUs = Us(Clock::now(), origin);
}

// The threads' and their processes' lives for the traffic report.
std::vector<nwtraffic::TimelineSpan> Timeline(const RunReport& report) {
  std::vector<nwtraffic::TimelineSpan> spans;
  for (const ThreadResult& t : report.perThread) {
    if (!t.created) continue;
    spans.push_back({t.index, "thread_init", t.initBeginUs, t.initEndUs, t.initResult != 0});
    spans.push_back({t.index, "relaying", t.initEndUs, t.trafficBeginUs, false});
    if (t.trafficEndUs > t.trafficBeginUs) spans.push_back({t.index, "traffic", t.trafficBeginUs, t.trafficEndUs, false});
    spans.push_back({t.index, "stop", t.relayEndUs, t.termEndUs, t.termResult != 0});
  }
  for (const LaunchRecord& launch : report.launches) {
    const std::int64_t end = launch.ready ? launch.readyUs : (launch.ended ? launch.endedUs : launch.launchedUs);
    spans.push_back({launch.threadLabel, "launch", launch.launchedUs, end, false});
    if (launch.ready) spans.push_back({launch.threadLabel, "ready", launch.readyUs, launch.readyUs, false});
    if (launch.finalStatus == LNCH_STATUS_CRASHED || launch.finalStatus == LNCH_STATUS_START_FAILED || launch.forced) {
      const char* what = launch.forced ? "fault: forced to stop"
                                       : (launch.finalStatus == LNCH_STATUS_CRASHED ? "fault: crashed" : "fault: no start");
      spans.push_back({launch.threadLabel, what, launch.endedUs, launch.endedUs, true});
    }
  }
  return spans;
}

}  // namespace

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kCrash:
      return "crash";
    case Fault::kNoStart:
      return "no-start";
    case Fault::kNeverReady:
      return "never-ready";
    case Fault::kIgnoreStop:
      return "ignore-stop";
    case Fault::kNone:
      break;
  }
  return "none";
}

bool ParseFault(const std::string& name, Fault* fault) {
  for (Fault f : {Fault::kCrash, Fault::kNoStart, Fault::kNeverReady, Fault::kIgnoreStop}) {
    if (name == FaultName(f)) {
      *fault = f;
      return true;
    }
  }
  return false;
}

RunReport RunLoad(const RunOptions& options) {
  RunReport report;
  report.threads = options.threads;
  report.messagesPlanned = static_cast<std::uint64_t>(options.threads) * static_cast<std::uint64_t>(options.messages);
  const std::string pluginPath = options.pluginPath.empty() ? DefaultPluginPath() : options.pluginPath;
  const Clock::time_point origin = Clock::now();
  if (options.traffic != nullptr) {
    options.traffic->SetRunOrigin(std::chrono::duration_cast<std::chrono::nanoseconds>(origin.time_since_epoch()).count());
  }
  // A child's child whose parent ended becomes ours, to be counted at the end.
  BecomeSubreaper();

  HostRuntime runtime(options.host);
  report.perThread.resize(static_cast<std::size_t>(options.threads));
  for (int i = 0; i < options.threads; ++i) {
    report.perThread[static_cast<std::size_t>(i)].index = i;
    report.perThread[static_cast<std::size_t>(i)].fault = FaultOf(options, i);
  }
  if (!runtime.Usable()) {
    // No launch could be watched: every thread counts as failed, none runs.
    report.error = "the host could not start: " + runtime.Error();
    report.threadsFailed = report.threadsNotCreated = options.threads;
    report.processesLeft = 0;
    return report;
  }
  void* library = ::dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    report.error = "cannot load " + pluginPath + ": " + (why != nullptr ? why : "?");
    return report;
  }
  auto configure = reinterpret_cast<NwConfigureFn>(::dlsym(library, NW_CONFIGURE_SYMBOL));
  if (configure == nullptr) {
    report.error = pluginPath + " has no " + NW_CONFIGURE_SYMBOL;
    ::dlclose(library);
    return report;
  }
  report.loaded = true;
  const ExtensionDescriptor* descriptor = configure(runtime.instance(), runtime.table());
  report.pluginName = descriptor->name != nullptr ? descriptor->name : "";
  descriptor->init();

  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  ShardedCounter sentTotal;
  RttCollector rtts;
  auto interrupted = [&options] {
    return options.interrupt != nullptr && options.interrupt->load(std::memory_order_relaxed);
  };
  {
    Progress progress(options, started, finished, sentTotal);
    InterruptWatch watch(options.interrupt, runtime);
    std::vector<std::thread> threads;
    threads.reserve(report.perThread.size());
    for (int i = 0; i < options.threads && !interrupted(); ++i) {
      ThreadResult& planned = report.perThread[static_cast<std::size_t>(i)];
      auto body = [&, i] {
        ThreadResult& result = report.perThread[static_cast<std::size_t>(i)];
        RttCollector::Batch rtt(rtts);
        HostRuntime::SetThreadProfile(i, result.fault);
        const Clock::time_point initBegin = Clock::now();
        result.initResult = descriptor->thread_init();
        const Clock::time_point initEnd = Clock::now();
        started.fetch_add(1);
        char message[96];
        for (int m = 0; m < options.messages && !interrupted(); ++m) {
          // A comment: the emulation program takes it as valid and changes nothing.
          const int length =
              std::snprintf(message, sizeof message, "# controller message %d of load thread %d", m, i);
          std::int32_t answer = -1;
          ++result.sent;
          const Clock::time_point before = Clock::now();
          if (runtime.DeliverControllerMessage(nwchan::kServiceName, message, static_cast<std::size_t>(length),
                                               &answer) > 0) {
            ++result.handled;
            if (answer >= 0) {
              ++result.delivered;
              rtt.Record(static_cast<std::uint64_t>(Us(Clock::now(), before)));
            }
          }
          sentTotal.Add();
        }
        if (options.traffic != nullptr) RunThreadTraffic(runtime, *options.traffic, result, options, origin);
        const Clock::time_point relayEnd = Clock::now();
        result.termResult = descriptor->thread_term();
        const Clock::time_point termEnd = Clock::now();
        finished.fetch_add(1);
        result.initBeginUs = Us(initBegin, origin);
        result.initEndUs = Us(initEnd, origin);
        result.relayEndUs = Us(relayEnd, origin);
        result.termEndUs = Us(termEnd, origin);
      };
      try {
        threads.push_back(options.startThread ? options.startThread(body) : std::thread(body));
        planned.created = true;
      } catch (const std::system_error& e) {
        if (options.traffic != nullptr) options.traffic->SkipThread(i);
        ++report.threadsNotCreated;
        if (report.threadsNotCreated == 1) {
          report.problems.push_back("load thread " + std::to_string(i) + " could not be created: " + e.what());
        }
      }
    }
    for (auto& thread : threads) thread.join();
  }
  if (report.threadsNotCreated > 1) {
    report.problems.push_back(std::to_string(report.threadsNotCreated) + " load threads could not be created");
  }
  report.interrupted = interrupted();
  descriptor->term();
  runtime.DetachAllStatusCallbacks();
  ::dlclose(library);
  report.wallMs = static_cast<double>(Us(Clock::now(), origin)) / 1000.0;

  Tally(report);
  report.relayRttUs = rtts.Take();
  const RuntimeCounters counters = runtime.Counters();
  report.messagesRelayed = counters.p2pSends;
  report.messagesAcknowledged = counters.p2pAcks;
  report.messagesRejected = counters.p2pRejected;
  report.messagesTimedOut = counters.p2pTimedOut;
  report.lateAcks = counters.p2pLateAcks;
  report.replyTimeoutMs = runtime.settings().p2pReplyTimeoutMs;
  report.logLines = counters.logLines;
  report.logFailureLines = counters.logFailureLines;
  report.failureLines = runtime.FailureLines();
  const std::vector<int> held = runtime.RunningPids();
  const std::vector<int> others = OtherChildren(held);
  report.processesLeft = static_cast<int>(held.size() + others.size());
  KillChildren(others);
  report.launchesHeld = runtime.HeldLaunchCount();
  report.eventsLeft = runtime.LiveEventCount();
  report.clientsLeft = runtime.LiveClientCount();
  report.registrationsLeft = runtime.LiveRegistrationCount();
  report.launches = runtime.Launches();
  TallyLaunches(report, origin);
  if (options.traffic != nullptr) {
    report.traffic = std::make_shared<const nwtraffic::Results>(options.traffic->Finish(Timeline(report)));
  }
  return report;
}

}  // namespace nwhost

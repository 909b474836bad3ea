/*
 * Runs one load against the plug-in and reports on it. RunLoad sets up a HostRuntime, loads and
 * configures the plug-in, then has each load thread call thread_init, relay its messages, run its
 * traffic if there is any, and call thread_term. The threads write to their own slots of
 * report.perThread and share only the counters, the round-trip collector, the runtime and the
 * traffic run. After the join come the plug-in's term, the detaching of callbacks and the
 * unloading, and then the runtime's counts are read while it still exists.
 */
#include "host/load_driver.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "channel/protocol.h"
#include "host/interrupt_watch.h"
#include "host/process_census.h"
#include "host/progress_line.h"
#include "host/rtt_collector.h"
#include "host/run_tally.h"
#include "host/sharded_counter.h"
#include "host/thread_traffic.h"
#include "traffic/traffic_run.h"

namespace nwhost {
namespace {

// The first plan that lists the thread wins: with thread 2 in a crash plan and in a later no-start
// plan, it crashes. A thread in no plan gets kNone.
Fault FaultOf(const RunOptions& options, int index) {
  for (const FaultPlan& plan : options.faults) {
    if (std::find(plan.threads.begin(), plan.threads.end(), index) != plan.threads.end()) return plan.fault;
  }
  return Fault::kNone;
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

// Compares with FaultName's own texts, so the two cannot drift apart, but a new fault must be
// added to this list too. "none" is not accepted, and on false *fault is left as it was.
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
  // Widened before multiplying: 100000 threads of 100000 messages make 10000000000, too much for a
  // 32-bit int.
  report.messagesPlanned = static_cast<std::uint64_t>(options.threads) * static_cast<std::uint64_t>(options.messages);
  const std::string pluginPath = options.pluginPath.empty() ? DefaultPluginPath() : options.pluginPath;
  // The zero of the run's times, handed to the traffic as well. Loading the plug-in comes after it
  // and so counts in wallMs.
  const Clock::time_point origin = Clock::now();
  if (options.traffic != nullptr) {
    options.traffic->SetRunOrigin(std::chrono::duration_cast<std::chrono::nanoseconds>(origin.time_since_epoch()).count());
  }
  // A child's child whose parent ended becomes ours, to be counted at the end.
  BecomeSubreaper();

  HostRuntime runtime(options.host);
  // Sized once, before any thread starts: the threads hold references into it, which a later
  // resize could break.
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
  if (options.statusWatch.fd >= 0 && !runtime.WatchOnStatusThread(options.statusWatch.fd, options.statusWatch.onReadable) &&
      options.statusWatch.onRefused) {
    options.statusWatch.onRefused();
  }
  // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first call
  // in the middle of a load.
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
    return options.interrupt != nullptr && options.interrupt->Raised();
  };
  {
    Progress progress(options, started, finished, sentTotal);
    InterruptWatch watch(options.interrupt, runtime);
    std::vector<std::thread> threads;
    // With the room taken beforehand, push_back cannot fail for lack of memory while it holds a
    // running thread, whose destruction unjoined would end the program.
    threads.reserve(report.perThread.size());
    for (int i = 0; i < options.threads && !interrupted(); ++i) {
      ThreadResult& planned = report.perThread[static_cast<std::size_t>(i)];
      auto body = [&, i] {
        ThreadResult& result = report.perThread[static_cast<std::size_t>(i)];
        RttCollector::Batch rtt(rtts);
        // Must run on the load thread and before thread_init: the label and the fault apply to
        // launches the calling thread makes next.
        HostRuntime::SetThreadProfile(i, result.fault);
        const Clock::time_point initBegin = Clock::now();
        // The result is kept but not branched on: messages and thread_term follow even after a
        // failure. With no handler registered, the messages count as sent but not as handled.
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
            // A handler's negative answer counts as sent and handled but not as delivered, and
            // leaves no round-trip time, so sent >= handled >= delivered holds for each thread.
            if (answer >= 0) {
              ++result.delivered;
              rtt.Record(static_cast<std::uint64_t>(Us(Clock::now(), before)));
            }
          }
          sentTotal.Add();
        }
        if (options.traffic != nullptr) RunThreadTraffic(runtime, *options.traffic, result, options, origin);
        // Taken after the traffic, so the time up to relayEndUs covers both the messages and the
        // traffic.
        const Clock::time_point relayEnd = Clock::now();
        result.termResult = descriptor->thread_term();
        const Clock::time_point termEnd = Clock::now();
        finished.fetch_add(1);
        result.initBeginUs = Us(initBegin, origin);
        result.initEndUs = Us(initEnd, origin);
        result.relayEndUs = Us(relayEnd, origin);
        result.termEndUs = Us(termEnd, origin);
      };
      // With four threads, three are created and index 3 runs here, on the caller, which goes on
      // to the joins only when that body has returned.
      if (options.lastThreadOnCaller && i == options.threads - 1) {
        planned.created = true;
        body();
        break;
      }
      try {
        threads.push_back(options.startThread ? options.startThread(body) : std::thread(body));
        planned.created = true;
      } catch (const std::system_error& e) {
        if (options.traffic != nullptr) options.traffic->SkipThread(i);
        ++report.threadsNotCreated;
        // The loop goes on to the next thread after a failure. Only the first one's reason is
        // kept: five failures give this line and, after the join, one with the total.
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
  // Read after the join, so an interrupt during the last messages or a thread_term still marks the
  // run.
  report.interrupted = interrupted();
  descriptor->term();
  // Must come before dlclose, or a late status could call into code that is no longer mapped.
  runtime.DetachAllStatusCallbacks();
  // Every child reaped and released: the status thread ends while the rest
  // is counted, instead of being woken and waited for at the very end.
  runtime.EndStatusThreadIfIdle();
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
  // Counted before the kill below, so the report shows what the run left behind: one held child
  // and two others make 3. Only the others are killed here; the held ones are left to the
  // runtime's destructor.
  report.processesLeft = static_cast<int>(held.size() + others.size());
  KillChildren(others);
  report.launchesHeld = runtime.HeldLaunchCount();
  report.eventsLeft = runtime.LiveEventCount();
  report.clientsLeft = runtime.LiveClientCount();
  report.registrationsLeft = runtime.LiveRegistrationCount();
  report.launches = runtime.Launches();
  TallyLaunches(report, origin);
  // Stays last, because Timeline reads the report that the steps above have filled.
  if (options.traffic != nullptr) {
    report.traffic = std::make_shared<const nwtraffic::Results>(options.traffic->Finish(Timeline(report)));
  }
  return report;
}

}  // namespace nwhost

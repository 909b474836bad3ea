/*
 * Runs one load test against a plug-in library and turns the outcome into a report, a printed
 * summary and a trace file. RunLoad creates the host runtime, loads the library, then runs one
 * thread per configured load thread: each calls thread_init, receives its messages through the
 * runtime and calls thread_term. Every thread fills its own slot in the report, and the totals are
 * worked out only after all of them are joined. Shutdown order matters: threads, then the
 * plug-in's term, then the status callbacks, then the library. PrintSummary and WriteTrace only
 * read the finished report.
 */
#include "load_driver.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "channel_protocol.h"

namespace nwhost {
namespace {

using Clock = std::chrono::steady_clock;

// Times are kept relative to the start of the run, so thread and launch records share one time
// axis; the fraction of a microsecond is dropped.
std::int64_t Us(Clock::time_point t, Clock::time_point origin) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count();
}

// Takes its own copy because it sorts. No values give 0, which the summary shows as 0.00 ms.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank.
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
  // Adding 0.999999 before truncating rounds up: four values at 0.95 give 3.8, then 4.799999, so
  // rank 4 and index 3; at 0.5 they give rank 2. The clamp keeps a fraction of 0 from indexing
  // before the first element.
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

// The first plan that lists the thread wins, so with crash for 0 and 1 followed by no-start for 1,
// thread 1 crashes. A thread in no plan runs without a fault.
Fault FaultOf(const RunOptions& options, int index) {
  for (const FaultPlan& plan : options.faults) {
    if (std::find(plan.threads.begin(), plan.threads.end(), index) != plan.threads.end()) {
      return plan.fault;
    }
  }
  return Fault::kNone;
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
      out += code;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const char* StatusName(std::uint32_t status) {
  switch (status) {
    case LNCH_STATUS_EXITED:
      return "exited";
    case LNCH_STATUS_START_FAILED:
      return "start failed";
    case LNCH_STATUS_KILLED:
      return "killed";
    case LNCH_STATUS_READY:
      return "ready";
    case LNCH_STATUS_CRASHED:
      return "crashed";
    // A launch without an end status holds 0 and lands here.
    default:
      return "running";
  }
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

// Matches against FaultName, so the option text and the printed names cannot drift apart. "none"
// is not accepted, and on failure *fault is left untouched.
bool ParseFault(const std::string& name, Fault* fault) {
  for (Fault f : {Fault::kCrash, Fault::kNoStart, Fault::kNeverReady, Fault::kIgnoreStop}) {
    if (name == FaultName(f)) {
      *fault = f;
      return true;
    }
  }
  return false;
}

// An early return leaves report.loaded false, with the reason in report.error. A trace that cannot
// be written also sets error but keeps loaded true, so the summary is still printed in full.
RunReport RunLoad(const RunOptions& options) {
  RunReport report;
  report.threads = options.threads;
  const std::string pluginPath =
      options.pluginPath.empty() ? HostRuntime::DefaultPluginPath() : options.pluginPath;
  const Clock::time_point origin = Clock::now();

  // Declared before the library is opened and destroyed on return, so its counters and launch
  // records can still be read after the plug-in is unloaded.
  HostRuntime runtime(options.host);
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
  // Copied into a string because the name may live in the library, which is closed before the
  // summary is printed.
  report.pluginName = descriptor->name != nullptr ? descriptor->name : "";
  descriptor->init();

  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<std::uint64_t> sentTotal{0};
  // Widened before multiplying: 4096 threads with 100000000 messages each make 409600000000, too
  // large for a 32-bit int.
  const std::uint64_t messagesTotal =
      static_cast<std::uint64_t>(options.threads) * static_cast<std::uint64_t>(options.messages);
  std::mutex progressMutex;
  std::condition_variable progressDone;
  bool allDone = false;
  std::thread progress;
  if (options.progress && options.progressStream != nullptr) {
    progress = std::thread([&] {
      std::unique_lock<std::mutex> lock(progressMutex);
      for (;;) {
        // Wakes every 100 ms to redraw, or at once when allDone is set. The flag is tested after
        // printing, so the last line drawn shows the final counts.
        const bool last = progressDone.wait_for(lock, std::chrono::milliseconds(100), [&] { return allDone; });
        std::fprintf(options.progressStream, "\r  threads started %d/%d   messages %llu/%llu   threads ended %d  ",
                     started.load(), options.threads,
                     static_cast<unsigned long long>(sentTotal.load()),
                     static_cast<unsigned long long>(messagesTotal), finished.load());
        std::fflush(options.progressStream);
        if (last) break;
      }
      std::fprintf(options.progressStream, "\n");
    });
  }

  // Sized before any thread starts and not resized afterwards, so each thread can hold a reference
  // to its own element and write it without a lock.
  report.perThread.resize(static_cast<std::size_t>(options.threads));
  std::vector<std::thread> threads;
  threads.reserve(report.perThread.size());
  for (int i = 0; i < options.threads; ++i) {
    threads.emplace_back([&, i] {
      ThreadResult& result = report.perThread[static_cast<std::size_t>(i)];
      result.index = i;
      result.fault = FaultOf(options, i);
      // Must come before thread_init, because the label and fault apply to launches the calling
      // thread makes afterwards.
      HostRuntime::SetThreadProfile(i, result.fault);
      const Clock::time_point initBegin = Clock::now();
      result.initResult = descriptor->thread_init();
      const Clock::time_point initEnd = Clock::now();
      // Counts threads whose thread_init has returned, whatever its result; the report separates
      // started from failed later.
      started.fetch_add(1);
      char message[96];
      for (int m = 0; m < options.messages; ++m) {
        // A comment: the emulation program takes it as valid and changes nothing.
        const int length = std::snprintf(message, sizeof message,
                                         "# controller message %d of load thread %d", m, i);
        // Starts negative so that a message counts as delivered only if a handler ran and left a
        // result of 0 or more. With several handlers, the last one's result decides.
        std::int32_t answer = -1;
        ++result.sent;
        if (runtime.DeliverControllerMessage(nwchan::kServiceName, message,
                                             static_cast<std::size_t>(length), &answer) > 0) {
          ++result.handled;
          if (answer >= 0) ++result.delivered;
        }
        // Relaxed order is enough, as this total only feeds the progress line; the report adds up
        // the per-thread counts after the join.
        sentTotal.fetch_add(1, std::memory_order_relaxed);
      }
      const Clock::time_point relayEnd = Clock::now();
      // Runs on the same thread as thread_init, since the runtime keeps handlers and launches per
      // thread. It is called even when thread_init failed.
      result.termResult = descriptor->thread_term();
      const Clock::time_point termEnd = Clock::now();
      finished.fetch_add(1);
      result.initBeginUs = Us(initBegin, origin);
      result.initEndUs = Us(initEnd, origin);
      result.relayEndUs = Us(relayEnd, origin);
      result.termEndUs = Us(termEnd, origin);
    });
  }
  // The joins also make the per-thread results visible to this thread, so they can be read below
  // without locking.
  for (auto& thread : threads) thread.join();
  descriptor->term();
  // Has to precede dlclose: a status callback arriving later would jump into unmapped code.
  runtime.DetachAllStatusCallbacks();
  ::dlclose(library);
  if (progress.joinable()) {
    {
      // The progress thread uses this function's locals by reference, so it must be joined before
      // they go out of scope. Setting the flag under the mutex keeps the notification from
      // slipping between its check and its wait.
      std::lock_guard<std::mutex> lock(progressMutex);
      allDone = true;
    }
    progressDone.notify_all();
    progress.join();
  }
  report.wallMs = static_cast<double>(Us(Clock::now(), origin)) / 1000.0;

  std::vector<double> starts, stops;
  for (const ThreadResult& result : report.perThread) {
    (result.initResult == 0 ? report.threadsStarted : report.threadsFailed) += 1;
    report.messagesSent += result.sent;
    report.messagesHandled += result.handled;
    // Failed threads are included, so one that waited long for a process that never became ready
    // shows up in the p95 or maximum.
    starts.push_back(static_cast<double>(result.initEndUs - result.initBeginUs) / 1000.0);
    stops.push_back(static_cast<double>(result.termEndUs - result.relayEndUs) / 1000.0);
  }
  report.startMedianMs = Percentile(starts, 0.5);
  report.startP95Ms = Percentile(starts, 0.95);
  report.startMaxMs = Percentile(starts, 1.0);
  report.stopMedianMs = Percentile(stops, 0.5);
  report.stopP95Ms = Percentile(stops, 0.95);
  report.stopMaxMs = Percentile(stops, 1.0);

  const RuntimeCounters counters = runtime.Counters();
  report.messagesRelayed = counters.p2pSends;
  report.messagesAcknowledged = counters.p2pAcks;
  report.messagesRejected = counters.p2pRejected;
  // Read while the runtime still exists: its destructor stops and reaps leftover children, which
  // would hide what the plug-in left behind.
  report.processesLeft = runtime.RunningProcessCount();
  report.launchesHeld = runtime.HeldLaunchCount();
  report.eventsLeft = runtime.LiveEventCount();
  report.clientsLeft = runtime.LiveClientCount();
  report.registrationsLeft = runtime.LiveRegistrationCount();
  report.launches = runtime.Launches();
  for (LaunchRecord& launch : report.launches) {
    launch.launchedUs = Us(launch.launchedAt, origin);
    // An unset time point would convert to a meaningless offset from origin, so a launch that
    // never became ready or never ended gets 0 instead. Check the flags before using these times.
    launch.readyUs = launch.ready ? Us(launch.readyAt, origin) : 0;
    launch.endedUs = launch.ended ? Us(launch.endedAt, origin) : 0;
    ++report.launched;
    report.ready += launch.ready;
    report.forced += launch.forced;
    // Each launch falls into at most one end count. One still running matches none, so the four
    // can add up to less than launched; ready and forced are counted independently of them.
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
  report.logLines = runtime.LoggedLines();
  if (!options.tracePath.empty() && !WriteTrace(report, options.tracePath)) {
    report.error = "cannot write " + options.tracePath;
  }
  return report;
}

void PrintSummary(const RunReport& report, std::FILE* out) {
  if (!report.loaded) {
    std::fprintf(out, "netwarp-host: %s\n", report.error.c_str());
    return;
  }
  std::fprintf(out, "plug-in                 %s\n", report.pluginName.c_str());
  std::fprintf(out, "load threads            %d started, %d failed (of %d)\n", report.threadsStarted,
               report.threadsFailed, report.threads);
  std::fprintf(out, "emulation processes     %d launched, %d ready, %d failed to start, %d crashed, "
               "%d exited by themselves, %d stopped (%d forced)\n",
               report.launched, report.ready, report.startFailed, report.crashed, report.exited,
               report.killed, report.forced);
  std::fprintf(out, "messages                %llu sent, %llu relayed, %llu acknowledged\n",
               static_cast<unsigned long long>(report.messagesSent),
               static_cast<unsigned long long>(report.messagesRelayed),
               static_cast<unsigned long long>(report.messagesAcknowledged));
  std::fprintf(out, "thread start            median %.2f ms, p95 %.2f ms, max %.2f ms\n",
               report.startMedianMs, report.startP95Ms, report.startMaxMs);
  std::fprintf(out, "thread stop             median %.2f ms, p95 %.2f ms, max %.2f ms\n",
               report.stopMedianMs, report.stopP95Ms, report.stopMaxMs);
  std::fprintf(out, "wall time               %.1f ms\n", report.wallMs);
  for (const ThreadResult& t : report.perThread) {
    if (t.fault != Fault::kNone || t.initResult != 0) {
      std::fprintf(out, "  thread %d (fault %s): thread_init %d, %llu of %llu messages delivered\n",
                   t.index, FaultName(t.fault), t.initResult,
                   static_cast<unsigned long long>(t.delivered),
                   static_cast<unsigned long long>(t.sent));
    }
  }
  for (const LaunchRecord& launch : report.launches) {
    // A process stopped on request without force is the normal end and is not listed; every other
    // outcome gets a line.
    if (launch.finalStatus != LNCH_STATUS_KILLED || launch.forced) {
      std::fprintf(out, "  process L%llu of thread %d: %s%s\n",
                   static_cast<unsigned long long>(launch.id), launch.threadLabel,
                   StatusName(launch.finalStatus), launch.forced ? " (forced after the stop time-out)" : "");
    }
  }
  std::fprintf(out, "processes left running  %d\n", report.processesLeft);
  if (report.launchesHeld + report.eventsLeft + report.clientsLeft + report.registrationsLeft != 0) {
    std::fprintf(out, "left by the plug-in     %d launches, %d events, %d clients, %d handlers\n",
                 report.launchesHeld, report.eventsLeft, report.clientsLeft, report.registrationsLeft);
  }
  if (!report.error.empty()) std::fprintf(out, "error: %s\n", report.error.c_str());
}

bool WriteTrace(const RunReport& report, const std::string& path) {
  // The "e" is a glibc extension that opens the file close-on-exec, so a child process does not
  // inherit it.
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) return false;
  std::fprintf(file, "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n");
  bool first = true;
  // Writes the separator before each event except the first, because JSON allows no comma after
  // the last element.
  auto event = [&](const std::string& body) {
    std::fprintf(file, "%s%s", first ? "" : ",\n", body.c_str());
    first = false;
  };
  // A complete event ("X") holds its start and duration in microseconds, the unit the report
  // already uses. The args text must be ready-made JSON members, as it is inserted without
  // escaping.
  auto span = [&](const char* name, int tid, std::int64_t begin, std::int64_t end, const std::string& args) {
    event("{\"name\":\"" + std::string(name) + "\",\"cat\":\"netwarp\",\"ph\":\"X\",\"pid\":1,\"tid\":" +
          std::to_string(tid) + ",\"ts\":" + std::to_string(begin) +
          ",\"dur\":" + std::to_string(std::max<std::int64_t>(end - begin, 0)) + ",\"args\":{" + args + "}}");
  };
  auto instant = [&](const std::string& name, int tid, std::int64_t at) {
    event("{\"name\":\"" + JsonEscape(name) + "\",\"cat\":\"netwarp\",\"ph\":\"i\",\"s\":\"t\",\"pid\":1,\"tid\":" +
          std::to_string(tid) + ",\"ts\":" + std::to_string(at) + "}");
  };
  event("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"args\":{\"name\":\"netwarp-host\"}}");
  for (const ThreadResult& t : report.perThread) {
    const int tid = t.index + 1;
    event("{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":" + std::to_string(tid) +
          ",\"args\":{\"name\":\"load thread " + std::to_string(t.index) + "\"}}");
    span("thread_init", tid, t.initBeginUs, t.initEndUs,
         "\"result\":" + std::to_string(t.initResult) + ",\"fault\":\"" + FaultName(t.fault) + "\"");
    span("relaying", tid, t.initEndUs, t.relayEndUs,
         "\"sent\":" + std::to_string(t.sent) + ",\"delivered\":" + std::to_string(t.delivered));
    span("stop", tid, t.relayEndUs, t.termEndUs, "\"result\":" + std::to_string(t.termResult));
  }
  for (const LaunchRecord& launch : report.launches) {
    // Shifted by one like the load threads above, so a launch shares its thread's row; the label
    // -1 of an unlabelled thread becomes row 0.
    const int tid = launch.threadLabel + 1;
    const std::int64_t launched = launch.launchedUs;
    // A launch that never became ready is drawn up to its end; one that did neither gets a span of
    // length zero.
    const std::int64_t readyOrEnd = launch.ready ? launch.readyUs : (launch.ended ? launch.endedUs : launched);
    span("launch", tid, launched, readyOrEnd, "\"process\":\"L" + std::to_string(launch.id) + "\"");
    if (launch.ready) instant("ready", tid, launch.readyUs);
    if (launch.ended) instant(std::string("process ") + StatusName(launch.finalStatus), tid, launch.endedUs);
  }
  std::fprintf(file, "\n]}\n");
  // Buffered output may reach the disk only at close, so a failure there is reported too.
  return std::fclose(file) == 0;
}

}  // namespace nwhost

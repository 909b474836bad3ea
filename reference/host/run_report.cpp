/*
 * Turns a finished run's report into a list of failures, an exit status, a terminal summary, a
 * trace and a JSON summary. RunFailures is the shared judge: ExitStatusOf asks it whether the run
 * went well, and SummaryJson puts its lines beside that status. PrintSummary and WriteTrace read
 * the report directly and make no allowance for injected faults. The report is taken as const
 * throughout, so the outputs can be made in whatever order suits the caller.
 */
#include "host/run_report.h"

#include <algorithm>
#include <cstring>

#include "traffic/results.h"
#include "traffic/thresholds.h"
#include "traffic/trace_events.h"
#include "host/version.h"

namespace nwhost {
namespace {

// A status without a case of its own reads as "running", so a launch that never got a final status
// still prints a word.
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
    default:
      return "running";
  }
}

// Uses a launch's thread label as an index into perThread. A label below 0 or past the end counts
// as not faulted, so the failures of such a launch are still reported when faults are allowed.
bool Faulted(const RunReport& report, int thread) {
  return thread >= 0 && static_cast<std::size_t>(thread) < report.perThread.size() &&
         report.perThread[static_cast<std::size_t>(thread)].fault != Fault::kNone;
}

// The two phrases may carry their verb, so that the sentence agrees with the number: 1 gives "1
// message was", while 0 and 3 give "0 messages were" and "3 messages were".
std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Adds lines in a fixed order: the run as a whole, threads and processes, messages, the log, then
// the traffic. Several causes can each add a line for the same run.
std::vector<std::string> RunFailures(const RunReport& report, bool allowFailures) {
  std::vector<std::string> failures;
  // Without a loaded plug-in the other figures mean nothing, so this one line is the whole answer;
  // it is never empty, or the run would pass as a good one.
  if (!report.loaded) {
    failures.push_back(report.error.empty() ? "the plug-in was not run" : report.error);
    return failures;
  }
  if (report.interrupted) failures.push_back("the run was interrupted");
  for (const std::string& problem : report.problems) failures.push_back(problem);
  std::uint64_t threadsFailed = 0, lost = 0, rejected = 0;
  for (const ThreadResult& t : report.perThread) {
    // Skips the faulted thread whole: neither its failed start nor its undelivered messages count.
    if (allowFailures && t.fault != Fault::kNone) continue;
    if (!t.created || t.initResult != 0) ++threadsFailed;
    // The min keeps the unsigned subtraction from wrapping: 10 sent and 7 delivered add 3, while
    // 10 sent and 12 delivered add 0.
    lost += t.sent - std::min(t.sent, t.delivered);
  }
  if (threadsFailed != 0) failures.push_back(Plural(threadsFailed, "load thread", "load threads") + " failed to start");
  std::uint64_t startFailed = 0, crashed = 0, forced = 0;
  for (const LaunchRecord& launch : report.launches) {
    if (allowFailures && Faulted(report, launch.threadLabel)) continue;
    // Each comparison adds 0 or 1. The forced flag is separate from the final status, so one
    // launch can count both as crashed and as forced.
    startFailed += launch.finalStatus == LNCH_STATUS_START_FAILED;
    crashed += launch.finalStatus == LNCH_STATUS_CRASHED;
    forced += launch.forced;
  }
  if (startFailed != 0) failures.push_back(Plural(startFailed, "emulation process", "emulation processes") + " failed to start");
  if (crashed != 0) failures.push_back(Plural(crashed, "emulation process", "emulation processes") + " crashed");
  if (forced != 0) failures.push_back(Plural(forced, "emulation process", "emulation processes") + " had to be forced to stop");
  if (lost != 0) failures.push_back(Plural(lost, "message was", "messages were") + " not delivered");
  rejected = report.messagesRejected;
  // The rejected, timed-out and unanswered figures are totals of the run that name no thread, so
  // allowing failures drops them whole instead of thread by thread.
  if (rejected != 0 && !allowFailures) failures.push_back(Plural(rejected, "message was", "messages were") + " rejected");
  if (report.messagesTimedOut != 0 && !allowFailures) {
    failures.push_back(Plural(report.messagesTimedOut, "relayed message", "relayed messages") +
                       " had no ack within the reply time-out of " + std::to_string(report.replyTimeoutMs) + " ms");
  }
  // Timed-out messages have their own line above and are not reported twice: with 100 relayed, 95
  // acknowledged and 3 timed out, answered is 98 and 2 are reported here. Testing before
  // subtracting also keeps the difference from wrapping.
  const std::uint64_t answered = report.messagesAcknowledged + report.messagesTimedOut;
  if (answered < report.messagesRelayed && !allowFailures) {
    failures.push_back(Plural(report.messagesRelayed - answered, "relayed message was", "relayed messages were") +
                       " not acknowledged");
  }
  // Allowing failures is not enough to ignore the log's failure lines: some thread must really
  // have been given a fault.
  if (report.logFailureLines != 0 && !(allowFailures && !report.perThread.empty() &&
                                       std::any_of(report.perThread.begin(), report.perThread.end(),
                                                   [](const ThreadResult& t) { return t.fault != Fault::kNone; }))) {
    failures.push_back(Plural(report.logFailureLines, "failure line", "failure lines") + " in the plug-in's log" +
                       (report.failureLines.empty() ? "" : ", the first: " + report.failureLines.front()));
  }
  // Traffic errors on threads given a fault are expected of it; the merged
  // phases cannot tell whose they were, so a run with faults allowed ignores them.
  const bool anyFault = std::any_of(report.perThread.begin(), report.perThread.end(),
                                    [](const ThreadResult& t) { return t.fault != Fault::kNone; });
  if (report.traffic && !(allowFailures && anyFault)) {
    for (const std::string& line : nwtraffic::FailureLines(*report.traffic)) failures.push_back(line);
  }
  return failures;
}

// The order is the precedence. Processes left running outrank everything and are not excused by
// allowFailures; thresholds are looked at only when there are no failures. A run that left 2
// processes and also crossed a threshold returns kExitProcessesLeft.
int ExitStatusOf(const RunReport& report, bool allowFailures) {
  if (report.processesLeft > 0) return kExitProcessesLeft;
  if (!RunFailures(report, allowFailures).empty()) return kExitFailures;
  return report.traffic && nwtraffic::ThresholdsCrossed(*report.traffic) ? kExitThresholds : kExitOk;
}

void PrintSummary(const RunReport& report, std::FILE* out) {
  if (!report.loaded) {
    std::fprintf(out, "netwarp-host: %s\n", report.error.c_str());
    return;
  }
  std::fprintf(out, "plug-in                 %s\n", report.pluginName.c_str());
  std::fprintf(out, "load threads            %d started, %d failed (of %d)%s\n", report.threadsStarted,
               report.threadsFailed, report.threads, report.interrupted ? ", interrupted" : "");
  std::fprintf(out,
               "emulation processes     %d launched, %d ready, %d failed to start, %d crashed, "
               "%d exited by themselves, %d stopped (%d forced)\n",
               report.launched, report.ready, report.startFailed, report.crashed, report.exited, report.killed,
               report.forced);
  std::fprintf(out, "messages                %llu sent, %llu relayed, %llu acknowledged, %llu rejected, %llu timed out\n",
               static_cast<unsigned long long>(report.messagesSent),
               static_cast<unsigned long long>(report.messagesRelayed),
               static_cast<unsigned long long>(report.messagesAcknowledged),
               static_cast<unsigned long long>(report.messagesRejected),
               static_cast<unsigned long long>(report.messagesTimedOut));
  std::fprintf(out, "message rate            %.0f messages/s over %.1f ms of relaying\n", report.messageRatePerS,
               report.relayMs);
  const nwmetrics::Histogram& rtt = report.relayRttUs;
  std::fprintf(out, "relay round trip        p50 %llu us, p90 %llu us, p99 %llu us, max %llu us\n",
               static_cast<unsigned long long>(rtt.Percentile(0.5)),
               static_cast<unsigned long long>(rtt.Percentile(0.9)),
               static_cast<unsigned long long>(rtt.Percentile(0.99)), static_cast<unsigned long long>(rtt.Max()));
  std::fprintf(out, "thread start            median %.2f ms, p95 %.2f ms, max %.2f ms\n", report.startMedianMs,
               report.startP95Ms, report.startMaxMs);
  std::fprintf(out, "thread stop             median %.2f ms, p95 %.2f ms, max %.2f ms\n", report.stopMedianMs,
               report.stopP95Ms, report.stopMaxMs);
  std::fprintf(out, "wall time               %.1f ms\n", report.wallMs);
  for (const ThreadResult& t : report.perThread) {
    if (!t.created) continue;
    // A thread gets its own line when it had a fault or its init failed; the others show in the
    // totals alone.
    if (t.fault != Fault::kNone || t.initResult != 0) {
      std::fprintf(out, "  thread %d (fault %s): thread_init %d, %llu of %llu messages delivered\n", t.index,
                   FaultName(t.fault), t.initResult, static_cast<unsigned long long>(t.delivered),
                   static_cast<unsigned long long>(t.sent));
    }
  }
  for (const LaunchRecord& launch : report.launches) {
    // Being stopped without force is the ordinary end of a launch and gets no line. Any other
    // final status does, and so does a forced stop.
    if (launch.finalStatus != LNCH_STATUS_KILLED || launch.forced) {
      // The spawn error explains a process that never came to exist; failing that, a forced stop
      // is noted.
      const std::string why = !launch.spawned && launch.spawnError != 0
                                  ? std::string(" (") + std::strerror(launch.spawnError) + ")"
                                  : launch.forced ? " (forced after the stop time-out)" : "";
      std::fprintf(out, "  process L%llu of thread %d: %s%s\n", static_cast<unsigned long long>(launch.id),
                   launch.threadLabel, StatusName(launch.finalStatus), why.c_str());
    }
  }
  for (const std::string& line : report.failureLines) std::fprintf(out, "  log: %s\n", line.c_str());
  std::fprintf(out, "processes left running  %d\n", report.processesLeft);
  if (report.launchesHeld + report.eventsLeft + report.clientsLeft + report.registrationsLeft != 0) {
    std::fprintf(out, "left by the plug-in     %d launches, %d events, %d clients, %d handlers\n",
                 report.launchesHeld, report.eventsLeft, report.clientsLeft, report.registrationsLeft);
  }
}

// Writes the events one by one as they are made, so the whole trace is never held in memory as one
// document.
bool WriteTrace(const RunReport& report, std::FILE* file) {
  std::fprintf(file, "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n");
  bool first = true;
  // Puts the separator before each event but the first, because JSON allows no comma after the
  // last one. Everything in the array must go through here to keep that true.
  auto event = [&](const nlohmann::json& body) {
    std::fprintf(file, "%s%s", first ? "" : ",\n", body.dump().c_str());
    first = false;
  };
  // A complete event ("X") holds a start and a duration in microseconds. An end before its begin
  // is drawn with length 0: 500 to 200 gives 0, not -300.
  auto span = [&](const char* name, int tid, std::int64_t begin, std::int64_t end, nlohmann::json args) {
    event({{"name", name}, {"cat", "netwarp"}, {"ph", "X"}, {"pid", 1}, {"tid", tid}, {"ts", begin},
           {"dur", std::max<std::int64_t>(end - begin, 0)}, {"args", std::move(args)}});
  };
  // A mark without duration, scoped to its thread's row by "s": "t".
  auto instant = [&](const std::string& name, int tid, std::int64_t at) {
    event({{"name", name}, {"cat", "netwarp"}, {"ph", "i"}, {"s", "t"}, {"pid", 1}, {"tid", tid}, {"ts", at}});
  };
  event({{"name", "process_name"}, {"ph", "M"}, {"pid", 1}, {"args", {{"name", "netwarp-host"}}}});
  for (const ThreadResult& t : report.perThread) {
    if (!t.created) continue;
    // Rows are the thread index plus 1. Launches below shift their label the same way, so a
    // process of thread 0 lands on row 1 beside that thread's own spans.
    const int tid = t.index + 1;
    event({{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", tid},
           {"args", {{"name", "load thread " + std::to_string(t.index)}}}});
    // The three spans share their end points, so each stage starts on the row where the one before
    // it stopped.
    span("thread_init", tid, t.initBeginUs, t.initEndUs, {{"result", t.initResult}, {"fault", FaultName(t.fault)}});
    span("relaying", tid, t.initEndUs, t.relayEndUs, {{"sent", t.sent}, {"delivered", t.delivered}});
    span("stop", tid, t.relayEndUs, t.termEndUs, {{"result", t.termResult}});
  }
  for (const LaunchRecord& launch : report.launches) {
    const int tid = launch.threadLabel + 1;
    const std::int64_t launched = launch.launchedUs;
    // The span runs to readiness, or to the end of a process that never became ready. With
    // neither, it closes where it began and has length 0, so the launch still appears.
    const std::int64_t readyOrEnd = launch.ready ? launch.readyUs : (launch.ended ? launch.endedUs : launched);
    span("launch", tid, launched, readyOrEnd, {{"process", "L" + std::to_string(launch.id)}});
    if (launch.ready) instant("ready", tid, launch.readyUs);
    if (launch.ended) instant(std::string("process ") + StatusName(launch.finalStatus), tid, launch.endedUs);
  }
  if (report.traffic) {
    for (const nlohmann::json& e : nwtraffic::TraceEvents(*report.traffic)) event(e);
  }
  std::fprintf(file, "\n]}\n");
  // The flush forces out buffered text, so that a full disk shows here; ferror also reports a
  // write that failed earlier.
  return std::fflush(file) == 0 && std::ferror(file) == 0;
}

// The list and the exit status are both worked out with the same allowFailures, so they agree with
// each other.
nlohmann::json SummaryJson(const RunReport& report, const std::string& command, bool allowFailures) {
  const nwmetrics::Histogram& rtt = report.relayRttUs;
  // Made an array explicitly: a default json value is null, and a run without failures should give
  // an empty list.
  nlohmann::json failures = nlohmann::json::array();
  for (const std::string& failure : RunFailures(report, allowFailures)) failures.push_back(failure);
  // The library reads a braced list as an object when each entry is a pair starting with a string,
  // and otherwise as an array. A new entry must keep that shape, or its whole level changes type.
  return {
      {"version", kNetwarpHostVersion},
      {"command", command},
      {"plugin", report.pluginName},
      {"exit_status", ExitStatusOf(report, allowFailures)},
      {"interrupted", report.interrupted},
      {"threads", {{"requested", report.threads}, {"started", report.threadsStarted},
                   {"failed", report.threadsFailed}, {"not_created", report.threadsNotCreated}}},
      {"processes", {{"launched", report.launched}, {"ready", report.ready}, {"start_failed", report.startFailed},
                     {"crashed", report.crashed}, {"exited", report.exited}, {"stopped", report.killed},
                     {"forced", report.forced}}},
      {"processes_left", report.processesLeft},
      {"messages", {{"planned", report.messagesPlanned}, {"sent", report.messagesSent},
                    {"handled", report.messagesHandled}, {"relayed", report.messagesRelayed},
                    {"acknowledged", report.messagesAcknowledged}, {"rejected", report.messagesRejected},
                    {"timed_out", report.messagesTimedOut}, {"late_acks", report.lateAcks}}},
      {"message_rate_per_s", report.messageRatePerS},
      {"relay_rtt_us", {{"count", rtt.Count()}, {"p50", rtt.Percentile(0.5)}, {"p90", rtt.Percentile(0.9)},
                        {"p99", rtt.Percentile(0.99)}, {"max", rtt.Max()}}},
      {"thread_start_ms", {{"median", report.startMedianMs}, {"p95", report.startP95Ms}, {"max", report.startMaxMs}}},
      {"thread_stop_ms", {{"median", report.stopMedianMs}, {"p95", report.stopP95Ms}, {"max", report.stopMaxMs}}},
      {"wall_ms", report.wallMs},
      {"log", {{"lines", report.logLines}, {"failure_lines", report.logFailureLines}}},
      {"failures", std::move(failures)},
  };
}

}  // namespace nwhost

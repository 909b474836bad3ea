/*
 * Condenses the raw results of a run into the figures of its report. Tally folds the thread
 * results into counts, one relay span and percentiles, while TallyLaunches turns the launches'
 * time points into microseconds from a common origin and counts how they ended. Timeline only
 * reads the report, and it draws launches from the microsecond fields that TallyLaunches fills, so
 * that one has to run first. Both tallies add to counters already in the report and are meant to
 * run once for each report.
 */
#include "host/run_tally.h"

#include <algorithm>
#include <climits>

namespace nwhost {
namespace {

// Takes its own copy because it sorts. For 20 values and 0.95 the sum below is 19.999999, cut to
// rank 19, the 19th smallest; an empty list gives 0.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank.
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
  // Keeps rank - 1 a valid index for fractions near 0 or above 1.
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

}  // namespace

void Tally(RunReport& report) {
  std::vector<double> starts, stops;
  // With these start values a report without created threads has its end before its begin, and the
  // span becomes 0.
  std::int64_t relayBegin = INT64_MAX, relayEnd = 0;
  for (const ThreadResult& result : report.perThread) {
    (result.created && result.initResult == 0 ? report.threadsStarted : report.threadsFailed) += 1;
    // A thread that was not created has no times to add; one whose init failed was counted as
    // failed above but still adds its messages and times.
    if (!result.created) continue;
    report.messagesSent += result.sent;
    report.messagesHandled += result.handled;
    starts.push_back(static_cast<double>(result.initEndUs - result.initBeginUs) / 1000.0);
    stops.push_back(static_cast<double>(result.termEndUs - result.relayEndUs) / 1000.0);
    // The span runs across threads, from the earliest finished init to the latest relay end: 2000
    // and 12000 us make 10 ms.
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
    // An instant that did not happen is written as 0, so the flag tells it apart from the origin.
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
    // A launch that was not ready is drawn up to its end, or without length when it has no end
    // either.
    const std::int64_t end = launch.ready ? launch.readyUs : (launch.ended ? launch.endedUs : launch.launchedUs);
    spans.push_back({launch.threadLabel, "launch", launch.launchedUs, end, false});
    if (launch.ready) spans.push_back({launch.threadLabel, "ready", launch.readyUs, launch.readyUs, false});
    // Being forced takes precedence over the final status in the label, so a launch gets at most
    // one fault mark.
    if (launch.finalStatus == LNCH_STATUS_CRASHED || launch.finalStatus == LNCH_STATUS_START_FAILED || launch.forced) {
      const char* what = launch.forced ? "fault: forced to stop"
                                       : (launch.finalStatus == LNCH_STATUS_CRASHED ? "fault: crashed" : "fault: no start");
      spans.push_back({launch.threadLabel, what, launch.endedUs, launch.endedUs, true});
    }
  }
  return spans;
}

}  // namespace nwhost

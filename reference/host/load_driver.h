// The load run of netwarp-host: loads the plug-in, runs the load threads
// through it while playing the controller, and reports what happened
// (run_report.h prints, writes and judges the report).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/histogram.h"
#include "host/host_runtime.h"
#include "host/run_interrupt.h"

namespace nwtraffic {
class TrafficRun;
struct Results;
}  // namespace nwtraffic

namespace nwhost {

struct FaultPlan {
  Fault fault = Fault::kNone;
  std::vector<int> threads;  // load thread indexes, from 0
};

struct RunOptions {
  int threads = 4;
  int messages = 100;
  std::string pluginPath;  // empty: libnetwarp.so beside this program
  HostSettings host;
  std::vector<FaultPlan> faults;
  bool progress = false;  // a progress line on progressStream
  std::FILE* progressStream = stderr;
  // When set and raised, the load threads stop relaying, end in order and
  // the run ends early (a signal); launches still starting are stopped.
  RunInterrupt* interrupt = nullptr;
  // When `fd` is set, the runtime's status thread calls `onReadable` whenever
  // it is readable, for the whole run (netwarp-host's signals, as a signalfd);
  // should it not be watched, `onRefused` is called at once, on the calling
  // thread.
  struct StatusWatch {
    int fd = -1;
    std::function<void()> onReadable;
    std::function<void()> onRefused;
  } statusWatch;
  // Starts a load thread; may throw std::system_error like std::thread does
  // (for tests that make thread creation fail).
  std::function<std::thread(std::function<void()>)> startThread;
  // When set, each started load thread runs this traffic through its
  // emulator's route after its relay-check messages (not owned).
  nwtraffic::TrafficRun* traffic = nullptr;
  // For a program whose only work is this run (netwarp-host): the last load
  // thread's work runs on the calling thread, which would only wait for the
  // others, so a run starts one thread fewer (none of its own at one load
  // thread); startThread is not called for it. Off for a caller that goes on:
  // the plug-in's per-thread storage of that thread stays with the caller.
  bool lastThreadOnCaller = false;
};

struct ThreadResult {
  int index = 0;
  Fault fault = Fault::kNone;
  bool created = false;  // the thread could be created at all
  std::int32_t initResult = 0;
  std::int32_t termResult = 0;
  std::uint64_t sent = 0;       // messages the controller sent to the thread
  std::uint64_t handled = 0;    // ... that reached a registered handler
  std::uint64_t delivered = 0;  // ... whose handler answered 0 or more
  std::int64_t initBeginUs = 0, initEndUs = 0, relayEndUs = 0, termEndUs = 0;
  std::int64_t trafficBeginUs = 0, trafficEndUs = 0;  // equal: no traffic ran
};

struct RunReport {
  bool loaded = false;
  std::string error;  // why the plug-in was not loaded or run
  std::vector<std::string> problems;  // other things that went wrong, one line each
  std::string pluginName;
  int threads = 0;
  int threadsStarted = 0;     // thread_init answered 0
  int threadsFailed = 0;      // thread_init failed, or the thread could not be created
  int threadsNotCreated = 0;  // ... of which could not be created
  bool interrupted = false;
  std::uint64_t messagesPlanned = 0;
  std::uint64_t messagesSent = 0;
  std::uint64_t messagesHandled = 0;
  std::uint64_t messagesRelayed = 0;       // p2p_send calls the plug-in made
  std::uint64_t messagesAcknowledged = 0;  // ... that an emulation process acknowledged
  std::uint64_t messagesRejected = 0;      // ... acknowledged as not applied
  std::uint64_t messagesTimedOut = 0;      // relayed, their ack not in time
  std::uint64_t lateAcks = 0;              // acks that came after their time-out, skipped
  std::uint32_t replyTimeoutMs = 0;
  double relayMs = 0;  // from the first thread's start of relaying to the last one's end
  double messageRatePerS = 0;  // messages sent over relayMs
  nwmetrics::Histogram relayRttUs;  // one controller message, delivered and acknowledged
  double startMedianMs = 0, startP95Ms = 0, startMaxMs = 0;
  double stopMedianMs = 0, stopP95Ms = 0, stopMaxMs = 0;
  double wallMs = 0;
  // Processes of the run still running once the plug-in was unloaded, counted
  // from the system: unreaped children and any descendant left behind (the
  // host is their subreaper). They are stopped after being counted. Every
  // child of the calling process counts: run it where the load run's are the
  // only children.
  int processesLeft = -1;
  int launchesHeld = 0, eventsLeft = 0, clientsLeft = 0, registrationsLeft = 0;
  int launched = 0, ready = 0, startFailed = 0, crashed = 0, exited = 0, killed = 0, forced = 0;
  std::uint64_t logLines = 0;
  std::uint64_t logFailureLines = 0;
  std::vector<std::string> failureLines;  // the first few of them
  std::vector<ThreadResult> perThread;
  std::vector<LaunchRecord> launches;
  // The traffic's results, when RunOptions::traffic was set.
  std::shared_ptr<const nwtraffic::Results> traffic;
};

RunReport RunLoad(const RunOptions& options);

const char* FaultName(Fault fault);
bool ParseFault(const std::string& name, Fault* fault);

}  // namespace nwhost

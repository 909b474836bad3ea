// The load run of netwarp-host: loads the plug-in, runs the load threads
// through it while playing the controller, and reports what happened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host_runtime.h"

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
  std::string tracePath;
  bool progress = false;  // a progress line on progressStream
  std::FILE* progressStream = stderr;
};

struct ThreadResult {
  int index = 0;
  Fault fault = Fault::kNone;
  std::int32_t initResult = 0;
  std::int32_t termResult = 0;
  std::uint64_t sent = 0;       // messages the controller sent to the thread
  std::uint64_t handled = 0;    // ... that reached a registered handler
  std::uint64_t delivered = 0;  // ... whose handler answered 0 or more
  std::int64_t initBeginUs = 0, initEndUs = 0, relayEndUs = 0, termEndUs = 0;
};

struct RunReport {
  bool loaded = false;
  std::string error;
  std::string pluginName;
  int threads = 0;
  int threadsStarted = 0;  // thread_init answered 0
  int threadsFailed = 0;
  std::uint64_t messagesSent = 0;
  std::uint64_t messagesHandled = 0;
  std::uint64_t messagesRelayed = 0;       // p2p_send calls the plug-in made
  std::uint64_t messagesAcknowledged = 0;  // ... that an emulation process acknowledged
  std::uint64_t messagesRejected = 0;      // ... acknowledged as not applied
  double startMedianMs = 0, startP95Ms = 0, startMaxMs = 0;
  double stopMedianMs = 0, stopP95Ms = 0, stopMaxMs = 0;
  double wallMs = 0;
  int processesLeft = -1;  // children not reaped once the plug-in was unloaded
  int launchesHeld = 0, eventsLeft = 0, clientsLeft = 0, registrationsLeft = 0;
  int launched = 0, ready = 0, startFailed = 0, crashed = 0, exited = 0, killed = 0, forced = 0;
  std::vector<ThreadResult> perThread;
  std::vector<LaunchRecord> launches;
  std::vector<std::string> logLines;
};

RunReport RunLoad(const RunOptions& options);
void PrintSummary(const RunReport& report, std::FILE* out);
// The threads' timelines in the trace-event JSON format.
bool WriteTrace(const RunReport& report, const std::string& path);

const char* FaultName(Fault fault);
bool ParseFault(const std::string& name, Fault* fault);

}  // namespace nwhost

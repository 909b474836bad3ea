/*
 * Sets a host runtime up and takes it down, keeps its log and failure lines, and answers how much
 * it still holds. The constructor fills the attributes and the entry table, starts the status loop
 * and only then joins the log targets. The destructor leaves those first, then silences callbacks,
 * ends children and stops the loop before it frees objects. Where several launches are read, their
 * pointers are copied under m_launchMutex and then one launch is locked at a time.
 */
#include "host/host_runtime.h"

#include <algorithm>

#include "host/runtime_objects.h"
#include "host/status_loop.h"

// The runtime's set-up and end, its log and its counts; its launches are in
// runtime_launches.cpp, its P2P side in runtime_p2p.cpp.
namespace nwhost {
namespace {

std::atomic<std::uint64_t> g_nextSerial{1};
std::mutex g_logTargetsMutex;
// Runtimes alive now, oldest first, under g_logTargetsMutex. With A and then B built, B is the log
// target; when B ends, A is again, and when A ends first, B stays.
std::vector<HostRuntime*> g_logTargets;

bool IsFailureClass(std::uint32_t classWord) {
  return classWord == WAN_LOG_FAILURE || classWord == WAN_LOG_CATALOG_FAILURE ||
         classWord == WAN_LOG_LAUNCH_FAILURE;
}

}  // namespace

HostRuntime::HostRuntime(HostSettings settings)
    : m_settings(std::move(settings)),
      m_serial(g_nextSerial.fetch_add(1)),
      m_clientShards(new ClientShard[kClientShards]) {
  if (m_settings.programDir.empty()) m_settings.programDir = ProgramDir();
  // Only the attribute gets the default folder: m_settings.dataDir stays empty, unlike programDir
  // above.
  m_attributes["gx_dat_dir"] = m_settings.dataDir.empty() ? DefaultDataDir() : m_settings.dataDir;
  m_attributes["controllerhost"] = m_settings.controllerHost;
  FillHostTable(&m_table);

  m_statusLoop = std::make_unique<StatusLoop>(*this);
  std::string error;
  // Usable() tests m_error for emptiness, so a failed start that gives no text still needs one
  // here.
  if (!m_statusLoop->Start(&error)) m_error = error.empty() ? "the status loop did not start" : error;

  std::lock_guard<std::mutex> lock(g_logTargetsMutex);
  g_logTargets.push_back(this);
  g_logTarget.store(this, std::memory_order_release);
}

HostRuntime::~HostRuntime() {
  {
    std::lock_guard<std::mutex> lock(g_logTargetsMutex);
    g_logTargets.erase(std::remove(g_logTargets.begin(), g_logTargets.end(), this), g_logTargets.end());
    g_logTarget.store(g_logTargets.empty() ? nullptr : g_logTargets.back(), std::memory_order_release);
  }
  // Comes before the kills, so that the ends of the children stopped below call no plug-in code.
  DetachAllStatusCallbacks();
  std::vector<std::shared_ptr<Launch>> left;
  {
    std::lock_guard<std::mutex> lock(m_launchMutex);
    for (auto& [id, launch] : m_launches) left.push_back(launch);
  }
  // Runs without m_launchMutex, as a Kill may wait out its time-out, and one child after another:
  // three that ignore the stop can take about six seconds, less under killTimeoutCapMs. The status
  // loop must not be stopped before this.
  for (auto& launch : left) Kill(launch, 2000);
  m_statusLoop->Stop();
  // What a plug-in left behind is released here, so that the host ends clean.
  for (Event* event : m_events) delete event;
  for (std::size_t i = 0; i < kClientShards; ++i) {
    for (Client* client : m_clientShards[i].clients) delete client;
  }
  for (Registration* registration : m_registrations) delete registration;
  ForgetThreadRegistrations();
}

bool HostRuntime::WatchOnStatusThread(int fd, std::function<void()> onReadable) {
  return Usable() && m_statusLoop->WatchReadable(fd, std::move(onReadable));
}

bool HostRuntime::EndStatusThreadIfIdle() {
  if (!Usable() || HeldLaunchCount() != 0 || RunningProcessCount() != 0) return false;
  m_statusLoop->RequestStop();
  return true;
}

void HostRuntime::WriteLogLine(std::uint32_t classWord, const std::string& line) {
  m_logLines.Add();
  // The count before this line decides: at 15 the sixteenth line is kept, at 16 the line is only
  // counted, without taking the mutex.
  if (IsFailureClass(classWord) &&
      m_logFailureLines.fetch_add(1, std::memory_order_relaxed) < kKeptFailureLines) {
    std::lock_guard<std::mutex> lock(m_failureLineMutex);
    m_failureLines.push_back(line);
  }
  if (m_settings.logSink != nullptr) m_settings.logSink->Write(line);
}

// Counts the line itself when it answers false, so WriteLogLine must not be called for it then;
// after true, WriteLogLine counts it. Without a sink, two threads may both see 15 and go on to
// write; the later one's line is then only counted.
bool HostRuntime::WantsLogLine(std::uint32_t classWord) {
  if (m_settings.logSink != nullptr) return true;
  if (IsFailureClass(classWord) && m_logFailureLines.load(std::memory_order_relaxed) < kKeptFailureLines) return true;
  m_logLines.Add();
  if (IsFailureClass(classWord)) m_logFailureLines.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::vector<std::string> HostRuntime::FailureLines() const {
  std::lock_guard<std::mutex> lock(m_failureLineMutex);
  return m_failureLines;
}

// ---- counts -------------------------------------------------------------------

int HostRuntime::RunningProcessCount() const { return static_cast<int>(RunningPids().size()); }

std::vector<int> HostRuntime::RunningPids() const {
  std::vector<std::shared_ptr<Launch>> launches;
  {
    std::lock_guard<std::mutex> lock(m_launchMutex);
    for (const auto& [id, launch] : m_launches) launches.push_back(launch);
  }
  std::vector<int> pids;
  for (const auto& launch : launches) {
    std::lock_guard<std::mutex> lock(launch->mutex);
    // An ended child counts until it is reaped; up to then the system does not give its pid to
    // another process.
    if (launch->spawned && !launch->reaped) pids.push_back(launch->pid);
  }
  return pids;
}

int HostRuntime::HeldLaunchCount() const {
  std::lock_guard<std::mutex> lock(m_launchMutex);
  return static_cast<int>(m_launches.size());
}

int HostRuntime::LiveEventCount() const {
  std::lock_guard<std::mutex> lock(m_eventMutex);
  return static_cast<int>(m_events.size());
}

int HostRuntime::LiveClientCount() const {
  int count = 0;
  for (std::size_t i = 0; i < kClientShards; ++i) {
    std::lock_guard<std::mutex> lock(m_clientShards[i].mutex);
    count += static_cast<int>(m_clientShards[i].clients.size());
  }
  return count;
}

int HostRuntime::LiveRegistrationCount() const {
  std::lock_guard<std::mutex> lock(m_registrationMutex);
  int live = 0;
  // The set can hold registrations that are no longer live, so its size could be too high.
  for (const Registration* registration : m_registrations) live += registration->live ? 1 : 0;
  return live;
}

RuntimeCounters HostRuntime::Counters() const {
  RuntimeCounters c;
  c.launches = m_launchCount.load();
  c.spawnFailures = m_spawnFailures.load();
  c.statusCalls = m_statusCalls.load();
  c.p2pSends = m_p2pSends.Load();
  c.p2pAcks = m_p2pAcks.Load();
  c.p2pRejected = m_p2pRejected.Load();
  c.p2pTimedOut = m_p2pTimedOut.load();
  c.p2pLateAcks = m_p2pLateAcks.load();
  c.p2pOpenFailures = m_p2pOpenFailures.load();
  c.kills = m_kills.load();
  c.killsForced = m_killsForced.load();
  c.logLines = m_logLines.Load();
  c.logFailureLines = m_logFailureLines.load();
  return c;
}

std::vector<LaunchRecord> HostRuntime::Launches() const {
  std::vector<std::shared_ptr<Launch>> launches;
  {
    std::lock_guard<std::mutex> lock(m_launchMutex);
    // Taken from m_history, not m_launches, so that launches already released can be included.
    launches = m_history;
  }
  std::vector<LaunchRecord> records;
  records.reserve(launches.size());
  for (const auto& launch : launches) {
    std::lock_guard<std::mutex> lock(launch->mutex);
    records.push_back(launch->record);
  }
  return records;
}

}  // namespace nwhost

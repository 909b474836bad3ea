// The reference host: every host entry the netwarp plug-in calls, for real.
//
// One HostRuntime is one host instance. Its table() and instance() are what a
// host hands to wan_emulation_configure. Launched processes are real children
// (posix_spawn), their statuses come from the runtime's own status thread, and
// each child's P2P service is reached through a socket pair created at launch
// (see channel_protocol.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "channel_packets.h"
#include "frame/netwarp_abi.h"

namespace nwhost {

enum class Fault { kNone, kCrash, kNoStart, kNeverReady, kIgnoreStop };

struct HostSettings {
  // Attribute "gx_dat_dir"; empty: DefaultDataDir().
  std::string dataDir;
  // Attribute "controllerhost".
  std::string controllerHost = "localhost";
  // Where bare executable names are looked up; empty: this program's folder.
  std::string programDir;
  // Caps the time-out process_kill waits before it forces a child.
  std::optional<std::uint32_t> killTimeoutCapMs;
  // How long P2P calls wait for the emulation program's answer.
  std::uint32_t p2pReplyTimeoutMs = 10000;
  // The rendered log lines go here when set (opened for writing).
  std::string logPath;
  // And here when set (not owned).
  std::FILE* logStream = nullptr;
  // Keeps the rendered lines for LoggedLines().
  bool keepLogLines = true;
  // For Fault::kCrash: the child crashes on the message after this many.
  std::uint32_t crashAfterMessages = 3;
  // Appended, one argument each, to every launch's command line (after the
  // host's private options), e.g. -nw_route "route web tcp listen ...".
  std::vector<std::string> emulatorArgs;
};

// process_kill's failure codes.
inline constexpr std::int32_t kKillUnknownLaunch = -1;
// The child did not stop in time and was forced (it is stopped and reaped).
inline constexpr std::int32_t kKillForced = 258;
// process_launch's failure code for unusable arguments.
inline constexpr std::int32_t kLaunchBadArguments = -1;

// What the runtime knows of one launch, for summaries and traces.
struct LaunchRecord {
  std::uint64_t id = 0;
  int pid = -1;
  int threadLabel = -1;  // SetThreadProfile's label of the launching thread
  Fault fault = Fault::kNone;
  bool spawned = false;
  bool ready = false;
  bool ended = false;
  bool killRequested = false;
  bool forced = false;
  std::uint32_t finalStatus = 0;  // the LNCH_STATUS_* of its end, 0 while running
  int exitCode = -1;
  int termSignal = 0;
  std::chrono::steady_clock::time_point launchedAt, readyAt, endedAt;
  // The same times in microseconds from the start of a load run (RunLoad).
  std::int64_t launchedUs = 0, readyUs = 0, endedUs = 0;
  // The routes its ready packet named.
  std::vector<BoundRoute> routes;
};

struct RuntimeCounters {
  std::uint64_t launches = 0;
  std::uint64_t spawnFailures = 0;
  std::uint64_t statusCalls = 0;
  std::uint64_t p2pSends = 0;
  std::uint64_t p2pAcks = 0;      // acknowledged, whatever the status
  std::uint64_t p2pRejected = 0;  // ... with a positive status
  std::uint64_t p2pOpenFailures = 0;
  std::uint64_t kills = 0;
  std::uint64_t killsForced = 0;
  std::uint64_t logLines = 0;
};

class HostRuntime {
 public:
  explicit HostRuntime(HostSettings settings = {});
  // Detaches every status callback, stops every child still running (forcing
  // it after a short wait), reaps it and ends the status thread.
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  const HostServiceTable* table() const noexcept { return &m_table; }
  NwHostInstance instance() noexcept { return this; }
  const HostSettings& settings() const noexcept { return m_settings; }

  // The calling thread's label (shown in records and traces) and the fault its
  // next launches get.
  static void SetThreadProfile(int label, Fault fault);

  // The routes in the ready packet of the newest launch the calling thread
  // made (empty when it made none, or it never became ready).
  std::vector<BoundRoute> ThreadRoutes() const;
  // The status and reply text of the calling thread's last p2p_send: the
  // ack's status (0 applied, positive rejected), or the host's own negative
  // transport error with an empty reply.
  static std::int32_t LastP2PStatus();
  static const std::string& LastP2PReply();

  // Plays the controller: calls, on the calling thread, every handler that
  // thread registered for `service`. Returns how many handlers were called;
  // `*result` gets the last handler's result.
  int DeliverControllerMessage(const char* service, const void* message,
                               std::size_t length, std::int32_t* result);

  // Detaches every status callback still attached (before a plug-in is
  // unloaded: no status call may reach its code after).
  void DetachAllStatusCallbacks();

  // Children spawned and not yet reaped.
  int RunningProcessCount() const;
  // Launches not yet released by process_kill.
  int HeldLaunchCount() const;
  int LiveEventCount() const;
  int LiveClientCount() const;
  int LiveRegistrationCount() const;
  RuntimeCounters Counters() const;
  std::vector<LaunchRecord> Launches() const;  // every launch so far, by id
  std::vector<std::string> LoggedLines() const;

  // The data folder of the build: "../data" beside this program when it
  // exists, else the folder the build named.
  // The data folder and the plug-in, found relative to the program in the
  // build tree (bin/, data/) and in an installed tree (bin/, lib/,
  // share/netwarp/data/).
  static std::string DefaultDataDir();
  static std::string DefaultPluginPath();
  static std::string ProgramDir();

  // The host entries (public so that tests may call them without a plug-in).
  struct Launch;
  struct Event;
  struct Client;
  struct Registration;

 private:
  friend struct Entries;

  std::shared_ptr<Launch> FindLaunch(const void* handle) const;
  void StatusLoop();
  void Deliver(const std::shared_ptr<Launch>& launch, std::uint32_t status);
  void OnChildEnded(const std::shared_ptr<Launch>& launch);
  void DrainControl(const std::shared_ptr<Launch>& launch);
  void PostStatus(std::uint64_t id, std::uint32_t status);
  void AwaitEndReported(const std::shared_ptr<Launch>& launch);
  void ReleaseLocked(const std::shared_ptr<Launch>& launch);
  void WriteLogLine(const std::string& line);
  std::int32_t Kill(const std::shared_ptr<Launch>& launch, std::uint32_t timeoutMs);

  HostSettings m_settings;
  std::string m_programDir;
  std::map<std::string, std::string> m_attributes;
  HostServiceTable m_table{};
  std::FILE* m_logFile = nullptr;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;  // a launch's state or delivery changed
  std::uint64_t m_nextLaunchId = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Launch>> m_launches;
  std::map<std::uint64_t, LaunchRecord> m_history;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> m_posted;
  RuntimeCounters m_counters;
  std::unordered_set<Event*> m_events;
  // Sends check their client on every message: apart from m_mutex, so that
  // load threads relaying do not queue behind launches and statuses.
  mutable std::mutex m_clientMutex;
  std::unordered_set<Client*> m_clients;
  std::atomic<std::uint64_t> m_p2pSends{0};
  std::atomic<std::uint64_t> m_p2pAcks{0};
  std::atomic<std::uint64_t> m_p2pRejected{0};
  std::atomic<std::uint64_t> m_logLineCount{0};
  std::unordered_set<Registration*> m_registrationSet;
  std::unordered_map<std::thread::id, std::vector<Registration*>> m_registrations;

  mutable std::mutex m_logMutex;
  std::vector<std::string> m_logLines;

  // The status thread's buffer for control packets (a ready packet names
  // every route).
  std::vector<char> m_controlBuffer = std::vector<char>(64 * 1024);
  int m_epoll = -1;
  int m_wake = -1;
  bool m_stopping = false;
  std::thread m_statusThread;
};

}  // namespace nwhost

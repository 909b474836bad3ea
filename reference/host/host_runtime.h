// The reference host: every host entry the netwarp plug-in calls, for real.
//
// One HostRuntime is one host instance. Its table() and instance() are what a
// host hands to wan_emulation_configure. Launched processes are real children
// (child_process.h), their statuses come from the runtime's status thread
// (status_loop.h), and each child's P2P service is reached through a socket
// pair created at launch (p2p_transport.h, channel_protocol.h). The C entries
// of the table are in host_entries.cpp.
//
// Nothing on the message path takes a lock that all threads share: handlers
// are found in the calling thread's own list, a client is checked in one of
// many shards, and log lines are written with one write each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "channel/packets.h"
#include "host/child_process.h"
#include "frame/netwarp_abi.h"
#include "host/install_paths.h"
#include "host/log_sink.h"
#include "host/sharded_counter.h"

namespace nwhost {

class StatusLoop;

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
  // Where the rendered log lines go (not owned; null: counted only).
  LogSink* logSink = nullptr;
  // Keeps every launch's record for Launches() (a soak turns it off, so that
  // nothing grows with the number of launches).
  bool keepLaunchRecords = true;
  // For Fault::kCrash: the child crashes on the message after this many.
  std::uint32_t crashAfterMessages = 3;
  // Appended, one argument each, to every launch's command line (after the
  // host's private options), e.g. -nw_route "route web tcp listen ...".
  std::vector<std::string> emulatorArgs;
  // --network packet: each launch also gets a socket-request channel to its
  // emulator's packet network (packet_network.md).
  bool packetNetwork = false;
};

// process_kill's failure codes.
inline constexpr std::int32_t kKillUnknownLaunch = -1;
// The child did not stop in time and was forced (it is stopped and reaped).
inline constexpr std::int32_t kKillForced = 258;
// process_launch's failure codes: unusable arguments; a runtime that could
// not start its status thread.
inline constexpr std::int32_t kLaunchBadArguments = -1;
inline constexpr std::int32_t kLaunchHostUnusable = -2;

// What the runtime knows of one launch, for summaries and traces.
struct LaunchRecord {
  std::uint64_t id = 0;
  int pid = -1;
  int threadLabel = -1;  // SetThreadProfile's label of the launching thread
  Fault fault = Fault::kNone;
  bool spawned = false;
  int spawnError = 0;  // the errno of the step that failed, when not spawned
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
  std::vector<nwchan::BoundRoute> routes;
};

struct RuntimeCounters {
  std::uint64_t launches = 0;
  std::uint64_t spawnFailures = 0;
  std::uint64_t statusCalls = 0;
  std::uint64_t p2pSends = 0;
  std::uint64_t p2pAcks = 0;      // acknowledged, whatever the status
  std::uint64_t p2pRejected = 0;  // ... with a positive status
  std::uint64_t p2pTimedOut = 0;  // sends whose ack missed the reply time-out
  std::uint64_t p2pLateAcks = 0;  // acks that came after their time-out, skipped
  std::uint64_t p2pOpenFailures = 0;
  std::uint64_t kills = 0;
  std::uint64_t killsForced = 0;
  std::uint64_t logLines = 0;
  std::uint64_t logFailureLines = 0;  // lines of a failure class
};

class HostRuntime {
 public:
  explicit HostRuntime(HostSettings settings = {});
  // Detaches every status callback, stops every child still running (forcing
  // it after a short wait), reaps it and ends the status thread.
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  // False when the runtime could not set itself up (no descriptor for its
  // status loop, no thread for it); Error() says why. Launches then fail.
  bool Usable() const noexcept { return m_error.empty(); }
  const std::string& Error() const noexcept { return m_error; }

  const HostServiceTable* table() const noexcept { return &m_table; }
  NwHostInstance instance() noexcept { return this; }
  const HostSettings& settings() const noexcept { return m_settings; }

  // The calling thread's label (shown in records and traces) and the fault its
  // next launches get.
  static void SetThreadProfile(int label, Fault fault);

  // The routes in the ready packet of the newest launch the calling thread
  // made (empty when it made none, or it never became ready).
  std::vector<nwchan::BoundRoute> ThreadRoutes() const;
  // With the packet network: a descriptor of that launch's socket requests
  // (channel/socket_requests.h) that the caller closes; -1 when there is none
  // (no packet network, or the child has ended).
  int ThreadPacketChannel() const;
  // The record of that launch (what became of it), if the thread made one.
  std::optional<LaunchRecord> ThreadLastLaunch() const;
  // The status and reply text of the calling thread's last p2p_send: the
  // ack's status (0 applied, positive rejected), or the host's own negative
  // transport error with an empty reply.
  static std::int32_t LastP2PStatus();
  static const std::string& LastP2PReply();

  // Plays the controller: calls, on the calling thread, every handler that
  // thread registered for `service`. Returns how many handlers were called;
  // `*result` gets the last handler's result.
  int DeliverControllerMessage(const char* service, const void* message, std::size_t length,
                               std::int32_t* result);

  // Has the runtime's status thread call `onReadable` whenever `fd` is
  // readable (it must read it empty), for as long as the runtime lives: a
  // host's own event (its signals, as a signalfd) needs no thread of its own.
  // False when the runtime is unusable or cannot watch `fd`.
  bool WatchOnStatusThread(int fd, std::function<void()> onReadable);

  // At a host's end: when no launch is held and no child runs, has the status
  // thread end now, while the host finishes its count (the destructor then
  // finds it ended). True when it was asked to. Nothing may be launched after.
  bool EndStatusThreadIfIdle();

  // Detaches every status callback still attached (before a plug-in is
  // unloaded: no status call may reach its code after).
  void DetachAllStatusCallbacks();
  // Stops every child that has not said it is ready, so that a thread waiting
  // for one returns (a run being interrupted).
  void StopLaunchesNotReady();

  // Children spawned and not yet reaped.
  int RunningProcessCount() const;
  std::vector<int> RunningPids() const;
  // Launches not yet released by process_kill.
  int HeldLaunchCount() const;
  int LiveEventCount() const;
  int LiveClientCount() const;
  int LiveRegistrationCount() const;
  RuntimeCounters Counters() const;
  std::vector<LaunchRecord> Launches() const;  // every launch so far, by id
  // The first lines of a failure class (at most kKeptFailureLines).
  std::vector<std::string> FailureLines() const;
  static constexpr std::size_t kKeptFailureLines = 16;

  // Kept for callers of the older names.
  static std::string DefaultDataDir() { return nwhost::DefaultDataDir(); }
  static std::string DefaultPluginPath() { return nwhost::DefaultPluginPath(); }
  static std::string ProgramDir() { return nwhost::ProgramDir(); }

  struct Launch;
  struct Event;
  struct Client;
  struct Registration;

 private:
  friend struct Entries;
  friend class StatusLoop;

  // The launch steps of process_launch.
  std::shared_ptr<Launch> NewLaunch(NwLaunchStatusCallback callback, void* context);
  void Spawn(Launch& launch, const char* executable, const char* commandLine);
  void Publish(const std::shared_ptr<Launch>& launch);

  std::shared_ptr<Launch> FindLaunch(const void* handle) const;
  std::shared_ptr<Launch> FindLaunch(std::uint64_t id) const;
  // Status-thread events.
  void OnReady(const std::shared_ptr<Launch>& launch, std::vector<nwchan::BoundRoute> routes);
  // Reaps the child when it has ended; its final status then.
  std::optional<std::uint32_t> Reap(Launch& launch);
  void OnChildEnded(const std::shared_ptr<Launch>& launch);
  void Deliver(const std::shared_ptr<Launch>& launch, std::uint32_t status);
  void Release(Launch& launch);
  void AwaitEndReported(Launch& launch);
  std::int32_t Kill(const std::shared_ptr<Launch>& launch, std::uint32_t timeoutMs);
  std::int32_t Send(Client* client, const void* message, std::size_t length);
  Registration* Register(const char* service, NwP2PHandler handler);
  // Drops the calling thread's entries of this runtime's registrations.
  void ForgetThreadRegistrations();
  std::int32_t Unregister(Registration* registration);
  void WriteLogLine(std::uint32_t classWord, const std::string& line);
  // False when a line of this class would go nowhere (it is then only counted).
  bool WantsLogLine(std::uint32_t classWord);

  bool ClientKnown(Client* client) const;
  void AddClient(Client* client);
  bool RemoveClient(Client* client);

  HostSettings m_settings;
  std::string m_error;
  std::uint64_t m_serial = 0;  // tells this runtime's per-thread entries from others'
  std::unordered_map<std::string, std::string> m_attributes;
  HostServiceTable m_table{};

  // Launches still held, by id (inserts, lookups, releases; not per message).
  mutable std::mutex m_launchMutex;
  std::uint64_t m_nextLaunchId = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Launch>> m_launches;
  std::vector<std::shared_ptr<Launch>> m_history;

  mutable std::mutex m_eventMutex;
  std::unordered_set<Event*> m_events;

  // Clients are checked on every send: in one of many shards, so that load
  // threads relaying do not queue behind each other.
  static constexpr std::size_t kClientShards = 64;
  struct ClientShard {
    mutable std::mutex mutex;
    std::unordered_set<Client*> clients;
  };
  std::unique_ptr<ClientShard[]> m_clientShards;

  // Every registration, for counts and the end; the handlers a message goes
  // to are found in the registering thread's own list.
  mutable std::mutex m_registrationMutex;
  std::unordered_set<Registration*> m_registrations;

  std::atomic<std::uint64_t> m_launchCount{0}, m_spawnFailures{0}, m_statusCalls{0}, m_p2pOpenFailures{0},
      m_p2pTimedOut{0}, m_p2pLateAcks{0}, m_kills{0}, m_killsForced{0}, m_logFailureLines{0};
  // Counted on every message, by every load thread.
  ShardedCounter m_p2pSends, m_p2pAcks, m_p2pRejected, m_logLines;
  mutable std::mutex m_failureLineMutex;
  std::vector<std::string> m_failureLines;

  std::unique_ptr<StatusLoop> m_statusLoop;
};

}  // namespace nwhost

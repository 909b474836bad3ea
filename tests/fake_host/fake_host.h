// A recording fake of the host for the plug-in's tests.
//
// Every table entry records its call (entry, arguments, calling thread) in one
// ordered log and answers with a scripted result. Events, launches, clients
// and registrations are tracked as live objects, so a test can see what the
// plug-in still holds and any call on an object that was already released
// (a "violation"). Launch statuses come from a status thread of the host's
// own, as they would from a real host.
//
// Only one FakeHost exists at a time: log_message carries no instance value,
// so it reaches the current fake through a global.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "frame/netwarp_abi.h"

namespace fakehost {

// An argument as the word the call log keeps.
template <typename T>
std::uintptr_t Word(T value) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<std::uintptr_t>(value);
  else
    return static_cast<std::uintptr_t>(value);
}

// An override's value as the entry's own result type.
template <typename T>
T Forced(std::intptr_t value) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(value);
  else
    return static_cast<T>(value);
}

enum class Entry {
  LogMessage,
  GetAttribute,
  P2PRegisterHandler,
  P2PUnregisterHandler,
  P2POpenClient,
  P2PCloseClient,
  P2PSend,
  EventCreate,
  EventClose,
  EventWait,
  ProcessLaunch,
  ProcessKill,
  ProcessSetStatusCallback,
  EventSet,
  EventReset,
  // The stand-in libraries, recorded in the same order of calls.
  AddResourceFile,
  RemoveResourceFile,
  MtlsAlloc,
  MtlsFree,
  MtlsGet,
  MtlsSet,
};
const char* EntryName(Entry entry);

// Slots of the recording strandkit that are allocated at the moment.
std::size_t AllocatedSlotCount();

// One log line as the host received it, decoded by the shape of its id.
struct LogLine {
  std::uint32_t classWord = 0;
  std::int32_t id = 0;
  // WAN_MSG_TEXT: the text; WAN_MSG_OPERATION_FAILED: the operation; id 0:
  // the finished text; otherwise empty.
  std::string text;
  // The long values that followed the text.
  std::vector<long> values;

  bool operator==(const LogLine&) const = default;
};
std::string Describe(const LogLine& line);

struct Call {
  Entry entry;
  // The arguments after the instance value, as words (texts and pointers as
  // their addresses).
  std::vector<std::uintptr_t> args;
  // The text arguments, in order, copied at the time of the call.
  std::vector<std::string> texts;
  std::optional<LogLine> log;  // for LogMessage
  std::thread::id thread;
};
std::string Describe(const Call& call);

// Results the fake gives. Unset optionals mean the default behaviour.
struct Script {
  // get_attribute: a name absent from the map answers null.
  std::map<std::string, std::string> attributes;
  // event_create answers null when false.
  bool createEvents = true;
  // event_wait: answered at once with this value (without waiting) when set;
  // otherwise a real wait on the event, bounded by waitCapMs, answering 0
  // when set in time and 1 otherwise.
  std::optional<std::int32_t> eventWaitResult;
  std::uint32_t waitCapMs = 10000;
  // process_launch result; a result of 0 or more fills the handle.
  std::int32_t launchResult = 0;
  // Statuses the host's status thread reports after each successful launch.
  std::vector<std::int32_t> statusesAfterLaunch;
  // When true, process_launch returns only once its status thread has
  // delivered those statuses, as a host may that reports before the launch
  // call is back.
  bool statusesBeforeLaunchReturns = false;
  // Results of the other entries.
  std::int32_t killResult = 0;
  std::int32_t sendResult = 0;
  bool openClients = true;    // p2p_open_client answers null when false
  bool registerHandlers = true;  // p2p_register_handler answers null when false
  // textdesk results.
  std::int32_t addResourceResult = 0;
  std::int32_t removeResourceResult = 0;
  // mtls_alloc answers this when set, the next free index otherwise.
  std::optional<std::int32_t> allocResult;
  // Called for every call after it is recorded and before it is answered; may
  // throw (for instance a CWanEmulationException*).
  std::function<void(const Call&)> onCall;
  // Called after onCall for every call, the stand-in libraries' included. A
  // value replaces the entry's scripted result (a pointer result is the value
  // as an address). An entry that acquires something (event_create,
  // process_launch with a negative value, p2p_open_client,
  // p2p_register_handler, mtls_alloc, mtls_set) then acquires or stores
  // nothing, event_wait answers at once, event_set sets nothing and
  // process_kill stops nothing; an entry that releases still releases, since
  // its result is only informational.
  std::function<std::optional<std::intptr_t>(const Call&)> override;
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  Script script;

  NwHostInstance instance() { return this; }
  const HostServiceTable* table() const { return &table_; }
  // A table with every entry null.
  static const HostServiceTable* EmptyTable();

  // The recorded calls, in order.
  std::vector<Call> calls() const;
  std::vector<Entry> entries() const;
  std::vector<Call> callsTo(Entry entry) const;
  std::vector<LogLine> logLines() const;
  void clearCalls();

  // Calls on objects that were never created or were already released, and
  // other breaches of the host's contract, in words.
  std::vector<std::string> violations() const;

  // Status callbacks the host still holds, by context.
  std::set<void*> heldStatusContexts() const;
  // Live objects that the plug-in has not released yet.
  std::size_t liveEvents() const;
  std::size_t liveClients() const;
  std::size_t liveRegistrations() const;
  // Launches that were neither detached nor killed.
  std::size_t undetachedLaunches() const;
  // The handle text of the latest successful launch made with `context`, or
  // the empty text when there was none.
  std::string launchHandleOf(void* context) const;

  // The handle text the n-th successful launch was given ("launch-<n>").
  static std::string HandleText(int n);
  // Reports a status for the launch whose handle text is `handle` from the
  // status thread, as soon as it gets to it; a detached launch gets nothing.
  void postStatus(const std::string& handle, std::int32_t status);
  // Waits until the status thread has nothing left to do.
  void drainStatuses();

  // The handler registered under `registration`, or null.
  NwP2PHandler handlerOf(NwP2PRegistration registration) const;

  // Whether the event is currently set (false for an unknown event).
  bool eventIsSet(NwEvent event) const;

 private:
  struct EventState;
  struct Launch {
    NwLaunchStatusCallback callback = nullptr;
    void* context = nullptr;
    bool detached = false;
    bool killed = false;
  };

  friend struct PlatformAccess;
  static FakeHost* Self(NwHostInstance instance);
  Call& record(Call call);  // under mutex_
 public:
  // The fake of the moment, or null.
  static FakeHost* Current();
  // Records a call, runs the script's onCall hook (which may throw), then its
  // override hook, and gives what the override answered.
  std::optional<std::intptr_t> answer(const Call& call);
 private:
  void violation(std::string what);

  // Entries.
  static std::int32_t NW_CALL LogMessage(std::uint32_t, std::int32_t, const void*);
  static const char* NW_CALL GetAttribute(NwHostInstance, const char*);
  static NwP2PRegistration NW_CALL P2PRegisterHandler(NwHostInstance, const char*, void*,
                                                      NwP2PHandler);
  static std::int32_t NW_CALL P2PUnregisterHandler(NwHostInstance, NwP2PRegistration);
  static NwP2PClient NW_CALL P2POpenClient(NwHostInstance, const char*, const void*);
  static std::int32_t NW_CALL P2PCloseClient(NwHostInstance, NwP2PClient);
  static std::int32_t NW_CALL P2PSend(NwHostInstance, NwP2PClient, const void*, std::uintptr_t);
  static NwEvent NW_CALL EventCreate(NwHostInstance, std::int32_t);
  static std::int32_t NW_CALL EventClose(NwHostInstance, NwEvent);
  static std::int32_t NW_CALL EventWait(NwHostInstance, NwEvent, std::uint32_t);
  static std::int32_t NW_CALL ProcessLaunch(NwHostInstance, std::int32_t, NwLaunchStatusCallback,
                                            void*, const char*, const char*, std::int32_t, void*,
                                            std::uint32_t);
  static std::int32_t NW_CALL ProcessKill(NwHostInstance, const void*, std::uint32_t,
                                          std::int32_t);
  static std::int32_t NW_CALL ProcessSetStatusCallback(NwHostInstance, const void*,
                                                       NwLaunchStatusCallback, void*);
  static std::int32_t NW_CALL EventSet(NwHostInstance, NwEvent);
  static std::int32_t NW_CALL EventReset(NwHostInstance, NwEvent);

  std::shared_ptr<EventState> findEvent(NwEvent event, const char* use);
  std::string handleText(const void* handle) const;
  void statusLoop();

  HostServiceTable table_{};

  mutable std::mutex mutex_;  // guards everything below but the status queue
  std::vector<Call> calls_;
  std::vector<std::string> violations_;
  std::map<NwEvent, std::shared_ptr<EventState>> events_;
  std::set<NwP2PClient> clients_;
  std::map<NwP2PRegistration, NwP2PHandler> registrations_;
  std::map<std::string, Launch> launches_;
  std::map<void*, std::string> launchByContext_;
  std::uintptr_t nextToken_ = 0x1000;
  int launchCount_ = 0;

  // Held while a status is being delivered, so that a detach waits for a
  // delivery under way to finish.
  std::mutex deliveryMutex_;

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<std::pair<std::string, std::int32_t>> queue_;
  bool delivering_ = false;
  bool stopping_ = false;
  std::thread statusThread_;
};

}  // namespace fakehost

/*
 * Answers the host's table entries with static functions that share one path: find the fake, pass
 * the call to answer(), which logs it and runs the script's hooks, then check or change the
 * tracked objects and return a forced, scripted or default result. Misuse is noted as a violation
 * and the call still returns, so a test can go on and inspect it later. Launch statuses take a
 * second path: postStatus queues them and statusLoop delivers them on its own thread. Locks nest
 * in one order, deliveryMutex_, then mutex_, then an event's own mutex; queueMutex_ is held alone.
 * Hooks and callbacks run without mutex_, so they may call back into the fake.
 */
#include "fake_host.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <sstream>

namespace fakehost {
namespace {

// Set by the constructor and cleared by the destructor, with no lock. The entries use it without a
// null check, so they may be called only while a FakeHost is alive.
FakeHost* g_current = nullptr;


// Erases the signature so that functions of different shapes fit one table type. A caller has to
// cast the slot back to the exact signature, calling convention included, before calling through
// it.
template <typename Fn>
NwHostEntry Generic(Fn fn) {
  return reinterpret_cast<NwHostEntry>(fn);
}

// A std::string must not be built from a null pointer, so null is logged as a visible marker
// instead.
std::string Text(const char* text) { return text ? std::string(text) : std::string("<null>"); }


}  // namespace

const char* EntryName(Entry entry) {
  // With no default case, a compiler that checks enum switches can point out an Entry added
  // without a name. The "?" after the switch is reached only by a value outside the enum.
  switch (entry) {
    case Entry::LogMessage: return "log_message";
    case Entry::GetAttribute: return "get_attribute";
    case Entry::P2PRegisterHandler: return "p2p_register_handler";
    case Entry::P2PUnregisterHandler: return "p2p_unregister_handler";
    case Entry::P2POpenClient: return "p2p_open_client";
    case Entry::P2PCloseClient: return "p2p_close_client";
    case Entry::P2PSend: return "p2p_send";
    case Entry::EventCreate: return "event_create";
    case Entry::EventClose: return "event_close";
    case Entry::EventWait: return "event_wait";
    case Entry::ProcessLaunch: return "process_launch";
    case Entry::ProcessKill: return "process_kill";
    case Entry::ProcessSetStatusCallback: return "process_set_status_callback";
    case Entry::EventSet: return "event_set";
    case Entry::EventReset: return "event_reset";
    case Entry::AddResourceFile: return "AddResourceFile";
    case Entry::RemoveResourceFile: return "RemoveResourceFile";
    case Entry::MtlsAlloc: return "mtls_alloc";
    case Entry::MtlsFree: return "mtls_free";
    case Entry::MtlsGet: return "mtls_get";
    case Entry::MtlsSet: return "mtls_set";
  }
  return "?";
}

// Class word 255, id 2, text "open" and the value 5 give log(0xff, 2, "open", 5). std::hex sticks
// to a stream, hence the std::dec before the id.
std::string Describe(const LogLine& line) {
  std::ostringstream out;
  out << "log(0x" << std::hex << line.classWord << std::dec << ", " << line.id << ", \""
      << line.text << "\"";
  for (long value : line.values) out << ", " << value;
  out << ")";
  return out.str();
}

// A log call is shown in its decoded form and its argument words are left out. Other calls list
// their words in hex and then their texts: process_kill with words 0x10, 500 and 0 on "launch-1"
// gives process_kill(0x10, 0x1f4, 0x0, "launch-1").
std::string Describe(const Call& call) {
  if (call.log) return Describe(*call.log);
  std::ostringstream out;
  out << EntryName(call.entry) << "(";
  // Empty until the first item is written and shared by both loops, so a call with texts but no
  // words still gets no leading comma.
  const char* separator = "";
  for (std::uintptr_t word : call.args) {
    out << separator << "0x" << std::hex << word << std::dec;
    separator = ", ";
  }
  for (const std::string& text : call.texts) {
    out << separator << '"' << text << '"';
    separator = ", ";
  }
  out << ")";
  return out.str();
}

// Held through shared_ptr so that a thread inside EventWait keeps the mutex and the condition
// variable alive even if EventClose drops the map's reference meanwhile.
struct FakeHost::EventState {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  // Threads now inside EventWait, counted under this state's mutex; EventClose reads it to report
  // a close during a wait.
  int waiters = 0;
};

// Slots not assigned here stay null, since table_ is value-initialized.
FakeHost::FakeHost() {
  table_.entries[NW_HOST_LOG_MESSAGE] = Generic(&FakeHost::LogMessage);
  table_.entries[NW_HOST_GET_ATTRIBUTE] = Generic(&FakeHost::GetAttribute);
  table_.entries[NW_HOST_P2P_REGISTER_HANDLER] = Generic(&FakeHost::P2PRegisterHandler);
  table_.entries[NW_HOST_P2P_UNREGISTER_HANDLER] = Generic(&FakeHost::P2PUnregisterHandler);
  table_.entries[NW_HOST_P2P_OPEN_CLIENT] = Generic(&FakeHost::P2POpenClient);
  table_.entries[NW_HOST_P2P_CLOSE_CLIENT] = Generic(&FakeHost::P2PCloseClient);
  table_.entries[NW_HOST_P2P_SEND] = Generic(&FakeHost::P2PSend);
  table_.entries[NW_HOST_EVENT_CREATE] = Generic(&FakeHost::EventCreate);
  table_.entries[NW_HOST_EVENT_CLOSE] = Generic(&FakeHost::EventClose);
  table_.entries[NW_HOST_EVENT_WAIT] = Generic(&FakeHost::EventWait);
  table_.entries[NW_HOST_PROCESS_LAUNCH] = Generic(&FakeHost::ProcessLaunch);
  table_.entries[NW_HOST_PROCESS_KILL] = Generic(&FakeHost::ProcessKill);
  table_.entries[NW_HOST_PROCESS_SET_STATUS_CALLBACK] =
      Generic(&FakeHost::ProcessSetStatusCallback);
  table_.entries[NW_HOST_EVENT_SET] = Generic(&FakeHost::EventSet);
  table_.entries[NW_HOST_EVENT_RESET] = Generic(&FakeHost::EventReset);
  g_current = this;
  // Started last, when the table and g_current are ready for whatever a status callback may call.
  statusThread_ = std::thread([this] { statusLoop(); });
}

// Statuses still queued are dropped, because statusLoop tests stopping_ before it looks at the
// queue; a test that needs them calls drainStatuses first. The join waits for a callback under
// way, so the fake must not be destroyed from the status thread.
FakeHost::~FakeHost() {
  {
    // Without the lock the flag could change between the loop's test and its sleep, the
    // notification would be lost and the join would hang.
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueChanged_.notify_all();
  statusThread_.join();
  // Cleared only after the join, as a last callback may still call entries that go through
  // g_current.
  g_current = nullptr;
}

const HostServiceTable* FakeHost::EmptyTable() {
  static const HostServiceTable empty{};
  return &empty;
}

// Returns a copy taken under the lock, so a test can walk it while other threads go on recording.
std::vector<Call> FakeHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Entry> FakeHost::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> result;
  for (const Call& call : calls_) result.push_back(call.entry);
  return result;
}

std::vector<Call> FakeHost::callsTo(Entry entry) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> result;
  for (const Call& call : calls_)
    if (call.entry == entry) result.push_back(call);
  return result;
}

std::vector<LogLine> FakeHost::logLines() const {
  std::lock_guard lock(mutex_);
  std::vector<LogLine> result;
  for (const Call& call : calls_)
    if (call.log) result.push_back(*call.log);
  return result;
}

// Forgets the recorded calls only: violations, live objects, scripted results and the launch
// numbering carry on.
void FakeHost::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<std::string> FakeHost::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// A killed launch still counts here, since only a null callback detaches it. Launches that share a
// context appear once.
std::set<void*> FakeHost::heldStatusContexts() const {
  std::lock_guard lock(mutex_);
  std::set<void*> result;
  for (const auto& [handle, launch] : launches_)
    if (!launch.detached) result.insert(launch.context);
  return result;
}

std::size_t FakeHost::liveEvents() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::size_t FakeHost::liveClients() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::size_t FakeHost::liveRegistrations() const {
  std::lock_guard lock(mutex_);
  return registrations_.size();
}

std::size_t FakeHost::undetachedLaunches() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // Unlike heldStatusContexts, this leaves out killed launches as well, and it counts launches
  // rather than distinct contexts.
  for (const auto& [handle, launch] : launches_)
    if (!launch.detached && !launch.killed) ++count;
  return count;
}

// A later launch with the same context replaces the earlier handle; killing or detaching a launch
// leaves the entry in place.
std::string FakeHost::launchHandleOf(void* context) const {
  std::lock_guard lock(mutex_);
  auto found = launchByContext_.find(context);
  return found == launchByContext_.end() ? std::string() : found->second;
}

std::string FakeHost::HandleText(int n) { return "launch-" + std::to_string(n); }

// Only queues the status. The handle is looked up at delivery, so one that is unknown or detached
// by then is dropped without a violation.
void FakeHost::postStatus(const std::string& handle, std::int32_t status) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.emplace_back(handle, status);
  }
  // The status thread and callers of drainStatuses sleep on the same condition variable; waking
  // just one could pick a drainer and leave the status undelivered.
  queueChanged_.notify_all();
}

void FakeHost::drainStatuses() {
  std::unique_lock lock(queueMutex_);
  // An empty queue is not enough, as statusLoop removes a status before it runs the callback.
  // Called from inside a status callback this would wait for its own delivery to end, and so for
  // ever.
  queueChanged_.wait(lock, [this] { return queue_.empty() && !delivering_; });
}

NwP2PHandler FakeHost::handlerOf(NwP2PRegistration registration) const {
  std::lock_guard lock(mutex_);
  auto found = registrations_.find(registration);
  return found == registrations_.end() ? nullptr : found->second;
}

bool FakeHost::eventIsSet(NwEvent event) const {
  // The shared_ptr is copied under mutex_ and the flag read after mutex_ is released, so the state
  // outlives a close that happens in between.
  std::shared_ptr<EventState> state;
  {
    std::lock_guard lock(mutex_);
    auto found = events_.find(event);
    if (found == events_.end()) return false;
    state = found->second;
  }
  std::lock_guard lock(state->mutex);
  return state->set;
}

void FakeHost::statusLoop() {
  std::unique_lock queueLock(queueMutex_);
  for (;;) {
    queueChanged_.wait(queueLock, [this] { return stopping_ || !queue_.empty(); });
    // Tested before the queue is used, so stopping wins over statuses that are still waiting.
    if (stopping_) return;
    auto [handle, status] = queue_.front();
    queue_.pop_front();
    // Set in the same locked stretch as the pop, so a drainer cannot see an empty queue with no
    // delivery under way while this status is in hand.
    delivering_ = true;
    // Released for the callback, which may then post further statuses.
    queueLock.unlock();
    {
      // Covers both the lookup and the callback, so a detach on another thread either comes first
      // and is seen, or waits until the callback is back. The mutex is not recursive: a callback
      // must not call process_set_status_callback itself.
      std::lock_guard delivery(deliveryMutex_);
      NwLaunchStatusCallback callback = nullptr;
      void* context = nullptr;
      {
        // Held only to copy the two pointers; the callback may call entries that need mutex_.
        std::lock_guard lock(mutex_);
        auto found = launches_.find(handle);
        if (found != launches_.end() && !found->second.detached) {
          callback = found->second.callback;
          context = found->second.context;
        }
      }
      if (callback) callback(status, context);
    }
    queueLock.lock();
    delivering_ = false;
    // Wakes drainers, which wait for delivering_ to drop as well as for the queue to empty.
    queueChanged_.notify_all();
  }
}

FakeHost* FakeHost::Current() { return g_current; }

// Works on the current fake, not on the pointer passed in, so a wrong instance value is noted and
// the call still proceeds without dereferencing it.
FakeHost* FakeHost::Self(NwHostInstance instance) {
  FakeHost* self = g_current;
  if (instance != self) self->violation("a call with a foreign host instance value");
  return self;
}

// The caller holds mutex_. The returned reference lasts only until another call is recorded or the
// log is cleared, since the vector may move its elements. The thread id is filled in here,
// whatever the caller put there.
Call& FakeHost::record(Call call) {
  call.thread = std::this_thread::get_id();
  calls_.push_back(std::move(call));
  return calls_.back();
}

// The call is logged before the hooks run, so it stays in the log when onCall throws. An empty
// result tells the entry to go on with its scripted behaviour.
std::optional<std::intptr_t> FakeHost::answer(const Call& call) {
  Call recorded = call;
  recorded.thread = std::this_thread::get_id();
  {
    // Released before the hooks, which may then ask the fake for its calls or make new ones.
    std::lock_guard lock(mutex_);
    record(recorded);
  }
  if (script.onCall) script.onCall(recorded);
  if (script.override) return script.override(recorded);
  return std::nullopt;
}

// Takes mutex_ itself, so code that already holds it adds to violations_ directly; calling this
// there would lock the mutex twice.
void FakeHost::violation(std::string what) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(what));
}

std::string FakeHost::handleText(const void* handle) const {
  if (handle == nullptr) return {};
  const char* bytes = static_cast<const char*>(handle);
  // The length is bounded by the handle's size, so a buffer with no terminator is not read past
  // its end.
  return std::string(bytes, strnlen(bytes, NW_LAUNCH_HANDLE_SIZE));
}

// Returns null and notes a violation when the event is unknown or closed; `use` names the entry in
// that message. The caller keeps the state alive through the returned pointer and can lock it
// after mutex_ is released.
std::shared_ptr<FakeHost::EventState> FakeHost::findEvent(NwEvent event, const char* use) {
  std::lock_guard lock(mutex_);
  auto found = events_.find(event);
  if (found == events_.end()) {
    violations_.push_back(std::string(use) + " on an event that is not live");
    return nullptr;
  }
  return found->second;
}

// The payload's type depends on the id: for id 0 it is a finished C string, for the others a
// pointer to a va_list whose arguments follow the id's own shape and end with a null word.
std::int32_t NW_CALL FakeHost::LogMessage(std::uint32_t classWord, std::int32_t messageId,
                                          const void* payload) {
  FakeHost* self = g_current;
  LogLine line{classWord, messageId, {}, {}};
  std::vector<std::string> problems;
  if (messageId == 0) {
    line.text = Text(static_cast<const char*>(payload));
  } else {
    va_list args;
    // Reads from a copy, so the caller's argument list is not advanced.
    va_copy(args, *static_cast<va_list*>(const_cast<void*>(payload)));
    auto readText = [&] {
      const char* text = va_arg(args, const char*);
      if (text == nullptr) problems.push_back("a null text in a log line");
      line.text = Text(text);
    };
    switch (messageId) {
      case WAN_MSG_TEXT: {
        readText();
        // Takes one long for each %ld, in order. Stepping two characters skips the second half of
        // "%%": in "%ld of %%" the hits are at 0 and 7, the second takes no argument, and the
        // search from 9 ends the loop.
        for (std::size_t at = line.text.find('%'); at != std::string::npos;
             at = line.text.find('%', at + 2)) {
          if (line.text.compare(at, 3, "%ld") == 0)
            line.values.push_back(va_arg(args, long));
          else if (line.text.compare(at, 2, "%%") != 0)
            problems.push_back("a directive other than %ld in \"" + line.text + "\"");
        }
        break;
      }
      case WAN_MSG_OPERATION_FAILED:
        readText();
        line.values.push_back(va_arg(args, long));
        break;
      case WAN_MSG_THREAD_INIT_FAILED:
      case WAN_MSG_LAUNCH_STATUS:
        break;
      default:
        problems.push_back("a log line with the unknown id " + std::to_string(messageId));
    }
    // Has to come after the id's own arguments, since va_arg reads strictly in order; a line with
    // an extra argument shows up here as a non-null word.
    if (va_arg(args, void*) != nullptr)
      problems.push_back("a log line whose argument list does not end with a null word: " +
                         Describe(line));
    va_end(args);
  }
  Call call{Entry::LogMessage, {classWord, Word(messageId)}, {line.text}, line, {}};
  // Noted before answer(), because onCall may throw and the problems would be lost.
  for (std::string& problem : problems) self->violation(std::move(problem));
  const std::optional<std::intptr_t> forced = self->answer(call);
  return forced ? Forced<std::int32_t>(*forced) : 0;
}

const char* NW_CALL FakeHost::GetAttribute(NwHostInstance instance, const char* name) {
  FakeHost* self = Self(instance);
  if (const std::optional<std::intptr_t> forced =
          self->answer({Entry::GetAttribute, {Word(name)}, {Text(name)}, {}, {}}))
    return Forced<const char*>(*forced);
  auto found = self->script.attributes.find(Text(name));
  // The pointer leads into the script's own string, so it holds until that attribute is changed or
  // removed. The script is read without a lock: set it up while no other thread is calling
  // entries.
  return found == self->script.attributes.end() ? nullptr : found->second.c_str();
}

NwP2PRegistration NW_CALL FakeHost::P2PRegisterHandler(NwHostInstance instance,
                                                       const char* service, void* reserved,
                                                       NwP2PHandler handler) {
  FakeHost* self = Self(instance);
  if (const std::optional<std::intptr_t> forced = self->answer(
          {Entry::P2PRegisterHandler,
           {Word(service), Word(reserved), reinterpret_cast<std::uintptr_t>(handler)},
           {Text(service)}, {}, {}}))
    return Forced<NwP2PRegistration>(*forced);
  if (!self->script.registerHandlers) return nullptr;
  std::lock_guard lock(self->mutex_);
  // Clients, registrations and events draw on one counter, giving 0x1010, then 0x1020 and so on. A
  // released value is not handed out again, so a stale use cannot be mistaken for a newer object.
  auto registration = reinterpret_cast<NwP2PRegistration>(self->nextToken_ += 0x10);
  self->registrations_[registration] = handler;
  return registration;
}

std::int32_t NW_CALL FakeHost::P2PUnregisterHandler(NwHostInstance instance,
                                                    NwP2PRegistration registration) {
  FakeHost* self = Self(instance);
  const std::optional<std::intptr_t> forced =
      self->answer({Entry::P2PUnregisterHandler, {Word(registration)}, {}, {}, {}});
  // A forced result does not end the call early: the registration is still released, and only the
  // returned number changes. An unknown registration answers -1 even then.
  std::lock_guard lock(self->mutex_);
  if (self->registrations_.erase(registration) == 0) {
    self->violations_.push_back("p2p_unregister_handler of a registration that is not live");
    return -1;
  }
  return forced ? Forced<std::int32_t>(*forced) : 0;
}

NwP2PClient NW_CALL FakeHost::P2POpenClient(NwHostInstance instance, const char* service,
                                            const void* launchHandle) {
  FakeHost* self = Self(instance);
  if (const std::optional<std::intptr_t> forced =
          self->answer({Entry::P2POpenClient,
                        {Word(service), Word(launchHandle)},
                        {Text(service), self->handleText(launchHandle)},
                        {},
                        {}}))
    return Forced<NwP2PClient>(*forced);
  if (!self->script.openClients) return nullptr;
  std::lock_guard lock(self->mutex_);
  auto client = reinterpret_cast<NwP2PClient>(self->nextToken_ += 0x10);
  self->clients_.insert(client);
  return client;
}

std::int32_t NW_CALL FakeHost::P2PCloseClient(NwHostInstance instance, NwP2PClient client) {
  FakeHost* self = Self(instance);
  const std::optional<std::intptr_t> forced =
      self->answer({Entry::P2PCloseClient, {Word(client)}, {}, {}, {}});
  std::lock_guard lock(self->mutex_);
  // Releases whatever the override says, as the unregister entry does; closing a client twice
  // gives a violation and -1.
  if (self->clients_.erase(client) == 0) {
    self->violations_.push_back("p2p_close_client of a client that is not live");
    return -1;
  }
  return forced ? Forced<std::int32_t>(*forced) : 0;
}

std::int32_t NW_CALL FakeHost::P2PSend(NwHostInstance instance, NwP2PClient client,
                                       const void* message, std::uintptr_t length) {
  FakeHost* self = Self(instance);
  std::string bytes;
  // Copied by length, so zero bytes inside the message are kept and the log does not depend on the
  // caller's buffer afterwards. A null message logs an empty text, with the length still among the
  // words.
  if (message != nullptr) bytes.assign(static_cast<const char*>(message), length);
  const std::optional<std::intptr_t> forced =
      self->answer({Entry::P2PSend, {Word(client), Word(message), length}, {bytes}, {}, {}});
  std::lock_guard lock(self->mutex_);
  // A send on a closed client is only noted; unlike a close, it still answers the forced or
  // scripted result.
  if (self->clients_.count(client) == 0)
    self->violations_.push_back("p2p_send on a client that is not live");
  return forced ? Forced<std::int32_t>(*forced) : self->script.sendResult;
}

NwEvent NW_CALL FakeHost::EventCreate(NwHostInstance instance, std::int32_t manualReset) {
  FakeHost* self = Self(instance);
  if (const std::optional<std::intptr_t> forced =
          self->answer({Entry::EventCreate, {Word(manualReset)}, {}, {}, {}}))
    return Forced<NwEvent>(*forced);
  if (!self->script.createEvents) return nullptr;
  std::lock_guard lock(self->mutex_);
  auto event = reinterpret_cast<NwEvent>(self->nextToken_ += 0x10);
  // Starts unset. The manualReset argument is only recorded, and a successful wait leaves the
  // event set until EventReset.
  self->events_[event] = std::make_shared<EventState>();
  return event;
}

std::int32_t NW_CALL FakeHost::EventClose(NwHostInstance instance, NwEvent event) {
  FakeHost* self = Self(instance);
  const std::optional<std::intptr_t> forced =
      self->answer({Entry::EventClose, {Word(event)}, {}, {}, {}});
  std::lock_guard lock(self->mutex_);
  auto found = self->events_.find(event);
  if (found == self->events_.end()) {
    self->violations_.push_back("event_close of an event that is not live");
    return -1;
  }
  {
    // The inner scope releases the event's mutex before the erase below, which may destroy that
    // mutex along with the last reference.
    std::lock_guard eventLock(found->second->mutex);
    if (found->second->waiters != 0)
      self->violations_.push_back("event_close while a wait is under way");
  }
  self->events_.erase(found);
  return forced ? Forced<std::int32_t>(*forced) : 0;
}

std::int32_t NW_CALL FakeHost::EventWait(NwHostInstance instance, NwEvent event,
                                         std::uint32_t timeoutMs) {
  FakeHost* self = Self(instance);
  const std::optional<std::intptr_t> forced =
      self->answer({Entry::EventWait, {Word(event), timeoutMs}, {}, {}, {}});
  // Checked ahead of forced and scripted results, so a wait on a closed event is noted and answers
  // -1 even when the script has an answer ready.
  std::shared_ptr<EventState> state = self->findEvent(event, "event_wait");
  if (!state) return -1;
  if (forced) return Forced<std::int32_t>(*forced);
  if (self->script.eventWaitResult) return *self->script.eventWaitResult;
  // With the default cap of 10000, a timeout of 0xFFFFFFFF ends after ten seconds rather than
  // hanging the test, while one of 50 stays 50 ms.
  const auto limit = std::chrono::milliseconds(std::min(timeoutMs, self->script.waitCapMs));
  std::unique_lock lock(state->mutex);
  ++state->waiters;
  // An event already set returns at once, and the predicate guards against spurious wake-ups. The
  // mutex is free during the sleep, so EventSet can get in.
  const bool set = state->changed.wait_for(lock, limit, [&] { return state->set; });
  --state->waiters;
  return set ? 0 : 1;
}

std::int32_t NW_CALL FakeHost::EventSet(NwHostInstance instance, NwEvent event) {
  FakeHost* self = Self(instance);
  const std::optional<std::intptr_t> forced =
      self->answer({Entry::EventSet, {Word(event)}, {}, {}, {}});
  std::shared_ptr<EventState> state = self->findEvent(event, "event_set");
  if (!state) return -1;
  // Returns before the flag is touched: a forced result, even 0, leaves the event unset and its
  // waiters asleep.
  if (forced) return Forced<std::int32_t>(*forced);
  {
    std::lock_guard lock(state->mutex);
    state->set = true;
  }
  state->changed.notify_all();
  return 0;
}

std::int32_t NW_CALL FakeHost::EventReset(NwHostInstance instance, NwEvent event) {
  FakeHost* self = Self(instance);
  const std::optional<std::intptr_t> forced =
      self->answer({Entry::EventReset, {Word(event)}, {}, {}, {}});
  std::shared_ptr<EventState> state = self->findEvent(event, "event_reset");
  if (!state) return -1;
  std::lock_guard lock(state->mutex);
  // Done even when a result is forced, unlike in EventSet; the override changes only what the
  // caller is told.
  state->set = false;
  return forced ? Forced<std::int32_t>(*forced) : 0;
}

std::int32_t NW_CALL FakeHost::ProcessLaunch(NwHostInstance instance, std::int32_t flags,
                                             NwLaunchStatusCallback callback, void* context,
                                             const char* executable, const char* commandLine,
                                             std::int32_t mode, void* launchHandle,
                                             std::uint32_t handleSize) {
  FakeHost* self = Self(instance);
  const std::optional<std::intptr_t> forced =
      self->answer({Entry::ProcessLaunch,
                    {Word(flags), reinterpret_cast<std::uintptr_t>(callback), Word(context),
                     Word(executable), Word(commandLine), Word(mode), Word(launchHandle),
                     handleSize},
                    {Text(executable), Text(commandLine)},
                    {},
                    {}});
  const std::int32_t result =
      forced ? Forced<std::int32_t>(*forced) : self->script.launchResult;
  // The sign alone decides: -5 returns here with the handle buffer untouched, while 0 or 7, forced
  // or scripted, goes on to make a launch and is returned as it is.
  if (result < 0) return result;
  std::string handle;
  {
    std::lock_guard lock(self->mutex_);
    handle = HandleText(++self->launchCount_);
    if (handleSize != NW_LAUNCH_HANDLE_SIZE || launchHandle == nullptr) {
      self->violations_.push_back("process_launch without a 100-byte handle");
      return -1;
    }
    // Zeroing the whole buffer ends the text, so handleText later reads back exactly "launch-1"
    // and finds the launch by it.
    std::memset(launchHandle, 0, handleSize);
    std::memcpy(launchHandle, handle.data(), handle.size());
    // Entered before any status is queued, since statusLoop drops a status whose handle it cannot
    // find.
    self->launches_[handle] = Launch{callback, context, false, false};
    self->launchByContext_[context] = handle;
  }
  // Runs after mutex_ is released: the status thread needs it for its lookup, so draining with it
  // held would deadlock.
  for (std::int32_t status : self->script.statusesAfterLaunch) self->postStatus(handle, status);
  // Waits for the whole queue, other launches' statuses included. With this option on, a launch
  // made from a status callback would wait for itself.
  if (self->script.statusesBeforeLaunchReturns) self->drainStatuses();
  return result;
}

std::int32_t NW_CALL FakeHost::ProcessKill(NwHostInstance instance, const void* launchHandle,
                                           std::uint32_t timeoutMs, std::int32_t flags) {
  FakeHost* self = Self(instance);
  const std::string handle = self->handleText(launchHandle);
  const std::optional<std::intptr_t> forced = self->answer(
      {Entry::ProcessKill, {Word(launchHandle), timeoutMs, Word(flags)}, {handle}, {}, {}});
  std::lock_guard lock(self->mutex_);
  auto found = self->launches_.find(handle);
  if (found == self->launches_.end()) {
    self->violations_.push_back("process_kill of an unknown launch \"" + handle + "\"");
    return -1;
  }
  const std::int32_t result = forced ? Forced<std::int32_t>(*forced) : self->script.killResult;
  // Only a result of 0 marks the launch as killed; a failure such as 258 leaves it counted by
  // undetachedLaunches. Killing does not detach, so later statuses still reach the callback.
  if (result == 0) found->second.killed = true;
  return result;
}

std::int32_t NW_CALL FakeHost::ProcessSetStatusCallback(NwHostInstance instance,
                                                        const void* launchHandle,
                                                        NwLaunchStatusCallback callback,
                                                        void* context) {
  FakeHost* self = Self(instance);
  const std::string handle = self->handleText(launchHandle);
  const std::optional<std::intptr_t> forced =
      self->answer({Entry::ProcessSetStatusCallback,
                    {Word(launchHandle), reinterpret_cast<std::uintptr_t>(callback), Word(context)},
                    {handle},
                    {},
                    {}});
  // A detach waits for a delivery under way, so that the caller may free the
  // context as soon as this returns.
  std::lock_guard delivery(self->deliveryMutex_);
  // Taken after deliveryMutex_, the same order as in statusLoop; the reverse could deadlock with a
  // delivery.
  std::lock_guard lock(self->mutex_);
  auto found = self->launches_.find(handle);
  if (found == self->launches_.end()) {
    self->violations_.push_back("process_set_status_callback of an unknown launch \"" +
                                handle + "\"");
    return -1;
  }
  found->second.callback = callback;
  found->second.context = context;
  // A null callback detaches, and a later non-null one attaches again. The launch stays in the
  // map, so detaching twice is no violation. Statuses already queued go to the new callback, or to
  // none, because the lookup happens at delivery.
  found->second.detached = callback == nullptr;
  return forced ? Forced<std::int32_t>(*forced) : 0;
}

}  // namespace fakehost

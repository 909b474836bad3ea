/*
 * Fills a host service table with functions that answer within the calling process, without
 * blocking or starting anything. Events, the registered handler and the host-entry depth are kept
 * per thread, so a load thread sees only its own, while the data directory and the send checksum
 * are shared by all threads. A launch calls the status callback before it returns, so a callback
 * that sets an event lets the following wait succeed at once. The data directory has to be set
 * before the plug-in asks for it.
 */
#include "instant_host.h"

#include <cstring>

namespace instant {
namespace {

struct Event {
  bool used = false;
  bool set = false;
};

// Heap-free, so that every heap byte a load thread holds is the plug-in's.
thread_local Event t_events[8];
// A thread other than the one that registered finds null here.
thread_local NwP2PHandler t_handler = nullptr;
// A depth rather than a flag, so that leaving a nested scope does not end the outer one.
thread_local int t_inHost = 0;
// Not atomic, so sends must not run on two threads at once.
std::uint64_t g_checksum = 0;
std::string g_dataDir = ".";
// Only the addresses of these two serve, as non-null handles.
int g_client = 0;
int g_registration = 0;

struct InHostScope {
  InHostScope() { ++t_inHost; }
  ~InHostScope() { --t_inHost; }
  InHostScope(const InHostScope&) = delete;
  InHostScope& operator=(const InHostScope&) = delete;
};

std::int32_t NW_CALL LogMessage(std::uint32_t, std::int32_t, const void*) { return 0; }

// The directory's pointer stays valid only until SetDataDir is called again. Unknown names answer
// null.
const char* NW_CALL GetAttribute(NwHostInstance, const char* name) {
  InHostScope scope;
  if (std::strcmp(name, "gx_dat_dir") == 0) return g_dataDir.c_str();
  if (std::strcmp(name, "controllerhost") == 0) return "localhost";
  return nullptr;
}

// Takes the first free slot and starts it unset, whatever the second argument says. A thread with
// eight open events gets null for a ninth.
NwEvent NW_CALL EventCreate(NwHostInstance, std::int32_t) {
  for (Event& e : t_events) {
    if (!e.used) {
      e = Event{true, false};
      return &e;
    }
  }
  return nullptr;
}
std::int32_t NW_CALL EventClose(NwHostInstance, NwEvent e) {
  static_cast<Event*>(e)->used = false;
  return 0;
}
// Returns at once whatever the timeout: 0 if set, 1 if not. The flag is left as it is, so reusing
// an event takes a reset.
std::int32_t NW_CALL EventWait(NwHostInstance, NwEvent e, std::uint32_t) {
  return static_cast<Event*>(e)->set ? 0 : 1;
}
std::int32_t NW_CALL EventSet(NwHostInstance, NwEvent e) {
  static_cast<Event*>(e)->set = true;
  return 0;
}
std::int32_t NW_CALL EventReset(NwHostInstance, NwEvent e) {
  static_cast<Event*>(e)->set = false;
  return 0;
}

std::int32_t NW_CALL ProcessLaunch(NwHostInstance, std::int32_t, NwLaunchStatusCallback callback,
                                   void* context, const char*, const char*, std::int32_t,
                                   void* handle, std::uint32_t size) {
  // The caller's size must be at least 2, for the two bytes copied next. The handle is complete
  // before the callback runs.
  std::memset(handle, 0, size);
  std::memcpy(handle, "I1", 2);
  callback(static_cast<std::int32_t>(LNCH_STATUS_READY), context);
  return 0;
}
std::int32_t NW_CALL ProcessKill(NwHostInstance, const void*, std::uint32_t, std::int32_t) { return 0; }
std::int32_t NW_CALL ProcessSetStatusCallback(NwHostInstance, const void*, NwLaunchStatusCallback, void*) {
  return 0;
}

// Holds one handler per thread: a second registration replaces the first, and Unregister clears it
// whichever registration it is given.
NwP2PRegistration NW_CALL Register(NwHostInstance, const char*, void*, NwP2PHandler handler) {
  t_handler = handler;
  return &g_registration;
}
std::int32_t NW_CALL Unregister(NwHostInstance, NwP2PRegistration) {
  t_handler = nullptr;
  return 0;
}
NwP2PClient NW_CALL OpenClient(NwHostInstance, const char*, const void*) { return &g_client; }
std::int32_t NW_CALL CloseClient(NwHostInstance, NwP2PClient) { return 0; }
std::int32_t NW_CALL Send(NwHostInstance, NwP2PClient, const void* message, std::uintptr_t length) {
  // An empty message is never read. One that starts with 'c' adds 99 to the sum.
  if (length != 0) g_checksum += *static_cast<const unsigned char*>(message);
  return 0;
}

HostServiceTable MakeTable() {
  // Entries not set below stay null and must not be called.
  HostServiceTable table{};
  // The cast drops the signature, so callers must cast each entry back to its exact function type.
  auto set = [&table](int index, auto fn) { table.entries[index] = reinterpret_cast<NwHostEntry>(fn); };
  set(NW_HOST_LOG_MESSAGE, &LogMessage);
  set(NW_HOST_GET_ATTRIBUTE, &GetAttribute);
  set(NW_HOST_P2P_REGISTER_HANDLER, &Register);
  set(NW_HOST_P2P_UNREGISTER_HANDLER, &Unregister);
  set(NW_HOST_P2P_OPEN_CLIENT, &OpenClient);
  set(NW_HOST_P2P_CLOSE_CLIENT, &CloseClient);
  set(NW_HOST_P2P_SEND, &Send);
  set(NW_HOST_EVENT_CREATE, &EventCreate);
  set(NW_HOST_EVENT_CLOSE, &EventClose);
  set(NW_HOST_EVENT_WAIT, &EventWait);
  set(NW_HOST_PROCESS_LAUNCH, &ProcessLaunch);
  set(NW_HOST_PROCESS_KILL, &ProcessKill);
  set(NW_HOST_PROCESS_SET_STATUS_CALLBACK, &ProcessSetStatusCallback);
  set(NW_HOST_EVENT_SET, &EventSet);
  set(NW_HOST_EVENT_RESET, &EventReset);
  return table;
}

}  // namespace

const HostServiceTable* Table() {
  static const HostServiceTable table = MakeTable();
  return &table;
}
void SetDataDir(const std::string& dir) { g_dataDir = dir; }
NwP2PHandler RegisteredHandler() { return t_handler; }
NwP2PClient Client() { return &g_client; }
std::uint64_t SentChecksum() { return g_checksum; }
bool InHost() { return t_inHost != 0; }

}  // namespace instant

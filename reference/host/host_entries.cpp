// The C entries of the host table; each one checks its arguments and forwards
// to its runtime.
#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/log_render.h"
#include "host/p2p_transport.h"
#include "host/runtime_objects.h"
#include "textdesk/textdesk.h"

namespace nwhost {

// log_message carries no instance value: its lines go to the runtime most
// recently created that is still alive. A runtime outlives every plug-in call
// made through its table, so the one in effect is read without a lock.
std::atomic<HostRuntime*> g_logTarget{nullptr};

namespace {

using FindTextFn = std::int32_t (*)(std::int32_t, char*, std::size_t);

// The catalog library is the one the plug-in registered its catalog with: it
// arrives with the plug-in (a library the plug-in needs), so the host does not
// link it and its start does not load it. Taken by its name among the
// libraries already loaded, never searched for; the reference taken keeps it
// loaded for the rest of the process, as a library linked to the program
// would be. None loaded (a plug-in without a catalog): no texts.
FindTextFn CatalogLookup() {
  // Only a successful lookup is kept. A call made before the library is loaded returns null and a
  // later call tries again.
  static std::atomic<FindTextFn> found{nullptr};
  if (FindTextFn fn = found.load(std::memory_order_acquire)) return fn;
  void* library = ::dlopen(NETWARP_TEXTDESK_SONAME, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  auto fn = reinterpret_cast<FindTextFn>(::dlsym(library, "textdesk_find_text"));
  FindTextFn none = nullptr;
  // A thread that comes second gives its own reference back.
  if (fn == nullptr || !found.compare_exchange_strong(none, fn, std::memory_order_acq_rel)) ::dlclose(library);
  return found.load(std::memory_order_acquire);
}

}  // namespace

// The functions hold no state of their own. The opaque instance is the HostRuntime pointer itself,
// and event, registration and client handles are likewise plain addresses of the runtime's
// objects, while a launch is named by bytes copied into the caller's buffer.
struct Entries {
  static HostRuntime* Rt(NwHostInstance instance) { return static_cast<HostRuntime*>(instance); }

  // Gives an empty string when there is no catalog library or the lookup fails; LogMessage then
  // writes a placeholder with the id instead of the text.
  static std::string CatalogText(std::int32_t id) {
    const FindTextFn findText = CatalogLookup();
    if (findText == nullptr) return {};
    // One buffer per thread needs no lock, and it keeps its grown size for later messages.
    thread_local std::vector<char> buffer(512);
    for (;;) {
      const std::int32_t found = findText(id, buffer.data(), buffer.size());
      // The sizes tried are 512, 2048, 8192, 32768 and 131072 bytes. The last one is past the
      // bound, so a text that is still truncated there is returned cut short.
      if (found == TEXTDESK_E_TRUNCATED && buffer.size() < 64 * 1024) {
        buffer.resize(buffer.size() * 4);
        continue;
      }
      if (found < 0 && found != TEXTDESK_E_TRUNCATED) return {};
      // The bounded length keeps the read inside the buffer even when no terminator was written.
      return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
    }
  }

  // With id 0 the payload is the finished text; with any other id it points to a va_list whose
  // values fill the catalog's template. A line that is filtered out still returns 0, and -1 means
  // that no runtime is set.
  static std::int32_t NW_CALL LogMessage(std::uint32_t classWord, std::int32_t id, const void* payload) {
    HostRuntime* rt = g_logTarget.load(std::memory_order_acquire);
    if (rt == nullptr) return -1;
    // A line nobody reads is counted, not rendered.
    if (!rt->WantsLogLine(classWord)) return 0;
    std::string text;
    if (id == 0) {
      text = payload != nullptr ? static_cast<const char*>(payload) : "(null)";
    } else {
      const std::string templ = CatalogText(id);
      if (templ.empty()) {
        text = "(no catalog text for message " + std::to_string(id) + ")";
      } else {
        // The const has to go because fetching an argument from a va_list changes the list.
        va_list* args = static_cast<va_list*>(const_cast<void*>(payload));
        text = RenderLogMessage(id, templ, args);
      }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    rt->WriteLogLine(classWord, ClassWordName(classWord) + " " + std::to_string(id) + ": " + text);
    return 0;
  }

  // The result points into the runtime's own string, so it lasts only as long as the runtime and
  // that attribute's value do. An unknown name gives null.
  static const char* NW_CALL GetAttribute(NwHostInstance instance, const char* name) {
    if (instance == nullptr || name == nullptr) return nullptr;
    const auto& attributes = Rt(instance)->m_attributes;
    const auto it = attributes.find(name);
    return it == attributes.end() ? nullptr : it->second.c_str();
  }

  // The new event starts unset. Its address becomes the handle, and its place in m_events is what
  // makes later calls accept that handle.
  static NwEvent NW_CALL EventCreate(NwHostInstance instance, std::int32_t manualReset) {
    HostRuntime* rt = Rt(instance);
    auto* event = new HostRuntime::Event;
    event->manualReset = manualReset != 0;
    std::lock_guard<std::mutex> lock(rt->m_eventMutex);
    rt->m_events.insert(event);
    return event;
  }

  // The handle is only compared with the known addresses and not dereferenced, so null or a handle
  // already closed gives null here.
  static HostRuntime::Event* CheckedEvent(HostRuntime* rt, NwEvent handle) {
    std::lock_guard<std::mutex> lock(rt->m_eventMutex);
    auto* event = static_cast<HostRuntime::Event*>(handle);
    return rt->m_events.count(event) != 0 ? event : nullptr;
  }

  static std::int32_t NW_CALL EventClose(NwHostInstance instance, NwEvent handle) {
    HostRuntime* rt = Rt(instance);
    auto* event = static_cast<HostRuntime::Event*>(handle);
    {
      std::lock_guard<std::mutex> lock(rt->m_eventMutex);
      // Erasing under the lock decides who deletes: of two closes of one handle, the second finds
      // nothing to erase and returns -1.
      if (rt->m_events.erase(event) == 0) return -1;
    }
    delete event;
    return 0;
  }

  // Returns 0 when the event was set, 1 on timeout and -1 for an unknown handle. The predicate is
  // tested before the first wait, so an event set earlier returns at once, even with a timeout of
  // 0.
  static std::int32_t NW_CALL EventWait(NwHostInstance instance, NwEvent handle, std::uint32_t timeoutMs) {
    HostRuntime::Event* event = CheckedEvent(Rt(instance), handle);
    if (event == nullptr) return -1;
    std::unique_lock<std::mutex> lock(event->mutex);
    const bool set =
        event->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [event] { return event->set; });
    if (!set) return 1;
    // An auto-reset event lets one waiter through. The flag is cleared while the mutex is still
    // held, so the other threads woken by EventSet find it unset and go on waiting for the rest of
    // their time.
    if (!event->manualReset) event->set = false;
    return 0;
  }

  static std::int32_t NW_CALL EventSet(NwHostInstance instance, NwEvent handle) {
    HostRuntime::Event* event = CheckedEvent(Rt(instance), handle);
    if (event == nullptr) return -1;
    {
      std::lock_guard<std::mutex> lock(event->mutex);
      event->set = true;
    }
    event->cv.notify_all();
    return 0;
  }

  static std::int32_t NW_CALL EventReset(NwHostInstance instance, NwEvent handle) {
    HostRuntime::Event* event = CheckedEvent(Rt(instance), handle);
    if (event == nullptr) return -1;
    std::lock_guard<std::mutex> lock(event->mutex);
    event->set = false;
    return 0;
  }

  // The return value covers only the checks on the arguments and the runtime: once the launch
  // record exists the answer is 0, and what Spawn achieved is not part of it.
  static std::int32_t NW_CALL ProcessLaunch(NwHostInstance instance, std::int32_t /*flags*/,
                                            NwLaunchStatusCallback callback, void* context,
                                            const char* executable, const char* commandLine,
                                            std::int32_t /*mode*/, void* launchHandle, std::uint32_t handleSize) {
    HostRuntime* rt = Rt(instance);
    if (executable == nullptr || *executable == '\0' || launchHandle == nullptr || handleSize < 24) {
      return kLaunchBadArguments;
    }
    if (!rt->Usable()) return kLaunchHostUnusable;
    const std::shared_ptr<HostRuntime::Launch> launch = rt->NewLaunch(callback, context);
    rt->Spawn(*launch, executable, commandLine);
    // The whole buffer is cleared first, so the bytes after the handle text are zero. The handle
    // is in place before Publish, so nothing that follows from publishing can find the caller's
    // buffer unfilled.
    std::memset(launchHandle, 0, handleSize);
    std::memcpy(launchHandle, launch->handleText.data(), launch->handleText.size());
    rt->Publish(launch);
    return 0;
  }

  static std::int32_t NW_CALL ProcessKill(NwHostInstance instance, const void* handle, std::uint32_t timeoutMs,
                                          std::int32_t /*flags*/) {
    HostRuntime* rt = Rt(instance);
    auto launch = rt->FindLaunch(handle);
    if (!launch) return kKillUnknownLaunch;
    return rt->Kill(launch, timeoutMs);
  }

  // Replaces the callback and its context together under the launch's mutex, so a reader holding
  // that mutex cannot pair the new function with the old context.
  static std::int32_t NW_CALL ProcessSetStatusCallback(NwHostInstance instance, const void* handle,
                                                       NwLaunchStatusCallback callback, void* context) {
    auto launch = Rt(instance)->FindLaunch(handle);
    if (!launch) return -1;
    std::unique_lock<std::mutex> lock(launch->mutex);
    launch->callback = callback;
    launch->context = context;
    // A call under way ends before the detach returns, unless the caller is
    // that call itself.
    const auto self = std::this_thread::get_id();
    // Without the exception for its own thread, a callback that detaches itself would wait here
    // for its own end.
    launch->changed.wait(lock, [&] { return !launch->delivering || launch->deliveringThread == self; });
    return 0;
  }

  static NwP2PRegistration NW_CALL P2PRegisterHandler(NwHostInstance instance, const char* service,
                                                      void* /*reserved*/, NwP2PHandler handler) {
    if (service == nullptr || handler == nullptr) return nullptr;
    return Rt(instance)->Register(service, handler);
  }

  static std::int32_t NW_CALL P2PUnregisterHandler(NwHostInstance instance, NwP2PRegistration handle) {
    return Rt(instance)->Unregister(static_cast<HostRuntime::Registration*>(handle));
  }

  // A launch has at most one client at a time. The claim is set under the launch's mutex, but the
  // service is opened after the mutex is released, so other calls on the launch need not wait for
  // the reply.
  static NwP2PClient NW_CALL P2POpenClient(NwHostInstance instance, const char* service, const void* handle) {
    HostRuntime* rt = Rt(instance);
    auto launch = service != nullptr ? rt->FindLaunch(handle) : nullptr;
    bool claimed = false;
    if (launch) {
      std::lock_guard<std::mutex> lock(launch->mutex);
      if (launch->spawned && !launch->reaped && !launch->released && !launch->clientOpen) {
        launch->clientOpen = claimed = true;
      }
    }
    // An unknown launch, one that is not running, one with a client already and a refused service
    // all count as open failures. Only a claim made by this call is given back; otherwise a failed
    // second open would clear the first client's claim.
    if (!claimed || !OpenService(launch->serviceFd, service, rt->m_settings.p2pReplyTimeoutMs)) {
      rt->m_p2pOpenFailures.fetch_add(1, std::memory_order_relaxed);
      if (claimed) CloseClientOf(*launch);
      return nullptr;
    }
    auto* client = new HostRuntime::Client;
    client->launch = std::move(launch);
    rt->AddClient(client);
    return client;
  }

  // Ends the claim. If the launch was released while the client was open, its service descriptor
  // is closed here, and setting it to -1 keeps a later call from closing a number that may by then
  // belong to another file.
  static void CloseClientOf(HostRuntime::Launch& launch) {
    std::lock_guard<std::mutex> lock(launch.mutex);
    launch.clientOpen = false;
    if (launch.released && launch.serviceFd >= 0) {
      ::close(launch.serviceFd);
      launch.serviceFd = -1;
    }
  }

  static std::int32_t NW_CALL P2PCloseClient(NwHostInstance instance, NwP2PClient handle) {
    auto* client = static_cast<HostRuntime::Client*>(handle);
    // The client is used and deleted only after RemoveClient has accepted the handle, so a handle
    // it turns down gets -1.
    if (!Rt(instance)->RemoveClient(client)) return -1;
    CloseClientOf(*client->launch);
    delete client;
    return 0;
  }

  static std::int32_t NW_CALL P2PSend(NwHostInstance instance, NwP2PClient handle, const void* message,
                                      std::uintptr_t length) {
    return Rt(instance)->Send(static_cast<HostRuntime::Client*>(handle), message, length);
  }
};

// Casting to the common entry type drops each function's signature, so the table's user must cast
// an entry back to its exact type before calling it. Slots without a line here keep what they held
// before.
void FillHostTable(HostServiceTable* table) {
  auto set = [table](int index, auto fn) { table->entries[index] = reinterpret_cast<NwHostEntry>(fn); };
  set(NW_HOST_LOG_MESSAGE, &Entries::LogMessage);
  set(NW_HOST_GET_ATTRIBUTE, &Entries::GetAttribute);
  set(NW_HOST_P2P_REGISTER_HANDLER, &Entries::P2PRegisterHandler);
  set(NW_HOST_P2P_UNREGISTER_HANDLER, &Entries::P2PUnregisterHandler);
  set(NW_HOST_P2P_OPEN_CLIENT, &Entries::P2POpenClient);
  set(NW_HOST_P2P_CLOSE_CLIENT, &Entries::P2PCloseClient);
  set(NW_HOST_P2P_SEND, &Entries::P2PSend);
  set(NW_HOST_EVENT_CREATE, &Entries::EventCreate);
  set(NW_HOST_EVENT_CLOSE, &Entries::EventClose);
  set(NW_HOST_EVENT_WAIT, &Entries::EventWait);
  set(NW_HOST_PROCESS_LAUNCH, &Entries::ProcessLaunch);
  set(NW_HOST_PROCESS_KILL, &Entries::ProcessKill);
  set(NW_HOST_PROCESS_SET_STATUS_CALLBACK, &Entries::ProcessSetStatusCallback);
  set(NW_HOST_EVENT_SET, &Entries::EventSet);
  set(NW_HOST_EVENT_RESET, &Entries::EventReset);
}

}  // namespace nwhost

#include "frame/host_services.h"

namespace {

// Stand-ins for entries the host does not offer.
std::int32_t NW_CALL NoLog(std::uint32_t, std::int32_t, const void*) { return kMissingHostEntry; }
const char* NW_CALL NoAttribute(NwHostInstance, const char*) { return nullptr; }
NwP2PRegistration NW_CALL NoRegistration(NwHostInstance, const char*, void*, NwP2PHandler) {
  return nullptr;
}
NwP2PClient NW_CALL NoClient(NwHostInstance, const char*, const void*) { return nullptr; }
std::int32_t NW_CALL NoSend(NwHostInstance, NwP2PClient, const void*, std::uintptr_t) {
  return kMissingHostEntry;
}
NwEvent NW_CALL NoEvent(NwHostInstance, std::int32_t) { return nullptr; }
// Returns -1 without blocking; event_wait reports success only as 0, so this reads as an event
// that was not set in time.
std::int32_t NW_CALL NoWait(NwHostInstance, NwEvent, std::uint32_t) { return kMissingHostEntry; }
std::int32_t NW_CALL NoLaunch(NwHostInstance, std::int32_t, NwLaunchStatusCallback, void*,
                              const char*, const char*, std::int32_t, void*, std::uint32_t) {
  // The handle buffer is left unwritten, so its first byte keeps whatever the caller put there.
  return kMissingHostEntry;
}
std::int32_t NW_CALL NoKill(NwHostInstance, const void*, std::uint32_t, std::int32_t) {
  return kMissingHostEntry;
}
std::int32_t NW_CALL NoStatusCallback(NwHostInstance, const void*, NwLaunchStatusCallback,
                                      void*) {
  return kMissingHostEntry;
}
// Releases and event operations share one shape: (instance, value).
std::int32_t NW_CALL NoOperation(NwHostInstance, void*) { return kMissingHostEntry; }

// The table stores every entry as the generic NwHostEntry; converting back to
// the entry's own signature is the documented way to call it.
template <typename Fn>
Fn Entry(const HostServiceTable* services, int index, Fn standIn) noexcept {
  // The table pointer is tested first because indexing a null table would be undefined. The index
  // itself is not checked.
  if (services == nullptr || services->entries[index] == nullptr) return standIn;
  return reinterpret_cast<Fn>(services->entries[index]);
}

}  // namespace

HostEntries HostEntries::Resolve(const HostServiceTable* services) noexcept {
  // Value-initialization nulls every pointer, so a member added to HostEntries without an
  // assignment below would be called through null.
  HostEntries entries{};
  entries.log_message = Entry<nw_log_message_fn>(services, NW_HOST_LOG_MESSAGE, NoLog);
  entries.get_attribute = Entry<nw_get_attribute_fn>(services, NW_HOST_GET_ATTRIBUTE, NoAttribute);
  entries.p2p_register_handler = Entry<nw_p2p_register_handler_fn>(
      services, NW_HOST_P2P_REGISTER_HANDLER, NoRegistration);
  // NoOperation fits here because the registration, client and event types are all void*.
  entries.p2p_unregister_handler = Entry<nw_p2p_unregister_handler_fn>(
      services, NW_HOST_P2P_UNREGISTER_HANDLER, NoOperation);
  entries.p2p_open_client = Entry<nw_p2p_open_client_fn>(services, NW_HOST_P2P_OPEN_CLIENT, NoClient);
  entries.p2p_close_client =
      Entry<nw_p2p_close_client_fn>(services, NW_HOST_P2P_CLOSE_CLIENT, NoOperation);
  entries.p2p_send = Entry<nw_p2p_send_fn>(services, NW_HOST_P2P_SEND, NoSend);
  entries.event_create = Entry<nw_event_create_fn>(services, NW_HOST_EVENT_CREATE, NoEvent);
  entries.event_close = Entry<nw_event_close_fn>(services, NW_HOST_EVENT_CLOSE, NoOperation);
  entries.event_wait = Entry<nw_event_wait_fn>(services, NW_HOST_EVENT_WAIT, NoWait);
  entries.process_launch = Entry<nw_process_launch_fn>(services, NW_HOST_PROCESS_LAUNCH, NoLaunch);
  entries.process_kill = Entry<nw_process_kill_fn>(services, NW_HOST_PROCESS_KILL, NoKill);
  entries.process_set_status_callback = Entry<nw_process_set_status_callback_fn>(
      services, NW_HOST_PROCESS_SET_STATUS_CALLBACK, NoStatusCallback);
  entries.event_set = Entry<nw_event_set_fn>(services, NW_HOST_EVENT_SET, NoOperation);
  // Index 93 is the last slot of the 94-entry table.
  entries.event_reset = Entry<nw_event_reset_fn>(services, NW_HOST_EVENT_RESET, NoOperation);
  return entries;
}

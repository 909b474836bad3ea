// The plug-in's binding to the host: the host's service table and the one
// context object through which every host call is made.
#pragma once

#include <cstdint>

#include "frame/netwarp_abi.h"

// What a host entry that the host left null is taken to have answered: the
// entry's "none" (null) or failure (-1) result.
inline constexpr std::int32_t kMissingHostEntry = -1;

// Holds the host instance value and the host's table; each operation forwards
// to the table entry of the same name with the instance value first (except
// log_message, which takes none). Created by wan_emulation_configure, freed by
// wan_emulation_term; it owns nothing.
class CHostContext {
 public:
  CHostContext(NwHostInstance instance, const HostServiceTable* services) noexcept
      : m_instance(instance), m_services(services) {}

  NwHostInstance m_instance;
  const HostServiceTable* m_services;

  std::int32_t log_message(std::uint32_t classWord, std::int32_t messageId,
                           const void* payload) const {
    auto fn = entry<nw_log_message_fn>(NW_HOST_LOG_MESSAGE);
    return fn ? fn(classWord, messageId, payload) : kMissingHostEntry;
  }
  const char* get_attribute(const char* name) const {
    auto fn = entry<nw_get_attribute_fn>(NW_HOST_GET_ATTRIBUTE);
    return fn ? fn(m_instance, name) : nullptr;
  }
  NwP2PRegistration p2p_register_handler(const char* service, void* reserved,
                                         NwP2PHandler handler) const {
    auto fn = entry<nw_p2p_register_handler_fn>(NW_HOST_P2P_REGISTER_HANDLER);
    return fn ? fn(m_instance, service, reserved, handler) : nullptr;
  }
  std::int32_t p2p_unregister_handler(NwP2PRegistration registration) const {
    auto fn = entry<nw_p2p_unregister_handler_fn>(NW_HOST_P2P_UNREGISTER_HANDLER);
    return fn ? fn(m_instance, registration) : kMissingHostEntry;
  }
  NwP2PClient p2p_open_client(const char* service, const void* launchHandle) const {
    auto fn = entry<nw_p2p_open_client_fn>(NW_HOST_P2P_OPEN_CLIENT);
    return fn ? fn(m_instance, service, launchHandle) : nullptr;
  }
  std::int32_t p2p_close_client(NwP2PClient client) const {
    auto fn = entry<nw_p2p_close_client_fn>(NW_HOST_P2P_CLOSE_CLIENT);
    return fn ? fn(m_instance, client) : kMissingHostEntry;
  }
  std::int32_t p2p_send(NwP2PClient client, const void* message,
                        std::uintptr_t length) const {
    auto fn = entry<nw_p2p_send_fn>(NW_HOST_P2P_SEND);
    return fn ? fn(m_instance, client, message, length) : kMissingHostEntry;
  }
  NwEvent event_create(std::int32_t manualReset) const {
    auto fn = entry<nw_event_create_fn>(NW_HOST_EVENT_CREATE);
    return fn ? fn(m_instance, manualReset) : nullptr;
  }
  std::int32_t event_close(NwEvent event) const {
    auto fn = entry<nw_event_close_fn>(NW_HOST_EVENT_CLOSE);
    return fn ? fn(m_instance, event) : kMissingHostEntry;
  }
  std::int32_t event_wait(NwEvent event, std::uint32_t timeoutMs) const {
    auto fn = entry<nw_event_wait_fn>(NW_HOST_EVENT_WAIT);
    return fn ? fn(m_instance, event, timeoutMs) : kMissingHostEntry;
  }
  std::int32_t process_launch(std::int32_t flags, NwLaunchStatusCallback callback,
                              void* context, const char* executable,
                              const char* commandLine, std::int32_t mode,
                              void* launchHandle, std::uint32_t handleSize) const {
    auto fn = entry<nw_process_launch_fn>(NW_HOST_PROCESS_LAUNCH);
    return fn ? fn(m_instance, flags, callback, context, executable, commandLine,
                   mode, launchHandle, handleSize)
              : kMissingHostEntry;
  }
  std::int32_t process_kill(const void* launchHandle, std::uint32_t timeoutMs,
                            std::int32_t flags) const {
    auto fn = entry<nw_process_kill_fn>(NW_HOST_PROCESS_KILL);
    return fn ? fn(m_instance, launchHandle, timeoutMs, flags) : kMissingHostEntry;
  }
  std::int32_t process_set_status_callback(const void* launchHandle,
                                           NwLaunchStatusCallback callback,
                                           void* context) const {
    auto fn = entry<nw_process_set_status_callback_fn>(
        NW_HOST_PROCESS_SET_STATUS_CALLBACK);
    return fn ? fn(m_instance, launchHandle, callback, context) : kMissingHostEntry;
  }
  std::int32_t event_set(NwEvent event) const {
    auto fn = entry<nw_event_set_fn>(NW_HOST_EVENT_SET);
    return fn ? fn(m_instance, event) : kMissingHostEntry;
  }
  std::int32_t event_reset(NwEvent event) const {
    auto fn = entry<nw_event_reset_fn>(NW_HOST_EVENT_RESET);
    return fn ? fn(m_instance, event) : kMissingHostEntry;
  }

 private:
  // The table stores every entry as the generic NwHostEntry; converting back
  // to the entry's own signature is the documented way to call it.
  template <typename Fn>
  Fn entry(int index) const noexcept {
    return reinterpret_cast<Fn>(m_services->entries[index]);
  }
};

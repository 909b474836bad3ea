// The plug-in's binding to the host: the host's service table and the one
// context object through which every host call is made.
#pragma once

#include <cstdint>

#include "frame/netwarp_abi.h"

// What a host entry that the host left null is taken to have answered: the
// entry's "none" (null) or failure (-1) result.
inline constexpr std::int32_t kMissingHostEntry = -1;

// The host's entries, typed, each resolved once when the plug-in is bound:
// an entry the host left null (or every entry, without a table) is replaced
// by a stand-in that answers the entry's "none" or failure result, so that a
// call is one indirect call and needs no test.
struct HostEntries {
  nw_log_message_fn log_message;
  nw_get_attribute_fn get_attribute;
  nw_p2p_register_handler_fn p2p_register_handler;
  nw_p2p_unregister_handler_fn p2p_unregister_handler;
  nw_p2p_open_client_fn p2p_open_client;
  nw_p2p_close_client_fn p2p_close_client;
  nw_p2p_send_fn p2p_send;
  nw_event_create_fn event_create;
  nw_event_close_fn event_close;
  nw_event_wait_fn event_wait;
  nw_process_launch_fn process_launch;
  nw_process_kill_fn process_kill;
  nw_process_set_status_callback_fn process_set_status_callback;
  nw_event_set_fn event_set;
  nw_event_reset_fn event_reset;

  static HostEntries Resolve(const HostServiceTable* services) noexcept;
};

// Holds the host instance value and the host's table; each operation forwards
// to the table entry of the same name with the instance value first (except
// log_message, which takes none). Created by wan_emulation_configure, freed by
// wan_emulation_term; it owns nothing. The host keeps its table unchanged
// while the plug-in is loaded, so the entries are read once, here.
class CHostContext {
 public:
  CHostContext(NwHostInstance instance, const HostServiceTable* services) noexcept
      : m_instance(instance), m_services(services), m_entries(HostEntries::Resolve(services)) {}

  NwHostInstance m_instance;
  const HostServiceTable* m_services;

  std::int32_t log_message(std::uint32_t classWord, std::int32_t messageId,
                           const void* payload) const {
    return m_entries.log_message(classWord, messageId, payload);
  }
  const char* get_attribute(const char* name) const {
    return m_entries.get_attribute(m_instance, name);
  }
  NwP2PRegistration p2p_register_handler(const char* service, void* reserved,
                                         NwP2PHandler handler) const {
    return m_entries.p2p_register_handler(m_instance, service, reserved, handler);
  }
  std::int32_t p2p_unregister_handler(NwP2PRegistration registration) const {
    return m_entries.p2p_unregister_handler(m_instance, registration);
  }
  NwP2PClient p2p_open_client(const char* service, const void* launchHandle) const {
    return m_entries.p2p_open_client(m_instance, service, launchHandle);
  }
  std::int32_t p2p_close_client(NwP2PClient client) const {
    return m_entries.p2p_close_client(m_instance, client);
  }
  std::int32_t p2p_send(NwP2PClient client, const void* message,
                        std::uintptr_t length) const {
    return m_entries.p2p_send(m_instance, client, message, length);
  }
  NwEvent event_create(std::int32_t manualReset) const {
    return m_entries.event_create(m_instance, manualReset);
  }
  std::int32_t event_close(NwEvent event) const {
    return m_entries.event_close(m_instance, event);
  }
  std::int32_t event_wait(NwEvent event, std::uint32_t timeoutMs) const {
    return m_entries.event_wait(m_instance, event, timeoutMs);
  }
  std::int32_t process_launch(std::int32_t flags, NwLaunchStatusCallback callback,
                              void* context, const char* executable,
                              const char* commandLine, std::int32_t mode,
                              void* launchHandle, std::uint32_t handleSize) const {
    return m_entries.process_launch(m_instance, flags, callback, context, executable,
                                    commandLine, mode, launchHandle, handleSize);
  }
  std::int32_t process_kill(const void* launchHandle, std::uint32_t timeoutMs,
                            std::int32_t flags) const {
    return m_entries.process_kill(m_instance, launchHandle, timeoutMs, flags);
  }
  std::int32_t process_set_status_callback(const void* launchHandle,
                                           NwLaunchStatusCallback callback,
                                           void* context) const {
    return m_entries.process_set_status_callback(m_instance, launchHandle, callback, context);
  }
  std::int32_t event_set(NwEvent event) const {
    return m_entries.event_set(m_instance, event);
  }
  std::int32_t event_reset(NwEvent event) const {
    return m_entries.event_reset(m_instance, event);
  }

 private:
  HostEntries m_entries;
};

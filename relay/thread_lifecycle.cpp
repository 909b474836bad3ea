#include "relay/thread_lifecycle.h"

#include <new>
#include <utility>

#include "frame/exceptions.h"
#include "frame/extension_entry.h"
#include "relay/wan_emulation_process.h"
#include "strandkit.h"

namespace {

constexpr char kForwardedText[] =
    "Wan Emulation: the P2P message passed from controller to \"wan emulation\" process";
constexpr char kNoClientText[] =
    "Wan Emulation: Cannot send the P2P message, because the WanEmulationServiceClient is NULL";

std::int32_t StartFailed(std::int32_t result) {
  wan_emulation_log(WAN_LOG_FAILURE, WAN_MSG_THREAD_INIT_FAILED, NW_LOG_END);
  return result;
}

// Releases, in reverse order of acquisition, what the start made and no slot
// holds. Each value is cleared before its release, so that a release that
// throws leaves nothing to be released twice.
void ReleaseUnheld(const CHostContext* host, NwP2PRegistration& registration,
                   NwP2PClient& client, CWanEmulationProcess*& process) {
  if (NwP2PRegistration held = std::exchange(registration, nullptr))
    host->p2p_unregister_handler(held);
  if (NwP2PClient held = std::exchange(client, nullptr)) host->p2p_close_client(held);
  delete std::exchange(process, nullptr);
}

}  // namespace

extern "C" std::int32_t NW_CALL wan_emulation_thread_init(void) {
  const CHostContext* host = g_hostContext;
  if (host == nullptr) return -1;

  // What the start has made and no slot holds yet. A value leaves here once
  // strandkit has taken it; a store that strandkit refuses, or that throws,
  // has not stored, and what it did not store is released at once, since
  // the end would never find it.
  CWanEmulationProcess* process = nullptr;
  NwP2PRegistration registration = nullptr;
  NwP2PClient client = nullptr;
  try {
    if (g_processSlot != -1) {
      process = new (std::nothrow) CWanEmulationProcess();
      if (process == nullptr) return StartFailed(-1);
      if (process->Launch() < 0) {
        delete std::exchange(process, nullptr);
        return StartFailed(-1);
      }
      // The host reads the handle while a late status may still be emptying
      // the controller's own field, so it gets the handle as it stands.
      char launchHandle[NW_LAUNCH_HANDLE_SIZE];
      process->CopyLaunchHandle(launchHandle);
      client = host->p2p_open_client(kEmulationService, launchHandle);
      registration = host->p2p_register_handler(kEmulationService, nullptr, cbP2PMessage);
    }
    if (mtls_set(g_processSlot, process) >= 0) process = nullptr;
    if (mtls_set(g_handlerSlot, registration) >= 0) registration = nullptr;
    if (mtls_set(g_clientSlot, client) >= 0) client = nullptr;
    ReleaseUnheld(host, registration, client, process);
    return 0;
  } catch (CWanEmulationException* caught) {
    // Whatever already sits in a slot is the end's to release. The exception
    // object stays its thrower's.
    ReleaseUnheld(host, registration, client, process);
    return StartFailed(caught->m_resultCode);
  }
}

extern "C" std::int32_t NW_CALL wan_emulation_thread_term(void) {
  const CHostContext* host = g_hostContext;
  if (host == nullptr) return 0;

  // The process goes first: stopping it ends the traffic that the handler
  // and the client serve.
  delete static_cast<CWanEmulationProcess*>(mtls_get(g_processSlot));
  if (NwP2PRegistration registration = mtls_get(g_handlerSlot))
    host->p2p_unregister_handler(registration);
  if (NwP2PClient client = mtls_get(g_clientSlot)) host->p2p_close_client(client);
  return 0;
}

extern "C" std::int32_t NW_CALL cbP2PMessage(void* /*hostValue*/, const void* message,
                                             std::uintptr_t length) {
  const CHostContext* host = g_hostContext;
  if (host == nullptr) return kP2PNoClient;

  NwP2PClient client = mtls_get(g_clientSlot);
  if (client == nullptr) {
    wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_TEXT, kNoClientText, NW_LOG_END);
    return kP2PNoClient;
  }
  wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_TEXT, kForwardedText, NW_LOG_END);
  return host->p2p_send(client, message, length);
}

#include "relay/thread_lifecycle.h"

#include <exception>
#include <new>
#include <utility>

#include "frame/exceptions.h"
#include "frame/extension_entry.h"
#include "relay/wan_emulation_process.h"
#include "strandkit/strandkit.h"

namespace {

constexpr char kForwardedText[] =
    "Wan Emulation: the P2P message passed from controller to \"wan emulation\" process";
constexpr char kNoClientText[] =
    "Wan Emulation: Cannot send the P2P message, because the WanEmulationServiceClient is NULL";

std::int32_t StartFailed(std::int32_t result) {
  wan_emulation_log(WAN_LOG_FAILURE, WAN_MSG_THREAD_INIT_FAILED, NW_LOG_END);
  return result;
}

// Runs every step of a teardown, also past one that throws, and keeps the
// first exception for the caller to pass on once all steps have run.
class Teardown {
 public:
  template <typename Step>
  void Run(Step&& step) {
    try {
      step();
    } catch (...) {
      if (!first_) first_ = std::current_exception();
    }
  }
  std::exception_ptr First() const { return first_; }
  void PassOn() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

// Releases, in reverse order of acquisition, what the start made and no slot
// holds. Each value is cleared before its release, so that nothing is
// released twice, and every release is tried; the first exception comes back
// to the caller, who decides whether it goes on.
std::exception_ptr ReleaseUnheld(const CHostContext* host, NwP2PRegistration& registration,
                                 NwP2PClient& client, CWanEmulationProcess*& process) {
  Teardown teardown;
  teardown.Run([&] {
    if (NwP2PRegistration held = std::exchange(registration, nullptr))
      host->p2p_unregister_handler(held);
  });
  teardown.Run([&] {
    if (NwP2PClient held = std::exchange(client, nullptr)) host->p2p_close_client(held);
  });
  teardown.Run([&] { delete std::exchange(process, nullptr); });
  return teardown.First();
}

// Takes the calling thread's value in `slot` into `value`, and out of the
// slot: a host that runs its load threads on pooled OS threads may start
// another load thread on this one, and a start that fails before its stores
// must not leave the end the values of a thread that already ended. The value
// is the caller's to release even when clearing the slot throws.
template <typename T>
void TakeSlot(std::int32_t slot, T& value) {
  value = static_cast<T>(mtls_get(slot));
  if (value != nullptr) mtls_set(slot, nullptr);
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
    // A release that throws is handled like any other exception of the start.
    if (std::exception_ptr failed = ReleaseUnheld(host, registration, client, process))
      std::rethrow_exception(failed);
    return 0;
  } catch (CWanEmulationException* caught) {
    // Whatever already sits in a slot is the end's to release. The exception
    // object stays its thrower's. The start's outcome is the caught
    // exception's code, whatever a release throws on the way.
    static_cast<void>(ReleaseUnheld(host, registration, client, process));
    return StartFailed(caught->m_resultCode);
  } catch (...) {
    // The host's own exceptions are the host's to handle; it gets them as
    // they were thrown, but without what it could no longer release.
    static_cast<void>(ReleaseUnheld(host, registration, client, process));
    throw;
  }
}

extern "C" std::int32_t NW_CALL wan_emulation_thread_term(void) {
  const CHostContext* host = g_hostContext;
  if (host == nullptr) return 0;

  // Every value leaves its slot before its release, and every release runs
  // even when an earlier one throws; the first exception then goes on. The
  // process goes first: stopping it ends the traffic that the handler and
  // the client serve.
  CWanEmulationProcess* process = nullptr;
  NwP2PRegistration registration = nullptr;
  NwP2PClient client = nullptr;
  Teardown teardown;
  teardown.Run([&] { TakeSlot(g_processSlot, process); });
  teardown.Run([&] { TakeSlot(g_handlerSlot, registration); });
  teardown.Run([&] { TakeSlot(g_clientSlot, client); });
  teardown.Run([&] { delete process; });
  teardown.Run([&] {
    if (registration != nullptr) host->p2p_unregister_handler(registration);
  });
  teardown.Run([&] {
    if (client != nullptr) host->p2p_close_client(client);
  });
  teardown.PassOn();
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

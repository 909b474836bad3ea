// Controls one companion WAN emulation process: launch through the host,
// wait for its readiness, follow its launch statuses, stop it on destruction.
#pragma once

#include <cstdint>

#include "frame/netwarp_abi.h"

inline constexpr std::int32_t WAN_PROCESS_READY = 0;
inline constexpr std::int32_t WAN_PROCESS_DOWN = 1;

inline constexpr const char kEmulationExecutable[] = "gx_wan_emulation.exe";
inline constexpr const char kControllerHostAttribute[] = "controllerhost";
inline constexpr std::uint32_t kLaunchWaitMs = 120000;
inline constexpr std::uint32_t kKillTimeoutMs = 60000;
inline constexpr std::size_t kCommandLineArea = 4096;
// Launch's own refusal, before any launch call, of a "controllerhost" text that
// could change the command line (a quote, a backslash, a control character) or
// that would not fit it.
inline constexpr std::int32_t kLaunchRefusedControllerHost = -1000;

// [status-thread] Handed to process_launch with the controller as context.
extern "C" void NW_CALL cbLaunchStatus(std::int32_t status, void* context);

// One per load thread, owned by that thread's process slot. Construction,
// Launch, Kill and destruction run on the load thread; OnLaunchStatus runs on
// the host's status thread.
class CWanEmulationProcess {
 public:
  CWanEmulationProcess();
  ~CWanEmulationProcess();
  CWanEmulationProcess(const CWanEmulationProcess&) = delete;
  CWanEmulationProcess& operator=(const CWanEmulationProcess&) = delete;

  // 0 when the process was started (and, with a trigger, the trigger fired in
  // time); the negative result of process_launch; -1 when the wait failed;
  // kLaunchRefusedControllerHost when the command line could not be built.
  std::int32_t Launch();
  void Kill();
  void OnLaunchStatus(std::int32_t status);

  std::int32_t m_state;
  char m_launchHandle[NW_LAUNCH_HANDLE_SIZE];
  NwEvent m_launchTrigger;
};

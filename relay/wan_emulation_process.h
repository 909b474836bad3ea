// Controls one companion WAN emulation process: launch through the host,
// wait for its readiness, follow its launch statuses, stop it on destruction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame/netwarp_abi.h"

inline constexpr std::int32_t WAN_PROCESS_READY = 0;
inline constexpr std::int32_t WAN_PROCESS_DOWN = 1;

inline constexpr const char kEmulationExecutable[] = "gx_wan_emulation.exe";
inline constexpr const char kControllerHostAttribute[] = "controllerhost";
inline constexpr std::uint32_t kLaunchWaitMs = 120000;
inline constexpr std::uint32_t kKillTimeoutMs = 60000;
inline constexpr std::size_t kCommandLineArea = 4096;
// The longest "controllerhost" text whose command line, terminating zero
// included, still fits kCommandLineArea.
inline constexpr std::size_t kControllerHostMaxLength = 4000;
// Launch's own refusal, before any launch call, of a "controllerhost" text that
// could change the command line (a quote, a backslash, a control character) or
// that would not fit it.
inline constexpr std::int32_t kLaunchRefusedControllerHost = -1000;

// [status-thread] Handed to process_launch with the controller as context.
extern "C" void NW_CALL cbLaunchStatus(std::int32_t status, void* context);

// One per load thread, owned by that thread's process slot. Construction,
// Launch, Kill and destruction run on the load thread; OnLaunchStatus runs on
// the host's status thread.
//
// m_state and the first byte of m_launchHandle are written by both threads,
// so every access to them from this class is atomic (through std::atomic_ref,
// which keeps the plain field types). Code outside the class that reads them
// while the status callback is attached races with the status thread.
class CWanEmulationProcess {
 public:
  CWanEmulationProcess();
  // A host call that throws here does not cut the teardown short: the later
  // steps still run, and the first exception then goes on to the caller (the
  // per-thread start or end that destroys the controller).
  ~CWanEmulationProcess() noexcept(false);
  CWanEmulationProcess(const CWanEmulationProcess&) = delete;
  CWanEmulationProcess& operator=(const CWanEmulationProcess&) = delete;

  // 0 when the process was started (and, with a trigger, the trigger fired in
  // time); the negative result of process_launch; -1 when the wait failed;
  // kLaunchRefusedControllerHost when the command line could not be built.
  std::int32_t Launch();
  // Detaches the status callback and stops the process while the handle is
  // not empty; empties the handle once the process is stopped.
  void Kill();
  void OnLaunchStatus(std::int32_t status);
  // [load-thread] The handle as it stands, for handing to the host while a
  // status may still be emptying the field itself.
  void CopyLaunchHandle(char (&copy)[NW_LAUNCH_HANDLE_SIZE]) const;

  std::int32_t m_state;
  char m_launchHandle[NW_LAUNCH_HANDLE_SIZE];
  NwEvent m_launchTrigger;

 private:
  bool HandleIsEmpty() const;
  // [status-thread] and [load-thread]
  void EmptyHandle();
  void StoreState(std::int32_t state);
  void DetachStatusCallback();

  // The handle exactly as process_launch filled it. A status may empty
  // m_launchHandle at any time, yet the host still needs the launch's name to
  // detach it; the host identifies a launch by these bytes, not by their
  // address. Load thread only.
  char m_launchName[NW_LAUNCH_HANDLE_SIZE];
  // The first byte a status found in m_launchHandle when it emptied it, so
  // that the load thread can still complete m_launchName when a status got in
  // between process_launch filling the handle and Launch copying it.
  std::atomic<char> m_emptiedFirstByte;
  // A launch call succeeded and its status callback has not been detached
  // yet. Load thread only.
  bool m_statusCallbackHeld;
};

#include "relay/wan_emulation_process.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string_view>

#include "frame/extension_entry.h"
#include "frame/host_services.h"

// The status thread and the load thread share m_state and the handle's first
// byte; atomic_ref lets them stay plain fields of the documented layout, but
// only if the fields are aligned for it and the access takes no lock.
static_assert(alignof(std::int32_t) >= std::atomic_ref<std::int32_t>::required_alignment);
static_assert(alignof(char) >= std::atomic_ref<char>::required_alignment);
static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);
static_assert(std::atomic_ref<char>::is_always_lock_free);
static_assert(std::atomic<char>::is_always_lock_free);

namespace {

// The command line is this prefix, the controller host and this suffix:
//   -usr "..\dat\gx_wan_emulation.usr" -controllerhost "<host>" -monitor_parent -no_drv_log -no_exception
constexpr std::string_view kCommandLinePrefix =
    "-usr \"..\\dat\\gx_wan_emulation.usr\" -controllerhost \"";
constexpr std::string_view kCommandLineSuffix = "\" -monitor_parent -no_drv_log -no_exception";
static_assert(kCommandLinePrefix.size() + kCommandLineSuffix.size() == 95);
static_assert(kCommandLinePrefix.size() + kControllerHostMaxLength + kCommandLineSuffix.size() +
                  1 ==
              kCommandLineArea);

constexpr std::int32_t kManualResetEvent = 1;
constexpr std::int32_t kLaunchFlags = 0;
constexpr std::int32_t kLaunchMode = 3;
constexpr std::int32_t kKillFlags = 0;
constexpr std::int32_t kWaitFailed = -1;

constexpr char kLaunchOperation[] = "start the 'wan emulation' process";
constexpr char kKillOperation[] = "to kill the 'wan emulation' process";
constexpr char kTriggerFiredText[] = "WAN Emulation: the launch trigger was fired";
constexpr char kSetTriggerText[] = "WAN Emulation: set launch trigger";
constexpr char kReadyText[] = "WAN Emulation: cbLaunchStatus called with LNCH_STATUS_READY";
constexpr char kKilledText[] = "WAN Emulation: cbLaunchStatus called with LNCH_STATUS_KILLED";
constexpr char kOtherStatusText[] = "WAN Emulation: cbLaunchStatus called with status %ld";

// The text goes between two double quotes of a Windows-style command line: a
// quote or a backslash could close that argument and smuggle options of its
// own into the emulation process, and a control character could end or split
// the line. What remains covers host names, IPv4 and IPv6 literals (brackets
// and colons included) and a port.
bool IsSafeControllerHost(std::string_view host) {
  if (host.size() > kControllerHostMaxLength) return false;
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

void ComposeCommandLine(std::string_view host, char (&line)[kCommandLineArea]) {
  char* at = line;
  for (const std::string_view piece : {kCommandLinePrefix, host, kCommandLineSuffix}) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  *at = '\0';
}

}  // namespace

extern "C" void NW_CALL cbLaunchStatus(std::int32_t status, void* context) {
  if (context == nullptr) return;
  static_cast<CWanEmulationProcess*>(context)->OnLaunchStatus(status);
}

CWanEmulationProcess::CWanEmulationProcess()
    : m_state(WAN_PROCESS_DOWN),
      m_launchHandle{},
      m_launchTrigger(nullptr),
      m_launchName{},
      m_emptiedFirstByte(0),
      m_statusCallbackHeld(false) {
  // Whatever the host answers is kept, null included: null means no trigger.
  m_launchTrigger = g_hostContext->event_create(kManualResetEvent);
}

CWanEmulationProcess::~CWanEmulationProcess() noexcept(false) {
  // A host call that throws is taken not to have done its work. The teardown
  // goes on past it and only then lets the first exception go on; a detach or
  // a close that threw is tried once more, since a status reaching a freed
  // controller, or an event left open, is worse than a repeated call. A kill
  // is never repeated: stopping the same launch twice is the host's to
  // refuse, not ours to risk.
  std::exception_ptr first;
  auto step = [&first](auto&& action) {
    try {
      action();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  step([this] { Kill(); });
  for (int pass = 0; pass < 2 && (pass == 0 || first); ++pass) {
    // Kill leaves the callback attached when a status or a failed wait had
    // already emptied the handle, or when its own detach threw; the host may
    // still report on that launch, so it is detached here, before the
    // trigger and this object go away.
    step([this] {
      if (m_statusCallbackHeld) DetachStatusCallback();
    });
    step([this] {
      if (m_launchTrigger == nullptr) return;
      g_hostContext->event_close(m_launchTrigger);
      m_launchTrigger = nullptr;
    });
  }
  StoreState(WAN_PROCESS_DOWN);
  if (first) std::rethrow_exception(first);
}

std::int32_t CWanEmulationProcess::Launch() {
  const char* host = g_hostContext->get_attribute(kControllerHostAttribute);
  const std::string_view controllerHost = host != nullptr ? host : "";

  if (!IsSafeControllerHost(controllerHost)) {
    wan_emulation_log(WAN_LOG_LAUNCH_FAILURE, WAN_MSG_OPERATION_FAILED, kLaunchOperation,
                      static_cast<long>(kLaunchRefusedControllerHost), NW_LOG_END);
    EmptyHandle();
    return kLaunchRefusedControllerHost;
  }
  char commandLine[kCommandLineArea];
  ComposeCommandLine(controllerHost, commandLine);

  // Only a status that comes after this reset may end the wait below.
  if (m_launchTrigger != nullptr) g_hostContext->event_reset(m_launchTrigger);

  const std::int32_t result = g_hostContext->process_launch(
      kLaunchFlags, cbLaunchStatus, this, kEmulationExecutable, commandLine, kLaunchMode,
      m_launchHandle, NW_LAUNCH_HANDLE_SIZE);
  if (result < 0) {
    wan_emulation_log(WAN_LOG_LAUNCH_FAILURE, WAN_MSG_OPERATION_FAILED, kLaunchOperation,
                      static_cast<long>(result), NW_LOG_END);
    EmptyHandle();
    return result;
  }

  // From here on the host may report at any time, and a status may already
  // have emptied the handle; only the first byte is ever written after
  // process_launch returns, so the rest is copied as it stands.
  std::memcpy(m_launchName + 1, m_launchHandle + 1, NW_LAUNCH_HANDLE_SIZE - 1);
  char firstByte = std::atomic_ref<char>(m_launchHandle[0]).load(std::memory_order_acquire);
  if (firstByte == '\0') firstByte = m_emptiedFirstByte.load(std::memory_order_relaxed);
  m_launchName[0] = firstByte;
  m_statusCallbackHeld = true;

  if (m_launchTrigger == nullptr) return 0;

  if (g_hostContext->event_wait(m_launchTrigger, kLaunchWaitMs) != 0) {
    StoreState(WAN_PROCESS_DOWN);
    EmptyHandle();
    return kWaitFailed;
  }
  wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_TEXT, kTriggerFiredText, NW_LOG_END);
  return 0;
}

void CWanEmulationProcess::Kill() {
  if (HandleIsEmpty()) return;
  DetachStatusCallback();
  // A status that came in before the detach took hold may have emptied the
  // handle; there is then no launch left to stop under that name.
  if (HandleIsEmpty()) return;
  const std::int32_t result =
      g_hostContext->process_kill(m_launchHandle, kKillTimeoutMs, kKillFlags);
  if (result != 0) {
    wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_OPERATION_FAILED, kKillOperation,
                      static_cast<long>(result), NW_LOG_END);
    return;
  }
  EmptyHandle();
}

void CWanEmulationProcess::OnLaunchStatus(std::int32_t status) {
  // For 4 and 16 the state and the handle are final before the trigger is
  // set: the woken Launch returns at once and its caller reads them. Setting
  // the trigger is the last touch of this object, which may be on its way to
  // destruction as soon as Launch returns (the destructor's detach waits for
  // this call to finish).
  switch (static_cast<std::uint32_t>(status)) {
    case LNCH_STATUS_EXITED:
    case LNCH_STATUS_CRASHED:
      wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_LAUNCH_STATUS, NW_LOG_END);
      StoreState(WAN_PROCESS_DOWN);
      EmptyHandle();
      break;
    case LNCH_STATUS_START_FAILED:
      wan_emulation_log(WAN_LOG_FAILURE, WAN_MSG_LAUNCH_STATUS, NW_LOG_END);
      StoreState(WAN_PROCESS_DOWN);
      if (m_launchTrigger != nullptr) {
        EmptyHandle();
        wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_TEXT, kSetTriggerText, NW_LOG_END);
        g_hostContext->event_set(m_launchTrigger);
      }
      break;
    case LNCH_STATUS_KILLED:
      wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_TEXT, kKilledText, NW_LOG_END);
      StoreState(WAN_PROCESS_DOWN);
      EmptyHandle();
      break;
    case LNCH_STATUS_READY:
      wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_TEXT, kReadyText, NW_LOG_END);
      StoreState(WAN_PROCESS_READY);
      if (m_launchTrigger != nullptr) {
        wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_TEXT, kSetTriggerText, NW_LOG_END);
        g_hostContext->event_set(m_launchTrigger);
      }
      break;
    default:
      wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_TEXT, kOtherStatusText, static_cast<long>(status),
                        NW_LOG_END);
      break;
  }
}

bool CWanEmulationProcess::HandleIsEmpty() const {
  // atomic_ref needs a mutable referent; the load itself writes nothing.
  char& first = const_cast<char&>(m_launchHandle[0]);
  return std::atomic_ref<char>(first).load(std::memory_order_acquire) == '\0';
}

void CWanEmulationProcess::CopyLaunchHandle(char (&copy)[NW_LAUNCH_HANDLE_SIZE]) const {
  // A status writes only the first byte; the rest is the host's, written by
  // process_launch on this thread.
  std::memcpy(copy + 1, m_launchHandle + 1, sizeof copy - 1);
  copy[0] = std::atomic_ref<char>(const_cast<char&>(m_launchHandle[0]))
                .load(std::memory_order_acquire);
}

void CWanEmulationProcess::EmptyHandle() {
  std::atomic_ref<char> first(m_launchHandle[0]);
  const char previous = first.load(std::memory_order_relaxed);
  if (previous == '\0') return;
  // Saved before the zero is published: whoever sees the zero also sees the
  // byte it replaced.
  m_emptiedFirstByte.store(previous, std::memory_order_relaxed);
  first.store('\0', std::memory_order_release);
}

void CWanEmulationProcess::StoreState(std::int32_t state) {
  std::atomic_ref<std::int32_t>(m_state).store(state, std::memory_order_release);
}

void CWanEmulationProcess::DetachStatusCallback() {
  // The copy, never m_launchHandle itself: the host reads the name it is given
  // while a status may still be emptying the live handle.
  const void* name = m_statusCallbackHeld ? m_launchName : m_launchHandle;
  g_hostContext->process_set_status_callback(name, nullptr, nullptr);
  m_statusCallbackHeld = false;
}

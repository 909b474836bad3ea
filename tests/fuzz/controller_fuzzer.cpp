// libFuzzer target: one input is one life of an emulation process controller,
// either on its own (construction, Launch, destruction) or through the
// plug-in's whole life (configure, init, per-thread start, messages,
// per-thread end, term), against the recording fake host. The input scripts
// the host's results, the "controllerhost" and "gx_dat_dir" texts, host calls
// that fail, and launch statuses that the host's status thread delivers at
// chosen calls (during Launch, during destruction), either at once or while
// the load thread goes on.
//
// After each life the host must have seen no breach of its contract, and hold
// no status callback, event, client or registration; anything else aborts, so
// that libFuzzer keeps the input. Every life builds its own fake host (whose
// status thread ends with it) and puts the plug-in's globals back to their
// values at load, so nothing carries over from one input to the next.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "failure_results.h"
#include "fake_host.h"
#include "plugin_state.h"
#include "frame/extension_entry.h"
#include "relay/thread_lifecycle.h"
#include "relay/wan_emulation_process.h"

namespace {

using fakehost::Call;
using fakehost::Entry;
using fakehost::FakeHost;

constexpr std::size_t kMaxScriptedCalls = 48;
constexpr std::size_t kMaxText = 5000;


[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "controller fuzzer: %s\n", what.c_str());
  std::abort();
}

std::int32_t PickStatus(FuzzedDataProvider& input) {
  // Mostly the statuses the controller knows, sometimes any value.
  static constexpr std::int32_t kKnown[] = {
      static_cast<std::int32_t>(LNCH_STATUS_EXITED), static_cast<std::int32_t>(LNCH_STATUS_START_FAILED),
      static_cast<std::int32_t>(LNCH_STATUS_KILLED), static_cast<std::int32_t>(LNCH_STATUS_READY),
      static_cast<std::int32_t>(LNCH_STATUS_CRASHED)};
  if (input.ConsumeIntegralInRange<int>(0, 7) == 0) return input.ConsumeIntegral<std::int32_t>();
  return kKnown[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kKnown) - 1)];
}

// A failure of a host entry, made from the input's code as far as the entry's
// contract allows; strandkit's and textdesk's failures are left to the
// fault-injection harness, which accounts for what they lose.
std::optional<std::intptr_t> HostFailure(Entry entry, std::int32_t code) {
  if (!fakehost::FailureResultOf(entry).hostEntry) return std::nullopt;
  return fakehost::FailureFrom(entry, code);
}

struct CallScript {
  bool fail = false;
  std::int32_t code = -1;
  std::optional<std::int32_t> status;  // reported when the load thread makes the call
  bool waitForDelivery = false;
};

void CheckHost(const FakeHost& host, bool wholeLife) {
  for (const std::string& violation : host.violations()) Finding("host: " + violation);
  if (!host.heldStatusContexts().empty()) Finding("a status callback is still held");
  if (host.undetachedLaunches() != 0) Finding("a launch was neither detached nor killed");
  if (host.liveEvents() != 0) Finding("an event was not closed");
  if (wholeLife && host.liveClients() != 0) Finding("a P2P client was not closed");
  if (wholeLife && host.liveRegistrations() != 0) Finding("a registration was not ended");
}

void Life(FuzzedDataProvider& input) {
  fakehost::ResetPluginState();
  FakeHost host;
  fakehost::Script& script = host.script;

  const bool wholeLife = input.ConsumeBool();
  if (input.ConsumeIntegralInRange<int>(0, 7) != 0)
    script.attributes["controllerhost"] = input.ConsumeRandomLengthString(kMaxText);
  if (input.ConsumeIntegralInRange<int>(0, 7) != 0)
    script.attributes["gx_dat_dir"] = input.ConsumeRandomLengthString(kMaxText);
  script.createEvents = input.ConsumeIntegralInRange<int>(0, 5) != 0;
  // A real wait, if any, is a short one: the statuses that end it come from
  // the script, never from the clock.
  if (input.ConsumeBool())
    script.eventWaitResult = input.ConsumeBool() ? 0 : input.ConsumeIntegral<std::int32_t>();
  script.waitCapMs = input.ConsumeIntegralInRange<std::uint32_t>(0, 2);
  script.launchResult = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int32_t>(0, 3)
                                            : input.ConsumeIntegral<std::int32_t>();
  const std::size_t statusCount = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < statusCount; ++i) script.statusesAfterLaunch.push_back(PickStatus(input));
  script.statusesBeforeLaunchReturns = input.ConsumeBool();
  script.killResult = input.ConsumeBool() ? 0 : input.ConsumeIntegral<std::int32_t>();
  script.sendResult = input.ConsumeIntegral<std::int32_t>();
  script.openClients = input.ConsumeIntegralInRange<int>(0, 5) != 0;
  script.registerHandlers = input.ConsumeIntegralInRange<int>(0, 5) != 0;
  script.addResourceResult = input.ConsumeBool() ? 0 : -2;
  script.removeResourceResult = input.ConsumeBool() ? 0 : -5;
  const int messages = input.ConsumeIntegralInRange<int>(0, 3);

  // What happens at each of the first calls, in the order the log numbers them.
  std::vector<CallScript> calls(input.ConsumeIntegralInRange<std::size_t>(0, kMaxScriptedCalls));
  for (CallScript& call : calls) {
    const int kind = input.ConsumeIntegralInRange<int>(0, 5);
    if (kind == 1) {
      call.fail = true;
      call.code = input.ConsumeIntegral<std::int32_t>();
    } else if (kind >= 4) {
      call.status = PickStatus(input);
      call.waitForDelivery = input.ConsumeBool();
    }
  }

  const std::thread::id loadThread = std::this_thread::get_id();
  std::atomic<std::size_t> next{0};
  // The controller of the moment, for naming its launch when reporting.
  std::atomic<void*> controller{nullptr};
  static thread_local const CallScript* t_current = nullptr;
  script.onCall = [&](const Call& call) {
    const std::size_t index = next++;
    t_current = index < calls.size() ? &calls[index] : nullptr;
    if (call.entry == Entry::ProcessLaunch) controller = reinterpret_cast<void*>(call.args[2]);
    // Statuses are posted from the load thread only: a status thread that
    // waited for its own delivery would wait for ever.
    if (t_current == nullptr || !t_current->status || call.thread != loadThread) return;
    const std::string handle = host.launchHandleOf(controller.load());
    if (handle.empty()) return;
    host.postStatus(handle, *t_current->status);
    if (t_current->waitForDelivery) host.drainStatuses();
  };
  script.override = [&](const Call& call) -> std::optional<std::intptr_t> {
    const CallScript* current = t_current;
    t_current = nullptr;
    if (current == nullptr || !current->fail) return std::nullopt;
    return HostFailure(call.entry, current->code);
  };

  const ExtensionDescriptor* descriptor = wan_emulation_configure(host.instance(), host.table());
  if (wholeLife) {
    if (descriptor->init() != 0) Finding("init did not give 0");
    const std::int32_t start = descriptor->thread_init();
    (void)start;
    for (int m = 0; m < messages; ++m) {
      const std::string message = "delay " + std::to_string(m);
      cbP2PMessage(nullptr, message.data(), message.size());
    }
    if (descriptor->thread_term() != 0) Finding("thread_term did not give 0");
    if (descriptor->term() != 0) Finding("term did not give 0");
  } else {
    auto* process = new CWanEmulationProcess();
    const std::int32_t launched = process->Launch();
    if (launched > 0) Finding("Launch gave a positive result");
    if (input.ConsumeBool()) process->Kill();
    delete process;
  }
  host.drainStatuses();
  script.onCall = nullptr;
  script.override = nullptr;
  CheckHost(host, wholeLife);
  fakehost::ResetPluginState();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Life(input);
  return 0;
}

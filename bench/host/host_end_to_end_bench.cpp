// Wall time of whole runs with real emulation processes: 256 load threads
// through netwarp-host's run (plug-in loaded, init, thread_init, relayed
// messages, thread_term, term), against the same children spawned, hand-shaken,
// sent the same messages and stopped from as many threads without the plug-in.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "channel/plugin_command.h"
#include "channel/protocol.h"
#include "host/load_driver.h"

namespace {

// Each run must deliver 256 × 20 = 5120 messages in both benchmarks, so their times cover the same
// load.
constexpr int kThreads = 256;
constexpr int kMessages = 20;

nwhost::HostSettings Settings() {
  nwhost::HostSettings settings;
  settings.keepLaunchRecords = true;
  return settings;
}

void BM_EndToEndThroughPlugin(benchmark::State& state) {
  nwhost::RunOptions options;
  options.threads = kThreads;
  options.messages = kMessages;
  options.host = Settings();
  double startP50 = 0, startMax = 0, stopP50 = 0, stopMax = 0;
  for (auto _ : state) {
    const nwhost::RunReport report = nwhost::RunLoad(options);
    startP50 += report.startMedianMs;
    startMax += report.startMaxMs;
    stopP50 += report.stopMedianMs;
    stopMax += report.stopMaxMs;
    // A run that lost messages or left a process behind would look faster than it is, so it is
    // reported as an error rather than timed. SkipWithError does not leave the loop by itself,
    // hence the break.
    if (report.messagesAcknowledged != static_cast<std::uint64_t>(kThreads * kMessages) ||
        report.processesLeft != 0) {
      state.SkipWithError(("incomplete run: " + report.error).c_str());
      break;
    }
  }
  // The counters are means over the iterations. With Iterations(1) below, that is the single run's
  // own figure, and the nine repetitions show the spread.
  const auto perRun = static_cast<double>(state.iterations());
  state.counters["start_p50_ms"] = startP50 / perRun;
  state.counters["start_max_ms"] = startMax / perRun;
  state.counters["stop_p50_ms"] = stopP50 / perRun;
  state.counters["stop_max_ms"] = stopMax / perRun;
}
// Real time is used because the work happens in other threads and processes, which the CPU time of
// the benchmark's thread would miss.
BENCHMARK(BM_EndToEndThroughPlugin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(9);

// What the status callback needs to wake its load thread. It lives on that thread's stack, so it
// must outlast every callback that is handed its address.
struct Started {
  nwhost::HostRuntime* runtime = nullptr;
  NwEvent event = nullptr;
};
// A failed start sets the event just as readiness does, so the load thread wakes at once instead
// of sitting out its 120 s wait. Other statuses are ignored.
void NW_CALL OnStatus(std::int32_t status, void* context) {
  auto* started = static_cast<Started*>(context);
  if (static_cast<std::uint32_t>(status) == LNCH_STATUS_READY ||
      static_cast<std::uint32_t>(status) == LNCH_STATUS_START_FAILED) {
    reinterpret_cast<nw_event_set_fn>(started->runtime->table()->entries[NW_HOST_EVENT_SET])(
        started->runtime->instance(), started->event);
  }
}

void BM_EndToEndBaseline(benchmark::State& state) {
  for (auto _ : state) {
    // Built inside the timed loop, so the host's set-up and tear-down count towards each
    // iteration.
    nwhost::HostRuntime runtime(Settings());
    const HostServiceTable* t = runtime.table();
    NwHostInstance instance = runtime.instance();
    auto entry = [t](int index) { return t->entries[index]; };
    std::atomic<std::uint64_t> acknowledged{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        Started started{&runtime, nullptr};
        // The event must exist before the launch, since OnStatus may use it as soon as the child
        // reports.
        started.event = reinterpret_cast<nw_event_create_fn>(entry(NW_HOST_EVENT_CREATE))(instance, 1);
        char handle[NW_LAUNCH_HANDLE_SIZE];
        reinterpret_cast<nw_process_launch_fn>(entry(NW_HOST_PROCESS_LAUNCH))(
            instance, 0, OnStatus, &started, "gx_wan_emulation.exe",
            nwchan::PluginCommandLine("localhost").c_str(),
            3, handle, NW_LAUNCH_HANDLE_SIZE);
        // The result is not examined: a child that failed or timed out has to show up in the
        // acknowledged count after the join.
        reinterpret_cast<nw_event_wait_fn>(entry(NW_HOST_EVENT_WAIT))(instance, started.event, 120000);
        NwP2PClient client = reinterpret_cast<nw_p2p_open_client_fn>(entry(NW_HOST_P2P_OPEN_CLIENT))(
            instance, nwchan::kServiceName, handle);
        char message[96];
        for (int m = 0; m < kMessages; ++m) {
          // The length leaves out the terminating zero, which is not sent: message 19 has 23
          // characters, well within the 96-byte buffer.
          const int length = std::snprintf(message, sizeof message, "# controller message %d", m);
          if (reinterpret_cast<nw_p2p_send_fn>(entry(NW_HOST_P2P_SEND))(instance, client, message,
                                                                        static_cast<std::uintptr_t>(length)) == 0) {
            // Relaxed order is enough because the joins make every increment visible before the
            // total is read.
            acknowledged.fetch_add(1, std::memory_order_relaxed);
          }
        }
        // Detaches OnStatus before the kill, as `started` and its event are about to go away.
        reinterpret_cast<nw_process_set_status_callback_fn>(entry(NW_HOST_PROCESS_SET_STATUS_CALLBACK))(
            instance, handle, nullptr, nullptr);
        reinterpret_cast<nw_process_kill_fn>(entry(NW_HOST_PROCESS_KILL))(instance, handle, 60000, 0);
        reinterpret_cast<nw_p2p_close_client_fn>(entry(NW_HOST_P2P_CLOSE_CLIENT))(instance, client);
        reinterpret_cast<nw_event_close_fn>(entry(NW_HOST_EVENT_CLOSE))(instance, started.event);
      });
    }
    for (auto& thread : threads) thread.join();
    if (acknowledged.load() != static_cast<std::uint64_t>(kThreads * kMessages) ||
        runtime.RunningProcessCount() != 0) {
      state.SkipWithError("incomplete baseline run");
      break;
    }
  }
}
BENCHMARK(BM_EndToEndBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nwbench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio needs the results of both benchmarks, so it comes after the run. It does not affect
  // the exit code.
  reporter.PrintRatio("BM_EndToEndThroughPlugin", "BM_EndToEndBaseline", 1.1, true);
  benchmark::Shutdown();
  return 0;
}

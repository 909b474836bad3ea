// The plug-in's own cost per forwarded message and per load-thread start and
// end, against an in-process host that answers at once; and the heap a load
// thread holds in the plug-in.
//
//   host_plugin_bench                 Google Benchmark runs, ratios, heap figures
//   host_plugin_bench --loops N       the pairs' bodies N times each, for
//                                     callgrind instruction counts
//                                     (bench/host/callgrind_ratios.sh)
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "bench_support.h"
#include "instant_host.h"

// Heap bytes the calling thread took outside host entries and has not given
// back: what the plug-in (and what it calls, strandkit included) holds.
thread_local long t_heapHeld = 0;

namespace {
__attribute__((noinline)) void* CountedAlloc(std::size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p != nullptr && !instant::InHost()) t_heapHeld += static_cast<long>(malloc_usable_size(p));
  return p;
}
__attribute__((noinline)) void CountedFree(void* p) {
  if (p == nullptr) return;
  if (!instant::InHost()) t_heapHeld -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = CountedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = CountedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }


namespace {

int g_instanceValue = 0;
constexpr char kMessage[] = "controller message 17 of load thread 3";
constexpr std::size_t kMessageLength = sizeof kMessage - 1;
constexpr char kService[] = "MWanEmulationService";
constexpr char kExecutable[] = "gx_wan_emulation.exe";

const ExtensionDescriptor* Plugin() {
  static const ExtensionDescriptor* descriptor = [] {
    instant::SetDataDir(nwbench::ProgramDir() + "/../data");
    const std::string path = nwbench::ProgramDir() + "/libnetwarp.so";
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
      std::exit(1);
    }
    auto configure = reinterpret_cast<NwConfigureFn>(::dlsym(library, NW_CONFIGURE_SYMBOL));
    const ExtensionDescriptor* d = configure(&g_instanceValue, instant::Table());
    d->init();
    return d;  // stays loaded for the life of the program
  }();
  return descriptor;
}

template <typename Fn>
Fn Entry(int index) {
  return reinterpret_cast<Fn>(instant::Table()->entries[index]);
}

// The host calls a load thread's start and end make, without the plug-in.
struct DirectContext {
  NwEvent event = nullptr;
};
void NW_CALL DirectStatus(std::int32_t status, void* context) {
  if (static_cast<std::uint32_t>(status) == LNCH_STATUS_READY) {
    Entry<nw_event_set_fn>(NW_HOST_EVENT_SET)(&g_instanceValue, static_cast<DirectContext*>(context)->event);
  }
}
std::int32_t NW_CALL DirectHandler(void*, const void*, std::uintptr_t) { return 0; }

std::int32_t DirectStartEnd() {
  void* const instance = &g_instanceValue;
  DirectContext context;
  const char* host = Entry<nw_get_attribute_fn>(NW_HOST_GET_ATTRIBUTE)(instance, "controllerhost");
  char commandLine[256];
  std::snprintf(commandLine, sizeof commandLine,
                "-usr \"..\\dat\\gx_wan_emulation.usr\" -controllerhost \"%s\" -monitor_parent "
                "-no_drv_log -no_exception",
                host);
  context.event = Entry<nw_event_create_fn>(NW_HOST_EVENT_CREATE)(instance, 1);
  Entry<nw_event_reset_fn>(NW_HOST_EVENT_RESET)(instance, context.event);
  char handle[NW_LAUNCH_HANDLE_SIZE];
  std::int32_t result = Entry<nw_process_launch_fn>(NW_HOST_PROCESS_LAUNCH)(
      instance, 0, DirectStatus, &context, kExecutable, commandLine, 3, handle, NW_LAUNCH_HANDLE_SIZE);
  result += Entry<nw_event_wait_fn>(NW_HOST_EVENT_WAIT)(instance, context.event, 120000);
  NwP2PClient client = Entry<nw_p2p_open_client_fn>(NW_HOST_P2P_OPEN_CLIENT)(instance, kService, handle);
  NwP2PRegistration registration =
      Entry<nw_p2p_register_handler_fn>(NW_HOST_P2P_REGISTER_HANDLER)(instance, kService, nullptr, DirectHandler);
  char name[NW_LAUNCH_HANDLE_SIZE];
  std::memcpy(name, handle, sizeof name);
  Entry<nw_process_set_status_callback_fn>(NW_HOST_PROCESS_SET_STATUS_CALLBACK)(instance, name, nullptr, nullptr);
  result += Entry<nw_process_kill_fn>(NW_HOST_PROCESS_KILL)(instance, handle, 60000, 0);
  Entry<nw_p2p_unregister_handler_fn>(NW_HOST_P2P_UNREGISTER_HANDLER)(instance, registration);
  Entry<nw_p2p_close_client_fn>(NW_HOST_P2P_CLOSE_CLIENT)(instance, client);
  Entry<nw_event_close_fn>(NW_HOST_EVENT_CLOSE)(instance, context.event);
  return result;
}

}  // namespace

// The pairs' bodies, kept out of line under names callgrind can be told.
extern "C" __attribute__((noinline)) std::int64_t nwbench_forward_plugin(long n) {
  const NwP2PHandler handler = instant::RegisteredHandler();
  std::int64_t sum = 0;
  for (long i = 0; i < n; ++i) {
    sum += handler(&g_instanceValue, kMessage, kMessageLength);
    benchmark::ClobberMemory();
  }
  return sum;
}
extern "C" __attribute__((noinline)) std::int64_t nwbench_forward_direct(long n) {
  const auto send = Entry<nw_p2p_send_fn>(NW_HOST_P2P_SEND);
  std::int64_t sum = 0;
  for (long i = 0; i < n; ++i) {
    sum += send(&g_instanceValue, instant::Client(), kMessage, kMessageLength);
    benchmark::ClobberMemory();
  }
  return sum;
}
extern "C" __attribute__((noinline)) std::int64_t nwbench_start_end_plugin(long n) {
  const ExtensionDescriptor* d = Plugin();
  std::int64_t sum = 0;
  for (long i = 0; i < n; ++i) {
    sum += d->thread_init();
    sum += d->thread_term();
    benchmark::ClobberMemory();
  }
  return sum;
}
extern "C" __attribute__((noinline)) std::int64_t nwbench_start_end_direct(long n) {
  std::int64_t sum = 0;
  for (long i = 0; i < n; ++i) {
    sum += DirectStartEnd();
    benchmark::ClobberMemory();
  }
  return sum;
}

namespace {

void BM_ForwardThroughPlugin(benchmark::State& state) {
  if (Plugin()->thread_init() != 0 || instant::RegisteredHandler() == nullptr) {
    state.SkipWithError("thread_init registered no handler");
    return;
  }
  const std::uint64_t before = instant::SentChecksum();
  for (auto _ : state) benchmark::DoNotOptimize(nwbench_forward_plugin(1));
  if (instant::SentChecksum() == before) state.SkipWithError("the plug-in sent nothing");
  Plugin()->thread_term();
}
BENCHMARK(BM_ForwardThroughPlugin);

void BM_ForwardDirect(benchmark::State& state) {
  const std::uint64_t before = instant::SentChecksum();
  for (auto _ : state) benchmark::DoNotOptimize(nwbench_forward_direct(1));
  if (instant::SentChecksum() == before) state.SkipWithError("nothing was sent");
}
BENCHMARK(BM_ForwardDirect);

void BM_ThreadStartEndThroughPlugin(benchmark::State& state) {
  for (auto _ : state) {
    if (nwbench_start_end_plugin(1) != 0) {
      state.SkipWithError("thread_init or thread_term failed");
      break;
    }
  }
}
BENCHMARK(BM_ThreadStartEndThroughPlugin);

void BM_ThreadStartEndDirect(benchmark::State& state) {
  for (auto _ : state) {
    if (nwbench_start_end_direct(1) != 0) {
      state.SkipWithError("a host call failed");
      break;
    }
  }
}
BENCHMARK(BM_ThreadStartEndDirect);

// Heap held per load thread between thread_init and thread_term, on fresh
// threads (their first start pays for any per-thread storage), by two
// measures: the counting operator new and mallinfo2 (one arena, so it sees
// every thread's blocks).
void PrintHeapPerThread() {
  constexpr int kThreads = 16;
  long maxCounted = 0, sumCounted = 0, maxArena = 0, sumArena = 0;
  for (int i = 0; i < kThreads; ++i) {
    std::thread([&] {
      t_heapHeld = 0;
      const struct mallinfo2 before = mallinfo2();
      const std::int32_t started = Plugin()->thread_init();
      const struct mallinfo2 after = mallinfo2();
      const long counted = t_heapHeld;
      const long arena = static_cast<long>(after.uordblks) - static_cast<long>(before.uordblks);
      Plugin()->thread_term();
      if (started != 0) std::fprintf(stderr, "thread_init answered %d\n", started);
      maxCounted = std::max(maxCounted, counted);
      sumCounted += counted;
      maxArena = std::max(maxArena, arena);
      sumArena += arena;
    }).join();
  }
  std::printf("heap held by the plug-in per load thread: operator new %ld bytes (max %ld), "
              "malloc arena %ld bytes (max %ld); goal at most 256: %s\n",
              sumCounted / kThreads, maxCounted, sumArena / kThreads, maxArena,
              std::max(maxCounted, maxArena) <= 256 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  // One arena: mallinfo2 then covers the blocks of every thread.
  mallopt(M_ARENA_MAX, 1);
  if (argc == 3 && std::strcmp(argv[1], "--loops") == 0) {
    const long n = std::strtol(argv[2], nullptr, 10);
    if (Plugin()->thread_init() != 0) return 1;
    std::int64_t sum = nwbench_forward_plugin(n) + nwbench_forward_direct(n);
    Plugin()->thread_term();
    sum += nwbench_start_end_plugin(n) + nwbench_start_end_direct(n);
    std::printf("ran %ld loops of each (checksum %lld)\n", n, static_cast<long long>(sum));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nwbench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_ForwardThroughPlugin", "BM_ForwardDirect", 1.3, false);
  reporter.PrintRatio("BM_ThreadStartEndThroughPlugin", "BM_ThreadStartEndDirect", 1.5, false);
  PrintHeapPerThread();
  benchmark::Shutdown();
  return 0;
}

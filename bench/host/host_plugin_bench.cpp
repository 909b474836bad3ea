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
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "bench_support.h"
#include "channel/plugin_command.h"
#include "instant_host.h"

// Heap bytes the calling thread took outside host entries and has not given
// back: what the plug-in (and what it calls, strandkit included) holds.
thread_local long t_heapHeld = 0;
// Counting is on only while the heap figure is taken, so that the timed and
// counted runs measure the plug-in, not the counting.
thread_local bool t_countHeap = false;

namespace {
__attribute__((noinline)) void* CountedAlloc(std::size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p != nullptr && t_countHeap && !instant::InHost())
    t_heapHeld += static_cast<long>(malloc_usable_size(p));
  return p;
}
__attribute__((noinline)) void CountedFree(void* p) {
  if (p == nullptr) return;
  if (t_countHeap && !instant::InHost()) t_heapHeld -= static_cast<long>(malloc_usable_size(p));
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
constexpr char kForwardedText[] =
    "Wan Emulation: the P2P message passed from controller to \"wan emulation\" process";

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
  // The host calls alone: the command line is composed once, outside.
  static const std::string commandLine =
      nwchan::PluginCommandLine(Entry<nw_get_attribute_fn>(NW_HOST_GET_ATTRIBUTE)(instance, "controllerhost"));
  benchmark::DoNotOptimize(Entry<nw_get_attribute_fn>(NW_HOST_GET_ATTRIBUTE)(instance, "controllerhost"));
  context.event = Entry<nw_event_create_fn>(NW_HOST_EVENT_CREATE)(instance, 1);
  Entry<nw_event_reset_fn>(NW_HOST_EVENT_RESET)(instance, context.event);
  char handle[NW_LAUNCH_HANDLE_SIZE];
  std::int32_t result = Entry<nw_process_launch_fn>(NW_HOST_PROCESS_LAUNCH)(
      instance, 0, DirectStatus, &context, kExecutable, commandLine.c_str(), 3, handle, NW_LAUNCH_HANDLE_SIZE);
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
// The plug-in's two host calls per message, its note line and the send.
std::int32_t DirectLog(std::uint32_t classWord, std::int32_t id, ...) {
  va_list args;
  va_start(args, id);
  const std::int32_t result = Entry<nw_log_message_fn>(NW_HOST_LOG_MESSAGE)(classWord, id, &args);
  va_end(args);
  return result;
}
extern "C" __attribute__((noinline)) std::int64_t nwbench_forward_direct(long n) {
  const auto send = Entry<nw_p2p_send_fn>(NW_HOST_P2P_SEND);
  std::int64_t sum = 0;
  for (long i = 0; i < n; ++i) {
    sum += DirectLog(WAN_LOG_NOTE, WAN_MSG_TEXT, kForwardedText, NW_LOG_END);
    sum += send(&g_instanceValue, instant::Client(), kMessage, kMessageLength);
    benchmark::ClobberMemory();
  }
  return sum;
}
extern "C" __attribute__((noinline)) std::int64_t nwbench_forward_send_only(long n) {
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

// The send alone, for scale: what forwarding would cost without the note line.
void BM_ForwardSendOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nwbench_forward_send_only(1));
}
BENCHMARK(BM_ForwardSendOnly);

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
// threads, by two measures: the counting operator new and mallinfo2 (one
// arena, so it sees every thread's blocks). strandkit's per-thread block,
// which a thread's first slot store allocates, is measured apart: the plug-in
// asks for it, but its size is strandkit's (one entry per possible slot).
void PrintHeapPerThread() {
  using SlotAlloc = std::int32_t (*)();
  using SlotSet = std::int32_t (*)(std::int32_t, void*);
  using SlotFree = void (*)(std::int32_t);
  void* strandkit = ::dlopen("libstrandkit.so", RTLD_NOW | RTLD_NOLOAD);
  auto slotAlloc = reinterpret_cast<SlotAlloc>(strandkit ? ::dlsym(strandkit, "mtls_alloc") : nullptr);
  auto slotSet = reinterpret_cast<SlotSet>(strandkit ? ::dlsym(strandkit, "mtls_set") : nullptr);
  auto slotFree = reinterpret_cast<SlotFree>(strandkit ? ::dlsym(strandkit, "mtls_free") : nullptr);
  const std::int32_t slot = slotAlloc != nullptr ? slotAlloc() : -1;

  constexpr int kThreads = 16;
  long maxCounted = 0, maxArena = 0, maxBlock = 0;
  for (int i = 0; i < kThreads; ++i) {
    std::thread([&] {
      std::free(std::malloc(1));  // the thread's malloc cache is not the plug-in's
      const struct mallinfo2 start = mallinfo2();
      if (slotSet != nullptr) slotSet(slot, &maxBlock);
      const struct mallinfo2 before = mallinfo2();
      t_heapHeld = 0;
      t_countHeap = true;
      const std::int32_t started = Plugin()->thread_init();
      const struct mallinfo2 after = mallinfo2();
      const long counted = t_heapHeld;
      Plugin()->thread_term();
      t_countHeap = false;
      if (started != 0) std::fprintf(stderr, "thread_init answered %d\n", started);
      maxCounted = std::max(maxCounted, counted);
      maxArena = std::max(maxArena, static_cast<long>(after.uordblks) - static_cast<long>(before.uordblks));
      maxBlock = std::max(maxBlock, static_cast<long>(before.uordblks) - static_cast<long>(start.uordblks));
    }).join();
  }
  if (slotFree != nullptr) slotFree(slot);
  if (strandkit != nullptr) ::dlclose(strandkit);
  std::printf("heap held by the plug-in per load thread (max of %d fresh threads): operator new %ld bytes, "
              "malloc arena %ld bytes; goal at most 256: %s\n",
              kThreads, maxCounted, maxArena, std::max(maxCounted, maxArena) <= 256 ? "met" : "NOT met");
  std::printf("plus strandkit's per-thread block, allocated at a thread's first slot store: %ld bytes\n",
              maxBlock);
}

}  // namespace

int main(int argc, char** argv) {
  // One arena: mallinfo2 then covers the blocks of every thread.
  mallopt(M_ARENA_MAX, 1);
  if (argc == 3 && std::strcmp(argv[1], "--loops") == 0) {
    const long n = std::strtol(argv[2], nullptr, 10);
    if (Plugin()->thread_init() != 0) return 1;
    std::int64_t sum = nwbench_forward_plugin(n) + nwbench_forward_direct(n) + nwbench_forward_send_only(n);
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

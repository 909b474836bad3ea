// netwarp-soak: many load thread lives through one loaded plug-in, on the
// reference host, with random emulation-process crashes, refusals to start and
// slow stops. Each cycle is one load thread (a new thread every time) that
// starts, relays a few messages and ends; `--lanes` of them run at once.
//
// Every cycle checks that its fault took effect: a no-start cycle must end in
// a failed start, a crash cycle in a crash, an ignore-stop cycle in a forced
// stop, and a cycle without a fault in an orderly stop.
//
// The host's heap in use, open descriptors and resident memory are read while
// no cycle runs, after the first `--warmup` cycles and then every `--sample`
// cycles. The run fails when the descriptors grew, when the heap grew by more
// than `--leak-slack-bytes` per cycle (the least-squares slope over the
// samples: a leak of a few kB per cycle stands out of the noise at a few
// hundred cycles), when the resident memory grew beyond its slack, or when the
// host is left holding a process, launch, event, client or registration.
#include <dlfcn.h>
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/protocol.h"
#include "frame/netwarp_abi.h"
#include "host/host_runtime.h"
#include "wanscript/option_values.h"

namespace {

struct Options {
  int cycles = 2000;
  int lanes = 16;
  int warmup = 100;
  int sample = 25;
  int messages = 4;
  unsigned seed = 6;
  std::uint32_t killTimeoutMs = 200;
  long rssSlackKb = 8192;
  long leakSlackBytes = 512;
  long leakPerCycle = 0;  // bytes each cycle leaks on purpose, to show the check works
  std::string plugin;
  std::string programDir;
};

struct Sample {
  int cycles = 0;
  int fds = 0;
  long rssKb = 0;
  long heapBytes = 0;
};

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    --count;  // the directory stream's own
  }
  return count;
}

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

long HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

// The least-squares slope of the heap over the cycles, in bytes per cycle.
double HeapSlope(const std::vector<Sample>& samples) {
  const double n = static_cast<double>(samples.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Sample& s : samples) {
    const double x = s.cycles, y = static_cast<double>(s.heapBytes);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string text = argv[i + 1];
    long value = 0;
    auto number = [&](long low, long high) {
      std::uint64_t read = 0;
      std::string error;
      if (!wanscript::ReadOptionCount(name, text, static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high),
                                      &read, &error)) {
        return false;
      }
      value = static_cast<long>(read);
      return true;
    };
    if (name == "--plugin") options->plugin = text;
    else if (name == "--program-dir") options->programDir = text;
    else if (name == "--cycles" && number(1, 10000000)) options->cycles = static_cast<int>(value);
    else if (name == "--lanes" && number(1, 1024)) options->lanes = static_cast<int>(value);
    else if (name == "--warmup" && number(1, 10000000)) options->warmup = static_cast<int>(value);
    else if (name == "--sample" && number(1, 10000000)) options->sample = static_cast<int>(value);
    else if (name == "--messages" && number(0, 100000)) options->messages = static_cast<int>(value);
    else if (name == "--seed" && number(0, 0x7fffffff)) options->seed = static_cast<unsigned>(value);
    else if (name == "--kill-timeout" && number(0, 600000)) options->killTimeoutMs = static_cast<std::uint32_t>(value);
    else if (name == "--rss-slack-kb" && number(0, 10000000)) options->rssSlackKb = value;
    else if (name == "--leak-slack-bytes" && number(0, 10000000)) options->leakSlackBytes = value;
    else if (name == "--leak-per-cycle" && number(0, 10000000)) options->leakPerCycle = value;
    else return false;
  }
  return (argc % 2) == 1 && options->warmup < options->cycles;
}

// Whether a cycle's launch ended as its fault says it must.
const char* FaultMissed(nwhost::Fault fault, const std::optional<nwhost::LaunchRecord>& launch) {
  if (!launch) return "no launch";
  switch (fault) {
    case nwhost::Fault::kNoStart:
      return launch->finalStatus == LNCH_STATUS_START_FAILED ? nullptr : "the start did not fail";
    case nwhost::Fault::kCrash:
      return launch->finalStatus == LNCH_STATUS_CRASHED ? nullptr : "no crash";
    case nwhost::Fault::kIgnoreStop:
      return launch->forced ? nullptr : "the stop was not forced";
    case nwhost::Fault::kNeverReady:
    case nwhost::Fault::kNone:
      break;
  }
  return launch->finalStatus == LNCH_STATUS_KILLED && !launch->forced ? nullptr : "no orderly stop";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: netwarp-soak [--cycles N] [--lanes L] [--warmup W] [--sample S] [--messages M] [--seed S]\n"
                 "                    [--kill-timeout MS] [--rss-slack-kb KB] [--leak-slack-bytes B]\n"
                 "                    [--leak-per-cycle B] [--plugin PATH] [--program-dir DIR]\n");
    return 1;
  }
  nwhost::HostSettings settings;
  settings.controllerHost = "localhost";
  settings.killTimeoutCapMs = options.killTimeoutMs;
  settings.crashAfterMessages = static_cast<std::uint32_t>(options.messages / 2);
  settings.keepLaunchRecords = false;  // a soak keeps no history that grows by itself
  settings.programDir = options.programDir;
  const std::string pluginPath = options.plugin.empty() ? nwhost::DefaultPluginPath() : options.plugin;

  int exitCode = 0;
  std::vector<Sample> samples;
  int faultCounts[5] = {};
  int effects[5] = {};
  std::vector<std::string> missed;
  {
    nwhost::HostRuntime runtime(settings);
    void* library = ::dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "netwarp-soak: cannot load %s: %s\n", pluginPath.c_str(), ::dlerror());
      return 1;
    }
    auto configure = reinterpret_cast<NwConfigureFn>(::dlsym(library, NW_CONFIGURE_SYMBOL));
    if (configure == nullptr) {
      std::fprintf(stderr, "netwarp-soak: %s has no %s\n", pluginPath.c_str(), NW_CONFIGURE_SYMBOL);
      return 1;
    }
    const ExtensionDescriptor* descriptor = configure(runtime.instance(), runtime.table());
    descriptor->init();

    std::atomic<int> next{0};
    std::atomic<int> counts[5] = {};
    std::atomic<int> effective[5] = {};
    std::mutex missedMutex;
    std::vector<void*> leaked;
    // Runs cycles until `limit` have been taken, `lanes` at a time.
    auto runUpTo = [&](int limit) {
      std::vector<std::thread> lanes;
      for (int lane = 0; lane < options.lanes; ++lane) {
        lanes.emplace_back([&, lane] {
          for (int cycle = next++; cycle < limit; cycle = next++) {
            std::mt19937 random(options.seed * 7919u + static_cast<unsigned>(cycle));
            const auto roll = random() % 100;
            nwhost::Fault fault = nwhost::Fault::kNone;
            if (roll < 10) fault = nwhost::Fault::kCrash;
            else if (roll < 20) fault = nwhost::Fault::kNoStart;
            else if (roll < 30) fault = nwhost::Fault::kIgnoreStop;
            ++counts[static_cast<int>(fault)];
            // Every cycle is a thread of its own, as load threads come and go.
            std::thread([&, lane, cycle, fault] {
              nwhost::HostRuntime::SetThreadProfile(lane, fault);
              descriptor->thread_init();
              char message[64];
              for (int m = 0; m < options.messages; ++m) {
                const int length = std::snprintf(message, sizeof message,
                                                 "# controller message %d of load thread %d", m, lane);
                std::int32_t answer = 0;
                runtime.DeliverControllerMessage(nwchan::kServiceName, message, static_cast<std::size_t>(length),
                                                 &answer);
              }
              descriptor->thread_term();
              const char* why = FaultMissed(fault, runtime.ThreadLastLaunch());
              std::lock_guard<std::mutex> lock(missedMutex);
              if (why == nullptr) {
                ++effective[static_cast<int>(fault)];
              } else if (missed.size() < 10) {
                missed.push_back("cycle " + std::to_string(cycle) + " (fault " + std::to_string(static_cast<int>(fault)) +
                                 "): " + why);
              }
              if (options.leakPerCycle > 0) leaked.push_back(std::calloc(1, static_cast<std::size_t>(options.leakPerCycle)));
            }).join();
          }
        });
      }
      for (std::thread& lane : lanes) lane.join();
      next = limit;
      samples.push_back({limit, OpenDescriptors(), ResidentKb(), HeapInUse()});
    };

    runUpTo(options.warmup);
    for (int limit = options.warmup + options.sample; limit < options.cycles; limit += options.sample) runUpTo(limit);
    runUpTo(options.cycles);

    descriptor->term();
    runtime.DetachAllStatusCallbacks();
    ::dlclose(library);
    for (int f = 0; f < 5; ++f) {
      faultCounts[f] = counts[f].load();
      effects[f] = effective[f].load();
    }
    for (void* block : leaked) std::free(block);

    const int left = runtime.RunningProcessCount();
    auto kind = [](nwhost::Fault f) { return static_cast<int>(f); };
    std::printf("soak: %d cycles on %d lanes: %d crash (%d crashed), %d no-start (%d failed starts), "
                "%d ignore-stop (%d forced), %d without fault (%d stopped in order)\n",
                options.cycles, options.lanes, faultCounts[kind(nwhost::Fault::kCrash)],
                effects[kind(nwhost::Fault::kCrash)], faultCounts[kind(nwhost::Fault::kNoStart)],
                effects[kind(nwhost::Fault::kNoStart)], faultCounts[kind(nwhost::Fault::kIgnoreStop)],
                effects[kind(nwhost::Fault::kIgnoreStop)], faultCounts[kind(nwhost::Fault::kNone)],
                effects[kind(nwhost::Fault::kNone)]);
    for (const std::string& line : missed) std::printf("soak: FAIL: %s\n", line.c_str());
    int ineffective = 0;
    for (int f = 0; f < 5; ++f) ineffective += faultCounts[f] - effects[f];
    if (ineffective != 0) {
      std::printf("soak: FAIL: %d cycles did not end as their fault says\n", ineffective);
      exitCode = 2;
    }
    std::printf("soak: left behind: %d processes, %d launches, %d events, %d clients, %d registrations\n", left,
                runtime.HeldLaunchCount(), runtime.LiveEventCount(), runtime.LiveClientCount(),
                runtime.LiveRegistrationCount());
    if (left != 0 || runtime.HeldLaunchCount() != 0 || runtime.LiveEventCount() != 0 ||
        runtime.LiveClientCount() != 0 || runtime.LiveRegistrationCount() != 0)
      exitCode = 2;
  }
  for (const Sample& sample : samples)
    std::printf("soak: after %5d cycles: %d open descriptors, %ld kB resident, %ld bytes of heap in use\n",
                sample.cycles, sample.fds, sample.rssKb, sample.heapBytes);
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  const double slope = HeapSlope(samples);
  std::printf("soak: descriptors %d -> %d, resident %ld kB -> %ld kB (slack %ld kB), heap %+.0f bytes per cycle "
              "(slack %ld)\n",
              first.fds, last.fds, first.rssKb, last.rssKb, options.rssSlackKb, slope, options.leakSlackBytes);
  if (last.fds > first.fds) {
    std::printf("soak: FAIL: open descriptors grew\n");
    exitCode = 2;
  }
  if (slope > static_cast<double>(options.leakSlackBytes)) {
    std::printf("soak: FAIL: the heap grew by %.0f bytes per cycle\n", slope);
    exitCode = 2;
  }
  if (last.rssKb > first.rssKb + options.rssSlackKb) {
    std::printf("soak: FAIL: resident memory grew\n");
    exitCode = 2;
  }
  return exitCode;
}

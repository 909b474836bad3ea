// netwarp-soak: many load thread lives through one loaded plug-in, on the
// reference host, with random emulation-process crashes, refusals to start and
// slow stops. Each cycle is one load thread (a new thread every time) that
// starts, relays a few messages and ends; `--lanes` of them run at once.
//
// The host's open descriptors and resident memory are read from /proc while
// no cycle runs, once after the first `--warmup` cycles and once after the
// last, and printed; the run fails when either grew beyond its slack, or when
// the host is left holding a process, launch, event, client or registration.
#include <dlfcn.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel_protocol.h"
#include "frame/netwarp_abi.h"
#include "host_runtime.h"
#include "parse_number.h"

namespace {

struct Options {
  int cycles = 2000;
  int lanes = 16;
  int warmup = 100;
  int messages = 4;
  unsigned seed = 6;
  std::uint32_t killTimeoutMs = 200;
  long rssSlackKb = 8192;
  std::string plugin;
  std::string programDir;
};

struct Sample {
  int cycles = 0;
  int fds = 0;
  long rssKb = 0;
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

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* text = argv[i + 1];
    long value = 0;
    if (name == "--plugin") options->plugin = text;
    else if (name == "--program-dir") options->programDir = text;
    else if (name == "--cycles" && nwhost::ParseNumber(text, 1, 10000000, &value)) options->cycles = static_cast<int>(value);
    else if (name == "--lanes" && nwhost::ParseNumber(text, 1, 1024, &value)) options->lanes = static_cast<int>(value);
    else if (name == "--warmup" && nwhost::ParseNumber(text, 1, 10000000, &value)) options->warmup = static_cast<int>(value);
    else if (name == "--messages" && nwhost::ParseNumber(text, 0, 100000, &value)) options->messages = static_cast<int>(value);
    else if (name == "--seed" && nwhost::ParseNumber(text, 0, 0x7fffffff, &value)) options->seed = static_cast<unsigned>(value);
    else if (name == "--kill-timeout" && nwhost::ParseNumber(text, 0, 600000, &value)) options->killTimeoutMs = static_cast<std::uint32_t>(value);
    else if (name == "--rss-slack-kb" && nwhost::ParseNumber(text, 0, 10000000, &value)) options->rssSlackKb = value;
    else return false;
  }
  return (argc % 2) == 1 && options->warmup < options->cycles;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: netwarp-soak [--cycles N] [--lanes L] [--warmup W] [--messages M] [--seed S]\n"
                 "                    [--kill-timeout MS] [--rss-slack-kb KB] [--plugin PATH]\n"
                 "                    [--program-dir DIR]\n");
    return 1;
  }
  nwhost::HostSettings settings;
  settings.controllerHost = "localhost";
  settings.killTimeoutCapMs = options.killTimeoutMs;
  settings.crashAfterMessages = static_cast<std::uint32_t>(options.messages / 2);
  settings.keepLaunchRecords = false;  // a soak keeps no history that grows by itself
  settings.programDir = options.programDir;
  const std::string pluginPath =
      options.plugin.empty() ? nwhost::HostRuntime::DefaultPluginPath() : options.plugin;

  int exitCode = 0;
  std::vector<Sample> samples;
  int faultCounts[5] = {};
  int startsFailed = 0;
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
    std::atomic<int> failed{0};
    std::atomic<int> counts[5] = {};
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
            std::thread([&, lane, fault] {
              nwhost::HostRuntime::SetThreadProfile(lane, fault);
              if (descriptor->thread_init() != 0) ++failed;
              char message[64];
              for (int m = 0; m < options.messages; ++m) {
                const int length = std::snprintf(message, sizeof message,
                                                 "# controller message %d of load thread %d", m, lane);
                std::int32_t answer = 0;
                runtime.DeliverControllerMessage(nwchan::kServiceName, message,
                                                 static_cast<std::size_t>(length), &answer);
              }
              descriptor->thread_term();
            }).join();
          }
        });
      }
      for (std::thread& lane : lanes) lane.join();
      next = limit;
      samples.push_back({limit, OpenDescriptors(), ResidentKb()});
    };

    runUpTo(options.warmup);
    const int step = std::max(options.warmup, (options.cycles - options.warmup) / 4);
    for (int limit = options.warmup + step; limit < options.cycles; limit += step) runUpTo(limit);
    runUpTo(options.cycles);

    descriptor->term();
    runtime.DetachAllStatusCallbacks();
    ::dlclose(library);
    for (int f = 0; f < 5; ++f) faultCounts[f] = counts[f].load();
    startsFailed = failed.load();

    const int left = runtime.RunningProcessCount();
    std::printf("soak: %d cycles on %d lanes: %d crash, %d no-start, %d ignore-stop, %d starts failed\n",
                options.cycles, options.lanes, faultCounts[static_cast<int>(nwhost::Fault::kCrash)],
                faultCounts[static_cast<int>(nwhost::Fault::kNoStart)],
                faultCounts[static_cast<int>(nwhost::Fault::kIgnoreStop)], startsFailed);
    std::printf("soak: left behind: %d processes, %d launches, %d events, %d clients, %d registrations\n",
                left, runtime.HeldLaunchCount(), runtime.LiveEventCount(), runtime.LiveClientCount(),
                runtime.LiveRegistrationCount());
    if (left != 0 || runtime.HeldLaunchCount() != 0 || runtime.LiveEventCount() != 0 ||
        runtime.LiveClientCount() != 0 || runtime.LiveRegistrationCount() != 0)
      exitCode = 2;
  }
  for (const Sample& sample : samples)
    std::printf("soak: after %5d cycles: %d open descriptors, %ld kB resident\n", sample.cycles,
                sample.fds, sample.rssKb);
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  std::printf("soak: descriptors %d -> %d, resident %ld kB -> %ld kB (slack %ld kB)\n", first.fds,
              last.fds, first.rssKb, last.rssKb, options.rssSlackKb);
  if (last.fds > first.fds) {
    std::printf("soak: FAIL: open descriptors grew\n");
    exitCode = 2;
  }
  if (last.rssKb > first.rssKb + options.rssSlackKb) {
    std::printf("soak: FAIL: resident memory grew\n");
    exitCode = 2;
  }
  return exitCode;
}

// netwarp-host's traffic against its goals, side by side in one run:
//  1. an empty profile: the round trip netwarp-host reports, next to the same
//     requests sent straight to the same upstream by this program's client;
//  2. a 20 ms one-way delay on 256 load threads: the round trip's median
//     next to 40 ms (the host and its upstream must not add to it);
//  3. the host's peak memory for a long run next to a short one;
//  4. netwarp-host's own upstream at load: 5 ms each way on 1024 threads,
//     one event loop (as it was) beside the default loops, the round trip's
//     median next to 10 ms and the loops' busy share, and where the rest
//     goes: each way's median, the emulators' lateness, the CPU time and
//     voluntary context switches per request of the host and its emulators;
//  5. the own upstream alone, loaded straight by 8 client threads of 32
//     tcp-rr connections each for 2 s: requests/s and busy share on one
//     loop beside the default loops.
// Figures are printed beside their goals, never asserted: the machine is
// shared. Usage: traffic_bench [--long-s N] [--short-s N] [--threads N]
//                              [--delay-s N] [--pairs N] [--load-threads N]
//                              (--load-threads 0 leaves out 4.)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "traffic/generators.h"
#include "traffic/upstream.h"
#include "traffic/wire.h"

extern char** environ;

namespace {

const std::string kBin = NETWARP_BENCH_BIN_DIR;

struct HostRun {
  int status = -1;
  long maxRssKb = 0;
  // CPU time and voluntary context switches (sleeps that ended in a wake-up)
  // of netwarp-host and every emulator it reaped.
  double cpuS = 0;
  long voluntarySwitches = 0;
  nlohmann::json json;
};

// Runs netwarp-host with `args`; its JSON summary read back from a file.
HostRun RunHost(const std::vector<std::string>& args, const std::string& folder) {
  const std::string jsonPath = folder + "/run.json";
  std::vector<std::string> words = {kBin + "/netwarp-host", "--no-progress", "--json", jsonPath};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  HostRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.maxRssKb = usage.ru_maxrss;
  run.cpuS = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.voluntarySwitches = usage.ru_nvcsw;
  std::ifstream file(jsonPath);
  std::ostringstream text;
  text << file.rdbuf();
  run.json = nlohmann::json::parse(text.str(), nullptr, false);
  if (run.status != 0) {
    std::ifstream err(folder + "/err.txt");
    std::ostringstream why;
    why << err.rdbuf();
    std::fprintf(stderr, "netwarp-host exit %d: %s\n", run.status, why.str().substr(0, 400).c_str());
  }
  return run;
}

// The emulator alone, with the script's empty profile, serving one route to
// `upstreamPort`: its pid and the port it bound, read from its first lines.
struct Emulator {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

Emulator StartEmulator(const std::string& script, std::uint16_t upstreamPort) {
  Emulator emulator;
  int out[2];
  if (::pipe(out) != 0) return emulator;
  std::vector<std::string> words = {kBin + "/gx_wan_emulation.exe", "--script", script, "--profile", "empty", "--route",
                                    "route bench tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(upstreamPort)};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (posix_spawn(&emulator.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) emulator.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::FILE* lines = ::fdopen(out[0], "r");
  char line[256];
  while (lines != nullptr && std::fgets(line, sizeof line, lines) != nullptr) {
    const std::string text = line;
    if (text.rfind("route bench tcp ", 0) == 0) {
      emulator.port = static_cast<std::uint16_t>(std::atoi(text.substr(text.rfind(':') + 1).c_str()));
    }
    if (text.rfind("ready", 0) == 0) break;
  }
  // The rest of its output is not read; it writes none unless asked.
  if (lines != nullptr) std::fclose(lines);
  return emulator;
}

void StopEmulator(const Emulator& emulator) {
  if (emulator.pid <= 0) return;
  ::kill(emulator.pid, SIGTERM);
  ::waitpid(emulator.pid, nullptr, 0);
}

// This program's own client: tcp-rr, 64 B, one connection, for 2 s.
double ClientP50(std::uint16_t port) {
  nwtraffic::GeneratorSettings settings;
  settings.kind = nwtraffic::TrafficKind::kTcpRr;
  settings.target = {"127.0.0.1", port};
  settings.originNs = nwtraffic::MonotonicNs();
  nwtraffic::ThreadRecorder recorder(1);
  nwtraffic::MakeGenerator(settings)->Run(nwtraffic::MonotonicNs() + 2'000'000'000, 0, recorder);
  return static_cast<double>(recorder.Phases()[0].rttUs.Percentile(0.5));
}

// Requests/s of 8 client threads x 32 connections straight at an upstream
// of `loops` loops for 2 s, and its busiest loop's busy share in %.
std::pair<double, double> DirectLoad(int loops) {
  nwtraffic::UpstreamSettings settings;
  settings.loops = loops;
  nwtraffic::Upstream upstream;
  if (!upstream.Start(settings)) return {-1, -1};
  constexpr int kClients = 8;
  constexpr std::int64_t kRunNs = 2'000'000'000;
  std::vector<std::uint64_t> requests(kClients);
  const std::vector<std::int64_t> before = upstream.LoopCpuNs();
  const std::int64_t start = nwtraffic::MonotonicNs();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      nwtraffic::GeneratorSettings load;
      load.kind = nwtraffic::TrafficKind::kTcpRr;
      load.connections = 32;
      load.target = {"127.0.0.1", upstream.Ports().tcpEcho};
      load.originNs = start;
      nwtraffic::ThreadRecorder recorder(1);
      nwtraffic::MakeGenerator(load)->Run(start + kRunNs, 0, recorder);
      requests[static_cast<std::size_t>(c)] = recorder.Phases()[0].requests;
    });
  }
  for (std::thread& client : clients) client.join();
  const std::vector<std::int64_t> after = upstream.LoopCpuNs();
  const double wallNs = static_cast<double>(nwtraffic::MonotonicNs() - start);
  double busiest = 0;
  for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) {
    busiest = std::max(busiest, static_cast<double>(after[i] - before[i]) / wallNs * 100);
  }
  std::uint64_t total = 0;
  for (const std::uint64_t n : requests) total += n;
  return {static_cast<double>(total) / (static_cast<double>(kRunNs) / 1e9), busiest};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The own upstream's busiest loop and the loops' mean, in % (-1: not known).
std::pair<double, double> UpstreamBusy(const HostRun& run) {
  if (!run.json.is_object() || !run.json.contains("traffic")) return {-1, -1};
  const nlohmann::json& traffic = run.json["traffic"];
  const nlohmann::json& loops = traffic["upstream_loops_busy_pct"];
  if (!loops.is_array() || loops.empty()) return {-1, -1};
  double mean = 0;
  for (const auto& busy : loops) mean += busy.get<double>() / static_cast<double>(loops.size());
  return {traffic["upstream_busy_pct"].get<double>(), mean};
}

// A figure of the first phase by its JSON path (-1: not there).
double FirstPhase(const HostRun& run, std::initializer_list<const char*> path) {
  if (!run.json.is_object() || !run.json.contains("phases") || run.json["phases"].empty()) return -1;
  const nlohmann::json* at = &run.json["phases"][0];
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return -1;
    at = &(*at)[key];
  }
  return at->is_number() ? at->get<double>() : -1;
}

double HostP50(const HostRun& run) { return FirstPhase(run, {"measured", "rtt_us", "p50"}); }

void Row(const char* figure, const std::string& measured, const std::string& goal, const char* verdict) {
  std::printf("%-48s %10s  %-26s %s\n", figure, measured.c_str(), goal.c_str(), verdict);
}

std::string Fixed(double v, const char* unit, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, v, unit);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int longS = 60, shortS = 5, threads = 256, delayS = 5, pairs = 3, loadThreads = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--long-s") longS = value;
    else if (option == "--short-s") shortS = value;
    else if (option == "--threads") threads = value;
    else if (option == "--delay-s") delayS = value;
    else if (option == "--pairs") pairs = value;
    else if (option == "--load-threads") loadThreads = value;
  }
  char folderTemplate[] = "/tmp/nwtraffic-bench-XXXXXX";
  const std::string folder = ::mkdtemp(folderTemplate);
  const std::string script = folder + "/bench.usr";
  {
    std::ofstream file(script);
    file << "# The benchmark's profiles.\nprofile empty\nend\nprofile wan20\n  delay 20ms\nend\nprofile wan5\n  delay 5ms\nend\nstart empty\n";
  }

  nwtraffic::Upstream upstream;
  if (!upstream.Start({})) {
    std::fprintf(stderr, "upstream: %s\n", upstream.Error().c_str());
    return 1;
  }
  const std::string target = "127.0.0.1:" + std::to_string(upstream.Ports().tcpEcho);

  // 1. Empty profile: direct and through netwarp-host, in alternation.
  std::vector<double> direct, alone, hosted;
  int hostedStatus = -1;
  for (int pair = 0; pair < pairs; ++pair) {
    direct.push_back(ClientP50(upstream.Ports().tcpEcho));
    // The same client through an emulator of its own: what the emulator adds.
    const Emulator emulator = StartEmulator(script, upstream.Ports().tcpEcho);
    if (emulator.port != 0) alone.push_back(ClientP50(emulator.port));
    StopEmulator(emulator);
    const HostRun run = RunHost({"--threads", "1", "--traffic", "tcp-rr", "--target", target, "--script", script,
                                 "--schedule", "0s:empty", "--duration", "2s"},
                                folder);
    hosted.push_back(HostP50(run));
    hostedStatus = std::max(hostedStatus, run.status);
  }
  const double directP50 = Median(direct), aloneP50 = alone.empty() ? -1 : Median(alone), hostedP50 = Median(hosted);

  // 2. 20 ms each way on many threads.
  const HostRun delayed =
      RunHost({"--threads", std::to_string(threads), "--messages", "1", "--traffic", "tcp-rr", "--target", target,
               "--script", script, "--schedule", "0s:wan20", "--duration", std::to_string(delayS) + "s"},
              folder);
  const double delayedP50 = HostP50(delayed);

  // 3. Memory of a long run next to a short one (16 threads).
  auto memoryRun = [&](int seconds) {
    return RunHost({"--threads", "16", "--traffic", "tcp-rr", "--target", target, "--script", script, "--schedule",
                    "0s:empty", "--duration", std::to_string(seconds) + "s"},
                   folder);
  };
  const HostRun shortRun = memoryRun(shortS);
  const HostRun longRun = memoryRun(longS);
  const double ratio = shortRun.maxRssKb > 0 ? static_cast<double>(longRun.maxRssKb) / static_cast<double>(shortRun.maxRssKb) : 0;
  std::uint64_t shortRequests = 0, longRequests = 0;
  if (shortRun.json.is_object()) shortRequests = shortRun.json["phases"][0]["measured"]["requests"].get<std::uint64_t>();
  if (longRun.json.is_object()) longRequests = longRun.json["phases"][0]["measured"]["requests"].get<std::uint64_t>();

  // 4. The own upstream (no --target) at load, one loop beside the default.
  std::vector<std::pair<std::string, HostRun>> loaded;
  if (loadThreads > 0) {
    for (const char* loops : {"1", ""}) {
      std::vector<std::string> args = {"--threads", std::to_string(loadThreads), "--messages", "1", "--traffic", "tcp-rr",
                                       "--script", script, "--schedule", "0s:wan5", "--duration", "4s"};
      if (*loops != '\0') args.insert(args.end(), {"--upstream-loops", loops});
      loaded.emplace_back(*loops != '\0' ? "1 loop" : "default loops", RunHost(args, folder));
    }
  }

  // 5. The own upstream alone.
  const auto [oneLoopRate, oneLoopBusy] = DirectLoad(1);
  const auto [loopsRate, loopsBusy] = DirectLoad(0);

  std::printf("\ntraffic benchmark (loopback; medians of %d alternating pairs where paired)\n\n", pairs);
  std::printf("%-48s %10s  %-26s %s\n", "figure", "measured", "goal", "");
  Row("empty profile: direct to the upstream, p50", Fixed(directP50, "us"), "(baseline)", "");
  Row("empty profile: own client via an emulator, p50", Fixed(aloneP50, "us"), "(what the emulator adds)", "");
  Row("empty profile: reported by netwarp-host, p50", Fixed(hostedP50, "us"), "", "");
  const double added = hostedP50 - directP50;
  Row("  added by emulator and host", Fixed(added, "us"), "<= 30 us", hostedP50 >= 0 && added <= 30 ? "met" : "MISSED");
  Row("  of which the emulator alone", Fixed(aloneP50 - directP50, "us"), "", "");
  const std::string label = "20 ms one way, " + std::to_string(threads) + " threads: p50 round trip";
  Row(label.c_str(), Fixed(delayedP50 / 1000, "ms", 2), "40 ms +- 1 ms",
      delayedP50 >= 0 && std::abs(delayedP50 - 40'000) <= 1000 ? "met" : "MISSED");
  Row(("host peak memory, " + std::to_string(shortS) + " s run").c_str(), Fixed(static_cast<double>(shortRun.maxRssKb) / 1024, "MB"),
      "(baseline)", "");
  Row(("host peak memory, " + std::to_string(longS) + " s run").c_str(), Fixed(static_cast<double>(longRun.maxRssKb) / 1024, "MB"),
      "", "");
  Row("  long / short", Fixed(ratio, "x", 3), "<= 1.10 x", ratio > 0 && ratio <= 1.10 ? "met" : "MISSED");
  for (const auto& [name, run] : loaded) {
    const double p50 = HostP50(run);
    const auto [busiest, mean] = UpstreamBusy(run);
    const std::string head = "5 ms one way, " + std::to_string(loadThreads) + " threads, " + name;
    Row((head + ": p50").c_str(), Fixed(p50 / 1000, "ms", 2), "10 ms +- 5 %",
        p50 >= 0 && std::abs(p50 - 10'000) <= 500 ? "met" : "MISSED");
    const int loops = run.json.is_object() && run.json["traffic"]["upstream_loops_busy_pct"].is_array()
                          ? static_cast<int>(run.json["traffic"]["upstream_loops_busy_pct"].size())
                          : 0;
    Row(("  upstream busiest loop of " + std::to_string(loops)).c_str(), Fixed(busiest, "%", 0), "< 90 %",
        busiest >= 0 && busiest < 90 ? "met" : "MISSED");
    Row("  upstream loops' mean", Fixed(mean, "%", 0), "", "");
    // Where a round trip's time beyond the profile goes: the way up ends at
    // the echo's receive stamp (it holds what waited for the upstream), the
    // way down at the load thread's receipt; the emulators' own lateness is
    // in both.
    Row("  one way up p50 (to the echo's stamp)", Fixed(FirstPhase(run, {"measured", "up_us", "p50"}) / 1000, "ms", 2),
        "5 ms", "");
    Row("  one way down p50", Fixed(FirstPhase(run, {"measured", "down_us", "p50"}) / 1000, "ms", 2), "5 ms", "");
    Row("  emulators' scheduling error p50", Fixed(FirstPhase(run, {"emulator", "sched_late_us", "p50"}), "us", 0), "", "");
    Row("  emulators' scheduling error p99", Fixed(FirstPhase(run, {"emulator", "sched_late_us", "p99"}), "us", 0), "", "");
    const double requests = FirstPhase(run, {"measured", "requests"});
    if (requests > 0) {
      // Start-up and end included: an upper bound of the steady cost.
      Row("  CPU per request (host and emulators)", Fixed(run.cpuS / requests * 1e6, "us", 0), "", "");
      Row("  voluntary switches per request", Fixed(static_cast<double>(run.voluntarySwitches) / requests, "", 2), "", "");
    }
    Row("  exit status", std::to_string(run.status), "0 (3 when saturated)", run.status == 0 ? "met" : "MISSED");
  }
  Row("own upstream alone, 256 conns, 1 loop: req/s", Fixed(oneLoopRate / 1000, "k", 1), "(baseline: as it was)", "");
  Row("  busiest loop", Fixed(oneLoopBusy, "%", 0), "", "");
  Row(("own upstream alone, " + std::to_string(nwtraffic::DefaultUpstreamLoops()) + " loops: req/s").c_str(),
      Fixed(loopsRate / 1000, "k", 1), "> 1 loop's", loopsRate > oneLoopRate ? "met" : "MISSED");
  Row("  busiest loop", Fixed(loopsBusy, "%", 0), "", "");
  std::printf("\n(requests: %llu in the short run, %llu in the long one; exit statuses %d %d %d %d)\n",
              static_cast<unsigned long long>(shortRequests), static_cast<unsigned long long>(longRequests),
              hostedStatus, delayed.status, shortRun.status, longRun.status);
  upstream.Stop();
  std::system(("rm -rf " + folder).c_str());
  return 0;
}

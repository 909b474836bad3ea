// Rows for the emulator as a program: how fast it is ready after exec, and
// how much memory of its own it keeps, idle and under load.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_context.h"
#include "syscall_count.h"

namespace nwbench {

namespace {

// Nanoseconds from spawning the program until it printed "ready"; -1 with
// the reason in *error.
double SpawnToReady(const std::vector<std::string>& argv, const std::string& stderrPath, std::string* error,
                    nwmetrics::Histogram* faults, long long* idleBytes = nullptr, long long* idleAnonymous = nullptr) {
  ChildProcess child;
  if (!child.Start(argv, stderrPath, error)) return -1;
  std::string line;
  // The 5 s limit applies to each line, not to the whole start. Lines before "ready", such as the
  // emulator's routes, are read and dropped.
  while (child.ReadLine(&line, 5000)) {
    if (line != "ready") continue;
    // The clock is read before anything else, so that the readings from /proc below do not count
    // as start time.
    const double ns = static_cast<double>(MonotonicNs() - child.SpawnedAt());
    const long long minor = MinorFaults(child.Pid());
    // A failed reading is -1, which as an unsigned number would enter the histogram as a huge
    // count.
    if (minor >= 0) faults->Record(static_cast<std::uint64_t>(minor));
    // Only idleBytes is tested, so a caller that passes it must pass idleAnonymous too. The pause
    // comes after the time was taken and does not lengthen it.
    if (idleBytes) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      *idleBytes = PrivateBytes(child.Pid());
      *idleAnonymous = AnonymousBytes(child.Pid());
    }
    child.Stop();
    return ns;
  }
  // Reached when a line took too long or the output ended. The child is stopped before its log is
  // read, so that its last words are in the message.
  child.Stop(200);
  *error = "no 'ready' from " + argv[0] + ": " + ReadTextFile(stderrPath, 300);
  return -1;
}

// A decimal megabyte, to match the tables, which divide bytes by 1000: the goal shows as 1000 kB.
constexpr long long kIdleGoalBytes = 1'000'000;

// The most private memory the process had while `work` ran, sampled every 20 ms.
template <typename Work>
long long PeakPrivateBytes(pid_t pid, Work work) {
  // The work runs on the calling thread while a second one samples. The readings before and after
  // the work count too, so even work shorter than one interval gets a figure; a spike between two
  // samples can go unseen.
  std::atomic<bool> working{true};
  std::atomic<long long> peak{PrivateBytes(pid)};
  std::thread sampler([&] {
    while (working) {
      // While the sampler runs nothing else writes the peak, so the load and the store need not be
      // one atomic step. A failed reading of -1 cannot lower it.
      peak = std::max(peak.load(), PrivateBytes(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  work();
  // The flag must fall before the join, or the join would never return; the join must come before
  // the function ends, because the sampler uses these locals by reference.
  working = false;
  sampler.join();
  return std::max(peak.load(), PrivateBytes(pid));
}

// The first process found whose parent is `parent`, or -1.
pid_t ChildOf(pid_t parent) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc that are not all digits are no processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadTextFile(entry.path().string() + "/stat", 1000);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name in parentheses come the state and then the parent's pid. Starting behind the
    // last ')' keeps odd program names from shifting the fields.
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == parent) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// System calls of a program's whole short life: exec, ready, ended at once.
std::uint64_t StartSyscalls(const std::vector<std::string>& argv, const std::string& dir, std::string* error) {
  // The file names are fixed, so two counts in the same folder must run one after the other, as
  // CountStartSyscalls does.
  const std::string out = dir + "/strace-start.txt";
  std::vector<std::string> command = StraceSummaryArgs(FindStrace(), out);
  command.insert(command.end(), argv.begin(), argv.end());
  ChildProcess child;
  if (!child.Start(command, dir + "/strace-start.log", error)) return 0;
  std::string line;
  // Ends at "ready", but also when the output closes or stays silent for 5 s; the steps below are
  // the same in each case.
  while (child.ReadLine(&line, 5000) && line != "ready") {
  }
  // The program is ended, not strace, so that strace sees it exit and writes
  // its summary.
  const pid_t traced = ChildOf(child.Pid());
  // The check matters: kill with -1 would signal every process this user may signal.
  if (traced > 0) ::kill(traced, SIGTERM);
  // Gives strace up to 3 s to write its summary. Stop then only closes the pipes if strace has
  // already been reaped, and ends it otherwise.
  const std::int64_t deadline = MonotonicNs() + 3'000'000'000;
  int status = 0;
  while (!child.Exited(&status) && MonotonicNs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  child.Stop();
  SyscallSummary summary;
  // Returns 0 for a missing summary, which the caller takes as "not counted", since a real program
  // makes at least one system call.
  if (!ParseStraceSummary(ReadTextFile(out, 100000), &summary)) {
    *error = "strace counted nothing: " + ReadTextFile(dir + "/strace-start.log", 200);
    return 0;
  }
  return summary.total;
}

// Many flows whose bytes wait on a long delay line: without a budget each
// would hold its whole window (1 MiB); with one, all of them together hold
// the budget, and the memory goes back to the system once they are done.
void MeasureMemoryBudget(BenchContext* context) {
  ResultTable& table = context->table;
  constexpr int kFlows = 64;
  // Must agree with the --memory argument given to the instance below; the bound is worked out
  // from this number alone.
  constexpr long long kBudget = 16LL * 1024 * 1024;
  constexpr long long kReadBuffer = 64 * 1024;
  const auto kb = [](long long bytes) { return Format("%.0f kB", static_cast<double>(bytes) / 1e3); };
  std::string error;
  // The budget is set on the command line, so this load needs an instance of its own.
  Emulator budgeted;
  const bool started = budgeted.Start(context->emulatorProgram, context->scriptPath, {"--memory", "16MiB"},
                                      context->tempDir + "/budget.log", &error);
  const pid_t pid = started ? budgeted.Process().Pid() : -1;
  if (started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Both bounds are set relative to this reading, so it has to be taken before any flow is opened.
  const long long idle = started ? PrivateBytes(pid) : -1;
  const std::string loadFigure =
      Format("private memory, %d TCP flows behind 'up delay 200ms', --memory 16MiB (peak)", kFlows);
  // Beyond idle this allows 16777216 bytes of budget and 64 * 2 * 65536 = 8388608 bytes of read
  // buffers, 25166 kB together. With idle at -1 the bound has no meaning, and the rows end up as
  // not measured.
  const long long loadBound = idle + kBudget + kFlows * 2 * kReadBuffer;
  const std::string loadGoal = Format("<= idle + budget + flows x 2 x 64 KiB = %s", kb(loadBound).c_str());
  const std::string afterFigure = "private memory 1 s after that load";
  const long long afterBound = idle + 2'000'000;
  const std::string afterGoal = Format("<= idle + 2 MB = %s", kb(afterBound).c_str());
  // The rule set is sent only if the instance runs and its idle memory could be read.
  if (idle < 0 || !budgeted.Apply("use hold", &error)) {
    table.NotMeasured(loadFigure, loadGoal, error);
    table.NotMeasured(afterFigure, afterGoal, error);
    return;
  }
  const Target sink{"127.0.0.1", budgeted.RoutePort("sink"), -1};
  BulkOptions options;
  options.connections = kFlows;
  options.seconds = context->size.loadSeconds;
  BulkResult bulk;
  // The lambda fills bulk by reference; its failure is looked at only after the sampler has
  // stopped.
  const long long peak =
      PeakPrivateBytes(pid, [&] { bulk = RunBulk(sink, &context->sinkMeter, context->nextPhase++, options); });
  if (!bulk.failure.empty()) {
    table.NotMeasured(loadFigure, loadGoal, bulk.failure);
    table.NotMeasured(afterFigure, afterGoal, bulk.failure);
    return;
  }
  // The figure without a budget is worked out, not measured: idle plus 64 * 1 MiB, which is 67109
  // kB more.
  table.AtMost(loadFigure, Format("idle %s, peak %s (without a budget: flows x 1 MiB window = %s)", kb(idle).c_str(),
                                  kb(peak).c_str(), kb(idle + kFlows * 1024LL * 1024).c_str()),
               static_cast<double>(peak) / 1e3, static_cast<double>(loadBound) / 1e3, loadGoal, " kB");
  // The wait is part of the figure's name, "1 s after that load"; change both together.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'000));
  const long long after = PrivateBytes(pid);
  table.AtMost(afterFigure, kb(after), static_cast<double>(after) / 1e3, static_cast<double>(afterBound) / 1e3,
               afterGoal, " kB");
}

void CountStartSyscalls(BenchContext* context, const std::vector<std::string>& emulatorArgv,
                        const std::vector<std::string>& baselineArgv) {
  const std::string figure = "system calls, exec to an end right after 'ready'";
  if (FindStrace().empty()) {
    context->table.Info(figure, "-", "skipped: no strace");
    return;
  }
  std::string error;
  // Both counts share one error string, so if both fail the row shows the reason of the second.
  const std::uint64_t emulator = StartSyscalls(emulatorArgv, context->tempDir, &error);
  const std::uint64_t baseline = StartSyscalls(baselineArgv, context->tempDir, &error);
  if (emulator == 0 || baseline == 0) {
    context->table.Info(figure, "-", "skipped: " + error);
    return;
  }
  context->table.Info(figure,
                      Format("emulator %llu, static C program %llu", static_cast<unsigned long long>(emulator),
                             static_cast<unsigned long long>(baseline)),
                      "printed (where the start's time goes)");
}

}  // namespace

void MeasureStartAndMemory(BenchContext* context) {
  ResultTable& table = context->table;
  const int runs = context->size.startRuns;
  table.Section(Format("Start (spawn to 'ready' read on its standard output), %d runs each, taking turns; memory = "
                       "Private_Clean + Private_Dirty of smaps_rollup",
                       runs));
  table.Note("memory is taken of fresh instances while the main emulator arm runs, so the program's text counts as "
             "shared, as with one emulator per load thread; alone, a freshly linked program's text also counts as "
             "private (dirty until written back)");
  // Port 0 lets each instance take its own port, so that it can start beside the main emulator
  // arm. The upstream is the benchmark's echo server, though no traffic is sent here.
  const std::string script = context->tempDir + "/start.usr";
  // The temporary stream is closed at the end of the statement, so the script is complete before
  // an emulator opens it.
  std::ofstream(script) << "route echo tcp listen 127.0.0.1:0 upstream 127.0.0.1:" << context->echo->Port() << "\n";
  const std::vector<std::string> emulatorArgv{context->emulatorProgram, "--script", script};
  const std::vector<std::string> baselineArgv{context->readyProgram};
  nwmetrics::Histogram emulator, baseline, emulatorFaults, baselineFaults;
  std::string error;
  long long freshIdle = -1;
  long long freshAnonymous = -1;
  // Each round starts one program and then the other, so that a machine growing slower or faster
  // during the runs affects both alike. The first error ends the loop.
  for (int i = 0; i < runs && error.empty(); ++i) {
    const double b = SpawnToReady(baselineArgv, context->tempDir + "/ready.log", &error, &baselineFaults);
    // Only the first round passes a place for idle memory; in later rounds the null pointer skips
    // both the pause and the memory readings.
    const double e = SpawnToReady(emulatorArgv, context->tempDir + "/start.log", &error, &emulatorFaults, i == 0 ? &freshIdle : nullptr,
                                  &freshAnonymous);
    // Leaves before either time is recorded, so both histograms always hold the same number of
    // runs.
    if (b < 0 || e < 0) break;
    baseline.Record(static_cast<std::uint64_t>(b));
    emulator.Record(static_cast<std::uint64_t>(e));
  }
  const std::string startFigure = "start, emulator / static C program (p50)";
  if (!error.empty()) {
    table.NotMeasured(startFigure, "<= 1.3", error);
  } else {
    // The goal is on the ratio of the medians: 1.2 ms against 1.0 ms gives 1.20 and passes, 1.4 ms
    // gives 1.40 and does not.
    const double ratio = static_cast<double>(emulator.Percentile(0.5)) / static_cast<double>(baseline.Percentile(0.5));
    table.AtMost(startFigure,
                 Format("%.2f (emulator p50 %s p90 %s, %llu page faults; static C p50 %s p90 %s, %llu page faults)",
                        ratio,
                        Micros(static_cast<double>(emulator.Percentile(0.5))).c_str(),
                        Micros(static_cast<double>(emulator.Percentile(0.9))).c_str(),
                        static_cast<unsigned long long>(emulatorFaults.Percentile(0.5)),
                        Micros(static_cast<double>(baseline.Percentile(0.5))).c_str(),
                        Micros(static_cast<double>(baseline.Percentile(0.9))).c_str(),
                        static_cast<unsigned long long>(baselineFaults.Percentile(0.5))),
                 ratio, 1.3, "<= 1.3", "");
  }
  CountStartSyscalls(context, emulatorArgv, baselineArgv);
  const auto kb = [](long long bytes) { return Format("%.0f kB", static_cast<double>(bytes) / 1e3); };
  // The first round took this reading, so it stands even if a later round failed.
  if (freshIdle >= 0)
    table.AtMost("private memory idle, one route", kb(freshIdle) + " (anonymous " + kb(freshAnonymous) + ")",
                 static_cast<double>(freshIdle) / 1e3,
                 static_cast<double>(kIdleGoalBytes) / 1e3, "<= 1 MB", " kB");
  else
    table.NotMeasured("private memory idle, one route", "<= 1 MB", error.empty() ? "smaps_rollup unreadable" : error);
  // Under load, from idle: first datagrams far beyond a cap, where drop-tail
  // must hold the queue at its limit whatever each small datagram costs to
  // keep; then many TCP flows all held back by a cap, every queue full.
  constexpr int kFlows = 64;
  constexpr long long kReadBuffer = 64 * 1024;
  // Decimal kilobytes, while the read buffers are counted in KiB: a queue of 100 kB would be
  // 100000 bytes.
  const long long queue = kRateQueueKb * 1000LL;
  // A fresh instance for these rows, so that what the other sections left in
  // its allocator does not count; the main arm runs beside it, so the
  // program's text is shared.
  Emulator fresh;
  const bool started = fresh.Start(context->emulatorProgram, context->scriptPath, {},
                                   context->tempDir + "/fresh.log", &error);
  const pid_t pid = started ? fresh.Process().Pid() : -1;
  if (started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The base of the bounds for both loads below; it is not taken again between them.
  const long long idle = started ? PrivateBytes(pid) : -1;
  const std::string idleFigure = "private memory idle, this run's script";
  if (idle >= 0)
    table.AtMost(idleFigure, kb(idle) + " (anonymous " + kb(AnonymousBytes(pid)) + ")", static_cast<double>(idle) / 1e3,
                 static_cast<double>(kIdleGoalBytes) / 1e3, "<= 1 MB", " kB");
  else
    table.NotMeasured(idleFigure, "<= 1 MB", started ? "smaps_rollup unreadable" : error);
  const std::string udpFigure =
      Format("private memory, 64 B datagrams at 50000/s behind 'up rate 1mbit queue %dkB'", kRateQueueKb);
  const std::string udpGoal = Format("<= idle + 2 x queue + 64 KiB = %s", kb(idle + 2 * queue + kReadBuffer).c_str());
  const std::string tcpFigure =
      Format("private memory, %d TCP flows behind 'up rate 10mbit queue %dkB'", kFlows, kRateQueueKb);
  // Each flow may fill one queue and two read buffers, so 64 flows may add 64 queues and 8388608
  // bytes to idle.
  const long long tcpBound = idle + kFlows * (queue + 2 * kReadBuffer);
  const std::string tcpGoal = Format("<= idle + flows x (queue + 2 x 64 KiB) = %s", kb(tcpBound).c_str());
  if (idle < 0 || !fresh.Apply("use rate1", &error)) {
    table.NotMeasured(udpFigure, udpGoal, error);
    table.NotMeasured(tcpFigure, tcpGoal, error);
    return;
  }
  const Target dgram{"127.0.0.1", fresh.RoutePort("dgram"), -1};
  const Target sink{"127.0.0.1", fresh.RoutePort("sink"), -1};
  UdpOptions udp;
  udp.perSecond = kLossDatagramsPerSecond;
  // The count sets how long the load lasts: 50000 a second for 2 s would be 100000 datagrams.
  udp.count = static_cast<std::uint32_t>(udp.perSecond * context->size.loadSeconds);
  UdpResult sent;
  // A failed datagram run costs only its own row; the TCP load below is still tried.
  const long long udpPeak =
      PeakPrivateBytes(pid, [&] { sent = RunUdpStream(dgram, context->udp.get(), context->nextPhase++, udp); });
  if (!sent.failure.empty())
    table.NotMeasured(udpFigure, udpGoal, sent.failure);
  else
    table.AtMost(udpFigure,
                 Format("peak %s (%llu of %u datagrams through)", kb(udpPeak).c_str(),
                        static_cast<unsigned long long>(sent.receipt.received), udp.count),
                 static_cast<double>(udpPeak) / 1e3, static_cast<double>(idle + 2 * queue + kReadBuffer) / 1e3,
                 udpGoal, " kB");

  // Switches the rules of the same running instance, so memory it still holds from the datagrams
  // counts towards the TCP peak.
  if (!fresh.Apply("use rate10", &error)) {
    table.NotMeasured(tcpFigure, tcpGoal, error);
    return;
  }
  BulkOptions options;
  options.connections = kFlows;
  options.seconds = context->size.loadSeconds;
  BulkResult bulk;
  const long long tcpPeak =
      PeakPrivateBytes(pid, [&] { bulk = RunBulk(sink, &context->sinkMeter, context->nextPhase++, options); });
  if (!bulk.failure.empty()) {
    table.NotMeasured(tcpFigure, tcpGoal, bulk.failure);
    return;
  }
  // The pause is for the figure after the load, which is printed but not judged; the peak is
  // already fixed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  table.AtMost(tcpFigure, Format("peak %s (after the load: %s)", kb(tcpPeak).c_str(), kb(PrivateBytes(pid)).c_str()),
               static_cast<double>(tcpPeak) / 1e3, static_cast<double>(tcpBound) / 1e3, tcpGoal, " kB");
  // The early returns above skip these rows as well.
  MeasureMemoryBudget(context);
}

}  // namespace nwbench

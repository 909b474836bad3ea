// netwarp-host: a load-generating host that runs the netwarp plug-in.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/plugin_command.h"
#include "host/descriptor_budget.h"
#include "host/host_options.h"
#include "host/install_paths.h"
#include "traffic/json.h"
#include "traffic/report.h"
#include "traffic/exports.h"
#include "host/run_report.h"
#include "host/run_stamp.h"
#include "traffic/summary.h"
#include "traffic/traffic_run.h"
#include "wanscript/parser.h"

namespace {

// Opens an output file before the run starts, without blocking on a FIFO
// that nobody reads; "-" is `standard`.
std::FILE* OpenOutput(const std::string& path, std::FILE* standard, std::string* error) {
  if (path == "-") return standard;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  std::FILE* file = nullptr;
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, 0);
    file = ::fdopen(fd, "w");
    if (file == nullptr) ::close(fd);
  }
  if (file == nullptr) *error = "cannot write " + path + ": " + std::strerror(errno);
  return file;
}

// SIGINT and SIGTERM are read from a signalfd by the host runtime's status
// thread, which waits on its descriptors anyway, so no thread of their own
// waits for them: the first one asks the run to end in order, a second one
// ends the program at once. Blocked before any other thread starts, so that
// every thread inherits the mask and none takes them the default way.
class SignalWatch {
 public:
  explicit SignalWatch(nwhost::RunInterrupt* interrupt) : m_interrupt(interrupt) {
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    m_fd = ::signalfd(-1, &m_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    // Without one, the signals end the program the default way, as they would
    // have before the run.
    if (m_fd < 0) Unblock();
  }
  ~SignalWatch() {
    if (m_fd >= 0) ::close(m_fd);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // What the load run watches: the signalfd and what to do with it.
  nwhost::RunOptions::StatusWatch Watch() {
    if (m_fd < 0) return {};
    return {m_fd, [this] { Take(); }, [this] { Unblock(); }};
  }

 private:
  void Unblock() { pthread_sigmask(SIG_UNBLOCK, &m_signals, nullptr); }

  void Take() {
    signalfd_siginfo info{};
    while (::read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (m_first.exchange(sig) != 0) {
        static const char kMessage[] = "\nnetwarp-host: second signal, ending at once\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
        std::_Exit(128 + sig);
      }
      static const char kMessage[] = "\nnetwarp-host: stopping the load threads (a second signal ends at once)\n";
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
      m_interrupt->Raise();
    }
  }

  nwhost::RunInterrupt* m_interrupt;
  sigset_t m_signals;
  int m_fd = -1;
  std::atomic<int> m_first{0};
};

std::string CommandText(int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; ++i) text += (i == 0 ? "" : " ") + std::string(argv[i]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  nwhost::HostOptions options;
  std::string out, error;
  const int parsed = nwhost::ParseCommandLine(argc, argv, &options, &out, &error);
  if (parsed >= 0) {
    std::fputs(out.c_str(), stdout);
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    return parsed;
  }
  options.run.progress = !options.noProgress && ::isatty(STDERR_FILENO) != 0;

  // The traffic's checks also come before any launch: a bad schedule, an
  // unreachable --target, a port in use or an unwritable --report.
  nwtraffic::TrafficPlan trafficPlan;
  nwtraffic::TrafficRun traffic;
  const std::string programDir = options.run.host.programDir.empty() ? nwhost::ProgramDir() : options.run.host.programDir;
  // The script the emulators read unless told otherwise, where the plug-in's -usr points.
  const std::string defaultScript = wanscript::ResolveScriptPath(programDir, std::string(nwchan::kPluginScript));
  const bool prepared = nwtraffic::Prepare(options.traffic, defaultScript, &trafficPlan, &error);
  if (prepared && options.run.host.packetNetwork) {
    for (nwtraffic::Configured& configured : trafficPlan.configured) configured.packetPath = true;
  }
  if (!prepared ||
      (trafficPlan.kind != nwtraffic::TrafficKind::kNone && !traffic.Start(trafficPlan, options.run.threads, &error))) {
    std::fprintf(stderr, "netwarp-host: %s (netwarp-host --help lists the options)\n", error.c_str());
    return nwhost::kExitUsage;
  }
  for (const std::string& warning : trafficPlan.warnings) std::fprintf(stderr, "netwarp-host: warning: %s\n", warning.c_str());
  if (trafficPlan.kind != nwtraffic::TrafficKind::kNone) {
    for (std::string& arg : traffic.EmulatorArgs()) options.run.host.emulatorArgs.push_back(std::move(arg));
    options.run.traffic = &traffic;
  }

  // Every output is opened before anything is launched.
  nwhost::FileLogSink logSink;
  if (!options.logPath.empty()) {
    if (!logSink.Open(options.logPath, &error)) {
      std::fprintf(stderr, "netwarp-host: %s\n", error.c_str());
      return nwhost::kExitUsage;
    }
    options.run.host.logSink = &logSink;
  }
  std::FILE* trace = nullptr;
  std::FILE* json = nullptr;
  std::FILE* csv = nullptr;
  const std::string& csvPath = trafficPlan.csvPath;
  if ((options.tracePath == "-") + (options.jsonPath == "-") + (csvPath == "-") > 1) {
    std::fprintf(stderr,
                 "netwarp-host: --trace, --json and --csv: only one of them can be - (standard output; netwarp-host "
                 "--help lists the options)\n");
    return nwhost::kExitUsage;
  }
  if ((!options.tracePath.empty() && (trace = OpenOutput(options.tracePath, stdout, &error)) == nullptr) ||
      (!options.jsonPath.empty() && (json = OpenOutput(options.jsonPath, stdout, &error)) == nullptr) ||
      (!csvPath.empty() && (csv = OpenOutput(csvPath, stdout, &error)) == nullptr)) {
    std::fprintf(stderr, "netwarp-host: %s\n", error.c_str());
    return nwhost::kExitUsage;
  }
  // Last, once everything but the launches holds its descriptors.
  if (!nwhost::FitDescriptorLimit({options.run.threads, nwhost::TrafficDescriptorsPerThread(trafficPlan)}, &error)) {
    std::fprintf(stderr, "netwarp-host: %s\n", error.c_str());
    return nwhost::kExitUsage;
  }

  // The run is the program's only work: the program's own thread runs the
  // last load thread instead of only waiting for the others.
  options.run.lastThreadOnCaller = true;
  nwhost::RunInterrupt interrupt;
  const auto startedAt = std::chrono::system_clock::now();
  nwhost::RunReport report;
  {
    SignalWatch signals(&interrupt);
    options.run.interrupt = &interrupt;
    options.run.statusWatch = signals.Watch();
    report = nwhost::RunLoad(options.run);
    options.run.statusWatch = {};
  }
  if (!report.loaded) {
    std::fprintf(stderr, "netwarp-host: %s\n", report.error.c_str());
    if (report.error.rfind("cannot load", 0) == 0 || report.error.find(" has no ") != std::string::npos) {
      return nwhost::kExitUsage;
    }
  }
  int status = nwhost::ExitStatusOf(report, options.allowFailures);
  // The summary goes to standard output unless the JSON or the trace does.
  std::FILE* summary = json == stdout || trace == stdout || csv == stdout ? stderr : stdout;
  if (report.loaded) nwhost::PrintSummary(report, summary);
  if (report.traffic) {
    std::fputc('\n', summary);
    nwtraffic::PrintSummary(*report.traffic, summary);
    nwtraffic::PrintSocketCensus(options.run.host.packetNetwork ? "packet" : "proxy", summary);
    std::fputc('\n', summary);
    if (!trafficPlan.reportPath.empty() &&
        !nwtraffic::WriteReport(*report.traffic, CommandText(argc, argv), trafficPlan.reportPath, &error)) {
      std::fprintf(stderr, "netwarp-host: %s\n", error.c_str());
      status = std::max(status, nwhost::kExitFailures);
    }
  }
  for (const std::string& failure : nwhost::RunFailures(report, options.allowFailures)) {
    std::fprintf(summary, "failure: %s\n", failure.c_str());
  }
  if (trace != nullptr) {
    const bool written = nwhost::WriteTrace(report, trace);
    if ((trace != stdout && std::fclose(trace) != 0) || !written) {
      std::fprintf(stderr, "netwarp-host: cannot write %s\n", options.tracePath.c_str());
      status = std::max(status, nwhost::kExitFailures);
    }
  }
  if (csv != nullptr) {
    // A run whose traffic never ran still gets its header line.
    const nwtraffic::Results none;
    const bool written = nwtraffic::WriteCsv(report.traffic ? *report.traffic : none, csv);
    if ((csv != stdout && std::fclose(csv) != 0) || !written) {
      std::fprintf(stderr, "netwarp-host: cannot write %s\n", csvPath.c_str());
      status = std::max(status, nwhost::kExitFailures);
    }
  }
  if (json != nullptr) {
    nlohmann::json object = nwhost::SummaryJson(report, CommandText(argc, argv), options.allowFailures);
    object["started_at"] = nwhost::Rfc3339Utc(startedAt);
    object["host"] = nwhost::HostName();
    if (report.traffic) nwtraffic::AppendJson(*report.traffic, &object);
    const std::string text = object.dump(2);
    const bool written = std::fprintf(json, "%s\n", text.c_str()) > 0 && std::fflush(json) == 0;
    if ((json != stdout && std::fclose(json) != 0) || !written) {
      std::fprintf(stderr, "netwarp-host: cannot write %s\n", options.jsonPath.c_str());
      status = std::max(status, nwhost::kExitFailures);
    }
  }
  return status;
}

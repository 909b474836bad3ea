// Speed, accuracy and memory of gx_wan_emulation.exe, measured side by side
// with direct loopback, socat and haproxy in one run, printed as one table of figures
// beside their goals. Loopback only (and, for the vde-wirefilter arm, network
// namespaces of its own), bounded in time: the short run takes about a
// minute, --full several.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_context.h"
#include "proc_readings.h"
#include "vde_link.h"

namespace {

// Tries the PATH directories in order and returns the first executable match: with PATH=/a:/b,
// "socat" is tried as /a/socat, then /b/socat. If none matches, the bare name comes back, so the
// caller still has something to start or to report.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // After the last colon find returns npos, which min cuts to the string's length; start = end +
    // 1 then lies past the size and ends the loop.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Runs on SIGINT, SIGTERM or the --deadline alarm. _exit runs no destructors, so children and
// namespaces have to be ended here explicitly; the table is not printed by this path and the
// temporary folder stays. Status 124 means cut off, 125 that the message could not be written
// either.
void CutOff(int) {
  static const char kText[] = "emulator_bench: cut off by a signal or its --deadline; children and namespaces ended\n";
  nwbench::KillRunningChildren();
  nwbench::RemoveVdeNamespaces();
  if (::write(2, kText, sizeof kText - 1) < 0) _exit(125);
  _exit(124);
}

void Usage() {
  std::printf(
      "usage: emulator_bench [--full] [--emulator PATH] [--socat PATH] [--haproxy PATH] [--loops N]\n"
      "                      [--no-vde] [--only SECTION] [--deadline S] [--keep-temp]\n"
      "  --full        the long run (minutes): more samples, three rounds per round-trip case\n"
      "  --emulator    gx_wan_emulation.exe to measure (default: beside this program)\n"
      "  --socat       socat to compare with (default: from PATH)\n"
      "  --haproxy     haproxy to compare with (default: from PATH; Debian package haproxy)\n"
      "  --loops N     the emulator's event loops, and haproxy's nbthread (default 4)\n"
      "  --no-vde      leave out the vde-wirefilter arm\n"
      "  --only        one section: roundtrip, connect, bulk, delay, rate, loss, forward, jitter, start or vde (rows that\n"
      "                subtract direct loopback's one-way delay then subtract nothing)\n"
      "  --deadline S  end after S seconds whatever is left, with no child left running\n"
      "  --keep-temp   keep the folder with the scripts and the arms' logs\n");
}

}  // namespace

// Exit status: 0 after a complete run, even with goals missed, and for --help; 1 when no temporary
// folder can be made; 2 for bad arguments; 124 or 125 from CutOff.
int main(int argc, char** argv) {
  nwbench::BenchContext context;
  const std::string dir = nwbench::ProgramDir();
  context.size = nwbench::RunSize::Short();
  context.emulatorProgram = dir + "/gx_wan_emulation.exe";
  context.readyProgram = dir + "/emulator_bench_ready";
  context.socatProgram = FindOnPath("socat");
  context.haproxyProgram = FindOnPath("haproxy");
  bool keepTemp = false;
  std::string only;
  unsigned deadline = 0;
  // A flag that takes a value matches only when another argument follows. As the last word it
  // falls through to the usage text, like an unknown flag, before any arm has been started.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--full") {
      context.size = nwbench::RunSize::Full();
    } else if (arg == "--emulator" && i + 1 < argc) {
      context.emulatorProgram = argv[++i];
    } else if (arg == "--socat" && i + 1 < argc) {
      context.socatProgram = argv[++i];
    } else if (arg == "--haproxy" && i + 1 < argc) {
      context.haproxyProgram = argv[++i];
    } else if (arg == "--loops" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, so the floor of 1 covers that as well as zero
      // and negative counts.
      context.loops = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--no-vde") {
      context.skipVde = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--deadline" && i + 1 < argc) {
      deadline = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--keep-temp") {
      keepTemp = true;
    } else {
      Usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Installed before StartArms, so that an early signal also ends whatever children exist by then.
  // Without a handler, SIGALRM would kill this process with no cleanup.
  for (const int signal : {SIGINT, SIGTERM, SIGALRM}) ::signal(signal, CutOff);
  if (deadline > 0) ::alarm(deadline);
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char folder[] = "/tmp/nwbench-emulator-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  context.tempDir = folder;
  // Read before the arms start, so that it shows the machine's load without the benchmark's own.
  const std::string loadBefore = nwbench::LoadAverage();
  const std::int64_t began = nwbench::MonotonicNs();

  nwbench::StartArms(&context);
  // The order matters: the delay rows subtract direct loopback's delays, so roundtrip runs
  // earlier, and the jitter rows share the lateness found by the fixed-delay rows, so delay
  // precedes jitter. With --only, a section runs without those earlier results.
  const std::pair<const char*, void (*)(nwbench::BenchContext*)> sections[] = {
      {"roundtrip", nwbench::MeasureRoundTrips}, {"connect", nwbench::MeasureConnections},
      {"bulk", nwbench::MeasureBulk},
      {"delay", nwbench::MeasureFixedDelay},     {"rate", nwbench::MeasureRateCaps},
      {"loss", nwbench::MeasureLoss},            {"forward", nwbench::MeasureUdpForwarding},
      {"jitter", nwbench::MeasureJitter},
      {"start", nwbench::MeasureStartAndMemory}, {"vde", nwbench::MeasureVdeWirefilter},
  };
  for (const auto& [name, measure] : sections)
    if (only.empty() || only == name) measure(&context);

  nwbench::ResultTable& table = context.table;
  if (!context.emulator) table.Note("emulator arm did not start: " + context.emulatorError);
  table.Note(nwbench::Format("%s run in %.0f s; load average (1, 5, 15 min) %s before, %s after, on %ld cores; the "
                             "goals are for an idle machine, these figures are as loaded as the machine was",
                             context.size.full ? "full" : "short", static_cast<double>(nwbench::MonotonicNs() - began) / 1e9,
                             loadBefore.c_str(), nwbench::LoadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN)));
  if (!context.size.full)
    table.Note("short run: fewer samples per row, so p99s, the 5th-percentile windows and the KS distances are "
               "noisier than with --full");
  table.Note("units: kB = 1000 B, MB = 1000 kB, KiB = 1024 B; Mbit/s = 10^6 bit/s");
  table.Print(stdout);
  std::printf("%d goal(s) missed or not measured\n", table.Missed());

  // The emulator and relays end before the folder is removed, because their scripts and logs lie
  // in it. The in-process upstreams last until context is destroyed on return.
  if (context.emulator) context.emulator->Process().Stop();
  context.socatEcho.reset();
  context.socatSink.reset();
  context.haproxyEcho.reset();
  context.haproxySink.reset();
  if (keepTemp)
    std::printf("scripts and logs kept in %s\n", folder);
  else
    std::filesystem::remove_all(folder);
  return 0;
}

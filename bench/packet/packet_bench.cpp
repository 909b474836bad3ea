// The emulator's packet level (the command form), measured side by side in
// one run with Linux's own TCP through a packet-delaying reference (vde
// wirefilter between two network namespaces of the benchmark's own), direct
// loopback and the proxy mode, printed as one table of figures beside their
// goals. Traffic stays on loopback and inside the namespaces it makes;
// bounded in time (--deadline), and a cut-off run leaves no child and no
// namespace behind.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "arms.h"
#include "proc_readings.h"

namespace {

// Handles SIGINT, SIGTERM and the deadline's SIGALRM. It leaves through _exit, so nothing after
// the interrupted point in main runs; children and namespaces therefore have to be ended here. The
// status is 124, or 125 when even the message cannot be written.
void CutOff(int) {
  static const char kText[] = "packet_bench: cut off by a signal or its --deadline; children and namespaces ended\n";
  nwbench::KillRunningChildren();
  nwbench::RemoveVdeNamespaces();
  // The message goes out by write rather than stdio, whose buffers and locks may be in mid-use
  // when the signal lands. The length leaves out the terminating NUL.
  if (::write(2, kText, sizeof kText - 1) < 0) _exit(125);
  _exit(124);
}

void Usage() {
  // The text is itself the printf format, so a literal percent sign has to be doubled.
  std::printf(
      "usage: packet_bench [--emulator PATH] [--probe PATH] [--no-reference] [--only SECTION]\n"
      "                    [--rounds N] [--deadline S] [--keep-temp]\n"
      "  --emulator      gx_wan_emulation.exe to measure (default: beside this program)\n"
      "  --probe         packet_bench_probe, the client both arms run (default: beside this program)\n"
      "  --no-reference  leave out the vde-wirefilter reference (its rows are then not measured)\n"
      "  --only          one section: fidelity, cost or accuracy\n"
      "  --rounds N      rounds of each arm for each lossy upload (1 %% and 5 %%), 1 to 20 (default 3; each about 13 s)\n"
      "  --deadline S    end after S seconds whatever is left, with no child or namespace left\n"
      "  --keep-temp     keep the folder with the scripts and the arms' logs\n");
}

}  // namespace

int main(int argc, char** argv) {
  nwbench::PacketBench bench;
  const std::string dir = nwbench::ProgramDir();
  bench.emulatorProgram = dir + "/gx_wan_emulation.exe";
  bench.probeProgram = dir + "/packet_bench_probe";
  bool keepTemp = false;
  std::string only;
  // Zero stands for no deadline: then neither the alarm nor bench.deadlineNs is set.
  unsigned deadline = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last fails the i + 1 test, falls through to the final
    // branch and ends in the usage text with status 2.
    if (arg == "--emulator" && i + 1 < argc) {
      bench.emulatorProgram = argv[++i];
    } else if (arg == "--probe" && i + 1 < argc) {
      bench.probeProgram = argv[++i];
    } else if (arg == "--no-reference") {
      bench.skipReference = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      const long rounds = std::strtol(argv[++i], nullptr, 10);
      // strtol gives 0 for text that is not a number, so the lower bound refuses that too.
      if (rounds < 1 || rounds > 20) {
        std::fprintf(stderr, "packet_bench: --rounds takes 1 to 20\n");
        return 2;
      }
      bench.lossyRounds = static_cast<int>(rounds);
    } else if (arg == "--deadline" && i + 1 < argc) {
      deadline = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--keep-temp") {
      keepTemp = true;
    } else {
      Usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  // An empty name means all three sections. A wrong one is refused here, before any folder, server
  // or namespace exists that would need clearing up.
  if (!only.empty() && only != "fidelity" && only != "cost" && only != "accuracy") {
    std::fprintf(stderr, "packet_bench: unknown section '%s' (fidelity, cost or accuracy)\n", only.c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The handlers must be in place before the alarm is set and the servers start, since the default
  // action of these signals would end the process without CutOff's cleanup.
  for (const int signal : {SIGINT, SIGTERM, SIGALRM}) ::signal(signal, CutOff);
  if (deadline > 0) ::alarm(deadline);
  // A writable array, because mkdtemp replaces the X's in place; from then on it holds the real
  // path, which the removal at the end uses.
  char folder[] = "/tmp/nwbench-packet-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  bench.tempDir = folder;
  const std::string loadBefore = nwbench::LoadAverage();
  const std::int64_t began = nwbench::MonotonicNs();
  // The cast comes before the multiplication because 5 s is already 5,000,000,000 ns, more than 32
  // bits hold.
  if (deadline > 0) bench.deadlineNs = began + static_cast<std::int64_t>(deadline) * 1'000'000'000;

  bench.StartServers();
  // One plain run first: without user namespaces or /dev/net/tun every row
  // of the packet mode says why instead of failing one by one.
  const nwbench::ProbeResult ready = bench.Packet("", {"ready"});
  // A failure here is kept rather than fatal: the run goes on, and the reason becomes a note under
  // the table.
  if (!ready.Ok()) bench.packetError = ready.error;
  // The accuracy section alone does not start the reference, so bench.link can still be null below
  // and is tested before use.
  if (only.empty() || only == "fidelity" || only == "cost") bench.StartReference();
  if (only.empty() || only == "fidelity") nwbench::MeasureFidelity(&bench);
  if (only.empty() || only == "cost") nwbench::MeasureCost(&bench);
  if (only.empty() || only == "accuracy") nwbench::MeasureAccuracy(&bench);

  nwbench::ResultTable& table = bench.table;
  if (!bench.packetError.empty()) table.Note("the command form did not run: " + bench.packetError);
  if (!bench.referenceError.empty()) table.Note("the reference did not run: " + bench.referenceError);
  if (bench.link && !bench.link->PriorityShortfall().empty())
    table.Note(bench.link->PriorityShortfall() + ": its wire may drop frames of its own on a loaded machine, which "
               "the loss rows count");
  table.Note("reference: packet_bench_probe in namespace A, the server in namespace B, taps joined by vde switches and "
             "wirefilter (the three at real-time priority); packet mode: packet_bench_probe as the emulator's "
             "command, the same server on the outside's loopback at $NETWARP_HOST");
  table.Note("wirefilter copies every frame through two vde switches in user space: its bulk figures are its own "
             "ceiling, which is why bulk is also held to an absolute goal, and why the loss rows use CUBIC (far below "
             "that ceiling) rather than the system's default");
  table.Note(nwbench::Format("run in %.0f s; load average (1, 5, 15 min) %s before, %s after, on %ld cores; the goals "
                             "are for an idle machine",
                             static_cast<double>(nwbench::MonotonicNs() - began) / 1e9, loadBefore.c_str(),
                             nwbench::LoadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN)));
  table.Note("units: MB = 10^6 B, Mbit/s = 10^6 bit/s, k/s = 1000 a second");
  table.Print(stdout);
  std::printf("%d goal(s) missed or not measured\n", table.Missed());

  // Both are released by hand because bench itself lives until main returns, which is after the
  // folder is removed.
  bench.link.reset();
  bench.referenceServer.reset();
  if (keepTemp)
    std::printf("scripts and logs kept in %s\n", folder);
  else
    std::filesystem::remove_all(folder);
  // Missed goals do not change the status; a calling script has to read the count printed above.
  return 0;
}

// netwarp-host: a load-generating host that runs the netwarp plug-in.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "load_driver.h"

namespace {

const char kUsage[] =
    "usage: netwarp-host [options]\n"
    "\n"
    "Loads the netwarp plug-in, runs load threads through it (each one launches\n"
    "its WAN emulation process) while playing the test controller, and prints a\n"
    "summary.\n"
    "\n"
    "  --threads N            load threads (default 4)\n"
    "  --messages M           controller messages per load thread (default 100)\n"
    "  --plugin PATH          the plug-in library (default: libnetwarp.so beside\n"
    "                         this program)\n"
    "  --controller-host H    attribute \"controllerhost\" (default localhost)\n"
    "  --data-dir D           attribute \"gx_dat_dir\", where the message catalog\n"
    "                         is (default: the build's data folder)\n"
    "  --log FILE             write the plug-in's log lines, rendered through the\n"
    "                         catalog, to FILE\n"
    "  --trace FILE           write the threads' timelines (launch, ready,\n"
    "                         relaying, stop) as trace-event JSON, which browsers'\n"
    "                         trace viewers open\n"
    "  --fault KIND[@LIST]    give the emulation processes of the load threads in\n"
    "                         LIST (indexes from 0, e.g. 0,3-5; default 0) a fault:\n"
    "                           crash        crashes after --crash-after messages\n"
    "                           no-start     fails to start\n"
    "                           never-ready  never says it is ready (the plug-in\n"
    "                                        waits 120 s for it)\n"
    "                           ignore-stop  ignores the stop request\n"
    "                         may be given more than once\n"
    "  --crash-after N        messages a crashing process acknowledges first\n"
    "                         (default 3)\n"
    "  --kill-timeout MS      caps the time a stop waits before it forces the\n"
    "                         process (the plug-in asks for 60000)\n"
    "  --no-progress          no progress line, even on a terminal\n"
    "  --help                 this text\n"
    "\n"
    "Exit status: 0 when the run ended with no process left running, 1 when the\n"
    "options or the plug-in were unusable, 2 when processes were left running.\n";

// Accepts a decimal number only if it fills the whole text and lies within low and high, both
// included. On failure *value is left as it was.
bool ParseNumber(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

// Turns "0,3-5" into 0, 3, 4, 5. Duplicates are kept, which does no harm because the list is only
// searched for an index. On failure, items parsed earlier stay in *out.
bool ParseThreadList(const std::string& text, std::vector<int>* out) {
  std::size_t at = 0;
  // Using <= lets an empty last item be parsed and rejected, so "1," and an empty text both fail.
  // After the last item, comma equals the size and at moves one past it, ending the loop.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    long first = 0, last = 0;
    if (dash == std::string::npos) {
      if (!ParseNumber(item.c_str(), 0, 100000, &first)) return false;
      last = first;
    } else if (!ParseNumber(item.substr(0, dash).c_str(), 0, 100000, &first) ||
               !ParseNumber(item.substr(dash + 1).c_str(), first, 100000, &last)) {
      return false;
    }
    for (long i = first; i <= last; ++i) out->push_back(static_cast<int>(i));
    at = comma + 1;
  }
  return !out->empty();
}

}  // namespace

int main(int argc, char** argv) {
  nwhost::RunOptions options;
  // The progress line goes to stderr by default and redraws itself with a carriage return, so it
  // is on only when stderr is a terminal.
  options.progress = ::isatty(STDERR_FILENO) != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i past the value it takes, so the loop continues with the next option.
    auto value = [&](const char** out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "netwarp-host: %s needs a value\n", arg.c_str());
        return false;
      }
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    long number = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--no-progress") {
      // Options without a value must be tested before the value(&v) branch, which would take the
      // following argument as theirs.
      options.progress = false;
    } else if (!value(&v)) {
      std::fprintf(stderr, "%s", kUsage);
      return 1;
    } else if (arg == "--threads" && ParseNumber(v, 1, 4096, &number)) {
      options.threads = static_cast<int>(number);
    } else if (arg == "--messages" && ParseNumber(v, 0, 100000000, &number)) {
      options.messages = static_cast<int>(number);
    } else if (arg == "--plugin") {
      options.pluginPath = v;
    } else if (arg == "--controller-host") {
      options.host.controllerHost = v;
    } else if (arg == "--data-dir") {
      options.host.dataDir = v;
    } else if (arg == "--log") {
      options.host.logPath = v;
    } else if (arg == "--trace") {
      options.tracePath = v;
    } else if (arg == "--crash-after" && ParseNumber(v, 0, 100000000, &number)) {
      options.host.crashAfterMessages = static_cast<std::uint32_t>(number);
    } else if (arg == "--kill-timeout" && ParseNumber(v, 0, 600000, &number)) {
      // The cap is optional, so a given 0 differs from leaving the option out, which applies no
      // cap.
      options.host.killTimeoutCapMs = static_cast<std::uint32_t>(number);
    } else if (arg == "--fault") {
      const std::string text = v;
      // Without an "@", find returns npos and substr(0, npos) yields the whole text as the kind.
      // "crash@" is rejected, because an "@" must be followed by at least one index.
      const std::size_t at = text.find('@');
      nwhost::FaultPlan plan;
      if (!nwhost::ParseFault(text.substr(0, at), &plan.fault) ||
          (at != std::string::npos && !ParseThreadList(text.substr(at + 1), &plan.threads))) {
        std::fprintf(stderr, "netwarp-host: bad --fault '%s'\n", v);
        return 1;
      }
      // Only a fault given without a list gets here empty, and it applies to load thread 0.
      if (plan.threads.empty()) plan.threads.push_back(0);
      // Plans stay in command-line order, which decides which fault a thread gets when two of them
      // name it.
      options.faults.push_back(plan);
    } else {
      std::fprintf(stderr, "netwarp-host: bad option %s %s\n\n%s", arg.c_str(), v, kUsage);
      return 1;
    }
  }
  const nwhost::RunReport report = nwhost::RunLoad(options);
  nwhost::PrintSummary(report, stdout);
  // An unusable plug-in must be tested first: processesLeft is then still -1, which the next line
  // would turn into status 2.
  if (!report.loaded) return 1;
  return report.processesLeft == 0 ? 0 : 2;
}

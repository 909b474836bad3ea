// gx_wan_emulation.exe: the WAN emulator a load thread launches (or a user
// starts by hand). It serves its script's routes on one event-loop thread,
// shaping each direction with the profile in force, and changes profiles
// when the host's messages, its standard input or its schedule say so.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "channel_protocol.h"
#include "command_form.h"
#include "configuration.h"
#include "controller.h"
#include "engine.h"
#include "host_channel.h"
#include "options.h"
#include "standalone.h"
#include "stats_file.h"

namespace {

// Fails a start the way a host sees it: before readiness, status 3.
int FailStart(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return nwchan::kStartFailureExit;
}

// A seed for a run that names none. Straight from the kernel: std::random_device
// probes the CPU first, and CPUID is slow under a hypervisor.
std::uint64_t RandomSeed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<std::uint64_t>(nwemu::Now()) ^ static_cast<std::uint64_t>(::getpid());
  }
  return seed;
}

}  // namespace

int main(int argc, char** argv) {
  nwemu::Options options;
  std::string error;
  if (!nwemu::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "gx_wan_emulation: %s (see --help)\n", error.c_str());
    return options.HostForm() ? nwchan::kStartFailureExit : 2;
  }
  if (options.help) {
    std::fputs(nwemu::HelpText().c_str(), stdout);
    return 0;
  }
  if (options.failStart) return nwchan::kStartFailureExit;
  if (options.monitorParent && ::getppid() == 1) return 0;  // the host is gone already
  if (options.ignoreStop) ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // The kernel may otherwise fire a timer up to 50 us late to batch wake-ups.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  nwemu::Configuration config;
  const std::string programDir = options.usrScript.empty() ? std::string() : nwemu::ProgramDir();
  if (!nwemu::LoadConfiguration(options, programDir, &config, &error)) return FailStart(error);
  const auto& script = config.script;
  const std::uint64_t seed = script.seed ? *script.seed : RandomSeed();
  if (options.CommandForm()) return nwemu::RunCommandForm(options, config, seed);

  asio::io_context io(1);
  nwemu::Engine engine(io, seed);
  if (!engine.Bind(script.routes, &error)) return FailStart("gx_wan_emulation: " + error);
  nwemu::Controller controller(engine, script.profiles, script.startProfile);
  for (const auto& profile : script.profiles) {
    std::string clauses = nwemu::PacketOnlyClauses(profile.up);
    if (clauses.empty()) clauses = nwemu::PacketOnlyClauses(profile.down);
    if (!clauses.empty()) {
      std::fprintf(stderr, "gx_wan_emulation: warning: profile %s: %s has no effect on proxy routes\n",
                   profile.name.c_str(), clauses.c_str());
    }
  }
  for (const auto& entry : script.schedule) controller.Timetable().Add(entry);

  nwemu::StatsFile statsFile(io, engine);
  if (!script.statsFile.empty() && !statsFile.Open(script.statsFile, &error)) {
    return FailStart("gx_wan_emulation: " + error);
  }

  const auto end = [&io] { io.stop(); };
  asio::signal_set signals(io);
  if (!options.ignoreStop) signals.add(SIGTERM);
  signals.add(SIGINT);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) end();
  });

  std::unique_ptr<nwemu::HostChannel> channel;
  std::unique_ptr<nwemu::Standalone> standalone;
  if (options.HostForm()) {
    channel = std::make_unique<nwemu::HostChannel>(io, controller, options, end);
    if (!channel->Start(engine.Bound())) return FailStart("gx_wan_emulation: the host is gone");
  } else {
    standalone = std::make_unique<nwemu::Standalone>(io, controller, STDIN_FILENO, stdout);
    standalone->Start(engine.Bound());
  }
  statsFile.Start(nwemu::FromMicros(script.statsInterval));

  io.run();
  statsFile.Finish();
  engine.Close();
  return 0;
}

// gx_wan_emulation.exe: the WAN emulator a load thread launches (or a user
// starts by hand). It serves its script's routes on its event loops,
// shaping each direction with the profile in force, and changes profiles
// when the host's messages, its standard input or its schedule say so.
#include <asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "channel/protocol.h"
#include "emulator/command_form.h"
#include "emulator/configuration.h"
#include "emulator/control_endpoint.h"
#include "emulator/message_applier.h"
#include "emulator/engine.h"
#include "emulator/host_channel.h"
#include "emulator/loops.h"
#include "emulator/options.h"
#include "emulator/os/packet_channel.h"
#ifndef _WIN32
#include "emulator/packet_network.h"
#endif
#include "emulator/os/process.h"
#include "emulator/os/socket_watch.h"
#include "emulator/os/sockets.h"
#include "emulator/os/stop_events.h"
#include "emulator/standalone.h"
#include "emulator/stats_file.h"
#include "wanscript/writer.h"

namespace {

// Fails a start the way a host sees it: before readiness, status 3.
int FailStart(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return nwchan::kStartFailureExit;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = nwemu::os::Arguments(argc, argv);
  std::vector<const char*> args;
  for (const auto& argument : arguments) args.push_back(argument.c_str());
  nwemu::Options options;
  std::string error;
  if (!nwemu::ParseOptions(static_cast<int>(args.size()), args.data(), &options, &error)) {
    std::fprintf(stderr, "gx_wan_emulation: %s (see --help)\n", error.c_str());
    return options.HostForm() ? nwchan::kStartFailureExit : 2;
  }
  if (options.help) {
    std::fputs(nwemu::HelpText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs(nwemu::VersionText().c_str(), stdout);
    return 0;
  }
  if (options.failStart) return nwchan::kStartFailureExit;
  if (options.HostForm() && !nwemu::HostChannel::Check(options, &error)) return FailStart("gx_wan_emulation: " + error);
  if (options.monitorParent && nwemu::os::HostGone()) return 0;  // the host is gone already
  nwemu::os::PrepareProcess(options.ignoreStop);

  nwemu::Configuration config;
  const bool named = !options.script.empty() || options.OneLine();
  const std::string programDir = named ? std::string() : nwemu::ProgramDir();
  if (!nwemu::LoadConfiguration(options, programDir, &config, &error)) {
    return FailStart(error);
  }
  const auto& script = config.script;
  if (options.printScript) {
    std::fputs(wanscript::FormatScript(script).c_str(), stdout);
    return 0;
  }

  const std::uint64_t seed = script.seed ? *script.seed : nwemu::os::RandomSeed();
  if (options.CommandForm()) return nwemu::RunCommandForm(options, config, seed);

  if (options.loops > 1 && !nwemu::os::CanSharePorts()) {
    return FailStart("gx_wan_emulation: --loops " + std::to_string(options.loops) +
                     ": more than one loop needs listeners that share a port, which this system lacks");
  }
  // A host runs one emulator per load thread, which spread over the cores
  // already: its companions take one loop each unless told otherwise.
  const bool manyByDefault = nwemu::os::CanSharePorts() && !options.HostForm();
  const unsigned loopCount = options.loops != 0 ? options.loops : (manyByDefault ? nwemu::os::UsableCores() : 1);

  asio::io_context io(1);
  nwemu::Engine engine(io, seed);
  nwemu::Loops loops(engine, loopCount, seed, script.memory.value_or(nwemu::MemoryBudget::kDefaultLimit));
  if (!loops.Bind(script.routes, &error)) return FailStart("gx_wan_emulation: " + error);
  nwemu::MessageApplier controller(engine, script.profiles, script.startProfile);
  for (const auto& profile : script.profiles) {
    std::string clauses = nwemu::PacketOnlyClauses(profile.up);
    if (clauses.empty()) clauses = nwemu::PacketOnlyClauses(profile.down);
    if (!clauses.empty()) {
      std::fprintf(stderr, "gx_wan_emulation: warning: profile %s: %s has no effect on proxy routes\n",
                   profile.name.c_str(), clauses.c_str());
    }
  }
  for (const auto& entry : script.schedule) controller.Timetable().Add(entry);

#ifndef _WIN32
  // A host that asked for the packet network has its load thread's sockets
  // made inside it; readiness waits until the network is up.
  int packetFd = -1;
  if (!nwemu::TakePacketNetworkFd(&packetFd, &error)) return FailStart("gx_wan_emulation: " + error);
  std::unique_ptr<nwemu::PacketNetwork> packetNetwork;
  if (packetFd >= 0) {
    controller.SetPacketPath(true);
    packetNetwork = std::make_unique<nwemu::PacketNetwork>(io, engine, packetFd);
    if (!packetNetwork->Start(&error)) return FailStart("gx_wan_emulation: " + error);
  }
#endif

  nwemu::StatsFile statsFile(io, engine);
  if (!script.statsFile.empty() && !statsFile.Open(script.statsFile, &error)) {
    return FailStart("gx_wan_emulation: " + error);
  }

  const auto end = [&io] { io.stop(); };
  const nwemu::os::StopEvents stops(io, options.ignoreStop, end);

  std::unique_ptr<nwemu::ControlEndpoint> control;
  if (!options.control.empty()) {
    nwemu::ControlAddress where;
    control = std::make_unique<nwemu::ControlEndpoint>(io, controller, engine, options.controlToken);
    if (!nwemu::ParseControlAddress(options.control, &where, &error) || !control->Open(where, &error)) {
      return FailStart("gx_wan_emulation: " + error);
    }
  }
  // Only a start that succeeds says anything on standard output.
  if (!options.HostForm()) nwemu::Announce(config, stdout, stderr);
  if (control) {
    // With the routes: on standard output, or for a host (whose ready packet
    // has a fixed form) on standard error.
    std::fprintf(options.HostForm() ? stderr : stdout, "control %s\n", control->Url().c_str());
    // Before the routes and "ready", which go to the descriptor unbuffered.
    std::fflush(stdout);
    control->Start();
  }

  // Every loop serves before the routes are announced.
  loops.Start();
  std::unique_ptr<nwemu::HostChannel> channel;
  std::unique_ptr<nwemu::Standalone> standalone;
  if (options.HostForm()) {
    channel = std::make_unique<nwemu::HostChannel>(io, controller, options, end);
    if (!channel->Start(engine.Bound())) return FailStart("gx_wan_emulation: the host is gone");
  } else {
    standalone = std::make_unique<nwemu::Standalone>(io, controller, 0, 1);
    standalone->Start(engine.Bound());
  }
  statsFile.Start(nwemu::FromMicros(script.statsInterval));

  nwemu::os::RunLoop(io);
  if (control) control->Close();
  statsFile.Finish();
  loops.Stop();
#ifndef _WIN32
  if (packetNetwork) {
    packetNetwork->Close();
    if (packetNetwork->Lost()) {
      engine.Close();
      return 1;
    }
  }
#endif
  engine.Close();
  return 0;
}

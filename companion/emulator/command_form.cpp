#include "emulator/command_form.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <cstdio>
#include <memory>
#include <utility>

#include "emulator/busy_poll.h"
#include "emulator/control_endpoint.h"
#include "emulator/control_socket.h"
#include "emulator/message_applier.h"
#include "emulator/engine.h"
#include "emulator/host_relay.h"
#include "emulator/packet_path.h"
#include "emulator/sandbox.h"
#include "emulator/stats_file.h"

namespace nwemu {
namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "gx_wan_emulation: %s\n", why.c_str());
  return kCommandFormFailureExit;
}

// A closed standard descriptor would be taken by the first socket or device
// opened, and the command would read or write it as its own.
void FillStandardDescriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);
  }
}

// Lines about the script that the packet path cannot honour, so that none
// of it is ignored silently.
void WarnAboutScript(const wanscript::Script& script) {
  if (!script.routes.empty()) {
    std::fprintf(stderr,
                 "gx_wan_emulation: warning: the command form serves no routes; the script's %zu route(s) are "
                 "not opened (every packet of the command crosses the profile instead)\n",
                 script.routes.size());
  }
  for (const auto& profile : script.profiles) {
    std::string clauses = ConnectionFaultClauses(profile.up);
    if (clauses.empty()) clauses = ConnectionFaultClauses(profile.down);
    if (!clauses.empty()) {
      std::fprintf(stderr, "gx_wan_emulation: warning: profile %s: %s has no effect on the packet path\n",
                   profile.name.c_str(), clauses.c_str());
    }
  }
}

}  // namespace

int RunCommandForm(const Options& options, const Configuration& config, std::uint64_t seed) {
  FillStandardDescriptors();
  const auto& script = config.script;
  WarnAboutScript(script);
  Sandbox sandbox;
  std::string error;
  if (!sandbox.Start(options.command, &error)) return Fail(error);

  // The emulator's own set-up while the holder makes the networks, the
  // packet path's buffers and ring included.
  asio::io_context io(1);
  Engine engine(io, seed);
  MessageApplier controller(engine, script.profiles, script.startProfile);
  controller.SetPacketPath(true);
  for (const auto& entry : script.schedule) controller.Timetable().Add(entry);
  StatsFile statsFile(io, engine);
  HostRelay relay(io, sandbox);
  PacketPath path(engine, &relay);
  if (!sandbox.Finish(&error)) return Fail(error);
  path.Attach(sandbox.TakeInnerTun(), sandbox.TakeOuterTun());
  if (!script.statsFile.empty() && !statsFile.Open(script.statsFile, &error)) return Fail(error);
  ControlSocket control(io, controller);
  if (!options.controlSocket.empty() && !control.Open(options.controlSocket, &error)) return Fail(error);
  // The HTTP endpoint as in the other forms; its line goes to standard
  // error, since standard output is the command's.
  std::unique_ptr<ControlEndpoint> endpoint;
  if (!options.control.empty()) {
    ControlAddress where;
    endpoint = std::make_unique<ControlEndpoint>(io, controller, engine, options.controlToken);
    if (!ParseControlAddress(options.control, &where, &error) || !endpoint->Open(where, &error)) return Fail(error);
    std::fprintf(stderr, "control %s\n", endpoint->Url().c_str());
    endpoint->Start();
  }

  // What the command sent before it ended still arrives, as on a real
  // network, unless the link would hold it past a second. The holder keeps
  // serving socket requests meanwhile (a flow whose first packet is read
  // only now gets its socket too) and ends when told, after the loop. Its
  // own end comes first only when something has killed it, and ends the
  // command with it.
  asio::posix::stream_descriptor command(io, ::dup(sandbox.CommandDescriptor()));
  asio::posix::stream_descriptor holder(io, ::dup(sandbox.HolderDescriptor()));
  asio::steady_timer drainLimit(io);
  bool ending = false;
  const auto drain = [&](const asio::error_code& ec) {
    if (ec || std::exchange(ending, true)) return;
    drainLimit.expires_after(std::chrono::seconds(1));
    drainLimit.async_wait([&](const asio::error_code& waited) {
      if (!waited) io.stop();
    });
    path.Drain([&] { io.stop(); });
  };
  command.async_wait(asio::posix::stream_descriptor::wait_read, drain);
  holder.async_wait(asio::posix::stream_descriptor::wait_read, drain);

  // The command ends the run; a signal is passed on to it. SIGINT is left to
  // the terminal, which sends it to the whole foreground group, the command
  // included.
  int terms = 0;
  asio::signal_set signals(io, SIGTERM, SIGHUP, SIGINT);
  std::function<void()> watch = [&] {
    signals.async_wait([&](const asio::error_code& ec, int signal) {
      if (ec) return;
      if (signal == SIGTERM && ++terms > 1) {
        sandbox.Signal(SIGKILL);
      } else if (signal != SIGINT) {
        sandbox.Signal(signal);
      }
      watch();
    });
  };
  watch();

  path.Start();
  statsFile.Start(FromMicros(script.statsInterval));
  sandbox.Go();
  RunWithBusyPoll(io, kBusyPollWindow, engine.Statistics(), [&path] { return path.Conversing(); });
  const int status = sandbox.End();
  statsFile.Finish();
  control.Close();
  if (endpoint) endpoint->Close();
  path.Close();
  relay.Close();
  engine.Close();
  return status;
}

}  // namespace nwemu

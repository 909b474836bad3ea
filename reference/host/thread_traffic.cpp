/*
 * Runs one load thread's share of the traffic and records when it began and ended. It chooses
 * where the generators connect: to the route reported for this thread, or, on the packet network,
 * to the upstream's port at a fixed host address through sockets requested over a channel.
 * RunThread also gets a callback that hands controller messages to the plug-in. A thread that
 * cannot take part is passed to SkipThread instead, with its span left at zero length.
 */
#include "host/thread_traffic.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "channel/protocol.h"
#include "channel/socket_requests.h"
#include "host/packet_sockets.h"
#include "traffic/traffic_run.h"

namespace nwhost {

void RunThreadTraffic(HostRuntime& runtime, nwtraffic::TrafficRun& traffic, ThreadResult& result,
                      const RunOptions& options, Clock::time_point origin) {
  const Clock::time_point begin = Clock::now();
  result.trafficBeginUs = result.trafficEndUs = Us(begin, origin);
  if (result.initResult != 0) {
    traffic.SkipThread(result.index);
    return;
  }
  const std::vector<nwchan::BoundRoute> routes = runtime.ThreadRoutes();
  const auto route = std::find_if(routes.begin(), routes.end(),
                                  [](const nwchan::BoundRoute& r) { return r.name == nwtraffic::kRouteName; });
  // The route is required on the packet network too, although its address is then replaced.
  if (route == routes.end()) {
    traffic.SkipThread(result.index);
    return;
  }
  auto deliver = [&runtime](const std::string& message) {
    std::int32_t answer = -1;
    nwtraffic::Delivery delivery;
    delivery.handled =
        runtime.DeliverControllerMessage(nwchan::kServiceName, message.data(), message.size(), &answer) > 0;
    delivery.status = answer;
    // The reply belongs to this message only if the plug-in's answer is the ack's.
    if (answer == HostRuntime::LastP2PStatus()) delivery.reply = HostRuntime::LastP2PReply();
    return delivery;
  };
  nwtraffic::Address target{route->address, route->port};
  // The packet network: the thread's sockets are made inside its emulator's
  // network and reach the upstream itself, at the host address.
  int channel = -1;
  std::unique_ptr<nwtraffic::ScopedSocketSource> sockets;
  if (options.host.packetNetwork) {
    channel = runtime.ThreadPacketChannel();
    if (channel < 0) {
      traffic.SkipThread(result.index);
      return;
    }
    const nwtraffic::Address upstream = traffic.Upstream();
    // A colon marks an IPv6 literal, so the host address has the upstream's family.
    const bool v6 = upstream.host.find(':') != std::string::npos;
    target = nwtraffic::Address{v6 ? nwchan::kPacketHostAddress6 : nwchan::kPacketHostAddress4, upstream.port};
    sockets = std::make_unique<nwtraffic::ScopedSocketSource>([channel](int family, int type, std::string* error) {
      return RequestPacketSocket(channel, family, type, 5000, error);
    });
  }
  traffic.RunThread(result.index, target, deliver, options.interrupt != nullptr ? options.interrupt->Flag() : nullptr);
  // The source's callback uses the channel's descriptor, so it goes before the descriptor is
  // closed.
  sockets.reset();
  if (channel >= 0) ::close(channel);
  result.trafficEndUs = Us(Clock::now(), origin);
}

}  // namespace nwhost

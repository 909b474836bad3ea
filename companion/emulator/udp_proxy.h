// UDP routes: one listening socket; each client address and port is a flow
// with its own upstream socket (so the upstream's replies find their way
// back), ended after the route's idle timeout. Each datagram is one piece:
// dropped at the tail when the queue is full, lost, duplicated or reordered
// as the profile says. Datagrams of no length are forwarded like any other.
#pragma once

#include <memory>

#include "emulator/engine.h"

namespace nwemu {

std::unique_ptr<RouteServer> OpenUdpRoute(Engine& engine, const wanscript::Route& route,
                                          std::string* error);

}  // namespace nwemu

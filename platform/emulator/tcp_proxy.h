// TCP routes: a listener that relays each accepted connection to the
// upstream, each direction through its own shaper.
//
// Both directions keep the byte order. The handshake is delayed as well: the
// upstream connection is made only once the client's SYN would have crossed
// the up direction, and the client's first bytes count as sent no earlier
// than a whole handshake round trip after it connected (a real client could
// not send sooner). A full queue stops reading from the sender (back-pressure
// through the kernel's socket buffers). A lost piece is delivered one round
// trip late (see shaper.h).
#pragma once

#include <memory>

#include "engine.h"

namespace nwemu {

std::unique_ptr<RouteServer> OpenTcpRoute(Engine& engine, const wanscript::Route& route,
                                          std::string* error);

}  // namespace nwemu

// TCP routes: a listener that relays each accepted connection to the
// upstream, each direction through its own shaper.
//
// Both directions keep the byte order. The handshake is played through the
// path (handshake.h): the upstream is connected when the client's ACK would
// reach it, and the client's first bytes count as sent no earlier than its
// connect would have returned. A full queue stops reading from the sender
// (back-pressure through the kernel's socket buffers). A lost piece is
// delivered one round trip late (see shaper.h). Each direction ends on its
// own: a FIN is passed on as a FIN, a reset as a reset once what its sender
// sent before it has been delivered.
#pragma once

#include <memory>

#include "emulator/engine.h"

namespace nwemu {

std::unique_ptr<RouteServer> OpenTcpRoute(Engine& engine, const wanscript::Route& route,
                                          std::string* error);

}  // namespace nwemu

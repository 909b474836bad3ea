// Reading the packets an emulation program sends its host: the routes in a
// ready packet and the status and reply in an ack (see channel_protocol.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nwhost {

// One route the emulation program bound. `address` is bare (an IPv6 address
// without its brackets), ready for inet_pton.
struct BoundRoute {
  std::string name;
  std::string protocol;  // "tcp" or "udp"
  std::string address;
  std::uint16_t port = 0;

  bool operator==(const BoundRoute&) const = default;
};

// The routes of a ready packet's text (the bytes after its tag). Lines that
// are not route lines are skipped: a newer emulator may say more.
std::vector<BoundRoute> ParseReadyRoutes(std::string_view text);

// The status of a send the host could not complete is its negative errno.
inline constexpr std::int32_t kAckMalformed = -71;  // -EPROTO

struct Ack {
  std::uint64_t count = 0;
  std::int32_t status = 0;
  std::string reply;
};

// Reads an ack packet (tag included). An ack of 9 bytes, from an emulator
// that sends no status, has status 0. False for anything else that is not a
// well-formed ack.
bool ParseAck(const char* packet, std::size_t length, Ack* out);

}  // namespace nwhost

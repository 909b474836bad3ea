// Every packet of the host channel written and read in one place, so the
// emulation program, the reference host, the stand-in emulator and the
// benchmarks' hand-made host cannot drift apart (layout: protocol.h). Each
// Decode takes a whole packet, tag included, and is false for anything that
// is not that packet, well formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nwchan {

// "ADDRESS:PORT", an IPv6 address in brackets.
std::string FormatEndpoint(std::string_view address, std::uint16_t port);

// One route the emulation program bound. `address` is bare (an IPv6 address
// without its brackets), ready for inet_pton.
struct BoundRoute {
  std::string name;
  std::string protocol;  // "tcp" or "udp"
  std::string address;
  std::uint16_t port = 0;

  // "route NAME PROTOCOL ADDRESS:PORT" (IPv6 in brackets), no newline.
  std::string Line() const;
  bool operator==(const BoundRoute&) const = default;
};

// ready: the tag, then one route line per bound route, each ending in '\n'.
std::string EncodeReady(const std::vector<BoundRoute>& routes);
// The routes of a ready packet. Lines that are not route lines are skipped:
// a newer emulator may say more.
bool DecodeReady(std::string_view packet, std::vector<BoundRoute>* routes);
// The routes of a ready packet's text (the bytes after its tag).
std::vector<BoundRoute> ParseReadyRoutes(std::string_view text);

std::string EncodeStop();
bool IsStop(std::string_view packet);

// open: the tag and the service's name; answered accept or refuse.
std::string EncodeOpen(std::string_view service);
bool DecodeOpen(std::string_view packet, std::string_view* service);
std::string EncodeOpenAnswer(bool accepted);
bool DecodeOpenAnswer(std::string_view packet, bool* accepted);

// message: the tag and the payload (a host sends at most kMaxPayload bytes).
std::string EncodeMessage(std::string_view payload);
bool DecodeMessage(std::string_view packet, std::string_view* payload);

// The status of a send the host could not complete is its negative errno.
inline constexpr std::int32_t kAckMalformed = -71;  // -EPROTO

struct Ack {
  std::uint64_t count = 0;
  std::int32_t status = 0;
  std::string reply;

  bool operator==(const Ack&) const = default;
};

// An ack: the tag and the message count, then, unless the status is 0 and
// there is no reply, the status and the reply text.
std::string EncodeAck(const Ack& ack);
// An ack of 9 bytes, from an emulator that sends no status, has status 0.
bool DecodeAck(std::string_view packet, Ack* out);
inline bool ParseAck(const char* packet, std::size_t length, Ack* out) {
  return packet != nullptr && DecodeAck(std::string_view(packet, length), out);
}

}  // namespace nwchan

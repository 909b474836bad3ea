// The host channel's packets, written and read (see packets.h).
#include "channel/packets.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "channel/protocol.h"

namespace nwchan {
namespace {

// Splits off the next space-separated word of `line`.
std::string_view Word(std::string_view& line) {
  // Leading spaces are skipped here, so a run of spaces separates words like a single one. The
  // space after a word stays in `line` for the next call to skip.
  const std::size_t start = line.find_first_not_of(' ');
  // Nothing but spaces left: the empty word is how a caller learns that the line has ended.
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view word = line.substr(0, end);
  line.remove_prefix(end);
  return word;
}

// Writes to `route` only after every check has passed, so a refused line leaves it untouched.
// "route web tcp [::1]:8080" gives name "web", protocol "tcp", address "::1" and port 8080.
bool ParseRouteLine(std::string_view line, BoundRoute* route) {
  if (Word(line) != "route") return false;
  const std::string_view name = Word(line);
  const std::string_view protocol = Word(line);
  const std::string_view endpoint = Word(line);
  // The last call to Word must find nothing: a fifth word refuses the line.
  if (name.empty() || (protocol != "tcp" && protocol != "udp") || !Word(line).empty()) return false;
  // Searches from the right because an IPv6 address has colons of its own; the port follows the
  // last one.
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view address = endpoint.substr(0, colon);
  const std::string_view portText = endpoint.substr(colon + 1);
  // At least three characters, so that "[]" is refused instead of giving an empty address.
  if (address.front() == '[') {
    if (address.size() < 3 || address.back() != ']') return false;
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address must be in brackets
  }
  unsigned port = 0;
  const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The digits must fill the whole port text: "80x" stops at the 'x' and fails. Parsing into an
  // `unsigned` lets 65536 be seen and refused here, where the cast below would turn it into 0.
  if (error != std::errc() || end != portText.data() + portText.size() || portText.empty() ||
      port > 65535) {
    return false;
  }
  route->name = std::string(name);
  route->protocol = std::string(protocol);
  route->address = std::string(address);
  route->port = static_cast<std::uint16_t>(port);
  return true;
}

bool Tagged(std::string_view packet, char tag) { return !packet.empty() && packet.front() == tag; }

}  // namespace

// A colon in the address is what marks it as IPv6, so `address` must come without brackets or it
// would get a second pair.
std::string FormatEndpoint(std::string_view address, std::uint16_t port) {
  std::string out;
  if (address.find(':') != std::string_view::npos) {
    out.append("[").append(address).append("]");
  } else {
    out.append(address);
  }
  return out + ":" + std::to_string(port);
}

std::string BoundRoute::Line() const { return "route " + name + " " + protocol + " " + FormatEndpoint(address, port); }

std::string EncodeReady(const std::vector<BoundRoute>& routes) {
  std::string packet(1, kReady);
  for (const auto& route : routes) packet += route.Line() + "\n";
  return packet;
}

std::vector<BoundRoute> ParseReadyRoutes(std::string_view text) {
  std::vector<BoundRoute> routes;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // Steps over the newline too. A last line without one has `end` at the text's size, and the
    // cap keeps remove_prefix within the text.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    BoundRoute route;
    if (ParseRouteLine(line, &route)) routes.push_back(std::move(route));
  }
  return routes;
}

// Replaces the list instead of adding to it; a bare tag gives an empty list and still succeeds.
bool DecodeReady(std::string_view packet, std::vector<BoundRoute>* routes) {
  if (!Tagged(packet, kReady)) return false;
  *routes = ParseReadyRoutes(packet.substr(1));
  return true;
}

std::string EncodeStop() { return std::string(1, kStop); }
bool IsStop(std::string_view packet) { return Tagged(packet, kStop); }

std::string EncodeOpen(std::string_view service) { return std::string(1, kOpen).append(service); }

// `service` points into `packet`, so it is valid only while the packet's bytes are. DecodeMessage
// does the same with its payload.
bool DecodeOpen(std::string_view packet, std::string_view* service) {
  if (!Tagged(packet, kOpen)) return false;
  *service = packet.substr(1);
  return true;
}

std::string EncodeOpenAnswer(bool accepted) { return std::string(1, accepted ? kAccept : kRefuse); }

bool DecodeOpenAnswer(std::string_view packet, bool* accepted) {
  if (packet.size() != 1 || (packet[0] != kAccept && packet[0] != kRefuse)) return false;
  *accepted = packet[0] == kAccept;
  return true;
}

std::string EncodeMessage(std::string_view payload) { return std::string(1, kMessage).append(payload); }

bool DecodeMessage(std::string_view packet, std::string_view* payload) {
  if (!Tagged(packet, kMessage)) return false;
  *payload = packet.substr(1);
  return true;
}

// Yields 9 bytes, or 13 and more. A reply with status 0 still writes the status, because the
// reader expects the text at offset 13.
std::string EncodeAck(const Ack& ack) {
  std::string packet(1, kAck);
  packet.append(reinterpret_cast<const char*>(&ack.count), sizeof ack.count);
  if (ack.status != 0 || !ack.reply.empty()) {
    packet.append(reinterpret_cast<const char*>(&ack.status), sizeof ack.status);
    packet += ack.reply;
  }
  return packet;
}

bool DecodeAck(std::string_view packet, Ack* out) {
  constexpr std::size_t kCountEnd = 1 + sizeof(std::uint64_t);
  if (packet.size() < kCountEnd || packet[0] != kAck) return false;
  // 10 to 12 bytes would be a status cut short, so the packet is refused.
  if (packet.size() != kCountEnd && packet.size() < kAckHeader) return false;
  // Copied instead of read through a pointer: the count starts at offset 1, which is not aligned
  // for 64 bits.
  std::memcpy(&out->count, packet.data() + 1, sizeof out->count);
  // Cleared first, so an `Ack` used again keeps nothing of an earlier packet when this one has 9
  // bytes.
  out->status = 0;
  out->reply.clear();
  if (packet.size() >= kAckHeader) {
    std::memcpy(&out->status, packet.data() + kCountEnd, sizeof out->status);
    out->reply.assign(packet.substr(kAckHeader));
  }
  return true;
}

}  // namespace nwchan

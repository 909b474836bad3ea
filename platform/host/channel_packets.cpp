/*
 * Parses the packets that come from an emulation program into BoundRoute and Ack values. Ready
 * text is cut into lines and each line into words, and a line that fails a check adds nothing to
 * the result. An ack has its length checked before its fields are copied. The functions keep no
 * state between calls.
 */
#include "channel_packets.h"

#include <charconv>
#include <cstring>

#include "channel_protocol.h"

namespace nwhost {
namespace {

// Splits off the next space-separated word of `line`.
std::string_view Word(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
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

// For example, "route web tcp [::1]:8080" gives the address ::1 and the port 8080, while a fifth
// word refuses the line. The output is written after the last check, so a refused line leaves it
// untouched.
bool ParseRouteLine(std::string_view line, BoundRoute* route) {
  if (Word(line) != "route") return false;
  const std::string_view name = Word(line);
  const std::string_view protocol = Word(line);
  const std::string_view endpoint = Word(line);
  if (name.empty() || (protocol != "tcp" && protocol != "udp") || !Word(line).empty()) return false;
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view address = endpoint.substr(0, colon);
  const std::string_view portText = endpoint.substr(colon + 1);
  if (address.front() == '[') {
    if (address.size() < 3 || address.back() != ']') return false;
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address must be in brackets
  }
  unsigned port = 0;
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "80x". 65536 parses, but fails the range check before the 16-bit cast could turn it into 0.
  const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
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

}  // namespace

std::vector<BoundRoute> ParseReadyRoutes(std::string_view text) {
  std::vector<BoundRoute> routes;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    BoundRoute route;
    if (ParseRouteLine(line, &route)) routes.push_back(std::move(route));
  }
  return routes;
}

bool ParseAck(const char* packet, std::size_t length, Ack* out) {
  constexpr std::size_t kCountEnd = 1 + sizeof(std::uint64_t);
  if (packet == nullptr || length < kCountEnd || packet[0] != nwchan::kAck) return false;
  // Nine bytes are the tag and the count. A length between that and the full header would hold a
  // cut status, so it is refused before the output changes.
  if (length != kCountEnd && length < nwchan::kAckHeader) return false;
  std::memcpy(&out->count, packet + 1, sizeof out->count);
  out->status = 0;
  out->reply.clear();
  if (length >= nwchan::kAckHeader) {
    std::memcpy(&out->status, packet + kCountEnd, sizeof out->status);
    out->reply.assign(packet + nwchan::kAckHeader, length - nwchan::kAckHeader);
  }
  return true;
}

}  // namespace nwhost

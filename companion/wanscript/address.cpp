/*
 * Checks numeric addresses by their text alone and splits an endpoint into host and port, without
 * a resolver or a socket call. ReadEndpoint chooses the form by the first character, has IsIPv6 or
 * IsIPv4 check the host, then reads the port in one place for both forms; FormatEndpoint is the
 * way back. IsIPv6 leaves the groups on either side of a "::" to CountGroups.
 */
#include "wanscript/address.h"

#include <charconv>
#include <cstdint>

#include "wanscript/lexer.h"

namespace wanscript::detail {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Colon-separated groups of one to four hex digits; an empty text has none.
// The last group may be a dotted IPv4 address (counting as two) when
// `allowIPv4Tail` is set.
std::optional<int> CountGroups(std::string_view text, bool allowIPv4Tail) {
  // This is the side of a "::" with nothing on it. An empty group next to a single colon is
  // refused in the loop instead.
  if (text.empty()) return 0;
  int groups = 0;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && allowIPv4Tail && group.find('.') != std::string_view::npos) {
      if (!IsIPv4(group)) return std::nullopt;
      return groups + 2;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    for (char c : group)
      if (!IsHex(c)) return std::nullopt;
    ++groups;
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

bool IsIPv4(std::string_view text) {
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Leading zeros are refused because some readers take them as octal: "010" could mean 10 or 8.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character it cannot use, so without the check of `end` "1x"
    // would pass as 1.
    if (ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool IsIPv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    const std::optional<int> groups = CountGroups(text, true);
    return groups && *groups == 8;
  }
  // The search starts one character on, not two, so that ":::" counts as two gaps and is refused.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  const std::optional<int> before = CountGroups(text.substr(0, gap), false);
  const std::optional<int> after = CountGroups(text.substr(gap + 2), true);
  // The gap stands for at least one group of zeros, so seven may be written at most. A dotted tail
  // is allowed only after the gap, since it must end the address.
  return before && after && *before + *after <= 7;
}

std::optional<Endpoint> ReadEndpoint(std::string_view text, std::string* problem, bool* invalid) {
  *invalid = false;
  const std::string expected =
      "expected a numeric address and port such as 127.0.0.1:8080 or [::1]:8080, got '" + Quote(text) + "'";
  Endpoint endpoint;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The length is tested before text[close + 1] is read, so "[::1]" without a port stays in
    // bounds.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *problem = expected;
      return std::nullopt;
    }
    const std::string_view host = text.substr(1, close - 1);
    if (!IsIPv6(host)) {
      *problem = "'" + Quote(host) + "' is not a numeric IPv6 address";
      return std::nullopt;
    }
    endpoint.host = std::string(host);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon leaves the others in the host, so "::1:8080" gets the message
    // about brackets.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      *problem = expected;
      return std::nullopt;
    }
    const std::string_view host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      *problem = "an IPv6 address needs brackets, as in [::1]:8080, got '" + Quote(text) + "'";
      return std::nullopt;
    }
    if (!IsIPv4(host)) {
      *problem = "'" + Quote(host) + "' is not a numeric IPv4 address (host names are not resolved)";
      return std::nullopt;
    }
    endpoint.host = std::string(host);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // `invalid` is set for a port of digits only, such as 70000, one too large for `unsigned`, or
  // 080; "80x" and an empty port leave it false.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535 ||
      (port.size() > 1 && port.front() == '0')) {
    *problem = "port must be 0 to 65535, got '" + Quote(port) + "'";
    *invalid = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    return std::nullopt;
  }
  endpoint.port = static_cast<std::uint16_t>(value);
  return endpoint;
}

std::string FormatEndpoint(const Endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port);
  // Only an IPv6 host contains a colon, and it needs the brackets to be read back.
  if (endpoint.host.find(':') != std::string::npos) return "[" + endpoint.host + "]:" + port;
  return endpoint.host + ":" + port;
}

}  // namespace wanscript::detail

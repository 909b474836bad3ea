// Numeric endpoints: "127.0.0.1:8080" and "[::1]:8080". Host names are
// refused: the emulator must not depend on a resolver.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wanscript/model.h"

namespace wanscript::detail {

bool IsIPv4(std::string_view text);
bool IsIPv6(std::string_view text);

// The endpoint, or (in `problem`) the whole reason why not.
// `invalid`: well-formed, but the port is out of range.
std::optional<Endpoint> ReadEndpoint(std::string_view text, std::string* problem, bool* invalid);

// "127.0.0.1:80", "[::1]:80".
std::string FormatEndpoint(const Endpoint& endpoint);

}  // namespace wanscript::detail

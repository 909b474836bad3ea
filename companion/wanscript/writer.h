// Writing the model back as script text. What the parser produced reads back
// to the same model (the fuzzer checks this), so a host can show a profile as
// the user would write it, or hand a built profile to the emulator as a
// message.
#pragma once

#include <string>
#include <string_view>

#include "wanscript/model.h"

namespace wanscript {

std::string_view ProtocolName(Protocol protocol);  // "tcp", "udp"

std::string FormatRoute(const Route& route);        // one line, no line feed
std::string FormatProfile(const Profile& profile);  // "profile NAME\n ... end\n"
std::string FormatScript(const Script& script);
std::string FormatMessage(const Message& message);

}  // namespace wanscript

// Messages only a person at the standalone prompt sends: `show` (what runs
// now) and `help` (what may be typed). They are answered here, each on one
// line like every other answer, and are not controller messages: a host or
// the control endpoint never sees them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/message_applier.h"
#include "emulator/engine.h"

namespace nwemu {

// The answer to `message` if it is `show` or `help`, else nothing.
std::optional<std::string> InteractiveAnswer(std::string_view message, const MessageApplier& controller,
                                             const std::vector<BoundRoute>& routes);

}  // namespace nwemu

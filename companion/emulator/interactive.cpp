/*
 * Answers two words typed at the prompt, `help` with a fixed text and `show` from the applier's
 * profiles and the bound routes. It changes nothing, and a nullopt tells the caller that the
 * message was neither.
 */
#include "emulator/interactive.h"

namespace nwemu {
namespace {

// The message's one word, if it has one word only (blanks and a trailing
// comment aside).
std::string_view OnlyWord(std::string_view text) {
  // Without a '#', npos makes substr keep the whole text. " show # now" becomes "show", while
  // "show all", a blank line and a bare comment all give an empty view, which matches neither
  // word.
  const auto hash = text.find('#');
  text = text.substr(0, hash);
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  text = text.substr(start, end - start + 1);
  return text.find_first_of(" \t\r\n") == std::string_view::npos ? text : std::string_view();
}

}  // namespace

std::optional<std::string> InteractiveAnswer(std::string_view message, const MessageApplier& controller,
                                             const std::vector<BoundRoute>& routes) {
  const std::string_view word = OnlyWord(message);
  if (word == "help") {
    return "messages: use NAME [ramp T] | set [up|down] CLAUSE | profile NAME ... end | schedule clear | "
           "schedule at T use NAME [ramp T] | stats | stats reset | show | help "
           "(clauses: delay, jitter, loss, rate, duplicate, reorder; for TCP reset, timeout, close, stall)";
  }
  if (word != "show") return std::nullopt;
  // An empty name means no named profile is in force, and is printed as (none).
  const std::string& inForce = controller.InForce();
  std::string out = "profile " + (inForce.empty() ? std::string("(none)") : inForce) + "; profiles:";
  if (controller.Profiles().empty()) out += " (none)";
  for (const auto& profile : controller.Profiles()) out += " " + profile.name;
  out += "; routes:";
  if (routes.empty()) out += " (none)";
  for (const auto& route : routes) out += " " + route.name + " " + route.protocol + " " + FormatEndpoint(route.address, route.port);
  return out;
}

}  // namespace nwemu

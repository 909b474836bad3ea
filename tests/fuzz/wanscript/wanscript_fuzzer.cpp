// libFuzzer target for the WAN script grammar: one input is read as a whole
// script, as a controller message (against the profiles of a small script,
// and of the input itself when it is a script), as a route line, and split in
// two as the program folder and -usr argument of the path resolution.
//
// Whatever is accepted must read back from its written form to the same
// model; whatever is refused must point at a line and column inside the
// input. Anything else aborts, so that libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wanscript/parser.h"
#include "wanscript/writer.h"

namespace {

[[noreturn]] void Finding(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "wanscript fuzzer: %s\n--- input (%zu bytes) ---\n%.*s\n", what.c_str(), input.size(),
               static_cast<int>(input.size() > 2000 ? 2000 : input.size()), input.data());
  std::abort();
}

// The error lies inside the text: a line that exists, a column no further
// than one past that line's last byte.
void CheckPosition(const wanscript::ParseError& error, std::string_view text, const char* what) {
  if (error.line < 1 || error.column < 1) Finding(std::string(what) + ": position below 1: " + error.Format(), text);
  if (error.message.empty()) Finding(std::string(what) + ": empty error message", text);
  std::size_t start = 0;
  for (int line = 1; line < error.line; ++line) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) Finding(std::string(what) + ": line past the text: " + error.Format(), text);
    start = feed + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  if (static_cast<std::size_t>(error.column) > end - start + 1)
    Finding(std::string(what) + ": column past its line: " + error.Format(), text);
}

const std::vector<wanscript::Profile>& FixedProfiles() {
  static const std::vector<wanscript::Profile> profiles = [] {
    wanscript::Script script;
    wanscript::ParseError error;
    if (!wanscript::ParseScript("profile lan\nend\nprofile dsl\n  delay 15ms\nend\n", "fixed", &script, &error))
      std::abort();
    return script.profiles;
  }();
  return profiles;
}

void FuzzScript(std::string_view text, std::vector<wanscript::Profile>* profiles) {
  wanscript::Script script;
  wanscript::ParseError error;
  if (!wanscript::ParseScript(text, "fuzz.usr", &script, &error)) {
    CheckPosition(error, text, "script");
    if (error.file != "fuzz.usr") Finding("script error without its file name", text);
    return;
  }
  const std::string written = wanscript::FormatScript(script);
  wanscript::Script again;
  if (!wanscript::ParseScript(written, "written.usr", &again, &error))
    Finding("written script does not parse: " + error.Format() + "\n" + written, text);
  if (!(again == script)) Finding("written script reads back differently:\n" + written, text);
  if (wanscript::FormatScript(again) != written) Finding("writing is not stable:\n" + written, text);
  *profiles = script.profiles;
}

void FuzzMessage(std::string_view text, const std::vector<wanscript::Profile>& known) {
  wanscript::Message message;
  wanscript::ParseError error;
  if (!wanscript::ParseMessage(text, known, &message, &error)) {
    CheckPosition(error, text, "message");
    if (!error.file.empty()) Finding("message error with a file name", text);
    if (!message.commands.empty()) Finding("refused message left commands behind", text);
    return;
  }
  const std::string written = wanscript::FormatMessage(message);
  wanscript::Message again;
  if (!wanscript::ParseMessage(written, known, &again, &error))
    Finding("written message does not parse: " + error.Format() + "\n" + written, text);
  if (!(again == message)) Finding("written message reads back differently:\n" + written, text);
}

void FuzzRoute(std::string_view text) {
  wanscript::Route route;
  wanscript::ParseError error;
  if (!wanscript::ParseRoute(text, &route, &error)) {
    CheckPosition(error, text, "route");
    return;
  }
  const std::string written = wanscript::FormatRoute(route);
  wanscript::Route again;
  if (!wanscript::ParseRoute(written, &again, &error) || !(again == route))
    Finding("written route reads back differently: " + written, text);
}

void FuzzPath(std::string_view text) {
  const std::size_t split = text.find('\n');
  const std::string_view dir = split == std::string_view::npos ? std::string_view() : text.substr(0, split);
  const std::string_view arg = split == std::string_view::npos ? text : text.substr(split + 1);
  const std::string resolved = wanscript::ResolveScriptPath(dir, arg);
  if (resolved.find('\\') != std::string::npos) Finding("resolved path keeps a backslash: " + resolved, text);
  if (arg.empty() != resolved.empty()) Finding("resolved path empty for a non-empty argument", text);
  // A resolved path resolves to itself.
  if (!resolved.empty() && wanscript::ResolveScriptPath("", resolved) != resolved)
    Finding("resolving is not stable: " + resolved, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<wanscript::Profile> profiles = FixedProfiles();
  FuzzScript(text, &profiles);
  FuzzMessage(text, FixedProfiles());
  if (profiles.size() != FixedProfiles().size()) FuzzMessage(text, profiles);
  FuzzRoute(text);
  FuzzPath(text);
  return 0;
}

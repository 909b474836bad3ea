// The command line the plug-in gives the emulation program, for the host, the
// tests and the benchmarks that start the program as the plug-in does. The
// plug-in links nothing beyond the standard library and keeps its own copy;
// its tests hold that copy to this one.
#pragma once

#include <string>
#include <string_view>

namespace nwchan {

// The script the plug-in names, a Windows path relative to the program.
inline constexpr std::string_view kPluginScript = "..\\dat\\gx_wan_emulation.usr";
inline constexpr std::string_view kPluginCommandPrefix = "-usr \"..\\dat\\gx_wan_emulation.usr\" -controllerhost \"";
inline constexpr std::string_view kPluginCommandSuffix = "\" -monitor_parent -no_drv_log -no_exception";

// The plug-in's command line for a controller on `host`.
inline std::string PluginCommandLine(std::string_view host) {
  return std::string(kPluginCommandPrefix).append(host).append(kPluginCommandSuffix);
}

}  // namespace nwchan

// Puts the plug-in's process-wide state back to its values at load, for
// in-process tests and fuzzing that run many plug-in lives in one process.
#pragma once

#include "frame/extension_entry.h"

namespace fakehost {

inline void ResetPluginState() {
  g_hostServices = nullptr;
  delete g_hostContext;
  g_hostContext = nullptr;
  g_descriptor = ExtensionDescriptor{};
  g_processSlot = -1;
  g_handlerSlot = -1;
  g_clientSlot = -1;
}

}  // namespace fakehost

#include "frame/extension_entry.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "strandkit/strandkit.h"
#include "textdesk/textdesk.h"

const HostServiceTable* g_hostServices = nullptr;
CHostContext* g_hostContext = nullptr;
ExtensionDescriptor g_descriptor = {};
std::int32_t g_processSlot = -1;
std::int32_t g_handlerSlot = -1;
std::int32_t g_clientSlot = -1;

namespace {

using CatalogText = char[kCatalogTextArea];

// Composes "<gx_dat_dir>\wan_emulation_res". Returns false when the path does
// not fit its area: a cut path would name some other file, so it is never
// handed to textdesk; `path` then holds the cut text for the failure line.
bool ComposeCatalogPath(CatalogText& path) {
  const char* dataDir = g_hostContext->get_attribute(kDataDirAttribute);
  if (dataDir == nullptr) dataDir = "";
  const int length =
      std::snprintf(path, sizeof path, "%s%c%s", dataDir, '\\', kCatalogName);
  return length >= 0 && static_cast<std::size_t>(length) < sizeof path;
}

// The catalog lines go to the recorded table directly: they report on the
// catalog itself, so they carry a finished text under id 0.
void LogCatalogFailure(const char* prefix, const char* path) {
  if (g_hostServices == nullptr) return;
  auto log = reinterpret_cast<nw_log_message_fn>(
      g_hostServices->entries[NW_HOST_LOG_MESSAGE]);
  if (log == nullptr) return;
  // The line is cut at the end of its area: the path may fill a whole area of
  // its own, so only the room that the prefix leaves is given to it. A cut
  // line still says what failed; its path is shown, never opened.
  CatalogText message;
  const int room = static_cast<int>(sizeof message - 1 - std::strlen(prefix));
  std::snprintf(message, sizeof message, "%s%.*s", prefix, room, path);
  log(WAN_LOG_CATALOG_FAILURE, 0, message);
}

}  // namespace

extern "C" NW_PLUGIN_API const ExtensionDescriptor* NW_CALL
wan_emulation_configure(NwHostInstance instance, const HostServiceTable* services) {
  g_hostServices = services;
  delete g_hostContext;
  g_hostContext = new (std::nothrow) CHostContext(instance, services);

  g_descriptor = ExtensionDescriptor{};
  g_descriptor.name = kExtensionName;
  g_descriptor.init = wan_emulation_init;
  g_descriptor.term = wan_emulation_term;
  g_descriptor.thread_init = wan_emulation_thread_init;
  g_descriptor.thread_term = wan_emulation_thread_term;
  return &g_descriptor;
}

extern "C" std::int32_t NW_CALL wan_emulation_init(void) {
  // Without a context there is no host to ask for the data folder, and
  // nothing per-thread can run; init then leaves everything unallocated.
  if (g_hostContext == nullptr) return 0;

  CatalogText path;
  const bool fits = ComposeCatalogPath(path);
  if (!fits || AddResourceFile(path) < 0)
    LogCatalogFailure("Failed to add resource file: ", path);

  g_processSlot = mtls_alloc();
  g_handlerSlot = mtls_alloc();
  g_clientSlot = mtls_alloc();
  return 0;
}

extern "C" std::int32_t NW_CALL wan_emulation_term(void) {
  if (g_hostContext != nullptr) {
    CatalogText path;
    const bool fits = ComposeCatalogPath(path);
    if (!fits || RemoveResourceFile(path) < 0)
      LogCatalogFailure("Failed to remove resource file: ", path);
  }

  for (const std::int32_t slot : {g_processSlot, g_handlerSlot, g_clientSlot})
    if (slot != -1) mtls_free(slot);

  delete g_hostContext;
  g_hostContext = nullptr;
  return 0;
}

std::int32_t wan_emulation_log(std::uint32_t classWord, std::int32_t messageId, ...) {
  const CHostContext* context = g_hostContext;
  if (context == nullptr) return kLogNoHost;
  va_list args;
  va_start(args, messageId);
  const std::int32_t result = context->log_message(classWord, messageId, &args);
  va_end(args);
  return result;
}

/* Compiled, never run: a host that marks the entry point its own way, and
 * the header's version against the package's. */
#define NW_PLUGIN_API
#include "netwarp_abi.h"
#include "netwarp_abi.h" /* a second inclusion adds nothing */

#define NW_TEXT_OF(x) #x
#define NW_TEXT(x) NW_TEXT_OF(x)
_Static_assert(sizeof NW_TEXT(NW_PLUGIN_API) == 1, "the header replaced the host's NW_PLUGIN_API");

#if NETWARP_ABI_VERSION_MAJOR != NETWARP_EXPECTED_MAJOR || \
    NETWARP_ABI_VERSION_MINOR != NETWARP_EXPECTED_MINOR
#error "the ABI header's version is not the package's"
#endif
#if NETWARP_ABI_VERSION != \
    NETWARP_ABI_VERSION_MAJOR * 10000 + NETWARP_ABI_VERSION_MINOR * 100 + NETWARP_ABI_VERSION_PATCH
#error "NETWARP_ABI_VERSION does not combine its parts"
#endif

/* The entry declared by the header, called through its own pointer type. */
static NwConfigureFn const kConfigure = wan_emulation_configure;
const ExtensionDescriptor* host_configure(const HostServiceTable* services);
const ExtensionDescriptor* host_configure(const HostServiceTable* services) {
  return kConfigure(NULL, services);
}

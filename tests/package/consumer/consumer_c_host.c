/* A host written in C: the ABI header is all it needs. */
#include <dlfcn.h>
#include <netwarp_abi.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  void* library = dlopen(PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
  NwConfigureFn configure;
  HostServiceTable table;
  const ExtensionDescriptor* descriptor;
  if (library == NULL) return 1;
  *(void**)(&configure) = dlsym(library, NW_CONFIGURE_SYMBOL);
  if (configure == NULL) return 1;
  memset(&table, 0, sizeof table);
  descriptor = configure(NULL, &table);
  if (strcmp(descriptor->name, "ZV Wan Emulation Ver0.0") != 0) return 1;
  descriptor->term();
  printf("consumer (C): ok\n");
  return 0;
}

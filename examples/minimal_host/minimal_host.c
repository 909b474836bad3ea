/* A minimal host of the netwarp plug-in: loads the library by path, binds it
 * to a host service table with the two entries that the process-wide start
 * and end use, reads the descriptor, and runs init and term.
 *
 * Usage: minimal_host [PLUGIN_FILE [DATA_DIR]]
 *
 * A host with load threads adds the process, event and P2P entries to the
 * same table and calls descriptor->thread_init and ->thread_term on each
 * load thread between init and term (see netwarp_abi.h). */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <netwarp_abi.h>

static const char* g_dataDir = NETWARP_DATA_PATH;
/* Failure lines the plug-in logged: a catalog it could not add, say. */
static int g_failureLines = 0;

/* 6 log_message: id 0 carries a finished text; any other id points to the
 * va_list of the id's arguments, of which the first of WAN_MSG_TEXT is the
 * line's own format. A real host renders ids through the catalog. */
static int32_t NW_CALL LogMessage(uint32_t classWord, int32_t messageId, const void* payload) {
  if (classWord == WAN_LOG_FAILURE || classWord == WAN_LOG_CATALOG_FAILURE) ++g_failureLines;
  if (messageId == 0) {
    printf("log %08lx: %s\n", (unsigned long)classWord, (const char*)payload);
  } else if (messageId == WAN_MSG_TEXT) {
    va_list arguments;
    va_copy(arguments, *(va_list*)payload);
    printf("log %08lx: %s\n", (unsigned long)classWord, va_arg(arguments, const char*));
    va_end(arguments);
  } else {
    printf("log %08lx: message %ld\n", (unsigned long)classWord, (long)messageId);
  }
  return 0;
}

/* 7 get_attribute: the plug-in's init and term ask for the catalog's
 * folder; every other attribute is one this host does not have. */
static const char* NW_CALL GetAttribute(NwHostInstance instance, const char* name) {
  (void)instance;
  return strcmp(name, "gx_dat_dir") == 0 ? g_dataDir : NULL;
}

/* Casting between function pointer types is how a C table of one generic
 * entry type is filled; the plug-in casts each entry back before the call. */
#define NW_ENTRY(function) ((NwHostEntry)(function))

int main(int argc, char** argv) {
  const char* pluginFile = argc > 1 ? argv[1] : NETWARP_PLUGIN_PATH;
  static HostServiceTable table; /* every entry null but those set below */
  void* library;
  NwConfigureFn configure;
  const ExtensionDescriptor* descriptor;
  int32_t initResult, termResult;

  if (argc > 2) g_dataDir = argv[2];
  library = dlopen(pluginFile, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "minimal_host: %s\n", dlerror());
    return 1;
  }
  /* dlsym answers an object pointer; POSIX guarantees it converts. */
  *(void**)(&configure) = dlsym(library, NW_CONFIGURE_SYMBOL);
  if (configure == NULL) {
    fprintf(stderr, "minimal_host: %s has no %s\n", pluginFile, NW_CONFIGURE_SYMBOL);
    return 1;
  }

  table.entries[NW_HOST_LOG_MESSAGE] = NW_ENTRY(LogMessage);
  table.entries[NW_HOST_GET_ATTRIBUTE] = NW_ENTRY(GetAttribute);
  descriptor = configure(NULL, &table);
  printf("plug-in \"%s\" (ABI header %d.%d.%d)\n", descriptor->name, NETWARP_ABI_VERSION_MAJOR,
         NETWARP_ABI_VERSION_MINOR, NETWARP_ABI_VERSION_PATCH);

  initResult = descriptor->init();
  printf("init gave %ld\n", (long)initResult);
  /* ... load threads: thread_init, the thread's work, thread_term ... */
  termResult = descriptor->term();
  printf("term gave %ld\n", (long)termResult);

  dlclose(library);
  if (g_failureLines != 0) printf("%d failure line(s)\n", g_failureLines);
  return initResult == 0 && termResult == 0 && g_failureLines == 0 ? 0 : 1;
}

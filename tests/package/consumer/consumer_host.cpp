// Loads the installed plug-in as a host does, runs init and term, and derives
// from CGxBaseException through a module of its own.
#include <dlfcn.h>
#include <netwarp_abi.h>
#include <exceptions.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" CGxBaseException* consumer_make_exception(char* text);

namespace {

int g_lines = 0;

// Counts each call, whatever its id, and prints the payload as text only for id 0. main later
// takes any count above 0 as a failure.
int32_t NW_CALL LogMessage(uint32_t, int32_t id, const void* payload) {
  ++g_lines;
  if (id == 0) std::fprintf(stderr, "plug-in: %s\n", static_cast<const char*>(payload));
  return 0;
}

// Answers only for the data directory; any other name gets null.
const char* NW_CALL GetAttribute(NwHostInstance, const char* name) {
  return std::strcmp(name, "gx_dat_dir") == 0 ? DATA_DIR : nullptr;
}

int Fail(const char* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  void* library = dlopen(PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(dlerror());
  auto configure = reinterpret_cast<NwConfigureFn>(dlsym(library, NW_CONFIGURE_SYMBOL));
  if (configure == nullptr) return Fail("no wan_emulation_configure");

  // Zeroed first, so the entries this host does not offer are null.
  HostServiceTable table{};
  table.entries[NW_HOST_LOG_MESSAGE] = reinterpret_cast<NwHostEntry>(&LogMessage);
  table.entries[NW_HOST_GET_ATTRIBUTE] = reinterpret_cast<NwHostEntry>(&GetAttribute);
  int instance = 0;
  const ExtensionDescriptor* descriptor = configure(&instance, &table);
  if (std::strcmp(descriptor->name, "ZV Wan Emulation Ver0.0") != 0) return Fail("wrong name");
  if (descriptor->init() != 0 || descriptor->term() != 0) return Fail("init or term failed");
  // Checked after both init and term, so a message logged by either one counts.
  if (g_lines != 0) return Fail("the installed catalog was not found");

  char text[] = "derived in the consumer";
  CGxBaseException* derived = consumer_make_exception(text);
  // The first * yields the object and the second is the base class's own operator, which must
  // reach the derived GetText. The result is stored because the object is deleted before it is
  // judged.
  const bool textOk = **derived == text;
  delete derived;
  if (!textOk) return Fail("operator* did not reach the derived text");

  dlclose(library);
  std::printf("consumer: ok (plug-in loaded, init and term run, exception base derived)\n");
  return 0;
}

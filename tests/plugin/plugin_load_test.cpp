// The built plug-in, loaded as a host loads it, with the real stand-in
// libraries behind it and the recording fake host in front.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host.h"

namespace fakehost {
namespace {

// The loader calls a host makes: dlopen and dlsym, or LoadLibrary and
// GetProcAddress on Windows.
#if defined(_WIN32)
using Library = HMODULE;
Library OpenLibrary(const char* path) { return LoadLibraryA(path); }
void CloseLibrary(Library library) { FreeLibrary(library); }
void* FindSymbol(Library library, const char* name) {
  // A data or function address alike; the caller casts it to the type it
  // knows the export has.
  return reinterpret_cast<void*>(GetProcAddress(library, name));
}
std::string LoaderError() { return "Windows error " + std::to_string(GetLastError()); }
#else
using Library = void*;
// RTLD_NOW resolves the plug-in's undefined functions at load, so an unresolved one fails here
// instead of at its first call. RTLD_LOCAL keeps its exports out of the symbol lookup of other
// libraries.
Library OpenLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void CloseLibrary(Library library) { dlclose(library); }
void* FindSymbol(Library library, const char* name) { return dlsym(library, name); }
std::string LoaderError() {
  // dlerror returns null when no error is pending, and building a std::string from null is
  // undefined, so that case becomes an empty text. Reading the error also clears it.
  const char* error = dlerror();
  return error ? error : "";
}
#endif

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PluginLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = OpenLibrary(NETWARP_PLUGIN_PATH);
    // A failed assertion here leaves SetUp and skips the test body, but TearDown still runs, which
    // is why it tests library before closing it.
    ASSERT_NE(library, nullptr) << LoaderError();
    configure = reinterpret_cast<NwConfigureFn>(FindSymbol(library, NW_CONFIGURE_SYMBOL));
    ASSERT_NE(configure, nullptr) << LoaderError();
    host.script.attributes["gx_dat_dir"] = NETWARP_DATA_DIR;
    host.script.attributes["controllerhost"] = "localhost";
  }
  void TearDown() override {
    // Status callbacks are code inside the library, so pending ones are delivered before it is
    // unloaded; a later call would jump to an address that is no longer mapped.
    host.drainStatuses();
    for (const std::string& violation : host.violations()) ADD_FAILURE() << violation;
    if (library) CloseLibrary(library);
  }

  FakeHost host;
  Library library = nullptr;
  NwConfigureFn configure = nullptr;
};

TEST_F(PluginLoadTest, ConfigureHandsBackTheDescriptor) {
  const ExtensionDescriptor* descriptor = configure(host.instance(), host.table());
  ASSERT_NE(descriptor, nullptr);
  EXPECT_STREQ(descriptor->name, "ZV Wan Emulation Ver0.0");
  EXPECT_NE(descriptor->init, nullptr);
  EXPECT_NE(descriptor->term, nullptr);
  EXPECT_NE(descriptor->thread_init, nullptr);
  EXPECT_NE(descriptor->thread_term, nullptr);
  for (void* entry : descriptor->reserved) EXPECT_EQ(entry, nullptr);
  // Configuring must not call back into the host, so nothing may have been recorded up to this
  // point.
  EXPECT_THAT(host.calls(), IsEmpty());
  EXPECT_EQ(descriptor->term(), 0);  // releases the binding
}

TEST_F(PluginLoadTest, NothingButTheEntryPointResolvesByCName) {
  // A name that resolves here would be part of what a host can look up, so each lookup must come
  // back null.
  for (const char* hidden : {"wan_emulation_init", "wan_emulation_term",
                             "wan_emulation_thread_init", "wan_emulation_log", "cbP2PMessage",
                             "cbLaunchStatus", "g_hostContext", "g_descriptor"})
    EXPECT_EQ(FindSymbol(library, hidden), nullptr) << hidden;
}

TEST_F(PluginLoadTest, InitRegistersTheShippedCatalogAndTermRemovesIt) {
  const ExtensionDescriptor* descriptor = configure(host.instance(), host.table());
  EXPECT_EQ(descriptor->init(), 0);
  EXPECT_EQ(descriptor->term(), 0);
  // The empty log is the evidence that both catalog calls worked: init and term return 0 even when
  // those calls fail, as the next test shows.
  EXPECT_THAT(host.logLines(), IsEmpty());
}

TEST_F(PluginLoadTest, MissingCatalogIsReportedForAddAndRemove) {
  host.script.attributes["gx_dat_dir"] = "/nonexistent/dat";
  const ExtensionDescriptor* descriptor = configure(host.instance(), host.table());
  EXPECT_EQ(descriptor->init(), 0);
  EXPECT_EQ(descriptor->term(), 0);
  EXPECT_THAT(
      host.logLines(),
      ElementsAre(
          LogLine{WAN_LOG_CATALOG_FAILURE, 0,
                  "Failed to add resource file: /nonexistent/dat\\wan_emulation_res", {}},
          LogLine{WAN_LOG_CATALOG_FAILURE, 0,
                  "Failed to remove resource file: /nonexistent/dat\\wan_emulation_res", {}}));
}

TEST_F(PluginLoadTest, ALoadThreadLaunchesRelaysAndStops) {
  // thread_init waits for a status after its launch. A ready status ends that wait, so the start
  // can go on to open the client and register the handler.
  host.script.statusesAfterLaunch = {static_cast<std::int32_t>(LNCH_STATUS_READY)};
  host.script.sendResult = 3;
  const ExtensionDescriptor* descriptor = configure(host.instance(), host.table());
  ASSERT_EQ(descriptor->init(), 0);

  ASSERT_EQ(descriptor->thread_init(), 0);
  const std::vector<Call> registrations = host.callsTo(Entry::P2PRegisterHandler);
  ASSERT_EQ(registrations.size(), 1u);
  // args[2] is the function pointer the plug-in registered; calling it here plays the part of a
  // host that delivers a message on the load thread.
  auto handler = reinterpret_cast<NwP2PHandler>(registrations[0].args[2]);
  const char message[] = "set delay 30";
  // sizeof counts the terminating zero, 13 bytes here, so a length of 12 is passed. The 3 that
  // comes back is the scripted send result.
  EXPECT_EQ(handler(nullptr, message, sizeof message - 1), 3);
  EXPECT_EQ(descriptor->thread_term(), 0);
  EXPECT_EQ(descriptor->term(), 0);

  const std::vector<Call> sends = host.callsTo(Entry::P2PSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].texts[0], "set delay 30");
  EXPECT_EQ(host.liveEvents(), 0u);
  EXPECT_EQ(host.liveClients(), 0u);
  EXPECT_EQ(host.liveRegistrations(), 0u);
  EXPECT_EQ(host.undetachedLaunches(), 0u);
}

}  // namespace
}  // namespace fakehost

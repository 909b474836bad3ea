// A host program of the tests' own: netwarp.dll loaded with LoadLibrary and
// driven through its C entry with a service table of this program's, beside
// two DLLs of the tests' own, one deriving from the exported exception base
// and one holding a service entry. Every case throws across at least one
// module boundary. With DWARF-2 unwinding (32-bit) that works only when all
// modules share one libgcc: otherwise the unwinder misses the other module's
// frames and the throw ends in std::terminate, taking the program down.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "deriving_module.h"
#include "frame/exceptions.h"
#include "frame/netwarp_abi.h"
#include "service_module.h"

namespace {

// A host exception of a type the plug-in knows nothing of.
struct HostServiceFailure {
  int sequence;
  std::string what;
};

enum class Launch { Succeed, ThrowWanEmulation, ThrowHostFailure };

// What this program's services do; the instance value points to it.
struct HostScript {
  Launch launch = Launch::Succeed;
  bool killThrows = false;
  int failuresThrown = 0;
  int killCalls = 0;
  // The thrower owns what it throws as a pointer.
  std::unique_ptr<CWanEmulationException> thrown;
};

HostScript& ScriptOf(NwHostInstance instance) { return *static_cast<HostScript*>(instance); }

std::int32_t NW_CALL ProcessLaunch(NwHostInstance instance, std::int32_t, NwLaunchStatusCallback,
                                   void*, const char*, const char*, std::int32_t,
                                   void* launchHandle, std::uint32_t handleSize) {
  HostScript& script = ScriptOf(instance);
  switch (script.launch) {
    case Launch::ThrowWanEmulation: {
      auto* thrown = new CWanEmulationException(NWTEST_SERVICE_RESULT_CODE);
      script.thrown.reset(thrown);
      throw thrown;
    }
    case Launch::ThrowHostFailure:
      throw HostServiceFailure{++script.failuresThrown, "launch refused by the host"};
    case Launch::Succeed:
      break;
  }
  static const char kHandle[] = "launch-1";
  std::memset(launchHandle, 0, handleSize);
  std::memcpy(launchHandle, kHandle, sizeof kHandle);
  return 0;
}

std::int32_t NW_CALL ProcessKill(NwHostInstance instance, const void*, std::uint32_t,
                                 std::int32_t) {
  HostScript& script = ScriptOf(instance);
  ++script.killCalls;
  if (script.killThrows)
    throw HostServiceFailure{++script.failuresThrown, "kill refused by the host"};
  return 0;
}

std::int32_t NW_CALL ProcessSetStatusCallback(NwHostInstance, const void*, NwLaunchStatusCallback,
                                              void*) {
  return 0;
}

// Any entry as the table's generic type, which matches every function type.
template <typename Fn>
NwHostEntry AsEntry(Fn entry) {
  return reinterpret_cast<NwHostEntry>(entry);
}

void* Symbol(HMODULE module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

class CrossModuleExceptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // By file name, as a host loads it: the loader looks beside the program.
    pluginModule = LoadLibraryA("netwarp.dll");
    ASSERT_NE(pluginModule, nullptr) << "LoadLibrary: Windows error " << GetLastError();
    configure = reinterpret_cast<NwConfigureFn>(Symbol(pluginModule, NW_CONFIGURE_SYMBOL));
    ASSERT_NE(configure, nullptr);
    // Only what the per-thread start and end need; the plug-in stands in
    // for the null entries.
    table.entries[NW_HOST_PROCESS_LAUNCH] = AsEntry(&ProcessLaunch);
    table.entries[NW_HOST_PROCESS_KILL] = AsEntry(&ProcessKill);
    table.entries[NW_HOST_PROCESS_SET_STATUS_CALLBACK] = AsEntry(&ProcessSetStatusCallback);
  }
  void TearDown() override {
    if (descriptor != nullptr) {
      EXPECT_EQ(descriptor->term(), 0);
    }
    if (pluginModule != nullptr) FreeLibrary(pluginModule);
  }

  // configure and init, with the table as the test left it.
  const ExtensionDescriptor* Start() {
    descriptor = configure(&script, &table);
    EXPECT_EQ(descriptor->init(), 0);
    return descriptor;
  }

  HostScript script;
  HostServiceTable table{};
  HMODULE pluginModule = nullptr;
  NwConfigureFn configure = nullptr;
  const ExtensionDescriptor* descriptor = nullptr;
};

TEST_F(CrossModuleExceptions, DerivedExceptionThrownInAnotherDllIsCaughtAsItsBase) {
  HMODULE deriving = LoadLibraryA("nwtest_deriving.dll");
  ASSERT_NE(deriving, nullptr) << "LoadLibrary: Windows error " << GetLastError();
  auto throwDerived =
      reinterpret_cast<NwTestThrowDerivedFn>(Symbol(deriving, NWTEST_THROW_DERIVED_SYMBOL));
  ASSERT_NE(throwDerived, nullptr);

  char text[] = "thrown by the deriving module";
  bool caught = false;
  try {
    throwDerived(text);
  } catch (CGxBaseException& failure) {
    caught = true;
    // The plug-in's operator* dispatching to the deriving module's GetText.
    EXPECT_EQ(*failure, text);
  }
  EXPECT_TRUE(caught);
  FreeLibrary(deriving);
}

TEST_F(CrossModuleExceptions, WanEmulationExceptionFromTheProgramsServiceEndsTheStartWithItsCode) {
  script.launch = Launch::ThrowWanEmulation;
  const ExtensionDescriptor* plugin = Start();
  EXPECT_EQ(plugin->thread_init(), NWTEST_SERVICE_RESULT_CODE);
  EXPECT_EQ(plugin->thread_term(), 0);
  EXPECT_NE(script.thrown, nullptr);
}

TEST_F(CrossModuleExceptions, WanEmulationExceptionFromAServiceInAnotherDllEndsTheStartWithItsCode) {
  HMODULE services = LoadLibraryA("nwtest_service.dll");
  ASSERT_NE(services, nullptr) << "LoadLibrary: Windows error " << GetLastError();
  void* launch = Symbol(services, NWTEST_SERVICE_LAUNCH_SYMBOL);
  ASSERT_NE(launch, nullptr);
  table.entries[NW_HOST_PROCESS_LAUNCH] = reinterpret_cast<NwHostEntry>(launch);

  const ExtensionDescriptor* plugin = Start();
  EXPECT_EQ(plugin->thread_init(), NWTEST_SERVICE_RESULT_CODE);
  EXPECT_EQ(plugin->thread_term(), 0);
  // The service module goes only after the plug-in's end, which no longer
  // calls into it.
  EXPECT_EQ(plugin->term(), 0);
  descriptor = nullptr;
  FreeLibrary(services);
}

TEST_F(CrossModuleExceptions, HostExceptionOfAnotherTypePassesThroughThePlugin) {
  script.launch = Launch::ThrowHostFailure;
  const ExtensionDescriptor* plugin = Start();
  bool caught = false;
  try {
    plugin->thread_init();
  } catch (const HostServiceFailure& failure) {
    caught = true;
    EXPECT_EQ(failure.sequence, 1);
    EXPECT_EQ(failure.what, "launch refused by the host");
  }
  EXPECT_TRUE(caught) << "the start returned instead of letting the host's exception go on";
  EXPECT_EQ(plugin->thread_term(), 0);
}

TEST_F(CrossModuleExceptions, ExceptionOfTheKillDuringTheEndIsKeptAndRethrownToTheHost) {
  script.killThrows = true;
  const ExtensionDescriptor* plugin = Start();
  ASSERT_EQ(plugin->thread_init(), 0);
  bool caught = false;
  try {
    plugin->thread_term();
  } catch (const HostServiceFailure& failure) {
    caught = true;
    // The plug-in goes on with its teardown past the throw and hands on the
    // first exception, not a later one nor a copy that lost its text.
    EXPECT_EQ(failure.sequence, 1);
    EXPECT_EQ(failure.what, "kill refused by the host");
  }
  EXPECT_TRUE(caught) << "the end returned instead of rethrowing the kill's exception";
  EXPECT_GE(script.killCalls, 1);
}

}  // namespace

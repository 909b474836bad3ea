// strandkit reaches the host through a plug-in the host dlopen()s, so its
// thread-local storage must work in a library loaded after start-up, also on
// threads that already ran when it was loaded. This binary does not link
// strandkit; it loads it by path.
#include "strandkit/strandkit.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <latch>
#include <thread>

namespace {

using AllocFn = int32_t (*)();
using FreeFn = void (*)(int32_t);
using GetFn = void* (*)(int32_t);
using SetFn = int32_t (*)(int32_t, void*);

void* token(uintptr_t n) { return reinterpret_cast<void*>(n); }

template <typename Fn> Fn lookup(void* library, const char* name) {
  // POSIX guarantees that a function pointer survives a round trip through
  // the void* dlsym returns.
  return reinterpret_cast<Fn>(dlsym(library, name));
}

TEST(StrandkitDlopen, SlotsWorkOnThreadsStartedBeforeAndAfterTheLoad) {
  std::latch loaded(1);
  std::latch done(1);
  GetFn get = nullptr;
  SetFn set = nullptr;
  int32_t slot = -1;
  void* early_before = token(1);
  int32_t early_set = 1;
  void* early_after = nullptr;

  // Alive before dlopen: its static TLS area is filled by the loader then.
  std::thread early([&] {
    loaded.wait();
    early_before = get(slot);
    early_set = set(slot, token(0xE));
    early_after = get(slot);
    done.count_down();
  });

  void* library = dlopen(STRANDKIT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto alloc = lookup<AllocFn>(library, "mtls_alloc");
  const auto release = lookup<FreeFn>(library, "mtls_free");
  get = lookup<GetFn>(library, "mtls_get");
  set = lookup<SetFn>(library, "mtls_set");
  ASSERT_NE(alloc, nullptr);
  ASSERT_NE(release, nullptr);
  ASSERT_NE(get, nullptr);
  ASSERT_NE(set, nullptr);

  slot = alloc();
  ASSERT_GE(slot, 0);
  ASSERT_EQ(set(slot, token(0xA)), 0);
  loaded.count_down();
  done.wait();
  early.join();

  void* late_value = nullptr;
  std::thread late([&] {
    if (get(slot) == nullptr && set(slot, token(0xB)) == 0) {
      late_value = get(slot);
    }
  });
  late.join();

  EXPECT_EQ(early_before, nullptr);
  EXPECT_EQ(early_set, 0);
  EXPECT_EQ(early_after, token(0xE));
  EXPECT_EQ(late_value, token(0xB));
  EXPECT_EQ(get(slot), token(0xA));

  release(slot);
  // Left loaded: the main thread's block is released by its thread-exit
  // destructor, which keeps the library mapped until then anyway.
}

} // namespace

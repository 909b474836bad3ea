// Recording stand-ins for textdesk and strandkit, linked into the in-process
// tests in place of the real libraries. Calls land in the current FakeHost's
// log, so tests see them in order with the host calls; strandkit keeps real
// per-thread values.
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fake_host.h"
#include "strandkit/strandkit.h"
#include "textdesk/textdesk.h"

namespace {

using fakehost::Call;
using fakehost::Entry;
using fakehost::FakeHost;
using fakehost::Word;
using fakehost::Forced;


FakeHost* Record(Call call, std::optional<std::intptr_t>* forced = nullptr) {
  FakeHost* host = FakeHost::Current();
  if (host) {
    std::optional<std::intptr_t> answered = host->answer(call);
    if (forced) *forced = answered;
  }
  return host;
}


// A slot's generation changes on every free, so values stored before a free
// are never seen again.
std::mutex g_slotMutex;
std::vector<std::uint64_t> g_generation(STRANDKIT_SLOT_COUNT, 0);
std::vector<bool> g_allocated(STRANDKIT_SLOT_COUNT, false);

struct Stored {
  std::uint64_t generation;
  void* value;
};
using ThreadValues = std::unordered_map<std::int32_t, Stored>;
#if defined(_WIN32)
// With mingw-w64's GCC 12, a thread_local object with a destructor corrupts
// the heap when its std::thread ends. Each thread's values live in a
// process-wide list instead, and the thread keeps a plain pointer to them.
std::mutex g_threadValuesMutex;
std::vector<std::unique_ptr<ThreadValues>> g_threadValues;
thread_local ThreadValues* t_valuesOfThread = nullptr;
ThreadValues& Values() {
  if (t_valuesOfThread == nullptr) {
    std::lock_guard lock(g_threadValuesMutex);
    g_threadValues.push_back(std::make_unique<ThreadValues>());
    t_valuesOfThread = g_threadValues.back().get();
  }
  return *t_valuesOfThread;
}
#else
thread_local ThreadValues t_values;
ThreadValues& Values() { return t_values; }
#endif

bool Valid(std::int32_t slot, std::uint64_t* generation) {
  if (slot < 0 || slot >= STRANDKIT_SLOT_COUNT) return false;
  std::lock_guard lock(g_slotMutex);
  const auto index = static_cast<std::size_t>(slot);
  *generation = g_generation[index];
  return g_allocated[index];
}

}  // namespace

std::size_t fakehost::AllocatedSlotCount() {
  std::lock_guard lock(g_slotMutex);
  return static_cast<std::size_t>(std::count(g_allocated.begin(), g_allocated.end(), true));
}

extern "C" {

int32_t TEXTDESK_CALL AddResourceFile(const char* path) {
  std::optional<std::intptr_t> forced;
  FakeHost* host =
      Record({Entry::AddResourceFile, {Word(path)}, {path ? path : "<null>"}, {}, {}}, &forced);
  if (forced) return Forced<int32_t>(*forced);
  return host ? host->script.addResourceResult : 0;
}

int32_t TEXTDESK_CALL RemoveResourceFile(const char* path) {
  std::optional<std::intptr_t> forced;
  FakeHost* host =
      Record({Entry::RemoveResourceFile, {Word(path)}, {path ? path : "<null>"}, {}, {}}, &forced);
  if (forced) return Forced<int32_t>(*forced);
  return host ? host->script.removeResourceResult : 0;
}

int32_t TEXTDESK_CALL textdesk_find_text(int32_t, char* buffer, size_t capacity) {
  if (buffer && capacity) buffer[0] = '\0';
  return TEXTDESK_E_NOT_FOUND;
}

int32_t STRANDKIT_CALL mtls_alloc(void) {
  std::optional<std::intptr_t> forced;
  FakeHost* host = Record({Entry::MtlsAlloc, {}, {}, {}, {}}, &forced);
  if (forced) return Forced<int32_t>(*forced);
  if (host && host->script.allocResult) return *host->script.allocResult;
  std::lock_guard lock(g_slotMutex);
  for (std::size_t index = 0; index < g_allocated.size(); ++index) {
    if (!g_allocated[index]) {
      g_allocated[index] = true;
      return static_cast<std::int32_t>(index);
    }
  }
  return -1;
}

void STRANDKIT_CALL mtls_free(int32_t slot) {
  Record({Entry::MtlsFree, {Word(slot)}, {}, {}, {}});
  if (slot < 0 || slot >= STRANDKIT_SLOT_COUNT) return;
  std::lock_guard lock(g_slotMutex);
  const auto index = static_cast<std::size_t>(slot);
  g_allocated[index] = false;
  ++g_generation[index];
}

void* STRANDKIT_CALL mtls_get(int32_t slot) {
  std::optional<std::intptr_t> forced;
  Record({Entry::MtlsGet, {Word(slot)}, {}, {}, {}}, &forced);
  if (forced) return Forced<void*>(*forced);
  std::uint64_t generation = 0;
  if (!Valid(slot, &generation)) return nullptr;
  ThreadValues& values = Values();
  auto found = values.find(slot);
  if (found == values.end() || found->second.generation != generation) return nullptr;
  return found->second.value;
}

int32_t STRANDKIT_CALL mtls_set(int32_t slot, void* value) {
  std::optional<std::intptr_t> forced;
  Record({Entry::MtlsSet, {Word(slot), Word(value)}, {}, {}, {}}, &forced);
  if (forced) return Forced<int32_t>(*forced);
  std::uint64_t generation = 0;
  if (!Valid(slot, &generation)) return -1;
  Values()[slot] = Stored{generation, value};
  return 0;
}

}  // extern "C"

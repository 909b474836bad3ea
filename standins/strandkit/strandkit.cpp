// strandkit - per-thread storage slots.
//
// Layout
//   Each slot has a process-wide generation number. It is odd while the slot
//   is allocated and even while it is free; alloc and free each step it by
//   one. Each thread owns a lazily allocated array holding, per slot, the
//   value it stored and the generation current when it stored it. A read
//   returns the value only when the two generations match, so a value stored
//   before a free is invisible after the slot is allocated again, on every
//   thread, without the free having to visit other threads' arrays.
//
// Why a thread's array grows
//   A host may run thousands of threads, each using a few low slots; an array
//   of every slot would cost each of them 16 KiB. The array covers the slots
//   the thread has stored into, from 16 entries up, doubling as needed. It is
//   one allocation: a header entry whose generation field holds the number of
//   entries after it, then the entries. Threads point just past the header,
//   so a read is one bound check against the header and one look-up.
//
// Why the thread's array hangs off one plain TLS pointer
//   The library is loaded by a plug-in that the host dlopen()s. A large
//   initial-exec TLS array would not fit the static TLS surplus glibc keeps
//   for such libraries and the load would fail; one 8-byte initial-exec
//   pointer fits, and keeps the hot path to a single %fs-relative load with
//   no __tls_get_addr call.
//
// Why a second, separate thread_local owns the array
//   A thread_local with a destructor costs an initialisation check on every
//   access. Only the slow path (a store past the end) touches the owner; the
//   hot path only reads the constant-initialised pointer.
//
// Windows
//   The pointer sits in a Windows TLS index, and DllMain frees the array when
//   the loader detaches the DLL from an ending thread. mingw-w64's GCC 12 has
//   only emulated TLS, and its thread_local objects with destructors corrupt
//   the heap when a std::thread ends; the index needs neither.
#include "strandkit/strandkit.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

#if defined(__GNUC__) && !defined(_WIN32)
#define STRANDKIT_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define STRANDKIT_TLS_MODEL
#endif

constexpr int32_t kSlotCount = STRANDKIT_SLOT_COUNT;
constexpr uint32_t kFirstCapacity = 16;

// uintptr_t keeps the generation lock-free everywhere. On 32-bit targets it
// wraps after 2^31 alloc/free cycles of one slot; a thread that stored a value
// exactly that many cycles ago and never since could see it again, which is
// accepted.
using Generation = uintptr_t;

struct Entry {
  void* value;
  Generation generation; // of the slot when `value` was stored; 0 = never
};

// Slot generations start at 0 (free) and a thread's entries start at 0 too;
// a match on an even generation therefore only ever finds a null value.
std::atomic<Generation> g_generation[kSlotCount];

// Guards allocation state: the free stack and the generation steps. Readers
// of g_generation never take it.
std::mutex g_alloc_mutex;
int32_t g_free_stack[kSlotCount];
int32_t g_free_count = -1; // -1: the stack is not filled yet

// Every thread starts pointing just past this header of no entries: a read
// then needs no null check (every slot is past the end), and only mtls_set
// has to recognise it.
Entry g_empty_header[1] = {{nullptr, 0}};
Entry* const kEmpty = g_empty_header + 1;

uintptr_t capacity_of(const Entry* entries) { return entries[-1].generation; }

#if defined(_WIN32)
// What an ended thread points at: as empty as kEmpty, but mtls_set refuses it
// instead of allocating.
Entry g_released_header[1] = {{nullptr, 0}};
Entry* const kReleased = g_released_header + 1;
DWORD g_tls_index = TLS_OUT_OF_INDEXES;

Entry* thread_entries() {
  // TlsGetValue clears the thread's last error; a caller between a failed
  // Windows call and its GetLastError must not lose the code to a look-up.
  const DWORD last_error = GetLastError();
  void* entries = TlsGetValue(g_tls_index);
  SetLastError(last_error);
  return entries != nullptr ? static_cast<Entry*>(entries) : kEmpty;
}

bool is_shared(const Entry* entries) { return entries == kEmpty || entries == kReleased; }
bool is_released(const Entry* entries) { return entries == kReleased; }

bool set_thread_entries(Entry* entries) { return TlsSetValue(g_tls_index, entries) != 0; }

// Called as the loader detaches the DLL from an ending thread (and from the
// unloading one).
void release_thread_entries() {
  Entry* entries = thread_entries();
  TlsSetValue(g_tls_index, kReleased);
  if (!is_shared(entries)) {
    std::free(entries - 1);
  }
}
#else
thread_local Entry* t_entries STRANDKIT_TLS_MODEL = kEmpty;
Entry* thread_entries() { return t_entries; }
bool is_shared(const Entry* entries) { return entries == kEmpty; }
// Set once the thread's storage has been released at thread exit, so that a
// store from a later thread-exit destructor does not allocate an array that
// nothing would free.
thread_local bool t_released = false;
bool is_released(const Entry*) { return t_released; }

struct EntriesOwner {
  Entry* entries = kEmpty;
  EntriesOwner() = default;
  EntriesOwner(const EntriesOwner&) = delete;
  EntriesOwner& operator=(const EntriesOwner&) = delete;
  ~EntriesOwner() {
    t_entries = kEmpty;
    t_released = true;
    if (!is_shared(entries)) {
      std::free(entries - 1);
    }
  }
};

bool set_thread_entries(Entry* entries) {
  static thread_local EntriesOwner owner;
  owner.entries = entries;
  t_entries = entries;
  return true;
}
#endif

bool valid_index(int32_t slot) {
  return static_cast<uint32_t>(slot) < static_cast<uint32_t>(kSlotCount);
}

// A store past the end of the thread's array (its first store included):
// grows the array to cover `slot`. Kept out of line, and reached by a tail
// call, so that mtls_set's fast path saves no registers.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
int32_t store_growing(int32_t slot, void* value, Generation generation) {
  Entry* entries = thread_entries();
  if (is_released(entries)) {
    return -1;
  }
  const auto old_capacity = static_cast<uint32_t>(capacity_of(entries));
  uint32_t capacity = old_capacity != 0 ? old_capacity * 2 : kFirstCapacity;
  while (capacity <= static_cast<uint32_t>(slot)) {
    capacity *= 2;
  }
  if (capacity > static_cast<uint32_t>(kSlotCount)) {
    capacity = static_cast<uint32_t>(kSlotCount);
  }
  // calloc: null values and generation 0 in every new entry.
  auto* header = static_cast<Entry*>(std::calloc(capacity + 1, sizeof(Entry)));
  if (header == nullptr) {
    return -1;
  }
  header->generation = capacity;
  Entry* grown = header + 1;
  if (old_capacity != 0) {
    std::memcpy(grown, entries, old_capacity * sizeof(Entry));
  }
  if (!set_thread_entries(grown)) {
    std::free(header);
    return -1;
  }
  if (!is_shared(entries)) {
    std::free(entries - 1);
  }
  Entry& entry = grown[slot];
  entry.value = value;
  entry.generation = generation;
  return 0;
}

void fill_free_stack_locked() {
  if (g_free_count >= 0) {
    return;
  }
  // Lowest index on top, so a fresh process hands out 0, 1, 2, ...
  for (int32_t i = 0; i < kSlotCount; ++i) {
    g_free_stack[i] = kSlotCount - 1 - i;
  }
  g_free_count = kSlotCount;
}

} // namespace

extern "C" {

STRANDKIT_API int32_t STRANDKIT_CALL mtls_alloc(void) {
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  fill_free_stack_locked();
  if (g_free_count == 0) {
    return -1;
  }
  const int32_t slot = g_free_stack[--g_free_count];
  // Even -> odd. Only this mutex's holder writes generations, so a relaxed
  // read-modify-write is enough; readers need no ordering with other data
  // because every value they compare against lives in their own array.
  g_generation[slot].fetch_add(1, std::memory_order_relaxed);
  return slot;
}

STRANDKIT_API void STRANDKIT_CALL mtls_free(int32_t slot) {
  if (!valid_index(slot)) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  const Generation generation = g_generation[slot].load(std::memory_order_relaxed);
  if ((generation & 1u) == 0) {
    return; // not allocated: a double free is ignored, not pushed twice
  }
  // Odd -> even: every value stored under the old generation is now stale.
  g_generation[slot].store(generation + 1, std::memory_order_relaxed);
  g_free_stack[g_free_count++] = slot;
}

STRANDKIT_API void* STRANDKIT_CALL mtls_get(int32_t slot) {
  const Entry* entries = thread_entries();
  // Also refuses negative and out-of-range indexes: no array is longer than
  // the number of slots.
  if (static_cast<uint32_t>(slot) >= capacity_of(entries)) {
    return nullptr;
  }
  const Entry& entry = entries[slot];
  if (entry.generation != g_generation[slot].load(std::memory_order_relaxed)) {
    return nullptr;
  }
  return entry.value;
}

STRANDKIT_API int32_t STRANDKIT_CALL mtls_set(int32_t slot, void* value) {
  if (!valid_index(slot)) {
    return -1;
  }
  const Generation generation = g_generation[slot].load(std::memory_order_relaxed);
  if ((generation & 1u) == 0) {
    return -1;
  }
  // A free racing with this store is harmless: the entry then carries the
  // old generation and reads as null from the next allocation on.
  Entry* entries = thread_entries();
  if (static_cast<uint32_t>(slot) >= capacity_of(entries)) {
    return store_growing(slot, value, generation);
  }
  Entry& entry = entries[slot];
  entry.value = value;
  entry.generation = generation;
  return 0;
}

} // extern "C"

#if defined(_WIN32)
// Arrays of threads that still run when the DLL is unloaded stay allocated:
// only the thread that unloads it is detached here.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
  case DLL_PROCESS_ATTACH:
    g_tls_index = TlsAlloc();
    return g_tls_index != TLS_OUT_OF_INDEXES ? TRUE : FALSE;
  case DLL_THREAD_DETACH:
    release_thread_entries();
    break;
  case DLL_PROCESS_DETACH:
    release_thread_entries();
    if (reserved == nullptr) { // FreeLibrary, not the end of the process
      TlsFree(g_tls_index);
    }
    break;
  default:
    break;
  }
  return TRUE;
}
#endif

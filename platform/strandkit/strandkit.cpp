// strandkit - per-thread storage slots.
//
// Layout
//   Each slot has a process-wide generation number. It is odd while the slot
//   is allocated and even while it is free; alloc and free each step it by
//   one. Each thread owns a lazily allocated block holding, per slot, the
//   value it stored and the generation current when it stored it. A read
//   returns the value only when the two generations match, so a value stored
//   before a free is invisible after the slot is allocated again, on every
//   thread, without the free having to visit other threads' blocks.
//
// Why the thread's block hangs off one plain TLS pointer
//   The library is loaded by a plug-in that the host dlopen()s. A large
//   initial-exec TLS array would not fit the static TLS surplus glibc keeps
//   for such libraries and the load would fail; one 8-byte initial-exec
//   pointer fits, and keeps the hot path to a single %fs-relative load with
//   no __tls_get_addr call.
//
// Why a second, separate thread_local owns the block
//   A thread_local with a destructor costs an initialisation check on every
//   access. Only the slow path (a thread's first store) touches the owner;
//   the hot path only reads the constant-initialised pointer.
//
// Windows
//   The pointer sits in a Windows TLS index, and DllMain frees the block when
//   the loader detaches the DLL from an ending thread. mingw-w64's GCC 12 has
//   only emulated TLS, and its thread_local objects with destructors corrupt
//   the heap when a std::thread ends; the index needs neither.
#include "strandkit.h"

#include <atomic>
#include <cstdlib>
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

// uintptr_t keeps the generation lock-free everywhere. On 32-bit targets it
// wraps after 2^31 alloc/free cycles of one slot; a thread that stored a value
// exactly that many cycles ago and never since could see it again, which is
// accepted.
using Generation = uintptr_t;

struct Entry {
  void* value;
  Generation generation; // of the slot when `value` was stored; 0 = never
};

struct Block {
  Entry entries[kSlotCount];
};

// Slot generations start at 0 (free) and a thread's entries start at 0 too;
// a match on an even generation therefore only ever finds a null value.
std::atomic<Generation> g_generation[kSlotCount];

// Guards allocation state: the free stack and the generation steps. Readers
// of g_generation never take it.
std::mutex g_alloc_mutex;
int32_t g_free_stack[kSlotCount];
int32_t g_free_count = -1; // -1: the stack is not filled yet

// Every thread starts pointing at this block, which stays all zeros: a read
// then needs no null check (its generations never match an allocated slot,
// and its values are null), and only mtls_set has to recognise it.
Block g_empty_block;

#if defined(_WIN32)
// What an ended thread points at: as empty as g_empty_block, but mtls_set
// refuses it instead of allocating.
Block g_released_block;
DWORD g_tls_index = TLS_OUT_OF_INDEXES;

Block* thread_block() {
  // TlsGetValue clears the thread's last error; a caller between a failed
  // Windows call and its GetLastError must not lose the code to a look-up.
  const DWORD last_error = GetLastError();
  void* block = TlsGetValue(g_tls_index);
  SetLastError(last_error);
  return block != nullptr ? static_cast<Block*>(block) : &g_empty_block;
}

bool is_shared(const Block* block) {
  return block == &g_empty_block || block == &g_released_block;
}

// Called as the loader detaches the DLL from an ending thread (and from the
// unloading one).
void release_thread_block() {
  Block* block = thread_block();
  TlsSetValue(g_tls_index, &g_released_block);
  if (!is_shared(block)) {
    std::free(block);
  }
}
#else
thread_local Block* t_block STRANDKIT_TLS_MODEL = &g_empty_block;
Block* thread_block() { return t_block; }
bool is_shared(const Block* block) { return block == &g_empty_block; }
// Set once the thread's storage has been released at thread exit, so that a
// store from a later thread-exit destructor does not allocate a block that
// nothing would free.
thread_local bool t_released = false;

struct BlockOwner {
  Block* block = nullptr;
  BlockOwner() = default;
  BlockOwner(const BlockOwner&) = delete;
  BlockOwner& operator=(const BlockOwner&) = delete;
  ~BlockOwner() {
    t_block = &g_empty_block;
    t_released = true;
    std::free(block);
  }
};
#endif

bool valid_index(int32_t slot) {
  return static_cast<uint32_t>(slot) < static_cast<uint32_t>(kSlotCount);
}

// A thread's first store. Kept out of line, and reached by a tail call, so
// that mtls_set's fast path saves no registers.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
int32_t store_with_new_block(int32_t slot, void* value, Generation generation) {
#if defined(_WIN32)
  if (thread_block() == &g_released_block) {
    return -1;
  }
#else
  if (t_released) {
    return -1;
  }
#endif
  // calloc: null values and generation 0 in every entry.
  auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block)));
  if (block == nullptr) {
    return -1;
  }
#if defined(_WIN32)
  if (TlsSetValue(g_tls_index, block) == 0) {
    std::free(block);
    return -1;
  }
#else
  static thread_local BlockOwner owner;
  owner.block = block;
  t_block = block;
#endif
  Entry& entry = block->entries[slot];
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
  // because every value they compare against lives in their own block.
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
  if (!valid_index(slot)) {
    return nullptr;
  }
  const Entry& entry = thread_block()->entries[slot];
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
  Block* block = thread_block();
  if (is_shared(block)) {
    return store_with_new_block(slot, value, generation);
  }
  Entry& entry = block->entries[slot];
  entry.value = value;
  entry.generation = generation;
  return 0;
}

} // extern "C"

#if defined(_WIN32)
// Blocks of threads that still run when the DLL is unloaded stay allocated:
// only the thread that unloads it is detached here.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
  case DLL_PROCESS_ATTACH:
    g_tls_index = TlsAlloc();
    return g_tls_index != TLS_OUT_OF_INDEXES ? TRUE : FALSE;
  case DLL_THREAD_DETACH:
    release_thread_block();
    break;
  case DLL_PROCESS_DETACH:
    release_thread_block();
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

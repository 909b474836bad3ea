/*
 * strandkit - per-thread storage slots.
 *
 * A slot is a process-wide index; each thread sees its own pointer-sized value
 * in it. All functions may be called from any thread.
 *
 *   mtls_alloc  returns a new slot index (0 or more), or -1 when every slot is
 *               taken. A new slot reads null on every thread.
 *   mtls_free   gives the index back. Values stored in it are dropped (they are
 *               the caller's; strandkit frees nothing they point to). After the
 *               index is allocated again no thread sees a value stored before
 *               the free. -1 and other invalid indexes are ignored.
 *   mtls_get    the calling thread's value, or null when the thread never set
 *               it, the slot is not allocated, or the index is invalid.
 *   mtls_set    stores the calling thread's value. Returns 0, or -1 when the
 *               index is invalid or not allocated (nothing is stored then).
 *
 * A thread's storage is released when the thread ends. A store made after that
 * point (from a thread-exit destructor that runs later) is refused with -1 and
 * reads give null, so nothing is allocated that nobody would free.
 *
 * Cost: mtls_get and mtls_set take no lock and allocate nothing, except an
 * mtls_set into a slot beyond the thread's storage so far, which grows it to
 * cover that slot (16 pointer pairs at first, doubling, at most
 * STRANDKIT_SLOT_COUNT). mtls_alloc and mtls_free take a mutex.
 * A store racing with a free of the same slot is allowed; the value is then
 * dropped with the slot.
 */
#ifndef STRANDKIT_H
#define STRANDKIT_H

#include <stdint.h>

#if defined(_WIN32)
#define STRANDKIT_CALL __cdecl
#if defined(STRANDKIT_BUILDING)
#define STRANDKIT_API __declspec(dllexport)
#elif defined(STRANDKIT_STATIC)
/* The functions come from an object linked into the calling module itself
 * (the plug-in's unit tests link recording fakes in place of the DLL). */
#define STRANDKIT_API
#else
#define STRANDKIT_API __declspec(dllimport)
#endif
#else
#define STRANDKIT_CALL
#define STRANDKIT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The number of slots a process can hold at once. */
#define STRANDKIT_SLOT_COUNT 1024

STRANDKIT_API int32_t STRANDKIT_CALL mtls_alloc(void);
STRANDKIT_API void STRANDKIT_CALL mtls_free(int32_t slot);
STRANDKIT_API void* STRANDKIT_CALL mtls_get(int32_t slot);
STRANDKIT_API int32_t STRANDKIT_CALL mtls_set(int32_t slot, void* value);

#ifdef __cplusplus
}
#endif

#endif /* STRANDKIT_H */

/*
 * textdesk - message catalogs.
 *
 * A catalog file maps message ids to texts. Catalogs are registered by path
 * and stay registered until removed; look-ups search every registered catalog.
 * All functions may be called from any thread, also while catalogs are added
 * and removed.
 *
 * Paths may use '\' or '/' as separators; both name the same file.
 * The catalog file format is described in textdesk.md beside this header.
 */
#ifndef TEXTDESK_H
#define TEXTDESK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TEXTDESK_CALL __cdecl
#if defined(TEXTDESK_BUILDING)
#define TEXTDESK_API __declspec(dllexport)
#elif defined(TEXTDESK_STATIC)
/* The functions come from an object linked into the calling module itself
 * (the plug-in's unit tests link recording fakes in place of the DLL). */
#define TEXTDESK_API
#else
#define TEXTDESK_API __declspec(dllimport)
#endif
#else
#define TEXTDESK_CALL
#define TEXTDESK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results. Success is 0 or more. */
#define TEXTDESK_OK 0
#define TEXTDESK_E_INVALID_ARGUMENT (-1) /* null or empty path, null buffer */
#define TEXTDESK_E_NOT_FOUND (-2)        /* no such file, or no such id */
#define TEXTDESK_E_UNREADABLE (-3)       /* the file exists but cannot be read */
#define TEXTDESK_E_MALFORMED (-4)        /* the file is not a valid catalog */
#define TEXTDESK_E_NOT_ADDED (-5)        /* removing a catalog never added */
#define TEXTDESK_E_TRUNCATED (-6)        /* the text did not fit the buffer */

/* Registers the catalog at `path`. Adding a path that is already registered
 * counts one more reference (the file is not read again); each add needs its
 * own remove. Returns TEXTDESK_OK, TEXTDESK_E_INVALID_ARGUMENT,
 * TEXTDESK_E_NOT_FOUND, TEXTDESK_E_UNREADABLE or TEXTDESK_E_MALFORMED; a
 * failed add registers nothing. */
TEXTDESK_API int32_t TEXTDESK_CALL AddResourceFile(const char* path);

/* Removes one registration of the catalog at `path`; the last one drops the
 * catalog. Returns TEXTDESK_OK, TEXTDESK_E_INVALID_ARGUMENT or
 * TEXTDESK_E_NOT_ADDED. */
TEXTDESK_API int32_t TEXTDESK_CALL RemoveResourceFile(const char* path);

/* Copies the text of `message_id` into `buffer` (capacity `capacity` bytes,
 * always zero-terminated when capacity > 0; left untouched when it is 0).
 * Returns the text's length, or TEXTDESK_E_NOT_FOUND, or TEXTDESK_E_TRUNCATED
 * when it was cut to fit (the buffer then holds the first capacity - 1 bytes),
 * or TEXTDESK_E_INVALID_ARGUMENT for a null buffer. When several catalogs hold
 * the id, the one registered first wins. Texts are templates using only %s,
 * %ld, %% and %F (see textdesk.md). */
TEXTDESK_API int32_t TEXTDESK_CALL textdesk_find_text(int32_t message_id,
                                                      char* buffer,
                                                      size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* TEXTDESK_H */

/*
 * netwarp_abi.h - the binary interface between a load-generating host and the
 * netwarp WAN emulation plug-in.
 *
 * This header is plain C (C99 and later, and C++) so that hosts written in
 * either language can include it. It is the only header a host needs.
 *
 * How a host uses the plug-in
 * ---------------------------
 *   1. Load the library (dlopen / LoadLibrary). Loading runs no plug-in code.
 *   2. Look up and call `wan_emulation_configure` with its instance value and
 *      its HostServiceTable. It returns the plug-in's ExtensionDescriptor.
 *   3. Call descriptor->init once.
 *   4. On every load thread: descriptor->thread_init, then the thread's work
 *      (P2P messages arrive through the handler the plug-in registered), then
 *      descriptor->thread_term, all on that same thread.
 *   5. Call descriptor->term once, after the last per-thread callback.
 *   6. Unload the library.
 *
 * The plug-in relies on this order and guards none of it.
 *
 * Versions
 * --------
 * NETWARP_ABI_VERSION_MAJOR, _MINOR and _PATCH name the interface this header
 * describes; NETWARP_ABI_VERSION combines them into one number for `#if`
 * tests. The major number changes only if a break were ever made (the table
 * and the descriptor grow only at their end); the minor number grows with
 * every entry, status or message id added; the patch number with wording.
 *
 * Host toolchains
 * ---------------
 *   - The C part (the entry point, the host service table, the descriptor and
 *     every callback) works with any C or C++ compiler for the platform: every
 *     function uses the C calling convention (NW_CALL: __cdecl on 32-bit
 *     Windows) and both tables hold only pointers.
 *   - A host built with stdcall as its default convention (/Gz, -mrtd) MUST
 *     declare every entry it puts in its table, and every pointer it calls the
 *     plug-in through, __cdecl: use the typedefs below, which carry NW_CALL.
 *   - The C++ exception classes (exceptions.h: CGxBaseException, and the
 *     CWanEmulationException* a host service may throw into the plug-in) need
 *     the host and every module that derives from or throws them built with
 *     the same GCC-compatible C++ ABI and the same unwinder as the plug-in
 *     (on Windows: mingw-w64's g++, with one shared libgcc on 32-bit
 *     Windows). Name mangling, virtual-table layout and the exception
 *     machinery differ between C++ ABIs: a host built with MSVC can use the C
 *     part only.
 *
 * Thread tags
 * -----------
 * Every function type below carries one of these tags:
 *
 *   [configure]      The host's controlling thread, while no other callback of
 *                    the plug-in runs: configure, init and term. These are the
 *                    only calls that write the plug-in's process-wide state.
 *   [load-thread]    A host load thread, between its thread_init and its
 *                    thread_term. Per-thread plug-in state is only touched from
 *                    the thread that owns it.
 *   [status-thread]  Any thread of the host's choosing that reports launch
 *                    statuses; it may run while a load thread blocks in a wait.
 *   [any-thread]     Any of the above.
 *
 * Ownership and lifetimes are stated per entry. Text arguments are
 * zero-terminated 8-bit strings; unless stated otherwise the callee only reads
 * them during the call and keeps no pointer to them.
 *
 * Null arguments
 * --------------
 * Every entry and callback lists its arguments under "Arguments:", each
 * marked "non-null" (the caller never passes null, the callee need not test)
 * or "may be null" (with what null means). Opaque host values (NwHostInstance
 * and the like) are passed back exactly as the host handed them out.
 *
 * Pairs
 * -----
 * The plug-in acquires and releases in pairs, in reverse order of acquisition:
 * event_create / event_close, process_launch / process_set_status_callback
 * (detach) and process_kill, p2p_open_client / p2p_close_client,
 * p2p_register_handler / p2p_unregister_handler. A host that calls init MUST
 * call term; a host that calls thread_init on a thread MUST call thread_term
 * on it.
 *
 * Rationale:
 *   - Every host entry and plug-in callback uses the C calling convention
 *     (NW_CALL, __cdecl on 32-bit Windows), which is also the only one that
 *     variadic functions can have, so the whole interface has one convention.
 *   - The log entry takes the argument list as a pointer to a va_list rather
 *     than a va_list by value: passing a pointer to a va_list between modules
 *     is well defined on every ABI (x86-64 System V, where va_list is an
 *     array type, and 32- and 64-bit Windows, where it is a char pointer),
 *     and it lets the same parameter carry a finished text for id 0.
 *   - The table is addressed by index and grows only at its end, so a module
 *     built against an older header still finds its entries.
 */
#ifndef NETWARP_ABI_H
#define NETWARP_ABI_H

#include <stddef.h>
#include <stdint.h>

#define NETWARP_ABI_VERSION_MAJOR 0
#define NETWARP_ABI_VERSION_MINOR 1
#define NETWARP_ABI_VERSION_PATCH 0
/* major * 10000 + minor * 100 + patch: 100 for 0.1.0. */
#define NETWARP_ABI_VERSION                                              \
  (NETWARP_ABI_VERSION_MAJOR * 10000 + NETWARP_ABI_VERSION_MINOR * 100 + \
   NETWARP_ABI_VERSION_PATCH)

/* The calling convention of every function of the interface; not meant to be
 * overridden. */
#if defined(_WIN32)
#define NW_CALL __cdecl
#else
#define NW_CALL
#endif

/* How the declaration of the entry point below is marked. A host may define
 * NW_PLUGIN_API itself before including this header (empty, say, to declare
 * the entry without dllimport); the plug-in's own build exports it. */
#ifndef NW_PLUGIN_API
#if defined(_WIN32)
#if defined(NETWARP_BUILDING_PLUGIN)
#define NW_PLUGIN_API __declspec(dllexport)
#else
#define NW_PLUGIN_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define NW_PLUGIN_API __attribute__((visibility("default")))
#else
#define NW_PLUGIN_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Opaque host values. All are pointer-sized; a null value means "none".    */
/* ------------------------------------------------------------------------ */

/* The host's instance value, handed to configure and passed back first to
 * every host entry but log_message. Owned by the host. */
typedef void* NwHostInstance;
/* A host event (manual-reset). Created by event_create, released by
 * event_close; owned by the plug-in in between. */
typedef void* NwEvent;
/* A P2P client to a launched process's service. */
typedef void* NwP2PClient;
/* A P2P handler registration. */
typedef void* NwP2PRegistration;

/* Size in bytes of the launch handle buffer that process_launch fills. The
 * handle is opaque to the plug-in, which only tests its first byte: a zero
 * first byte means "no process". The host MUST identify a launch by the
 * contents of the buffer, not by its address: the plug-in may hand back a copy
 * of the bytes the host wrote. */
#define NW_LAUNCH_HANDLE_SIZE 100

/* ------------------------------------------------------------------------ */
/* Launch statuses                                                           */
/* ------------------------------------------------------------------------ */

/* Reported through NwLaunchStatusCallback. Exact values, not bit flags: a
 * value with several of these bits set is simply an unknown status. */
#define LNCH_STATUS_EXITED 2u       /* the process ended by itself */
#define LNCH_STATUS_START_FAILED 4u /* the process could not be started */
#define LNCH_STATUS_KILLED 8u       /* the host stopped the process */
#define LNCH_STATUS_READY 16u       /* the process said it is ready */
#define LNCH_STATUS_CRASHED 64u     /* the process ended abnormally */

/* [status-thread] Reports one launch status. `status` is a 32-bit value the
 * receiver compares as unsigned; `context` is the value given to
 * process_launch, returned untouched. The host calls it from the successful
 * process_launch on until process_set_status_callback detaches it; once that
 * detach has returned, no call for that launch is running or will start.
 * Arguments:
 *   status   any value; the LNCH_STATUS_* values are the known ones.
 *   context  non-null (the plug-in's value, handed back unchanged). */
typedef void(NW_CALL* NwLaunchStatusCallback)(int32_t status, void* context);

/* [load-thread] A P2P message handler. The host calls it on the load thread
 * that registered it, for each message the test controller sends to the
 * registered service on that thread.
 * Arguments:
 *   host_value  may be null: the host's own value; the plug-in does not read it.
 *   message     the message bytes, owned by the host, valid during the call;
 *               non-null, except that it may be null when length is 0.
 *   length      the message's length in bytes.
 * Returns the result of delivering the message: 0 or more for success, a
 * negative value when it was not delivered. */
typedef int32_t(NW_CALL* NwP2PHandler)(void* host_value, const void* message,
                                       uintptr_t length);

/* ------------------------------------------------------------------------ */
/* The host service table                                                    */
/* ------------------------------------------------------------------------ */

/* Indexes of the entries the plug-in calls. The table is append-only. An
 * entry the host does not offer is null; the plug-in then behaves as if the
 * entry had returned its "none" or failure result. */
enum NwHostEntryIndex {
  NW_HOST_LOG_MESSAGE = 6,
  NW_HOST_GET_ATTRIBUTE = 7,
  NW_HOST_P2P_REGISTER_HANDLER = 39,
  NW_HOST_P2P_UNREGISTER_HANDLER = 40,
  NW_HOST_P2P_OPEN_CLIENT = 42,
  NW_HOST_P2P_CLOSE_CLIENT = 43,
  NW_HOST_P2P_SEND = 44,
  NW_HOST_EVENT_CREATE = 56,
  NW_HOST_EVENT_CLOSE = 57,
  NW_HOST_EVENT_WAIT = 59,
  NW_HOST_PROCESS_LAUNCH = 61,
  NW_HOST_PROCESS_KILL = 64,
  NW_HOST_PROCESS_SET_STATUS_CALLBACK = 66,
  NW_HOST_EVENT_SET = 92,
  NW_HOST_EVENT_RESET = 93
};

/* The least number of entries a host table must have. */
#define NW_HOST_ENTRY_COUNT 94

/* The generic type of one table entry. Cast to the entry's typed signature
 * below before calling. */
typedef void(NW_CALL* NwHostEntry)(void);

/* Owned by the host; MUST stay valid and unchanged from configure until the
 * library is unloaded. */
typedef struct HostServiceTable {
  NwHostEntry entries[NW_HOST_ENTRY_COUNT];
} HostServiceTable;

/* Log argument lists. Every list ends with a pointer-sized zero word. Texts
 * are `const char*`; values that a text formats with %ld are `long`. */
#ifdef __cplusplus
#define NW_LOG_END (static_cast<void*>(nullptr))
#else
#define NW_LOG_END ((void*)0)
#endif

/* 6  [any-thread] log_message(class_word, message_id, payload)
 * No instance value. For message_id 0, `payload` is the finished text
 * (const char*), to be shown as it stands, never used as a format. For any
 * other id, `payload` points to a va_list positioned at the id's arguments
 * (see the WAN_MSG_* ids); the host may read it (through va_copy, or once
 * directly) only during the call. Returns 0 or more when the line was taken.
 * Arguments: payload non-null. */
typedef int32_t(NW_CALL* nw_log_message_fn)(uint32_t class_word,
                                           int32_t message_id,
                                           const void* payload);

/* 7  [any-thread] get_attribute(instance, name)
 * Returns the attribute's text, or null when the host has none. The text is
 * owned by the host and MUST stay valid and unchanged until term returns.
 * Arguments: instance as given to configure (may be null, if the host gave
 * null); name non-null. */
typedef const char*(NW_CALL* nw_get_attribute_fn)(NwHostInstance instance,
                                                  const char* name);

/* 39 [load-thread] p2p_register_handler(instance, service, reserved, handler)
 * Registers `handler` for messages to `service` on the calling load thread.
 * `reserved` is null. Returns the registration (null = none), owned by the
 * plug-in until it passes it to p2p_unregister_handler.
 * Arguments: instance as given to configure; service non-null; reserved
 * always null; handler non-null. */
typedef NwP2PRegistration(NW_CALL* nw_p2p_register_handler_fn)(
    NwHostInstance instance, const char* service, void* reserved,
    NwP2PHandler handler);

/* 40 [load-thread] p2p_unregister_handler(instance, registration)
 * Ends the registration; once it returns the handler is not called again for
 * it. The registration is released. The result is informational.
 * Arguments: instance as given to configure; registration non-null (a value
 * p2p_register_handler returned). */
typedef int32_t(NW_CALL* nw_p2p_unregister_handler_fn)(
    NwHostInstance instance, NwP2PRegistration registration);

/* 42 [load-thread] p2p_open_client(instance, service, launch_handle)
 * Opens a client to `service` of the process that the launch handle names.
 * The handle's bytes are only read during the call. Returns the client
 * (null = none), owned by the plug-in until p2p_close_client.
 * Arguments: instance as given to configure; service non-null; launch_handle
 * non-null, NW_LAUNCH_HANDLE_SIZE bytes, first byte non-zero. */
typedef NwP2PClient(NW_CALL* nw_p2p_open_client_fn)(NwHostInstance instance,
                                                    const char* service,
                                                    const void* launch_handle);

/* 43 [load-thread] p2p_close_client(instance, client)
 * Releases the client. The result is informational.
 * Arguments: instance as given to configure; client non-null (a value
 * p2p_open_client returned). */
typedef int32_t(NW_CALL* nw_p2p_close_client_fn)(NwHostInstance instance,
                                                NwP2PClient client);

/* 44 [load-thread] p2p_send(instance, client, message, length)
 * Delivers the message bytes (owned by the caller, read during the call) to
 * the client's service. Returns 0 or more on success, negative on failure.
 * Arguments: instance as given to configure; client non-null; message the
 * bytes the host handed the P2P handler, passed on as they came (null only if
 * the host passed null with length 0). */
typedef int32_t(NW_CALL* nw_p2p_send_fn)(NwHostInstance instance,
                                        NwP2PClient client,
                                        const void* message, uintptr_t length);

/* 56 [load-thread] event_create(instance, manual_reset)
 * The plug-in passes 1 (a manual-reset event), created not set. Returns the
 * event (null = none), owned by the plug-in until event_close.
 * Arguments: instance as given to configure. */
typedef NwEvent(NW_CALL* nw_event_create_fn)(NwHostInstance instance,
                                            int32_t manual_reset);

/* 57 [load-thread] event_close(instance, event)
 * Releases the event. No wait may be under way on it.
 * Arguments: instance as given to configure; event non-null (a value
 * event_create returned). */
typedef int32_t(NW_CALL* nw_event_close_fn)(NwHostInstance instance,
                                           NwEvent event);

/* 59 [load-thread] event_wait(instance, event, timeout_ms)
 * Blocks until the event is set or the time-out passes. Returns 0 when the
 * event was set in time, any other value otherwise.
 * Arguments: instance as given to configure; event non-null. */
typedef int32_t(NW_CALL* nw_event_wait_fn)(NwHostInstance instance,
                                          NwEvent event, uint32_t timeout_ms);

/* 61 [load-thread] process_launch(instance, flags, status_callback, context,
 *                   executable, command_line, mode, launch_handle, handle_size)
 * Starts `executable` with `command_line` (a Windows-style command line,
 * arguments only). The plug-in passes flags 0 and mode 3. On success
 * (0 or more) the host has written its handle of the launch into the
 * `handle_size` bytes at `launch_handle` (first byte non-zero) and holds
 * `status_callback` with `context` until it is detached; `context` is owned
 * by the plug-in and MUST NOT be used after the detach returns. A negative
 * result is the host's failure code; nothing is held then.
 * Arguments: instance as given to configure; status_callback, context,
 * executable, command_line and launch_handle non-null. */
typedef int32_t(NW_CALL* nw_process_launch_fn)(
    NwHostInstance instance, int32_t flags,
    NwLaunchStatusCallback status_callback, void* context,
    const char* executable, const char* command_line, int32_t mode,
    void* launch_handle, uint32_t handle_size);

/* 64 [load-thread] process_kill(instance, launch_handle, timeout_ms, flags)
 * Asks the launched process to stop, waits up to `timeout_ms`, then forces
 * it. The plug-in passes flags 0. Returns 0 when the process is stopped, any
 * other value as a failure code.
 * Arguments: instance as given to configure; launch_handle non-null, a handle
 * that process_launch filled (first byte non-zero). */
typedef int32_t(NW_CALL* nw_process_kill_fn)(NwHostInstance instance,
                                            const void* launch_handle,
                                            uint32_t timeout_ms,
                                            int32_t flags);

/* 66 [load-thread] process_set_status_callback(instance, launch_handle,
 *                   status_callback, context)
 * With null callback and context: detaches the launch's status callback. Once
 * this returns, no status call for that launch is running or will start, so
 * the plug-in may free the context. The plug-in detaches every successful
 * launch, also one that has already ended (its handle emptied by
 * a status); the host MUST accept that. The result is informational.
 * Arguments: instance as given to configure; launch_handle non-null, the
 * bytes process_launch wrote (also for a launch that has ended); status_callback
 * and context both null (the plug-in only detaches). */
typedef int32_t(NW_CALL* nw_process_set_status_callback_fn)(
    NwHostInstance instance, const void* launch_handle,
    NwLaunchStatusCallback status_callback, void* context);

/* 92 [any-thread] event_set(instance, event)
 * Sets the event, releasing its waiters. The result is informational.
 * Arguments: instance as given to configure; event non-null. */
typedef int32_t(NW_CALL* nw_event_set_fn)(NwHostInstance instance,
                                         NwEvent event);

/* 93 [load-thread] event_reset(instance, event)
 * Clears the event. The result is informational.
 * Arguments: instance as given to configure; event non-null. */
typedef int32_t(NW_CALL* nw_event_reset_fn)(NwHostInstance instance,
                                           NwEvent event);

/* ------------------------------------------------------------------------ */
/* Log class words and message ids                                           */
/* ------------------------------------------------------------------------ */

#define WAN_LOG_NOTE 0x70011019u
#define WAN_LOG_LAUNCH_FAILURE 0x70011039u
#define WAN_LOG_FAILURE 0x70030020u
#define WAN_LOG_CATALOG_FAILURE 0x40030020u

/* Message ids of the plug-in's catalog "wan_emulation_res", with the argument
 * list each one carries (each list ends with NW_LOG_END). */
/* const char* text, then a long for each %ld in text, then NW_LOG_END.
 * The text is itself the format of the line. */
#define WAN_MSG_TEXT (-203250)
/* NW_LOG_END only. */
#define WAN_MSG_THREAD_INIT_FAILED (-203249)
/* const char* operation, long failure_code, NW_LOG_END. */
#define WAN_MSG_OPERATION_FAILED (-203248)
/* NW_LOG_END only. */
#define WAN_MSG_LAUNCH_STATUS (-203247)

/* ------------------------------------------------------------------------ */
/* The plug-in's side                                                        */
/* ------------------------------------------------------------------------ */

/* A descriptor callback: no arguments (so none that could be null), a 32-bit
 * signed result. */
typedef int32_t(NW_CALL* NwExtensionCallback)(void);

#define NW_DESCRIPTOR_ENTRY_COUNT 30

/* Owned by the plug-in, valid while the library is loaded. 30 pointer-sized
 * entries; every entry after thread_term is null. */
typedef struct ExtensionDescriptor {
  /* "ZV Wan Emulation Ver0.0"; a constant text of the plug-in. */
  const char* name;
  /* [configure] Once, after configure and before any per-thread callback.
   * Registers the message catalog and allocates per-thread storage. Returns 0. */
  NwExtensionCallback init;
  /* [configure] Once, after the last per-thread callback. Undoes init and
   * releases the binding to the host. Returns 0. */
  NwExtensionCallback term;
  /* [load-thread] At the start of each load thread. Launches the thread's
   * emulation process, waits for it (up to 120000 ms) and connects the
   * thread's P2P client and handler. Returns 0 when the thread is set up, or
   * a negative value when it failed (the thread then runs without emulation);
   * may also return the code of a host failure caught during the start. */
  NwExtensionCallback thread_init;
  /* [load-thread] At the end of the same load thread. Stops the process (up to
   * 60000 ms) and releases what thread_init acquired. Returns 0. */
  NwExtensionCallback thread_term;
  void* reserved[NW_DESCRIPTOR_ENTRY_COUNT - 5];
} ExtensionDescriptor;

/* [configure] The library's one C entry point. Binds the plug-in to the host:
 * `services` MUST stay valid until the library is unloaded; the instance value
 * is passed back to the host's entries. Returns the plug-in's descriptor
 * (never null), owned by the plug-in. A repeated call rebinds to the latest
 * instance and table and returns the same descriptor.
 * Arguments:
 *   instance  may be null: the host's value, passed back to its entries as
 *             it stands, never read by the plug-in.
 *   services  may be null, which the plug-in takes as a table whose entries
 *             are all null. */
typedef const ExtensionDescriptor*(NW_CALL* NwConfigureFn)(
    NwHostInstance instance, const HostServiceTable* services);

#define NW_CONFIGURE_SYMBOL "wan_emulation_configure"

NW_PLUGIN_API const ExtensionDescriptor* NW_CALL
wan_emulation_configure(NwHostInstance instance,
                        const HostServiceTable* services);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NETWARP_ABI_H */

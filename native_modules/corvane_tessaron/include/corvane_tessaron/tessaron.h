/* The engine's C entry points: how a host creates a Tessaron engine, sends
 * it commands and ends it.
 *
 * Conventions
 * - Texts are NUL-terminated UTF-8 and end at their first NUL byte. The
 *   engine reads incoming texts during the call only and keeps its own
 *   copies; byte sequences that are not UTF-8 are read as U+FFFD. Texts the
 *   engine passes to a host function are valid only while that function
 *   runs: the host copies what it keeps.
 * - No pointer argument may be NULL, and every engine handle must be one
 *   that tessaron_create returned and tessaron_destroy has not yet been
 *   given. The engine does not check.
 * - Nothing unwinds out of these functions: each catches every failure of
 *   its own and reports it through the function pointers below.
 * - The host calls all three entry points on one thread (its JavaScript
 *   thread), never concurrently for one handle. None of them waits for the
 *   engine's own threads, except tessaron_destroy as stated below.
 *
 * Event functions (state, error, analytics)
 * - Called on the engine's threads (and the error function also on the
 *   thread inside tessaron_create when the engine cannot start), possibly
 *   before tessaron_create has returned: the host must be ready to receive
 *   events before it calls tessaron_create.
 * - Gate: once tessaron_destroy has returned, none of the three is called
 *   again with that engine's user pointer. tessaron_destroy waits for an
 *   event call already in progress to return; called from inside an event
 *   function (on the engine's thread) it does not wait for that call. After
 *   tessaron_destroy the host may free what the user pointer points to.
 *
 * Command function
 * - One per tessaron_command call, with its own user pointer; its texts
 *   come in the order (result, error, progress).
 * - An answer given inside tessaron_command (every command but
 *   "RunLaunchSetup") is given on the calling thread before tessaron_command
 *   returns, passes NULL for the texts it does not use, and is final.
 * - A "RunLaunchSetup" command is answered later from an engine thread: any
 *   number of progress answers ("", "", progress), then one final answer
 *   whose result or error is non-empty. These answers pass "" for the texts
 *   they do not use, are not closed by the gate, and may arrive after
 *   tessaron_destroy.
 * - An answer whose result or error is non-empty is final: the command
 *   function is never called again for that command, so the host may free
 *   the command's user pointer inside it. A command whose answer the
 *   engine abandons (a launch setup that never ran) is never called back.
 */
#ifndef CORVANE_TESSARON_TESSARON_H_
#define CORVANE_TESSARON_TESSARON_H_

/* No exception ever leaves an entry point: C++ callers see that in the type. */
#ifdef __cplusplus
#define TESSARON_NOEXCEPT noexcept
#else
#define TESSARON_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* State, error or analytics function: (JSON text, user pointer). */
typedef void (*tessaron_event_fn)(const char* json, void* user_data);

/* Command function: (result, error, progress, user pointer). */
typedef void (*tessaron_command_fn)(const char* result, const char* error, const char* progress,
                                    void* user_data);

/* Creates an engine from the configuration JSON and starts it. Logs go to
 * "tessaron.log" in `module_base_path` (the working directory when empty).
 * The three event functions receive `user_data`.
 * Returns the engine handle, or NULL when the configuration cannot be read
 * (the failure is named "Failed to parse Config" on standard error; no
 * engine runs and no event function is called). */
void* tessaron_create(const char* config_json, const char* module_base_path, tessaron_event_fn on_state,
                      tessaron_event_fn on_error, tessaron_event_fn on_analytics, void* user_data) TESSARON_NOEXCEPT;

/* Handles one command JSON; answers through `on_answer` with `user_data`. */
void tessaron_command(void* engine, const char* command_json, tessaron_command_fn on_answer,
                      void* user_data) TESSARON_NOEXCEPT;

/* Asks the engine to stop and releases the handle; closes the gate (above).
 * The engine's threads end by themselves afterwards. Called from inside an
 * event function while the host's thread is inside tessaron_command, it
 * leaves the handle to that call, which finishes safely. */
void tessaron_destroy(void* engine) TESSARON_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_TESSARON_TESSARON_H_ */

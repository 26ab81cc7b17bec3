/* The plain C boundary between the program and the window module
 * (liblumaret_window.so, GTK 3 + WebKitGTK 4.1). The program loads the module
 * with dlopen only when it opens its window, looks up LUMARET_WINDOW_ENTRY and
 * talks to it through the function table below, so the program itself never
 * links GTK or WebKit.
 *
 * Every function that can fail returns NULL on success, or an error text that
 * the caller releases with free_text. Texts are UTF-8.
 */
#ifndef LUMARET_WINDOW_ABI_H
#define LUMARET_WINDOW_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LUMARET_WINDOW_ABI_VERSION 1u
#define LUMARET_WINDOW_ENTRY "lumaret_window_entry"

/* Log levels of LumaretWindowHost.log. */
#define LUMARET_WINDOW_LOG_INFO 0
#define LUMARET_WINDOW_LOG_WARNING 1
#define LUMARET_WINDOW_LOG_ERROR 2

/* What the program offers the module. */
typedef struct LumaretWindowHost {
    void* ctx;
    /* The application's name: the program name of the toolkit is its lower-case form. */
    const char* app_name;
    /* A call of the page's script: `request` is the JSON text
     * {"name": "...", "args": [...]}. Runs on the window's thread and must
     * return at once; the program answers later, from any thread, through
     * LumaretWindowModule.reply with the same id. */
    void (*call)(void* ctx, uint64_t id, const char* request);
    /* A message of the module or of the toolkit's own log, from any thread. */
    void (*log)(void* ctx, int level, const char* message);
} LumaretWindowHost;

typedef struct LumaretWindowOptions {
    const char* title;
    const char* url;
    int width;
    int height;
    int min_width;
    int min_height;
    const char* background; /* "#rrggbb" */
} LumaretWindowOptions;

typedef struct LumaretFileFilter {
    const char* name;
    const char* const* patterns; /* shell patterns, matched as given */
    size_t pattern_count;
} LumaretFileFilter;

typedef struct LumaretWindowModule {
    uint32_t abi_version;
    /* Main thread, once: connects to the display. `host` must stay valid for
     * the rest of the process. */
    char* (*init)(const LumaretWindowHost* host);
    /* Main thread, once, after init: creates and shows the window and starts
     * loading the page. */
    char* (*create)(const LumaretWindowOptions* options);
    /* Main thread: runs the window loop; returns once the window has closed. */
    char* (*run)(void);
    /* Any thread. Carried onto the window's thread; each waits until done and
     * fails when no window is open. */
    char* (*minimize)(void);
    char* (*maximize)(void);
    char* (*restore)(void);
    char* (*destroy)(void);
    /* Any thread: posts a move (hit-test code 2) or a resize from an edge or
     * corner (10 to 17) that follows the pointer from its current position
     * while the left button stays down, and returns at once. Fails when no
     * window is open. */
    char* (*begin_drag)(int hit);
    /* Any thread but the window's: the open-file dialog for one file, with
     * the filters in order; waits until it is closed. `*path` receives the
     * chosen file's path (release it with free_text), or NULL when nothing
     * was chosen. */
    char* (*pick_file)(const LumaretFileFilter* filters, size_t filter_count, char** path);
    /* Any thread: the answer to the page's call `id`; `ok` nonzero: `text` is
     * the result as JSON text; zero: `text` is the error message. */
    void (*reply)(uint64_t id, int ok, const char* text);
    void (*free_text)(char* text);
} LumaretWindowModule;

typedef const LumaretWindowModule* (*LumaretWindowEntry)(void);

#ifdef __cplusplus
}
#endif

#endif

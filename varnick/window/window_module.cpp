// The window module: one undecorated GTK 3 window holding a WebKitGTK web
// view, with the page's script bridge, behind the C table of
// varnick/platform/window_abi.h. Built as liblumaret_window.so and loaded by
// the program only when it opens its window.
//
// Threads: init, create and run run on the program's main thread, which then
// owns GLib's default main context for good (so g_main_context_invoke from any
// other thread always queues onto it, also before and after the loop runs).
// Every GTK call happens on that thread. The window operations may come from
// any thread: each is carried onto the window's thread as a Call, and the
// caller waits for it unless it is a drag. Calls still waiting when the loop
// ends fail with "the window has closed", so no caller waits for ever.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "varnick/platform/window_abi.h"

namespace {

constexpr const char* kHandlerName = "lumaret";

// The page's view of the bridge: window.api with promise-returning functions.
// Each posts {"name", "args"} to the message handler, whose reply settles the
// promise (null for nothing; a failure rejects it with its text).
constexpr const char* kBridgeScript = R"JS(
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.lumaret;
  if (!handler) return;
  function call(name, args) { return handler.postMessage({name: name, args: args}); }
  var api = Object.freeze({
    minimize: function () { return call('minimize', []); },
    toggle_max: function () { return call('toggle_max', []); },
    close: function () { return call('close', []); },
    drag: function (hit) { return call('drag', hit === undefined ? [] : [hit]); },
    pick_file: function () { return call('pick_file', []); }
  });
  Object.defineProperty(window, 'api', {value: api, enumerable: false, configurable: false, writable: false});
})();
)JS";

template <class F>
GCallback signal_callback(F f) {
    return reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(f));
}

char* text(const std::string& s) { return ::strdup(s.c_str()); }

struct Call;
using Work = std::function<void(const std::shared_ptr<Call>&)>;

// One operation carried onto the window's thread. `work` ends by calling
// finish(), at once or later (the file dialog).
struct Call {
    Work work;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string error;
    bool has_result = false;
    std::string result;
};

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

enum class Phase { None, Open, Closed };

struct Module {
    LumaretWindowHost host{};
    std::string app_name;
    bool have_host = false;
    bool ready = false;           // init succeeded
    std::thread::id gtk_thread;   // the thread that ran init

    std::mutex mu;                // guards phase and calls
    Phase phase = Phase::None;
    std::vector<std::shared_ptr<Call>> calls;  // posted and not yet finished

    // The window's thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GMainLoop* loop = nullptr;
    std::string origin;           // scheme://host:port of the page
    std::map<uint64_t, PendingReply> replies;
    uint64_t next_id = 1;
};

Module& mod() {
    static Module* m = new Module();  // never destroyed: other threads may use it until the process ends
    return *m;
}

void log_line(int level, const std::string& message) {
    Module& m = mod();
    if (m.have_host && m.host.log) m.host.log(m.host.ctx, level, message.c_str());
}

bool on_window_thread() {
    Module& m = mod();
    return m.ready && std::this_thread::get_id() == m.gtk_thread;
}

void finish(const std::shared_ptr<Call>& call, const std::string& error, const char* result = nullptr) {
    {
        std::lock_guard<std::mutex> lock(mod().mu);
        auto& calls = mod().calls;
        calls.erase(std::remove(calls.begin(), calls.end(), call), calls.end());
    }
    std::lock_guard<std::mutex> lock(call->mu);
    if (call->done) return;
    call->done = true;
    call->error = error;
    if (result) {
        call->has_result = true;
        call->result = result;
    }
    call->cv.notify_all();
}

void fail_waiting_calls(const std::string& error) {
    std::vector<std::shared_ptr<Call>> calls;
    {
        std::lock_guard<std::mutex> lock(mod().mu);
        calls.swap(mod().calls);
    }
    for (auto& c : calls) finish(c, error);
}

const char* closed_text(Phase phase) {
    return phase == Phase::None ? "no window is open yet" : "the window has closed";
}

gboolean run_call(gpointer data) {
    auto call = *static_cast<std::shared_ptr<Call>*>(data);
    {
        std::lock_guard<std::mutex> lock(mod().mu);
        auto& calls = mod().calls;
        if (std::find(calls.begin(), calls.end(), call) == calls.end()) return G_SOURCE_REMOVE;  // already failed
    }
    call->work(call);
    return G_SOURCE_REMOVE;
}

void drop_call(gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); }

// Runs `work` on the window's thread; waits for it unless `wait` is false.
// The error text, or empty.
std::string carry(Work work, bool wait, std::string* result = nullptr, bool* has_result = nullptr) {
    Module& m = mod();
    if (!m.ready) return "the window module has not been started";
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    {
        std::lock_guard<std::mutex> lock(m.mu);
        if (m.phase != Phase::Open) return closed_text(m.phase);
        m.calls.push_back(call);
    }
    bool here = on_window_thread();
    if (here)
        run_call(&call);
    else
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_call, new std::shared_ptr<Call>(call), drop_call);
    if (!wait) return {};
    std::unique_lock<std::mutex> lock(call->mu);
    // On the window's own thread only work that is done at once can be waited for.
    if (here && !call->done) return "this call cannot wait on the window's own thread";
    call->cv.wait(lock, [&] { return call->done; });
    if (result && call->has_result) *result = call->result;
    if (has_result) *has_result = call->has_result;
    return call->error;
}

// A window operation that is done when `fn` returns.
std::string carry_simple(void (*fn)(GtkWindow*)) {
    return carry(
        [fn](const std::shared_ptr<Call>& call) {
            Module& m = mod();
            if (!m.window) return finish(call, "the window has closed");
            fn(GTK_WINDOW(m.window));
            finish(call, "");
        },
        true);
}

char* as_error(const std::string& error) { return error.empty() ? nullptr : text(error); }

// --- the page's calls ---------------------------------------------------------

std::string uri_origin(const char* uri) {
    if (!uri) return {};
    GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!u) return {};
    std::string out;
    const char* scheme = g_uri_get_scheme(u);
    const char* host = g_uri_get_host(u);
    if (scheme && host) out = std::string(scheme) + "://" + host + ":" + std::to_string(g_uri_get_port(u));
    g_uri_unref(u);
    return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    Module& m = mod();
    // Only the program's own page may use the bridge.
    std::string from = m.view ? uri_origin(webkit_web_view_get_uri(m.view)) : std::string();
    if (from.empty() || from != m.origin) {
        log_line(LUMARET_WINDOW_LOG_WARNING, "a bridge call from a page of " + (from.empty() ? "unknown origin" : from) +
                                                 " was refused");
        webkit_script_message_reply_return_error_message(reply, "the window's bridge serves only its own page");
        return TRUE;
    }
    char* json = jsc_value_to_json(value, 0);
    if (!json) {
        webkit_script_message_reply_return_error_message(reply, "a call must be plain data");
        return TRUE;
    }
    uint64_t id = m.next_id++;
    m.replies[id] = {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    m.host.call(m.host.ctx, id, json);
    g_free(json);
    return TRUE;
}

struct ReplyData {
    uint64_t id;
    bool ok;
    std::string text;
};

void release(PendingReply& p) {
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
}

gboolean deliver_reply(gpointer data) {
    auto* r = static_cast<ReplyData*>(data);
    Module& m = mod();
    auto it = m.replies.find(r->id);
    if (it == m.replies.end()) return G_SOURCE_REMOVE;  // the page has gone
    PendingReply p = it->second;
    m.replies.erase(it);
    if (r->ok) {
        JSCValue* v = jsc_value_new_from_json(p.context, r->text.c_str());
        if (v) {
            webkit_script_message_reply_return_value(p.reply, v);
            g_object_unref(v);
        } else {
            webkit_script_message_reply_return_error_message(p.reply, "the result could not be read");
        }
    } else {
        webkit_script_message_reply_return_error_message(p.reply, r->text.c_str());
    }
    release(p);
    return G_SOURCE_REMOVE;
}

void drop_reply(gpointer data) { delete static_cast<ReplyData*>(data); }

// --- window signals ------------------------------------------------------------

void on_destroy(GtkWidget*, gpointer) {
    Module& m = mod();
    {
        std::lock_guard<std::mutex> lock(m.mu);
        m.phase = Phase::Closed;
    }
    m.window = nullptr;
    m.view = nullptr;
    for (auto& [id, p] : m.replies) {
        webkit_script_message_reply_return_error_message(p.reply, "the window has closed");
        release(p);
    }
    m.replies.clear();
    if (m.loop) g_main_loop_quit(m.loop);
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    log_line(LUMARET_WINDOW_LOG_ERROR, reason == WEBKIT_WEB_PROCESS_CRASHED
                                           ? "the page's web process crashed"
                                           : "the page's web process ended: it ran out of memory");
    return FALSE;
}

// --- downloads -------------------------------------------------------------------
// A file that the page downloads (a clip's Download button) goes into the
// user's download folder, or the home folder when there is none, under the
// name the server suggests; when that name is taken, " (2)", " (3)" ... go
// before the extension. The name is taken by creating the empty file, which
// the download then fills, so no file already there is ever replaced (the web
// view's own handling fails on a taken name and removes that file).

std::string download_folder() {
    const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (d && *d && g_file_test(d, G_FILE_TEST_IS_DIR)) return d;
    return g_get_home_dir();
}

// The last component of the suggested name; "download" for none.
std::string download_name(const char* suggested) {
    gchar* base = g_path_get_basename(suggested && *suggested ? suggested : "download");
    std::string name = base;
    g_free(base);
    if (name == "." || name == ".." || name == G_DIR_SEPARATOR_S) name = "download";
    return name;
}

// Creates `name` in `folder`, or the first free variant of it; the path, or
// empty (with the reason in `error`).
std::string take_free_name(const std::string& folder, const std::string& name, std::string& error) {
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 1; n <= 9999; ++n) {
        std::string candidate = n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext;
        gchar* path = g_build_filename(folder.c_str(), candidate.c_str(), nullptr);
        std::string out = path;
        g_free(path);
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return out;
        }
        if (errno != EEXIST) {
            error = out + ": " + std::strerror(errno);
            return {};
        }
    }
    error = "no free name for " + name + " in " + folder;
    return {};
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    std::string error;
    std::string path = take_free_name(download_folder(), download_name(suggested), error);
    if (path.empty()) {
        log_line(LUMARET_WINDOW_LOG_ERROR, "download not saved: " + error);
        webkit_download_cancel(download);
        return TRUE;
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    webkit_download_set_allow_overwrite(download, TRUE);  // the empty file taken above
    webkit_download_set_destination(download, uri);
    g_free(uri);
    g_object_set_data_full(G_OBJECT(download), "lumaret-path", g_strdup(path.c_str()), g_free);
    return TRUE;
}

// The end of a download as the program's own page learns it: a
// "lumaret-download" event on its window, whose detail holds the file's
// "name" and "folder" (for display) and the failure's text in "error" (empty
// when the file is complete). A page of any other origin learns nothing.
constexpr const char* kDownloadScript =
    "window.dispatchEvent(new CustomEvent('lumaret-download',"
    " {detail: {name: name, folder: folder, error: error}}));";

void tell_page(const char* path, const std::string& error) {
    Module& m = mod();
    if (!m.view || uri_origin(webkit_web_view_get_uri(m.view)) != m.origin) return;
    gchar* base = path ? g_path_get_basename(path) : g_strdup("");
    gchar* dir = path ? g_path_get_dirname(path) : g_strdup("");
    gchar* name = g_filename_display_name(base);
    gchar* folder = g_filename_display_name(dir);
    gchar* reason = g_utf8_make_valid(error.c_str(), -1);
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", name);
    g_variant_dict_insert(&args, "folder", "s", folder);
    g_variant_dict_insert(&args, "error", "s", reason);
    webkit_web_view_call_async_javascript_function(m.view, kDownloadScript, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
    for (gchar* p : {base, dir, name, folder, reason}) g_free(p);
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
    g_object_set_data(G_OBJECT(download), "lumaret-failed", GINT_TO_POINTER(1));
    auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "lumaret-path"));
    const std::string reason = error ? error->message : "unknown error";
    log_line(LUMARET_WINDOW_LOG_WARNING, std::string("download of ") + (path ? path : "a file") + " failed: " + reason);
    tell_page(path, reason);
}

void on_download_finished(WebKitDownload* download, gpointer) {
    if (g_object_get_data(G_OBJECT(download), "lumaret-failed")) return;
    auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "lumaret-path"));
    if (!path) return;
    log_line(LUMARET_WINDOW_LOG_INFO, std::string("downloaded ") + path);
    tell_page(path, "");
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", signal_callback(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", signal_callback(on_download_failed), nullptr);
    g_signal_connect(download, "finished", signal_callback(on_download_finished), nullptr);
}

// GLib's and GTK's own messages go to the program's log.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
    if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) return G_LOG_WRITER_HANDLED;
    if (!mod().have_host) return g_log_writer_default(level, fields, n_fields, nullptr);
    std::string domain, message;
    for (gsize i = 0; i < n_fields; ++i) {
        const GLogField& f = fields[i];
        auto value = [&f] {
            return f.length < 0 ? std::string(static_cast<const char*>(f.value))
                                : std::string(static_cast<const char*>(f.value), static_cast<size_t>(f.length));
        };
        if (std::strcmp(f.key, "GLIB_DOMAIN") == 0) domain = value();
        if (std::strcmp(f.key, "MESSAGE") == 0) message = value();
    }
    int lvl = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? LUMARET_WINDOW_LOG_ERROR
              : (level & G_LOG_LEVEL_WARNING)                      ? LUMARET_WINDOW_LOG_WARNING
                                                                   : LUMARET_WINDOW_LOG_INFO;
    log_line(lvl, domain.empty() ? message : domain + ": " + message);
    return G_LOG_WRITER_HANDLED;
}

// --- the table -----------------------------------------------------------------

char* w_init(const LumaretWindowHost* host) {
    Module& m = mod();
    if (m.ready) return nullptr;
    if (!m.have_host) {
        m.host = *host;
        m.app_name = host->app_name ? host->app_name : "";
        m.host.app_name = m.app_name.c_str();
        m.have_host = true;
        g_log_set_writer_func(log_writer, nullptr, nullptr);
    }
    std::string prgname = m.app_name;
    for (char& c : prgname) c = static_cast<char>(g_ascii_tolower(c));
    if (!prgname.empty()) g_set_prgname(prgname.c_str());
    if (!m.app_name.empty()) g_set_application_name(m.app_name.c_str());
    // X11 first: moves and resizes started by the page are reliable there
    // (also through XWayland); any other backend when it is missing.
    gdk_set_allowed_backends("x11,*");
    // The program keeps the "C" locale it runs in without a window: GTK would
    // otherwise take the user's, and a decimal comma would then enter the
    // numbers that the program writes into commands and reads from text.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* x = std::getenv("DISPLAY");
        const char* wl = std::getenv("WAYLAND_DISPLAY");
        if ((!x || !*x) && (!wl || !*wl)) return text("no graphical display (DISPLAY is not set)");
        return text(std::string("the display \"") + (x && *x ? x : wl) + "\" cannot be opened");
    }
    m.gtk_thread = std::this_thread::get_id();
    g_main_context_acquire(g_main_context_default());
    m.ready = true;
    return nullptr;
}

char* w_create(const LumaretWindowOptions* o) {
    Module& m = mod();
    if (!m.ready) return text("the window module has not been started");
    if (!on_window_thread()) return text("the window must be created on the thread that started the module");
    {
        std::lock_guard<std::mutex> lock(m.mu);
        if (m.phase != Phase::None) return text("the window has already been created");
    }
    GdkRGBA background;
    if (!gdk_rgba_parse(&background, o->background ? o->background : "")) return text("bad background colour");
    std::string origin = uri_origin(o->url);
    if (origin.empty()) return text(std::string("bad page address: ") + (o->url ? o->url : ""));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), o->title ? o->title : "");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), o->width, o->height);
    GdkGeometry hints{};
    hints.min_width = o->min_width;
    hints.min_height = o->min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     signal_callback(on_script_message), nullptr);
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", signal_callback(on_destroy), nullptr);
    g_signal_connect(view, "web-process-terminated", signal_callback(on_web_process_terminated), nullptr);
    g_signal_connect(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)), "download-started",
                     signal_callback(on_download_started), nullptr);

    m.window = window;
    m.view = WEBKIT_WEB_VIEW(view);
    m.origin = origin;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        m.phase = Phase::Open;
    }
    webkit_web_view_load_uri(m.view, o->url);
    gtk_widget_show_all(window);
    return nullptr;
}

char* w_run() {
    Module& m = mod();
    if (!m.ready) return text("the window module has not been started");
    if (!on_window_thread()) return text("the window loop must run on the thread that started the module");
    Phase phase;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        phase = m.phase;
    }
    if (phase == Phase::None) return text("no window has been created");
    if (phase == Phase::Open) {
        m.loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(m.loop);
        g_main_loop_unref(m.loop);
        m.loop = nullptr;
    }
    fail_waiting_calls("the window has closed");
    return nullptr;
}

char* w_minimize() { return as_error(carry_simple(gtk_window_iconify)); }
char* w_maximize() { return as_error(carry_simple(gtk_window_maximize)); }
char* w_restore() { return as_error(carry_simple(gtk_window_unmaximize)); }
char* w_destroy() {
    return as_error(carry(
        [](const std::shared_ptr<Call>& call) {
            Module& m = mod();
            if (!m.window) return finish(call, "the window has closed");
            gtk_widget_destroy(m.window);
            finish(call, "");
        },
        true));
}

bool drag_edge(int hit, GdkWindowEdge* edge) {
    switch (hit) {
        case 10: *edge = GDK_WINDOW_EDGE_WEST; return true;
        case 11: *edge = GDK_WINDOW_EDGE_EAST; return true;
        case 12: *edge = GDK_WINDOW_EDGE_NORTH; return true;
        case 13: *edge = GDK_WINDOW_EDGE_NORTH_WEST; return true;
        case 14: *edge = GDK_WINDOW_EDGE_NORTH_EAST; return true;
        case 15: *edge = GDK_WINDOW_EDGE_SOUTH; return true;
        case 16: *edge = GDK_WINDOW_EDGE_SOUTH_WEST; return true;
        case 17: *edge = GDK_WINDOW_EDGE_SOUTH_EAST; return true;
        default: return false;
    }
}

char* w_begin_drag(int hit) {
    GdkWindowEdge edge{};
    if (hit != 2 && !drag_edge(hit, &edge))
        return text("hit-test code " + std::to_string(hit) + " starts no move or resize");
    return as_error(carry(
        [hit, edge](const std::shared_ptr<Call>& call) {
            Module& m = mod();
            GdkWindow* gdk_window = m.window ? gtk_widget_get_window(m.window) : nullptr;
            if (!gdk_window) {
                log_line(LUMARET_WINDOW_LOG_WARNING, "drag: the window has closed");
                return finish(call, "the window has closed");
            }
            GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) {
                log_line(LUMARET_WINDOW_LOG_WARNING, "drag: no pointer");
                return finish(call, "no pointer");
            }
            // Like a press on a window frame: the move or resize follows the
            // pointer until the left button is released. When it already has
            // been, there is nothing left to drag.
            GdkModifierType state{};
            gdk_device_get_state(pointer, gdk_window, nullptr, &state);
            if (state & GDK_BUTTON1_MASK) {
                gint x = 0, y = 0;
                gdk_device_get_position(pointer, nullptr, &x, &y);
                if (hit == 2)
                    gtk_window_begin_move_drag(GTK_WINDOW(m.window), 1, x, y, GDK_CURRENT_TIME);
                else
                    gtk_window_begin_resize_drag(GTK_WINDOW(m.window), edge, 1, x, y, GDK_CURRENT_TIME);
            }
            finish(call, "");
        },
        false));
}

struct DialogData {
    std::shared_ptr<Call> call;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* d = static_cast<DialogData*>(data);
    char* path = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path && *path)
        finish(d->call, "", path);
    else
        finish(d->call, "");
    g_free(path);
    delete d;
    g_object_unref(dialog);
}

char* w_pick_file(const LumaretFileFilter* filters, size_t count, char** path) {
    *path = nullptr;
    if (on_window_thread()) return text("the file dialog cannot wait on the window's own thread");
    std::vector<std::pair<std::string, std::vector<std::string>>> copy;
    for (size_t i = 0; i < count; ++i) {
        auto& f = copy.emplace_back(filters[i].name ? filters[i].name : "", std::vector<std::string>());
        for (size_t j = 0; j < filters[i].pattern_count; ++j) f.second.emplace_back(filters[i].patterns[j]);
    }
    std::string result;
    bool has_result = false;
    std::string error = carry(
        [copy](const std::shared_ptr<Call>& call) {
            Module& m = mod();
            if (!m.window) return finish(call, "the window has closed");
            GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                "Open", GTK_WINDOW(m.window), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
            for (const auto& [name, patterns] : copy) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, name.c_str());
                for (const std::string& p : patterns) gtk_file_filter_add_pattern(filter, p.c_str());
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
            }
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
            g_signal_connect(dialog, "response", signal_callback(on_dialog_response), new DialogData{call});
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        },
        true, &result, &has_result);
    if (!error.empty()) return text(error);
    if (has_result) *path = text(result);
    return nullptr;
}

void w_reply(uint64_t id, int ok, const char* reply_text) {
    if (!mod().ready) return;
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_reply,
                               new ReplyData{id, ok != 0, reply_text ? reply_text : ""}, drop_reply);
}

void w_free_text(char* t) { std::free(t); }

const LumaretWindowModule kModule = {
    LUMARET_WINDOW_ABI_VERSION, w_init,        w_create,      w_run,   w_minimize,   w_maximize,
    w_restore,                  w_destroy,     w_begin_drag,  w_pick_file, w_reply, w_free_text,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const LumaretWindowModule* lumaret_window_entry(void) {
    return &kModule;
}

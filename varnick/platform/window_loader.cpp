/*
 * Loads the window module, connects it to the display and wraps its C function table in a
 * NativeWindow. Calls go out through the table, and error texts that come back are turned into
 * exceptions by check. Calls from the page come in through on_page_call, which moves them to a
 * thread of their own where answer runs the handler and replies by id. The window object is kept
 * for the rest of the process, because the module and the call threads hold plain pointers to it.
 */
#include "varnick/platform/window_loader.hpp"

#include <dlfcn.h>
#include <mutex>
#include <stdexcept>

#include "varnick/log.hpp"
#include "varnick/platform/thread.hpp"
#include "varnick/platform/window_abi.h"
#include "varnick/version.hpp"

namespace varnick {

namespace {

// Takes an error text from the module; empty for none.
std::string take_text(const LumaretWindowModule* m, char* text) {
    if (!text) return {};
    // The text must be copied before free_text, since it belongs to the module and has to be
    // released by the module's own function.
    std::string out = text;
    m->free_text(text);
    return out;
}

// The module receives the addresses of this object and of its host_ and app_name_ members, so an
// instance must not be moved or destroyed once init has run.
class ModuleWindow final : public NativeWindow {
public:
    ModuleWindow(const LumaretWindowModule* m, std::string app_name) : m_(m), app_name_(std::move(app_name)) {
        host_.ctx = this;
        host_.app_name = app_name_.c_str();
        host_.call = &ModuleWindow::on_page_call;
        host_.log = &ModuleWindow::on_log;
    }

    // Connects to the display; the text of the failure, or empty.
    std::string init() { return take_text(m_, m_->init(&host_)); }

    void create(const WindowOptions& o, BridgeHandler on_call) override {
        {
            // The handler is stored before the module's create, which starts loading the page, so
            // that an early page call already finds it. The lock ends before create runs, leaving
            // answer free to take it.
            std::lock_guard<std::mutex> lock(mu_);
            handler_ = std::move(on_call);
        }
        LumaretWindowOptions c{};
        c.title = o.title.c_str();
        c.url = o.url.c_str();
        c.width = o.width;
        c.height = o.height;
        c.min_width = o.min_width;
        c.min_height = o.min_height;
        c.background = o.background.c_str();
        check(m_->create(&c));
    }

    void run() override { check(m_->run()); }
    void minimize() override { check(m_->minimize()); }
    void maximize() override { check(m_->maximize()); }
    void restore() override { check(m_->restore()); }
    void destroy() override { check(m_->destroy()); }
    void begin_drag(int hit) override { check(m_->begin_drag(hit)); }

    std::optional<std::string> pick_file(const std::vector<FileFilter>& filters) override {
        std::vector<std::vector<const char*>> patterns;
        std::vector<LumaretFileFilter> c;
        patterns.reserve(filters.size());
        for (const FileFilter& f : filters) {
            auto& p = patterns.emplace_back();
            for (const std::string& s : f.patterns) p.push_back(s.c_str());
            // The filter keeps pointers into p and into the caller's strings, so p is filled
            // before data() is taken, as a later push_back could move its array. patterns and
            // filters must both outlive the module call below.
            c.push_back({f.name.c_str(), p.data(), p.size()});
        }
        char* path = nullptr;
        check(m_->pick_file(c.data(), c.size(), &path));
        if (!path) return std::nullopt;
        std::string out = take_text(m_, path);
        // An empty path is treated like a cancelled dialog.
        if (out.empty()) return std::nullopt;
        return out;
    }

private:
    // Takes ownership of the error text, so a module result must be passed here only once. Null
    // and an empty text both count as success.
    void check(char* error) {
        std::string text = take_text(m_, error);
        if (!text.empty()) throw std::runtime_error(text);
    }

    // On the window's thread: hands the call to a thread of its own, which
    // answers the page when the operation has finished.
    static void on_page_call(void* ctx, uint64_t id, const char* request) {
        auto* self = static_cast<ModuleWindow*>(ctx);
        // Copied because the new thread may read the text after this callback has returned. A null
        // request becomes empty text, which fails to parse in answer and is reported to the page
        // as an error.
        std::string text = request ? request : "";
        try {
            start_thread("window-call", [self, id, text] { self->answer(id, text); });
        } catch (...) {
            // Starting a thread can throw, and an exception must not travel into the module
            // through its C callback, so the page gets a failed reply instead.
            self->m_->reply(id, 0, "the call could not be started");
        }
    }

    void answer(uint64_t id, const std::string& request) {
        BridgeHandler handler;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The handler is copied so that it runs without the lock; a long operation such as an
            // open file dialog then does not hold up other calls.
            handler = handler_;
        }
        try {
            Json r = Json::parse(request);
            if (!r.is_object() || !r.contains("name") || !r["name"].is_string())
                throw std::invalid_argument("a call names no operation");
            std::vector<Json> args;
            if (r.contains("args")) {
                if (!r["args"].is_array()) throw std::invalid_argument("the arguments of a call must be a list");
                for (const Json& a : r["args"]) args.push_back(a);
            }
            if (!handler) throw std::runtime_error("the window takes no calls");
            // For {"name": "drag", "args": [10]} the handler gets "drag" and a list holding 10,
            // and its null result is sent as the JSON text null. A request without "args" passes
            // an empty list.
            Json result = handler(r["name"].get<std::string>(), args);
            m_->reply(id, 1, result.dump().c_str());
        } catch (...) {
            m_->reply(id, 0, error_text(std::current_exception()).c_str());
        }
    }

    static void on_log(void*, int level, const char* message) {
        static auto log = logger("window");
        const char* text = message ? message : "";
        // Levels above the error level are logged as errors, and unknown ones below the warning
        // level as information.
        if (level >= LUMARET_WINDOW_LOG_ERROR)
            log->error("{}", text);
        else if (level == LUMARET_WINDOW_LOG_WARNING)
            log->warn("{}", text);
        else
            log->info("{}", text);
    }

    const LumaretWindowModule* m_;
    std::string app_name_;
    LumaretWindowHost host_{};
    std::mutex mu_;
    BridgeHandler handler_;
};

std::mutex load_mu;
std::shared_ptr<NativeWindow>* loaded = nullptr;  // never freed: the module may call back until the end

}  // namespace

std::shared_ptr<NativeWindow> load_window(const std::filesystem::path& module) {
    std::lock_guard<std::mutex> lock(load_mu);
    // Once a window is loaded, the module path of later calls is ignored.
    if (loaded) return *loaded;
    // Never unloaded: the toolkit cannot be unloaded safely.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* why = ::dlerror();
        throw std::runtime_error("Cannot open the window: the window module could not be loaded (" +
                                 std::string(why ? why : module.string()) +
                                 "). Start with --headless to run without a window.");
    }
    auto entry = reinterpret_cast<LumaretWindowEntry>(::dlsym(handle, LUMARET_WINDOW_ENTRY));
    const LumaretWindowModule* m = entry ? entry() : nullptr;
    // The version is compared before other entries of the table are used, because their layout is
    // only known for this version. A module without the entry function ends in the same error.
    if (!m || m->abi_version != LUMARET_WINDOW_ABI_VERSION)
        throw std::runtime_error("Cannot open the window: " + module.string() +
                                 " is not a window module of this program version.");
    // Never freed: the module keeps a pointer to it for the rest of the process,
    // and the module may log through it even after a failed start.
    auto* window = new ModuleWindow(m, APP_NAME);
    std::string error = window->init();
    if (!error.empty()) {
        throw std::runtime_error("Cannot open the window: " + error +
                                 ". Start with --headless to run without a window.");
    }
    // Set only after init has succeeded, so a window that failed to connect is never handed out.
    // The empty deleter keeps the object alive when the last shared pointer goes.
    loaded = new std::shared_ptr<NativeWindow>(window, [](NativeWindow*) {});
    return *loaded;
}

}  // namespace varnick

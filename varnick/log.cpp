/*
 * Loggers created here share one fan-out sink held in a process-wide state, so adding or removing
 * a target there changes the output of existing loggers at once. Each target formats its lines
 * with a custom flag that escapes the line breaks in a message. A failure trace differs: its
 * pieces are escaped one by one while it is built, then a thread-local flag lets its own breaks
 * through. The state is made on first use, so logging needs no set-up call.
 */
#include "varnick/log.hpp"

#include <cxxabi.h>
#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <typeinfo>

namespace varnick {

namespace {

// "%*" is the message with its line breaks escaped.
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S,%e %n: %*";

// Set while log_error_trace writes its own multi-line entry, whose pieces it
// has escaped itself (sinks format on the logging thread).
thread_local bool t_trusted_breaks = false;

// A message's CR and LF become the two characters "\r" and "\n", so that
// outside text inside a message can never start a line of its own.
void escape_breaks(std::string_view in, spdlog::memory_buf_t& dest) {
    // `from` marks the start of the text not yet copied, so runs between breaks are copied whole.
    // For "a", CR, LF, "b" the loop adds "a", \r, nothing, \n, and the last append adds "b".
    size_t from = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\r' && c != '\n') continue;
        dest.append(in.data() + from, in.data() + i);
        const char* rep = c == '\r' ? "\\r" : "\\n";
        dest.append(rep, rep + 2);
        from = i + 1;
    }
    dest.append(in.data() + from, in.data() + in.size());
}

class EscapedMessage : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text(msg.payload.data(), msg.payload.size());
        if (t_trusted_breaks) dest.append(text.data(), text.data() + text.size());
        else escape_breaks(text, dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be known before set_pattern, which compiles the pattern and binds its flags.
    f->add_flag<EscapedMessage>('*').set_pattern(kPattern);
    return f;
}

std::string escaped(std::string_view text) {
    spdlog::memory_buf_t buf;
    escape_breaks(text, buf);
    return std::string(buf.data(), buf.size());
}

struct LogState {
    std::mutex mu;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Kept while detached from `dist`, so that standard error can be switched on again.
    std::shared_ptr<spdlog::sinks::sink> err_sink;
    std::shared_ptr<spdlog::sinks::sink> file_sink;
    LogState() {
        err_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err_sink->set_formatter(make_formatter());
        dist->add_sink(err_sink);
        dist->set_formatter(make_formatter());
    }
};

LogState& state() {
    // Never destroyed: detached threads may log while the process exits.
    static LogState* s = new LogState();
    return *s;
}

std::string type_name(const std::type_info& ti) {
    int status = 0;
    // When demangling fails the raw name is used. The returned buffer comes from malloc, hence the
    // free, which accepts null.
    char* dem = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && dem) ? dem : ti.name();
    std::free(dem);
    // A failure thrown with a nested cause is shown under its own type.
    const std::string wrapper = "std::_Nested_exception<";
    if (out.rfind(wrapper, 0) == 0 && out.back() == '>') out = out.substr(wrapper.size(), out.size() - wrapper.size() - 1);
    return out;
}

void describe(std::string& out, std::exception_ptr error, int depth) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        out += "\n";
        out += std::string(static_cast<size_t>(depth) * 2, ' ');
        out += type_name(typeid(e)) + ": " + escaped(e.what());
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            // The depth limit ends long chains: a trace begun at depth 1 shows at most eight
            // failures.
            if (depth < 8) describe(out, std::current_exception(), depth + 1);
        }
    } catch (...) {
        out += "\n" + std::string(static_cast<size_t>(depth) * 2, ' ') + "unknown error";
    }
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Lookup and registration happen under one lock: two threads asking for a new name could
    // otherwise both miss it, and the second register_logger would throw.
    if (auto existing = spdlog::get(name)) return existing;
    auto log = std::make_shared<spdlog::logger>(name, s.dist);
    log->set_level(spdlog::level::info);
    log->flush_on(spdlog::level::info);
    spdlog::register_logger(log);
    return log;
}

void open_log_file(const std::filesystem::path& path) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.file_sink) s.dist->remove_sink(s.file_sink);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
    sink->set_formatter(make_formatter());
    s.file_sink = sink;
    s.dist->add_sink(sink);
}

void set_log_to_stderr(bool on) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Removing first keeps a repeated `true` from adding the sink twice, which would double each
    // line.
    s.dist->remove_sink(s.err_sink);
    if (on) s.dist->add_sink(s.err_sink);
}

void log_error_trace(const std::shared_ptr<spdlog::logger>& log, const std::string& message,
                     std::exception_ptr error) {
    std::string text = escaped(message);
    if (error) describe(text, error, 1);
    // From here the breaks in `text` are the trace's own. The flag must be cleared on both ways
    // out, or later messages of this thread would be written unescaped.
    t_trusted_breaks = true;
    try {
        log->error("{}", text);
    } catch (...) {
        t_trusted_breaks = false;
        throw;
    }
    t_trusted_breaks = false;
}

std::string error_text(std::exception_ptr error, std::string_view foreign) {
    // Rethrowing a null exception_ptr is undefined, so the empty case is settled first.
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(foreign);
    }
}

void flush_log() {
    LogState& s = state();
    // `mu` is not needed: `dist` is never replaced, and the sink has its own lock.
    s.dist->flush();
}

}  // namespace varnick

#include "varnick/log.hpp"

#include <cxxabi.h>
#include <mutex>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <typeinfo>

namespace varnick {

namespace {

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S,%e %n: %v";

struct LogState {
    std::mutex mu;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> err_sink;
    std::shared_ptr<spdlog::sinks::sink> file_sink;
    LogState() {
        err_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err_sink->set_pattern(kPattern);
        dist->add_sink(err_sink);
        dist->set_pattern(kPattern);
    }
};

LogState& state() {
    // Never destroyed: detached threads may log while the process exits.
    static LogState* s = new LogState();
    return *s;
}

std::string type_name(const std::type_info& ti) {
    int status = 0;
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
        out += type_name(typeid(e)) + ": " + e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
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
    sink->set_pattern(kPattern);
    s.file_sink = sink;
    s.dist->add_sink(sink);
}

void set_log_to_stderr(bool on) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.dist->remove_sink(s.err_sink);
    if (on) s.dist->add_sink(s.err_sink);
}

void log_error_trace(const std::shared_ptr<spdlog::logger>& log, const std::string& message,
                     std::exception_ptr error) {
    std::string text = message;
    if (error) describe(text, error, 1);
    log->error("{}", text);
}

std::string error_text(std::exception_ptr error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void flush_log() {
    LogState& s = state();
    s.dist->flush();
}

}  // namespace varnick

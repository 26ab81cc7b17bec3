#pragma once
#include <exception>
#include <filesystem>
#include <memory>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>

namespace varnick {

// The program's one log. Lines look like
//   2026-12-17 11:36:54,123 engine: message
// at INFO and up, to standard error and, once opened, to "app.log".
// Loggers: "root", "engine", "recorder", "chat", "cutter", "captions", "scanner".
// A CR or LF inside a message is written as the two characters \r or \n, so
// outside text can never forge a line; only log_error_trace writes several
// lines for one entry.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// Starts appending to the log file (start-up, after the data folder exists).
void open_log_file(const std::filesystem::path& path);

// Stops writing to standard error (tests that check the file only may use it).
void set_log_to_stderr(bool on);

// Writes `message`, then the failure on the next lines (its type and text,
// and the nested failures it carries).
void log_error_trace(const std::shared_ptr<spdlog::logger>& log, const std::string& message,
                     std::exception_ptr error = std::current_exception());

// Text of the failure held by `error`: its what() for a standard exception,
// `foreign` for any other type, the empty text for none.
std::string error_text(std::exception_ptr error, std::string_view foreign = "unknown error");

void flush_log();

}  // namespace varnick

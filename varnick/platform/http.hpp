#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace varnick {

// HTTP(S) client over libcurl. Only http and https are spoken (also after a
// redirect); TLS is always verified: against the system store, or against the
// CA file given (tests use their own CA), never switched off.
struct HttpOptions {
    std::vector<std::string> headers;   // "Name: value"
    double timeout = 30;                // whole transfer, seconds (0: none)
    double connect_timeout = 15;
    std::string ca_file;                // empty: default_ca_file(), else the system store
    // Called while data arrives (bytes so far, total or 0 when unknown);
    // returning false aborts the transfer.
    std::function<bool(uint64_t, uint64_t)> progress;
    const std::atomic<bool>* cancel = nullptr;  // set: abort soon
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::string content_type;
    std::string effective_url;
};

// GET; throws std::runtime_error on a transport failure (not on an HTTP status).
HttpResponse http_get(const std::string& url, const HttpOptions& opts = {});

// POST `body` (its type named in opts.headers); otherwise as http_get.
HttpResponse http_post(const std::string& url, const std::string& body, const HttpOptions& opts = {});

// GET into the file `dest` (created or truncated); returns the HTTP status.
// Throws std::runtime_error on a transport failure.
long http_download(const std::string& url, const std::filesystem::path& dest, const HttpOptions& opts = {});

// Process-wide CA file used when a request names none (tests point it at
// their own CA); empty: the system store.
void set_default_ca_file(const std::string& path);
std::string default_ca_file();

// Base address of an outside service: the override set by
// set_endpoint(key, ...) or the environment variable LUMARET_ENDPOINT_<KEY>
// (key upper-cased), else `production`. Tests point services at 127.0.0.1.
std::string endpoint(const std::string& key, const std::string& production);
void set_endpoint(const std::string& key, const std::string& base);
void clear_endpoints();

// Percent-encoding for one URL path segment or query value.
std::string url_encode(const std::string& s);

}  // namespace varnick

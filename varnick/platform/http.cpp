/*
 * Runs blocking HTTP transfers on libcurl, with a new handle for each request. The public calls
 * fill a Transfer that says where the body goes and what is posted, then hand it to perform, which
 * sets up the handle and lets the callbacks store data and watch for a cancel. An HTTP error
 * status is returned like any other, with its body stored as usual, so callers must check it. The
 * default CA file and the endpoint overrides are process-wide and share one mutex; a running
 * request keeps the CA file it began with.
 */
#include "varnick/platform/http.hpp"

#include <cstdio>
#include <curl/curl.h>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "varnick/version.hpp"

namespace varnick {

namespace {

std::once_flag curl_once;
std::mutex cfg_mu;
std::string g_ca_file;
std::map<std::string, std::string> g_endpoints;

void ensure_curl() {
    // libcurl's global set-up must be finished before handles are used; call_once makes concurrent
    // first requests wait for it.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks need during one transfer. Callers set either `body` or `file`; the pointers
// are borrowed and must stay valid until perform returns.
struct Transfer {
    const HttpOptions* opts = nullptr;
    std::string* body = nullptr;
    std::FILE* file = nullptr;
    const std::string* post = nullptr;  // set: a POST with this body
    bool write_failed = false;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // Taking fewer bytes than offered makes libcurl end the transfer with an error, which is how a
    // cancel and a failed disk write both stop it.
    if (t->opts->cancel && t->opts->cancel->load()) return 0;
    if (t->file) {
        if (std::fwrite(data, 1, len, t->file) != len) {
            t->write_failed = true;
            return 0;
        }
    } else {
        t->body->append(data, len);
    }
    return len;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A non-zero result aborts. libcurl also calls this while no data arrives, so a cancel is
    // noticed on a stalled connection.
    if (t->opts->cancel && t->opts->cancel->load()) return 1;
    if (t->opts->progress && !t->opts->progress(static_cast<uint64_t>(now), static_cast<uint64_t>(total))) return 1;
    return 0;
}

long perform(const std::string& url, const HttpOptions& opts, Transfer& t, HttpResponse* resp) {
    ensure_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw std::runtime_error("cannot start an HTTP request");
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca = opts.ca_file.empty() ? default_ca_file() : opts.ca_file;
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    // libcurl takes whole milliseconds: 2.5 seconds becomes 2500. At 0 or less its default stays,
    // which is no limit.
    if (opts.timeout > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout * 1000));
    if (opts.connect_timeout > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout * 1000));
    static const std::string user_agent = std::string(APP_NAME) + "/" + APP_VERSION;
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
    curl_slist* hdrs = nullptr;
    for (const auto& hd : opts.headers) hdrs = curl_slist_append(hdrs, hd.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdr_guard(hdrs, curl_slist_free_all);
    if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    if (t.post) {
        // libcurl does not copy the body, so it must stay unchanged until the transfer ends. The
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.post->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.post->data());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    t.opts = &opts;
    if (opts.progress || opts.cancel) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // Checked first because libcurl's own text would not name the disk as the cause.
        if (t.write_failed) throw std::runtime_error("cannot write the download to disk");
        std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        throw std::runtime_error(msg);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (resp) {
        resp->status = status;
        char* ct = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) resp->content_type = ct;
        char* eff = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) resp->effective_url = eff;
    }
    return status;
}

}  // namespace

HttpResponse http_get(const std::string& url, const HttpOptions& opts) {
    HttpResponse resp;
    Transfer t;
    t.body = &resp.body;
    perform(url, opts, t, &resp);
    return resp;
}

HttpResponse http_post(const std::string& url, const std::string& body, const HttpOptions& opts) {
    HttpResponse resp;
    Transfer t;
    t.body = &resp.body;
    t.post = &body;
    perform(url, opts, t, &resp);
    return resp;
}

long http_download(const std::string& url, const std::filesystem::path& dest, const HttpOptions& opts) {
    std::FILE* f = std::fopen(dest.c_str(), "wbe");
    if (!f) throw std::runtime_error("cannot write " + dest.string());
    Transfer t;
    t.file = f;
    long status;
    try {
        status = perform(url, opts, t, nullptr);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    // Buffered data may reach the disk only at this point, so a failing close fails the download
    // even after a good transfer.
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + dest.string());
    return status;
}

void set_default_ca_file(const std::string& path) {
    std::lock_guard<std::mutex> g(cfg_mu);
    g_ca_file = path;
}

std::string default_ca_file() {
    std::lock_guard<std::mutex> g(cfg_mu);
    return g_ca_file;
}

std::string endpoint(const std::string& key, const std::string& production) {
    {
        std::lock_guard<std::mutex> g(cfg_mu);
        auto it = g_endpoints.find(key);
        // An override wins even when it is the empty text, whereas an empty environment variable
        // counts as unset.
        if (it != g_endpoints.end()) return it->second;
    }
    std::string var = "LUMARET_ENDPOINT_";
    // Upper-cases ASCII letters only and turns "-" into "_": "my-key" gives
    // LUMARET_ENDPOINT_MY_KEY.
    for (char ch : key) var += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : (ch == '-' ? '_' : ch);
    if (const char* v = std::getenv(var.c_str()); v && *v) return v;
    return production;
}

void set_endpoint(const std::string& key, const std::string& base) {
    std::lock_guard<std::mutex> g(cfg_mu);
    g_endpoints[key] = base;
}

void clear_endpoints() {
    std::lock_guard<std::mutex> g(cfg_mu);
    g_endpoints.clear();
}

std::string url_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes keep `ch >> 4` within 0 to 15. A space (0x20) becomes %20, and a UTF-8
    // character is encoded byte by byte.
    for (unsigned char ch : s) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

}  // namespace varnick

/*
 * Wraps the platform's GET and POST with a size limit and a stop signal. One progress function
 * watches both during the transfer, and the flag it sets tells the two causes apart afterwards.
 */
#include "varnick/chat/chat_http.hpp"

#include <stdexcept>

#include "varnick/chat/wss.hpp"

namespace varnick {

HttpResponse chat_http(const ChatRequest& req) {
    HttpOptions opts;
    opts.headers = req.headers;
    opts.timeout = req.timeout;
    opts.connect_timeout = req.timeout;
    bool too_big = false;
    // Called as data arrives and about once a second while waiting.
    opts.progress = [&](uint64_t now, uint64_t total) {
        // An announced total over the limit ends the request before the body has arrived.
        if (now > req.max_body || total > req.max_body) {
            too_big = true;
            return false;
        }
        return !(req.stop && req.stop->is_set());
    };
    try {
        HttpResponse r = req.post ? http_post(req.url, *req.post, opts) : http_get(req.url, opts);
        // Catches a body that passed the limit without a progress call seeing it.
        if (r.body.size() > req.max_body) too_big = true;
        if (!too_big) return r;
    } catch (const std::runtime_error&) {
        if (!too_big) {
            if (req.stop && req.stop->is_set()) throw ChatStopped();
            throw;
        }
    }
    throw std::runtime_error("the answer is larger than " + std::to_string(req.max_body) + " bytes");
}

}  // namespace varnick

#pragma once
// HTTP requests of the chat readers: a bounded answer size, and a stop signal
// that ends a request within about a second.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "varnick/platform/http.hpp"
#include "varnick/platform/stop_signal.hpp"

namespace varnick {

struct ChatRequest {
    std::string url;
    std::vector<std::string> headers;
    std::optional<std::string> post;  // set: a POST with this body
    double timeout = 15;
    size_t max_body = 1 << 20;
    const StopSignal* stop = nullptr;
};

// Throws ChatStopped when the stop signal ended the request, and
// std::runtime_error on a transport failure or an answer larger than
// `max_body` (not on an HTTP status).
HttpResponse chat_http(const ChatRequest& req);

}  // namespace varnick

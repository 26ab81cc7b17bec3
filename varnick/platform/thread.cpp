#include "varnick/platform/thread.hpp"

#include <pthread.h>
#include <thread>

#include "varnick/log.hpp"

namespace varnick {

void start_thread(const std::string& name, std::function<void()> fn) {
    std::thread t([name, fn = std::move(fn)]() mutable {
        if (!name.empty()) {
            std::string short_name = name.substr(0, 15);
            pthread_setname_np(pthread_self(), short_name.c_str());
        }
        try {
            fn();
        } catch (...) {
            try {
                log_error_trace(logger("root"), "thread " + name + " ended by an error");
            } catch (...) {
                // the log itself failed: nowhere is left to tell; the thread ends quietly
            }
        }
    });
    t.detach();
}

}  // namespace varnick

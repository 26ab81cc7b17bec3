/*
 * Supplies wall and steady time, random numbers, and the ids built from local time plus a random
 * suffix.
 */
#include "varnick/util/clock.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>

namespace varnick {

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

uint32_t random_u32() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<uint32_t>(gen());
}

std::string local_time_text(double t, const char* fmt) {
    // Rounds down, not toward zero, so -0.5 falls in second -1.
    std::time_t secs = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[128];
    // strftime returns 0 when the text does not fit in the buffer, which gives an empty string.
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

std::string make_id(double t, const RandomFn& rnd) {
    char hex[8];
    // Keeps the low 16 bits, zero-padded: 0x12340005 gives "0005".
    std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(rnd() & 0xFFFFu));
    return local_time_text(t, "%Y%m%d-%H%M%S-") + hex;
}

bool is_valid_id(std::string_view id) {
    // 8 + 1 + 6 + 1 + 4 characters. Only the form is checked, so "99999999-999999-ffff" passes.
    if (id.size() != 20) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (i == 8 || i == 15) {
            if (c != '-') return false;
        } else if (i < 15) {
            if (c < '0' || c > '9') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace varnick

#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace varnick {

// Wall-clock time: seconds since the epoch. Components that read the clock
// take a ClockFn so tests can give explicit times.
using ClockFn = std::function<double()>;
double wall_now();

// Seconds on a clock that never jumps (for time-outs and measuring).
double monotonic_now();

// Random source for ids; tests pass a scripted one.
using RandomFn = std::function<uint32_t()>;
uint32_t random_u32();

// Local time of `t` formatted with strftime's `fmt`.
std::string local_time_text(double t, const char* fmt);

// Clip and scan id: local time "%Y%m%d-%H%M%S-" and 4 lower-case hex digits.
std::string make_id(double t, const RandomFn& rnd = random_u32);

// True when `id` has exactly the form of make_id: ^\d{8}-\d{6}-[0-9a-f]{4}$.
bool is_valid_id(std::string_view id);

}  // namespace varnick

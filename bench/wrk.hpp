#pragma once
// Runs `wrk` (Debian's HTTP load generator) against a local address and reads
// its figures: requests per second, latency percentiles and errors.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "varnick/platform/process.hpp"

namespace varnick::bench {

struct WrkFigures {
    bool ok = false;
    double rps = 0, p50_ms = 0, p99_ms = 0;
    long errors = 0;  // socket errors + non-2xx answers
};

inline bool have_wrk() { return find_executable("wrk").has_value(); }

inline double wrk_ms(const std::string& value, const std::string& unit) {
    double v = std::atof(value.c_str());
    if (unit == "us") return v / 1000;
    if (unit == "s") return v * 1000;
    if (unit == "m") return v * 60000;
    return v;
}

// wrk with 4 threads, `connections` connections, for `seconds`, on
// http://127.0.0.1:port + path.
inline WrkFigures run_wrk(int port, const std::string& path, int seconds, int connections) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    RunOptions o;
    o.timeout = seconds + 30;
    RunResult r = run_process({"wrk", "-t4", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                               "--latency", url},
                              o);
    WrkFigures f;
    if (r.code != 0) {
        std::fprintf(stderr, "wrk failed (%d): %s\n", r.code, r.err.c_str());
        return f;
    }
    // "    99%   12.34ms" in the latency distribution
    auto latency = [&](const std::string& label) {
        size_t at = r.out.find("\n" + label);
        if (at == std::string::npos) return 0.0;
        std::istringstream in(r.out.substr(at + 1 + label.size(), 40));
        std::string v;
        in >> v;
        size_t unit = v.find_first_not_of("0123456789.");
        return unit == std::string::npos ? 0.0 : wrk_ms(v.substr(0, unit), v.substr(unit));
    };
    auto number_after = [&](const std::string& label) -> long double {
        size_t at = r.out.find(label);
        return at == std::string::npos ? 0 : std::strtold(r.out.c_str() + at + label.size(), nullptr);
    };
    f.p50_ms = latency("     50%");
    f.p99_ms = latency("     99%");
    f.rps = static_cast<double>(number_after("Requests/sec:"));
    size_t sock = r.out.find("Socket errors:");
    if (sock != std::string::npos) {
        for (const char* k : {"connect ", "read ", "write ", "timeout "}) {
            size_t at = r.out.find(k, sock);
            if (at != std::string::npos) f.errors += std::atol(r.out.c_str() + at + std::strlen(k));
        }
    }
    f.errors += static_cast<long>(number_after("Non-2xx or 3xx responses:"));
    f.ok = f.rps > 0;
    return f;
}

inline void print_wrk(const char* what, const WrkFigures& f) {
    std::printf("  %-36s %9.0f req/s   p50 %6.2f ms   p99 %6.2f ms   errors %ld\n", what, f.rps, f.p50_ms, f.p99_ms,
                f.errors);
}

}  // namespace varnick::bench

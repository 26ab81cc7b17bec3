#pragma once
// Runs `wrk` (Debian's HTTP load generator) against a local address and reads
// its figures: requests per second, latency percentiles and errors; and the
// medians of several runs with their spread.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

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

// The median, least and greatest of a set of figures (not empty).
struct Spread {
    double median = 0, min = 0, max = 0;
};
inline Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// Several runs of wrk on one address: the medians and spreads of the
// figures, the errors summed.
struct WrkRuns {
    std::vector<WrkFigures> runs;
    bool ok() const {
        return !runs.empty() && std::all_of(runs.begin(), runs.end(), [](const WrkFigures& f) { return f.ok; });
    }
    Spread of(double WrkFigures::*field) const {
        std::vector<double> v;
        for (const WrkFigures& f : runs) v.push_back(f.*field);
        return v.empty() ? Spread{} : spread(v);
    }
    long errors() const {
        long n = 0;
        for (const WrkFigures& f : runs) n += f.errors;
        return n;
    }
};

inline void print_wrk_runs(const char* what, const WrkRuns& w) {
    Spread p99 = w.of(&WrkFigures::p99_ms), p50 = w.of(&WrkFigures::p50_ms), rps = w.of(&WrkFigures::rps);
    std::printf("  %-32s %7.0f req/s (%.0f..%.0f)   p50 %6.2f ms   p99 %6.2f ms (%.2f..%.2f)   errors %ld\n", what,
                rps.median, rps.min, rps.max, p50.median, p99.median, p99.min, p99.max, w.errors());
}

// One path measured on the program (or its frame) and on the plain server of
// the same bytes, in alternating runs.
struct Compared {
    std::string label, path;
    WrkRuns program = {}, plain = {};
    // The program's median over the plain server's (0 when that is 0).
    double ratio(double WrkFigures::*field) const {
        double base = plain.of(field).median;
        return base > 0 ? program.of(field).median / base : 0.0;
    }
};

inline void print_compared(const Compared& c, const char* who) {
    print_wrk_runs((std::string(who) + " " + c.label).c_str(), c.program);
    print_wrk_runs("plain server, the same bytes", c.plain);
    std::printf("  %-32s req/s %.2f   p50 %.2f   p99 %.2f\n", "ratio (medians)", c.ratio(&WrkFigures::rps),
                c.ratio(&WrkFigures::p50_ms), c.ratio(&WrkFigures::p99_ms));
}

}  // namespace varnick::bench

// Rewrites one JSON file over and over with write_json, alternating two
// large records, until it is killed.
#include <string>

#include "varnick/json.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    varnick::Json a, b;
    a["which"] = "a";
    b["which"] = "b";
    a["pad"] = std::string(200000, 'x');
    b["pad"] = std::string(300000, 'y');
    for (unsigned long i = 0;; ++i) varnick::write_json(argv[1], (i & 1) ? b : a);
}

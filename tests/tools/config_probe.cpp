// Fixes the folder constants from this process's environment, as start-up
// does, and prints them as JSON (or the failure on standard error, status 1).
#include <cstdio>

#include "varnick/config/config.hpp"
#include "varnick/json.hpp"

int main() {
    try {
        varnick::init_config();
        varnick::Json j;
        j["data"] = varnick::DATA_DIR.string();
        j["old"] = varnick::OLD_DIR.string();
        j["rec"] = varnick::REC_DIR.string();
        j["clip"] = varnick::CLIP_DIR.string();
        j["settings"] = varnick::SETTINGS_FILE.string();
        j["base"] = varnick::BASE_DIR.string();
        std::printf("%s\n", j.dump().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

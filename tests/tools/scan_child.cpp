// Runs one file scan with speech recognition in a data folder and stays
// inside the recognition for ever: the restart test kills it there.
//
//   scan_child DATA_DIR MEDIA_FILE
// Prints the scan's id, then "transcribing" once the recognition has begun.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "varnick/config/config.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/scanner/scan_manager.hpp"

using namespace varnick;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: scan_child DATA_DIR MEDIA_FILE\n");
        return 2;
    }
    set_data_dir(argv[1]);
    std::filesystem::create_directories(SCAN_DIR);
    std::filesystem::create_directories(CLIP_DIR);
    auto settings = std::make_shared<Settings>(DATA_DIR / "settings.json");
    auto store = std::make_shared<ClipStore>();
    ScanHooks hooks;
    hooks.transcribe = [](const std::string&, const std::string&, const std::string&, const ProgressFn&) -> Transcript {
        std::printf("transcribing\n");
        std::fflush(stdout);
        for (;;) ::pause();
    };
    auto manager = std::make_shared<ScanManager>(
        settings, store, [](const std::string&, const std::string&, const Json&) {}, hooks);
    ScanRequest rq;
    rq.path = argv[2];
    Json job = manager->create(rq);
    std::printf("%s\n", job["id"].get<std::string>().c_str());
    std::fflush(stdout);
    manager->run_next();
    return 1;
}

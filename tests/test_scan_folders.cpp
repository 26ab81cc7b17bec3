// The scanning module's folders and the paths into them.
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/scanner/folders.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

// SCAN_DIR and UPLOAD_DIR follow the latest set_data_dir call, so each test sets the data folder
// first and reads the paths afterwards.
TEST(ScanFolders, CreatedUnderTheDataFolder) {
    TempDir dir;
    set_data_dir(dir / "data");
    EXPECT_EQ(SCAN_DIR, dir / "data" / "scans");
    EXPECT_EQ(UPLOAD_DIR, dir / "data" / "uploads");
    init_scan_folders();
    init_scan_folders();  // existing folders are no error
    EXPECT_TRUE(fs::is_directory(SCAN_DIR));
    EXPECT_TRUE(fs::is_directory(UPLOAD_DIR));

    set_data_dir(dir / "other");
    fs::create_directories(dir / "other");
    // A plain file holds the name of the scans folder, so no folder can be made there.
    // EXPECT_THROW also accepts derived types, so a std::filesystem::filesystem_error would count
    // as the std::runtime_error asked for.
    write_text(dir / "other" / "scans", "a file in the way");
    EXPECT_THROW(init_scan_folders(), std::runtime_error);
}

TEST(ScanFolders, UnfinishedUploadsOfAnEarlierRunAreRemoved) {
    TempDir dir;
    set_data_dir(dir / "data");
    init_scan_folders();
    // Each number becomes eight lower-case hex digits padded with zeros, so 7 gives 00000007 and
    // the name carries sixteen digits.
    std::string part = upload_part_name(0xdeadbeef, 7);
    EXPECT_EQ(part, ".upload-deadbeef00000007.part");
    EXPECT_TRUE(is_upload_part(part));
    // After an ordinary video come near misses, each wrong in one respect: the extension,
    // upper-case digits, fifteen digits instead of sixteen, and text before the leading dot.
    const char* kept[] = {"match.mp4", ".upload-deadbeef00000007.mp4", ".upload-DEADBEEF00000007.part",
                          ".upload-deadbeef0000007.part", "x.upload-deadbeef00000007.part"};
    write_text(UPLOAD_DIR / part, "half a video");
    for (const char* name : kept) write_text(UPLOAD_DIR / name, "keep");
    // A folder with a matching name must survive together with its contents; matching the name
    // alone is not enough to be removed.
    fs::create_directories(UPLOAD_DIR / upload_part_name(1, 2) / "inside");
    // The link has a matching name but points at a kept file, so the loop below also shows that
    // removing the link leaves its target alone.
    fs::create_symlink(UPLOAD_DIR / "match.mp4", UPLOAD_DIR / upload_part_name(3, 4));
    init_scan_folders();
    EXPECT_FALSE(fs::exists(UPLOAD_DIR / part));
    // exists() follows links and would also be false for a link left dangling, so the link itself
    // is asked about.
    EXPECT_FALSE(fs::is_symlink(UPLOAD_DIR / upload_part_name(3, 4)));
    for (const char* name : kept) {
        EXPECT_TRUE(is_upload_part(name) == false) << name;
        EXPECT_EQ(read_text(UPLOAD_DIR / name), "keep") << name;
    }
    EXPECT_TRUE(fs::is_directory(UPLOAD_DIR / upload_part_name(1, 2) / "inside"));
}

TEST(ScanFolders, PathsNeverLeadOut) {
    set_data_dir("/data");
    EXPECT_EQ(scan_dir("20240105-090000-00bb"), fs::path("/data/scans/20240105-090000-00bb"));
    // A scan id must match its whole pattern: capitals in the last group, three digits there
    // instead of four, or a trailing "/.." are refused.
    for (const char* bad : {"..", ".", "", "/etc", "../clips", "20240105-090000-00BB", "20240105-090000-00bb/..",
                            "20240105-090000-00b"})
        EXPECT_THROW(scan_dir(bad), std::runtime_error) << bad;
    EXPECT_EQ(upload_path("My clip _1_.MP4"), fs::path("/data/uploads/My clip _1_.MP4"));
    // Upload names are freer than scan ids, allowing spaces and capitals, but a separator, a dot
    // name or an empty name is refused.
    for (const char* bad : {"..", ".", "", "../x.mp4", "a/b.mp4"})
        EXPECT_THROW(upload_path(bad), std::runtime_error) << bad;
}

TEST(ScanFolders, TheAudioOfScansAnEarlierRunLeftUnfinishedIsRemoved) {
    TempDir dir;
    set_data_dir(dir / "data");
    init_scan_folders();
    // Only a record that says running or queued loses its audio. An unreadable record or one
    // without a status counts as a reason to keep it.
    struct Row {
        const char* folder;
        const char* job;
        bool cleared;
    } rows[] = {
        {"20240105-090000-00a1", R"({"id": "20240105-090000-00a1", "status": "running"})", true},
        {"20240105-090000-00a2", R"({"id": "20240105-090000-00a2", "status": "queued"})", true},
        {"20240105-090000-00a3", R"({"id": "20240105-090000-00a3", "status": "done"})", false},
        {"20240105-090000-00a4", R"({"id": "20240105-090000-00a4", "status": "failed"})", false},
        {"20240105-090000-00a5", "not a job", false},
        {"20240105-090000-00a6", R"({"id": "20240105-090000-00a6"})", false},
    };
    const char* audio[] = {"audio.wav", "audio_src.webm", "audio_src.webm.part"};
    const char* kept[] = {"job.json", "transcript.json", "source.wav"};
    for (const Row& r : rows) {
        fs::create_directories(SCAN_DIR / r.folder);
        write_text(SCAN_DIR / r.folder / "job.json", r.job);
        for (const char* name : audio) write_text(SCAN_DIR / r.folder / name, "sound");
        // This writes job.json again with the same text, so the read-back below also proves that
        // clean-up leaves the record unchanged.
        for (const char* name : kept) write_text(SCAN_DIR / r.folder / name, r.job);
    }
    // A scan folder that is a link to somewhere else is not followed.
    fs::create_directories(dir / "elsewhere");
    // The status is running on purpose: if the link were followed, this audio would be removed.
    write_text(dir / "elsewhere" / "job.json", R"({"id": "20240105-090000-00a7", "status": "running"})");
    write_text(dir / "elsewhere" / "audio.wav", "sound");
    fs::create_directory_symlink(dir / "elsewhere", SCAN_DIR / "20240105-090000-00a7");

    init_scan_folders();
    for (const Row& r : rows) {
        for (const char* name : audio) EXPECT_EQ(fs::exists(SCAN_DIR / r.folder / name), !r.cleared) << r.folder << name;
        for (const char* name : kept) EXPECT_EQ(read_text(SCAN_DIR / r.folder / name), r.job) << r.folder << name;
    }
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "audio.wav"));
}

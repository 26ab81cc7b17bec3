// The scanning module's folders and the paths into them.
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/scanner/folders.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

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
    write_text(dir / "other" / "scans", "a file in the way");
    EXPECT_THROW(init_scan_folders(), std::runtime_error);
}

TEST(ScanFolders, UnfinishedUploadsOfAnEarlierRunAreRemoved) {
    TempDir dir;
    set_data_dir(dir / "data");
    init_scan_folders();
    std::string part = upload_part_name(0xdeadbeef, 7);
    EXPECT_EQ(part, ".upload-deadbeef00000007.part");
    EXPECT_TRUE(is_upload_part(part));
    const char* kept[] = {"match.mp4", ".upload-deadbeef00000007.mp4", ".upload-DEADBEEF00000007.part",
                          ".upload-deadbeef0000007.part", "x.upload-deadbeef00000007.part"};
    write_text(UPLOAD_DIR / part, "half a video");
    for (const char* name : kept) write_text(UPLOAD_DIR / name, "keep");
    fs::create_directories(UPLOAD_DIR / upload_part_name(1, 2) / "inside");
    fs::create_symlink(UPLOAD_DIR / "match.mp4", UPLOAD_DIR / upload_part_name(3, 4));
    init_scan_folders();
    EXPECT_FALSE(fs::exists(UPLOAD_DIR / part));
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
    for (const char* bad : {"..", ".", "", "/etc", "../clips", "20240105-090000-00BB", "20240105-090000-00bb/..",
                            "20240105-090000-00b"})
        EXPECT_THROW(scan_dir(bad), std::runtime_error) << bad;
    EXPECT_EQ(upload_path("My clip _1_.MP4"), fs::path("/data/uploads/My clip _1_.MP4"));
    for (const char* bad : {"..", ".", "", "../x.mp4", "a/b.mp4"})
        EXPECT_THROW(upload_path(bad), std::runtime_error) << bad;
}

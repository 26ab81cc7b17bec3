// Removal of old recordings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "tests/support/test_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/recorder/cleanup.hpp"
#include "varnick/recorder/worker.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using varnick::test::TempDir;
using varnick::test::write_text;

namespace {

constexpr double NOW = 1'800'000'000.0;
constexpr double H = 3600.0;

class Cleanup : public ::testing::Test {
protected:
    void SetUp() override {
        set_data_dir(tmp.path());
        fs::create_directories(REC_DIR);
    }
    // A recording folder with segment files of the given ages (seconds before NOW).
    fs::path recording(const std::string& chan, const std::string& name, std::vector<double> ages) {
        fs::path d = REC_DIR / chan / name;
        fs::create_directories(d);
        int i = 0;
        for (double age : ages) {
            char seg[32];
            std::snprintf(seg, sizeof seg, "seg_%06d.ts", i++);
            touch(d / seg, NOW - age);
        }
        return d;
    }
    static void touch(const fs::path& p, double t) {
        write_text(p, "x");
        set_time(p, t);
    }
    static void set_time(const fs::path& p, double t) {
        timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
        ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - static_cast<double>(static_cast<time_t>(t))) * 1e9);
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    static void run(double keep_hours, const std::set<fs::path>& prot = {}) {
        cleanup_old(keep_hours, prot, [] { return NOW; });
    }
    TempDir tmp;
};

// Runs `f` on a thread that lacks the capabilities to read or search any
// folder whatever its permissions (capabilities belong to a thread).
void without_reading_any_folder(const std::function<void()>& f) {
    std::thread t([&] {
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (::syscall(SYS_capget, &head, caps) == 0) {
            caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            ASSERT_EQ(::syscall(SYS_capset, &head, caps), 0);
        }
        f();
    });
    t.join();
}

}  // namespace

TEST_F(Cleanup, AgeOfTheNewestSegmentDecides) {
    fs::path old = recording("alpha", "20260101-000000", {20 * H, 12 * H + 1});
    fs::path fresh = recording("alpha", "20260101-010000", {20 * H, 11 * H + 59 * 60});
    fs::path edge = recording("alpha", "20260101-020000", {12 * H});  // exactly at the cut-off stays
    // Other files and subfolders do not count towards the age, and go with the folder.
    touch(old / "index.csv", NOW);
    touch(old / "live.jpg", NOW);
    fs::create_directories(old / "sub");
    touch(old / "sub" / "seg_000009.ts", NOW);
    // Upper-case names count.
    fs::path upper = recording("alpha", "20260101-030000", {});
    touch(upper / "SEG_000000.TS", NOW - 60);

    run(12);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(edge));
    EXPECT_TRUE(fs::exists(upper));
}

TEST_F(Cleanup, FoldersWithoutSegmentsProtectionAndChannelFolders) {
    fs::path empty_rec = recording("beta", "20991231-235959", {});  // name says future: no matter
    touch(empty_rec / "index.csv", NOW);
    fs::path prot = recording("gamma", "20200101-000000", {100 * H});
    fs::path lonely = REC_DIR / "delta";  // an empty channel folder
    fs::create_directories(lonely);
    fs::path with_file = recording("eps", "20200101-000000", {100 * H});
    touch(REC_DIR / "eps" / "note.txt", NOW - 100 * H);  // a file directly in a channel folder
    touch(REC_DIR / "top.txt", NOW - 100 * H);          // a file directly in REC_DIR

    // A protected path written another way still names the same folder.
    run(12, {REC_DIR / "gamma" / "." / "20200101-000000"});
    EXPECT_FALSE(fs::exists(empty_rec));
    EXPECT_FALSE(fs::exists(REC_DIR / "beta"));  // emptied in this pass
    EXPECT_TRUE(fs::exists(prot));
    EXPECT_FALSE(fs::exists(lonely));
    EXPECT_FALSE(fs::exists(with_file));
    EXPECT_TRUE(fs::exists(REC_DIR / "eps" / "note.txt"));
    EXPECT_TRUE(fs::exists(REC_DIR / "top.txt"));
}

TEST_F(Cleanup, KeepHoursZeroAndFractions) {
    fs::path a = recording("z", "a", {1});
    fs::path b = recording("z", "b", {0.5 * H - 1});
    fs::path c = recording("z", "c", {0.5 * H + 1});
    run(0.5);
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_FALSE(fs::exists(c));
    run(0);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(fs::exists(REC_DIR / "z"));
}

TEST_F(Cleanup, NeverLeavesTheRecordingsFolderThroughLinks) {
    // A link in place of a channel or recording folder is not followed.
    TempDir outside;
    fs::create_directories(outside / "rec");
    touch(outside / "rec" / "seg_000000.ts", NOW - 100 * H);
    fs::create_directories(REC_DIR / "chan");
    fs::create_directory_symlink(outside / "rec", REC_DIR / "chan" / "linked");
    fs::create_directory_symlink(outside.path(), REC_DIR / "linkchan");
    run(1);
    EXPECT_TRUE(fs::exists(outside / "rec" / "seg_000000.ts"));
}

TEST_F(Cleanup, MissingRecordingsFolderIsNoError) {
    fs::remove_all(REC_DIR);
    EXPECT_NO_THROW(run(12));
}

TEST_F(Cleanup, RefusedListingCountsAsEmpty) {
    // A recording folder nobody may read, read without the powers that let
    // root read any folder anyway.
    fs::path r = recording("p", "r", {1});
    ::chmod(r.c_str(), 0);
    without_reading_any_folder([] { run(12); });
    ::chmod(r.c_str(), 0755);
    // Counted as holding no segment: deletion was tried; what could not go stays.
    EXPECT_TRUE(fs::exists(REC_DIR / "p"));

    // The recordings folder lies under a file, which refuses its listing
    // to anyone: nothing to remove, and no error.
    const fs::path file = tmp / "data";
    write_text(file, "not a folder");
    set_data_dir(file);
    EXPECT_NO_THROW(run(0));
    EXPECT_EQ(varnick::test::read_text(file), "not a folder");
}

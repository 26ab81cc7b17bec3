/*
 * Checks remove_tree and list_names against real files in a temporary folder that each test makes
 * for itself. The removal tests place link targets outside the removed tree and then look for
 * both: the links must be gone, the targets must remain. Links are tested through symlink_status,
 * because plain exists follows a link and would report a dangling one as absent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/test_support.hpp"
#include "varnick/platform/files.hpp"

using namespace varnick;
namespace fs = std::filesystem;

TEST(Files, RemoveTreeRemovesLinksAndNeverWhatTheyPointAt) {
    test::TempDir t;
    fs::create_directories(t / "outside" / "sub");
    test::write_text(t / "outside" / "keep.txt", "x");
    fs::create_directories(t / "tree" / "a" / "b");
    test::write_text(t / "tree" / "a" / "b" / "f.txt", "x");
    fs::create_directory_symlink(t / "outside", t / "tree" / "a" / "dirlink");
    fs::create_symlink(t / "outside" / "keep.txt", t / "tree" / "filelink");
    // Nothing is ever created at this target, so removal has to work without resolving the link.
    fs::create_symlink(t / "nowhere", t / "tree" / "dangling");

    EXPECT_TRUE(remove_tree(t / "tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "tree")));
    EXPECT_TRUE(fs::exists(t / "outside" / "keep.txt"));
    EXPECT_TRUE(fs::is_directory(t / "outside" / "sub"));
}

TEST(Files, RemoveTreeOfALinkRemovesOnlyTheLink) {
    test::TempDir t;
    fs::create_directories(t / "target");
    test::write_text(t / "target" / "f.txt", "x");
    fs::create_directory_symlink(t / "target", t / "link");
    // Also with a trailing separator, which would otherwise name the folder behind the link.
    for (const fs::path& p : {t / "link", fs::path((t / "link").string() + "/")}) {
        // The first pass removes the link, so the second pass has to make it again before trying
        // the other spelling.
        if (!fs::exists(fs::symlink_status(t / "link"))) fs::create_directory_symlink(t / "target", t / "link");
        EXPECT_TRUE(remove_tree(p)) << p;
        EXPECT_FALSE(fs::exists(fs::symlink_status(t / "link"))) << p;
        EXPECT_TRUE(fs::exists(t / "target" / "f.txt")) << p;
    }
}

TEST(Files, RemoveTreeOfNothingAndOfAPlainFile) {
    test::TempDir t;
    // A path that is already absent counts as success.
    EXPECT_TRUE(remove_tree(t / "missing"));
    test::write_text(t / "f.txt", "x");
    EXPECT_TRUE(remove_tree(t / "f.txt"));
    EXPECT_FALSE(fs::exists(t / "f.txt"));
}

TEST(Files, ListNames) {
    test::TempDir t;
    fs::create_directories(t / "d" / "sub");
    test::write_text(t / "d" / "f.txt", "x");
    auto names = list_names(t / "d");
    // Directory iteration has no guaranteed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "sub"}));
    EXPECT_TRUE(list_names(t / "missing").empty());
    // A plain file lists as empty, just like a missing path.
    EXPECT_TRUE(list_names(t / "d" / "f.txt").empty());
}

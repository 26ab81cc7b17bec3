// The open-file dialog's filters as GTK itself matches them: the window
// module hands each pattern of pick_file_filters() to gtk_file_filter_add_pattern.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "varnick/platform/window_api.hpp"

using namespace varnick;

namespace {

// Builds GTK filter objects from the program's FileFilter entries and asks GTK which file names
// they would show, without opening a dialog or needing files on disk. The test makes both filters
// with gtk_filter, queries them through shows, and releases them at the end.
GtkFileFilter* gtk_filter(const FileFilter& f) {
    GtkFileFilter* filter = gtk_file_filter_new();
    // A new filter has a floating reference; sinking it gives the caller an owned one, to be
    // released with g_object_unref.
    g_object_ref_sink(filter);
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    return filter;
}

bool shows(GtkFileFilter* filter, const char* name) {
    GtkFileFilterInfo info{};
    // Tells GTK which fields of info are filled in; the others stay null.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info);
}

}  // namespace

TEST(WindowFileDialog, FiltersMatchVideoFilesInAnyLetterCase) {
    const auto& filters = pick_file_filters();
    // Stops the test here on a wrong count, since both entries are indexed next.
    ASSERT_EQ(filters.size(), 2u);
    GtkFileFilter* video = gtk_filter(filters[0]);
    GtkFileFilter* all = gtk_filter(filters[1]);
    EXPECT_STREQ(gtk_file_filter_get_name(video), "Video files (*.mp4;*.mkv;*.mov;*.ts;*.webm;*.flv;*.m4v)");
    EXPECT_STREQ(gtk_file_filter_get_name(all), "All files (*.*)");
    // A pattern has to match the whole name, so "clip.mp4.part" and a bare "mp4" are not videos.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"clip.mp4", true},       {"CLIP.MP4", true},   {"Stream.Mkv", true},  {"a.mov", true},
        {"seg_000001.TS", true},  {"x.webm", true},     {"old.FLV", true},     {"phone.m4v", true},
        {"caf\xC3\xA9.mp4", true}, {"notes.txt", false}, {"mp4", false},        {"clip.mp4.part", false},
        {"clip.mp3", false},      {"clip.m4a", false},  {"tsv", false},
    };
    for (const auto& [name, video_file] : cases) {
        EXPECT_EQ(shows(video, name), video_file) << name;
        EXPECT_TRUE(shows(all, name)) << name;
    }
    // "All files (*.*)" also shows a name without a dot.
    EXPECT_TRUE(shows(all, "README"));
    g_object_unref(video);
    g_object_unref(all);
}

/*
 * Checks where the program keeps its data, how it writes JSON files, how it finds helper programs
 * and how names become paths. The data folder tests run config_probe as a separate process with a
 * chosen environment and working folder, then compare its JSON answer with the folders on disk. A
 * second helper process rewrites a file until it is killed, to show that readers get whole files.
 * The remaining tests call the functions directly, and two of them change state of the whole
 * process: the current folder and the data folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <fstream>
#include <thread>

#include "tests/support/test_support.hpp"
#include "tests/support/tools_at.hpp"
#include "varnick/config/config.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/process.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// `out` stays null unless the process ended with code 0, so check `code` before reading from it.
struct Probe {
    int code;
    Json out;
    std::string err;
};

// Runs the start-up folder logic in a fresh process with the given environment.
Probe run_probe(const fs::path& cwd, std::vector<std::string> env) {
    RunOptions o;
    o.cwd = cwd;
    // An entry "NAME=value" sets a variable, "NAME=" sets it to empty, and a bare "NAME" removes
    // it.
    o.env = std::move(env);
    RunResult r = run_process({(tools_dir() / "config_probe").string()}, o);
    Probe p{r.code, Json(), r.err};
    // A failed run need not have printed JSON, and parsing its output would throw and hide the
    // error text.
    if (r.code == 0) p.out = Json::parse(r.out);
    return p;
}

}  // namespace

// The earlier folder is moved only when the data folder is the default one and does not exist yet.
// The cases change one condition at a time and check both what arrived and what stayed behind.
TEST(DataFolder, ChoiceAndOneTimeMoveOfTheEarlierFolder) {
    struct Case {
        const char* what;
        bool varnick_home;        // set VARNICK_HOME to <tmp>/given
        const char* varnick_raw;  // or to this raw value (nullptr: unset)
        const char* appdata;      // "HOME": unset, "" empty, "AD": <tmp>/ad
        bool make_old;            // create the earlier folder with a file
        bool make_data;           // a folder at the data path already
        const char* expect_data;  // relative to tmp
        bool expect_moved;
    };
    const Case cases[] = {
        {"default under home, earlier folder moved", false, nullptr, "HOME", true, false, "home/Lumaret", true},
        {"empty VARNICK_HOME counts as unset", false, "", "HOME", true, false, "home/Lumaret", true},
        {"APPDATA gives the parent", false, nullptr, "AD", true, false, "ad/Lumaret", true},
        {"empty APPDATA gives a relative folder", false, nullptr, "", true, false, "cwd/Lumaret", true},
        {"given folder: never moved", true, nullptr, "HOME", true, false, "given", false},
        {"both exist: nothing moved", false, nullptr, "HOME", true, true, "home/Lumaret", false},
        {"no earlier folder", false, nullptr, "HOME", false, false, "home/Lumaret", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        fs::create_directories(t / "home");
        fs::create_directories(t / "ad");
        fs::create_directories(t / "cwd");
        // Works out where the default folder should appear. An empty APPDATA gives a relative
        // path, which the process resolves against its own working folder, here cwd.
        fs::path parent = std::string(c.appdata) == "AD" ? t / "ad" : (std::string(c.appdata) == "" ? t / "cwd" : t / "home");
        fs::path old = parent / "Ostrivane";
        if (c.make_old) {
            fs::create_directories(old / "clips");
            write_text(old / "settings.json", "{\"keep_hours\": 3}");
        }
        if (c.make_data) fs::create_directories(parent / "Lumaret");
        // HOME points into the temporary folder in each case, so a run does not touch the real
        // home folder.
        std::vector<std::string> env = {"HOME=" + (t / "home").string()};
        if (c.varnick_home) {
            env.push_back("VARNICK_HOME=" + (t / "given").string());
        } else if (c.varnick_raw) {
            env.push_back(std::string("VARNICK_HOME=") + c.varnick_raw);
        } else {
            env.push_back("VARNICK_HOME");
        }
        if (std::string(c.appdata) == "HOME") {
            env.push_back("APPDATA");
        } else if (std::string(c.appdata) == "AD") {
            env.push_back("APPDATA=" + (t / "ad").string());
        } else {
            env.push_back("APPDATA=");
        }

        Probe p = run_probe(t / "cwd", env);
        ASSERT_EQ(p.code, 0) << p.err;
        fs::path data = p.out["data"].get<std::string>();
        // The path may be relative to the other process's working folder, not to this one's, so it
        // has to be joined before the disk is checked.
        fs::path abs_data = data.is_absolute() ? data : t / "cwd" / data;
        // Links in the temporary path are resolved on both sides, so two spellings of one folder
        // compare as equal.
        EXPECT_EQ(fs::weakly_canonical(abs_data), fs::weakly_canonical(t / c.expect_data));
        EXPECT_EQ(fs::path(p.out["old"].get<std::string>()).filename(), "Ostrivane");
        EXPECT_TRUE(fs::is_directory(abs_data / "recordings"));
        EXPECT_TRUE(fs::is_directory(abs_data / "clips"));
        EXPECT_EQ(fs::path(p.out["settings"].get<std::string>()).filename(), "settings.json");
        if (c.expect_moved) {
            EXPECT_FALSE(fs::exists(old));
            // Reading the content shows that the earlier file itself arrived, not a new one with
            // default settings.
            EXPECT_EQ(read_text(abs_data / "settings.json"), "{\"keep_hours\": 3}");
        } else if (c.make_old) {
            EXPECT_TRUE(fs::exists(old / "settings.json"));
        }
        if (std::string(c.appdata).empty()) {
            EXPECT_TRUE(data.is_relative()) << data;
        }
    }
}

// A plain file stands where the data folder should be. The process must end with code 1 and name
// the path, leaving both the file and the earlier folder as they were.
TEST(DataFolder, AFileInTheWayStopsStartUpAndMovesNothing) {
    TempDir t;
    fs::create_directories(t / "home" / "Ostrivane");
    write_text(t / "home" / "Lumaret", "not a folder");
    Probe p = run_probe(t.path(), {"HOME=" + (t / "home").string(), "VARNICK_HOME", "APPDATA"});
    EXPECT_EQ(p.code, 1);
    EXPECT_NE(p.err.find("Lumaret"), std::string::npos) << p.err;
    EXPECT_TRUE(fs::is_directory(t / "home" / "Ostrivane"));
    EXPECT_EQ(read_text(t / "home" / "Lumaret"), "not a folder");
}

// The process runs in another working folder, so the answer must come from where the executable
// lies.
TEST(DataFolder, BaseDirIsTheExecutablesFolder) {
    TempDir t;
    Probe p = run_probe(t.path(), {"VARNICK_HOME=" + (t / "d").string()});
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(fs::path(p.out["base"].get<std::string>()), fs::canonical(tools_dir()));
}

// Fixes the exact text: 3.0 keeps its decimal, small numbers use an exponent, empty lists and maps
// stay on one line, and the file ends without a line break.
TEST(WriteJson, LayoutByteForByte) {
    TempDir t;
    Json v;
    v["id"] = "20261217-113654-0a1f";
    v["score"] = 3.0;
    v["ratio"] = 0.4;
    v["tiny"] = 1e-05;
    v["count"] = 7;
    v["neg"] = -2;
    v["none"] = nullptr;
    v["ok"] = true;
    v["empty_list"] = Json::array();
    v["empty_map"] = Json::object();
    v["box"] = {0.1, 0.25, 0.5, 1.0};
    // A list of pairs that each start with a string becomes an object. Its keys are given as b, a
    // and must be written in that order, not sorted.
    v["nested"] = {{"b", 2}, {"a", "x"}};
    v["text"] = "caf\xC3\xA9 \xF0\x9F\x8E\x89 \"q\"\n";
    write_json(t / "meta.json", v);
    const std::string expect =
        "{\n"
        "  \"id\": \"20261217-113654-0a1f\",\n"
        "  \"score\": 3.0,\n"
        "  \"ratio\": 0.4,\n"
        "  \"tiny\": 1e-05,\n"
        "  \"count\": 7,\n"
        "  \"neg\": -2,\n"
        "  \"none\": null,\n"
        "  \"ok\": true,\n"
        "  \"empty_list\": [],\n"
        "  \"empty_map\": {},\n"
        "  \"box\": [\n"
        "    0.1,\n"
        "    0.25,\n"
        "    0.5,\n"
        "    1.0\n"
        "  ],\n"
        "  \"nested\": {\n"
        "    \"b\": 2,\n"
        "    \"a\": \"x\"\n"
        "  },\n"
        "  \"text\": \"caf\xC3\xA9 \xF0\x9F\x8E\x89 \\\"q\\\"\\n\"\n"
        "}";
    EXPECT_EQ(read_text(t / "meta.json"), expect);
    // The temporary file must be gone once the write has succeeded.
    EXPECT_FALSE(fs::exists(t / "meta.json.tmp"));
    EXPECT_EQ(Json::parse(read_text(t / "meta.json")), v);
}

TEST(WriteJson, TemporaryNameFailuresAndNoFolderCreated) {
    TempDir t;
    // The temporary file is the full name + ".tmp": a directory standing there
    // makes the write fail and shows which name was used.
    fs::create_directories(t / "job.json.tmp");
    // The blocked name is job.json.tmp, so the write fails only if the ending is added to the full
    // name; with the extension replaced, it would have used job.tmp and succeeded.
    EXPECT_THROW(write_json(t / "job.json", Json{{"a", 1}}), std::runtime_error);
    EXPECT_FALSE(fs::exists(t / "job.json"));
    fs::create_directories(t / "noext.tmp");
    EXPECT_THROW(write_json(t / "noext", Json{{"a", 1}}), std::runtime_error);

    // A value that cannot be written fails before any file is touched.
    write_text(t / "keep.json", "old");
    EXPECT_THROW(write_json(t / "keep.json", Json("bad \xFF text")), std::exception);
    EXPECT_EQ(read_text(t / "keep.json"), "old");
    EXPECT_FALSE(fs::exists(t / "keep.json.tmp"));

    // No folder is created.
    EXPECT_THROW(write_json(t / "missing" / "x.json", Json(1)), std::runtime_error);
    EXPECT_FALSE(fs::exists(t / "missing"));
}

TEST(WriteJson, ReadersNeverSeeAPartialFileEvenWhenTheWriterIsKilled) {
    TempDir t;
    fs::path target = t / "job.json";
    // Written before the other process starts, so even the first read finds a complete file.
    write_json(target, Json{{"which", "start"}});
    SpawnOptions so;
    Child writer({(tools_dir() / "json_writer_loop").string(), target.string()}, so);
    int reads = 0;
    for (int i = 0; i < 300; ++i) {
        Json j = Json::parse(read_text(target));  // throws on a partial file
        std::string w = j["which"];
        EXPECT_TRUE(w == "a" || w == "b" || w == "start") << w;
        ++reads;
    }
    // SIGKILL cannot be caught, so the writer gets no chance to finish or tidy up, wherever it is
    // in a write.
    writer.kill(SIGKILL);
    // Waiting makes sure that the process has ended, so the last read looks at what the kill left
    // behind.
    writer.wait();
    Json last = Json::parse(read_text(target));
    EXPECT_TRUE(last.contains("which"));
    EXPECT_EQ(reads, 300);
}

TEST(FindProgram, PrivateBinFirstThenAbsolutePathEntriesOnly) {
    for (const std::string name : {"ffmpeg", "streamlink", "yt-dlp"}) {
        // ffmpeg has a lookup function of its own, which must follow the same rules as the general
        // one.
        auto find = [&] { return name == "ffmpeg" ? find_ffmpeg() : find_program(name); };
        TempDir t;
        fs::create_directories(t / "prog" / "bin");
        fs::create_directories(t / "pathdir");
        fs::create_directories(t / "cwd");
        write_script(t / "cwd" / name, "exit 0\n");          // relative PATH entry: never used
        write_text(t / "pathdir" / name, "not executable");  // no execute bit: skipped
        fs::current_path(t / "cwd");
        // The search path holds ".", an empty entry and pathdir. By custom an empty entry also
        // means the current folder, where a runnable script waits, so using either of the first
        // two would find it.
        ToolsAt tools(".::" + (t / "pathdir").string(), t / "prog");
        try {
            find();
            ADD_FAILURE() << name << " found";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), name + " not found");
        }
        write_script(t / "pathdir" / (name + "2"), "exit 0\n");
        // Replaces the plain file of the same name, so the next search meets an executable there.
        fs::rename(t / "pathdir" / (name + "2"), t / "pathdir" / name);
        EXPECT_EQ(find(), (t / "pathdir" / name).string());
        // Dropped into the program's bin folder while running: found at the next call, and preferred.
        write_script(t / "prog" / "bin" / name, "exit 0\n");
        EXPECT_EQ(find(), (t / "prog" / "bin" / name).string());
        // Leaves the folder before TempDir goes out of scope, or the process would stand in a
        // directory that has been removed.
        fs::current_path(t.path().parent_path());
    }
}

TEST(SafePaths, ChannelNamesNeverLeaveTheirFolder) {
    struct Case { const char* name; const char* expect; };
    const Case cases[] = {
        {"rivermoth_77", "rivermoth_77"},
        {"@Quill.Harbor", "Quill.Harbor"},
        {"@@twice", "twice"},
        {"UCq7Lx_Vb-Ne3PmZr8TkWa2Q", "UCq7Lx_Vb-Ne3PmZr8TkWa2Q"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    // Leading @ signs are dropped, however many there are; dots inside a name and non-ASCII
    // letters stay.
    for (const auto& c : cases) EXPECT_EQ(channel_dir_name(c.name), c.expect) << c.name;
    // The exact replacement for these names is left open. What counts is that the result is one
    // path part that is neither empty nor made of dots alone.
    for (const char* bad : {"", "@", ".", "..", "@..", "...", "a/b", "/abs", "..\\x", "tab\there", "@../../etc"}) {
        std::string d = channel_dir_name(bad);
        EXPECT_FALSE(d.empty()) << bad;
        EXPECT_EQ(d.find('/'), std::string::npos) << bad;
        EXPECT_NE(d.find_first_not_of('.'), std::string::npos) << bad;
        // Normalizing would fold away "." and "..", so an unchanged path shows that the name holds
        // neither.
        EXPECT_EQ(fs::path("/r") / d, (fs::path("/r") / d).lexically_normal()) << bad;
        EXPECT_EQ((fs::path("/r") / d).parent_path(), fs::path("/r")) << bad;
    }
    // Two different names must not end up sharing one folder.
    EXPECT_NE(channel_dir_name(".."), channel_dir_name("..."));
    // Unlike channel_dir_name(), which rewrites a bad name, child_path() refuses it.
    EXPECT_THROW(child_path("/r", ".."), std::runtime_error);
    EXPECT_THROW(child_path("/r", "a/b"), std::runtime_error);
    EXPECT_THROW(child_path("/r", ""), std::runtime_error);
    EXPECT_EQ(child_path("/r", "seg_000001.ts"), fs::path("/r/seg_000001.ts"));
    // Stays set for the whole process after this test. Only the path is worked out from it here,
    // so /data need not exist.
    set_data_dir("/data");
    EXPECT_EQ(clip_dir("20261217-113654-0a1f"), fs::path("/data/clips/20261217-113654-0a1f"));
    EXPECT_THROW(clip_dir("../../etc"), std::runtime_error);
    // Uppercase hex digits make an id invalid, even though the rest has the right form.
    EXPECT_THROW(clip_dir("20261217-113654-0A1F"), std::runtime_error);
}

/*
 * Checks the settings store against real files: what it loads, how it converts and refuses new
 * values, what it writes and what another store then reads back. A store lays the file's values
 * over the built-in defaults when it is made, answers reads from memory, and writes the file on
 * each change by way of settings.tmp. Tests therefore often open a second store on the same path,
 * because only that proves a value reached the disk. The order matters where a file is prepared by
 * hand: it has to be written before the store is constructed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/test_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/errors.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// The exact bytes of a file holding only defaults: key order, two-space indent, "3.0" for a real
// number, and no newline at the end. A new or changed default must be entered here too, in its
// place in the order.
const char* kDefaultsFile =
    "{\n"
    "  \"channels\": [],\n"
    "  \"check_interval\": 60,\n"
    "  \"keep_hours\": 12,\n"
    "  \"max_height\": 1080,\n"
    "  \"clip_before\": 25,\n"
    "  \"clip_after\": 12,\n"
    "  \"sensitivity\": 3.0,\n"
    "  \"audio_sensitivity\": 9.0,\n"
    "  \"min_gap\": 45,\n"
    "  \"max_clips_per_hour\": 15,\n"
    "  \"layout\": \"blur\",\n"
    "  \"captions\": true,\n"
    "  \"caption_model\": \"small\",\n"
    "  \"caption_language\": \"auto\",\n"
    "  \"caption_style\": \"bold\",\n"
    "  \"export_height\": 1920,\n"
    "  \"export_fps\": 30,\n"
    "  \"remove_silence\": false,\n"
    "  \"scan_max_clips\": 8,\n"
    "  \"layout_presets\": {},\n"
    "  \"twitch_chat_pass\": \"QUARTZLEAF\",\n"
    "  \"kick_app_key\": \"7a1dfb275fa7b8d47761\"\n"
    "}";

// The test framework builds a new fixture for each test, so each one starts with its own TempDir
// and no settings file.
class SettingsTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path file() const { return dir / "settings.json"; }
    // Reads the file itself, not what a store holds in memory.
    std::string saved() const { return read_text(file()); }
};

}  // namespace

TEST_F(SettingsTest, DefaultsWithoutAFileAndTheirFileByteForByte) {
    Settings s(file());
    EXPECT_EQ(s.get("keep_hours"), 12);
    // get answers an unknown key with null. The readers by key, such as integer, throw for it
    // instead.
    EXPECT_TRUE(s.get("no_such_key").is_null());
    Json pub = s.public_settings();
    EXPECT_FALSE(pub.contains("channels"));
    // The chat services' credentials are kept, but never shown.
    EXPECT_FALSE(pub.contains("twitch_chat_pass"));
    EXPECT_FALSE(pub.contains("kick_app_key"));
    EXPECT_EQ(s.get("kick_app_key"), "7a1dfb275fa7b8d47761");
    // The three hidden keys are the channels and the two credentials. A further hidden key would
    // change this number.
    EXPECT_EQ(pub.size(), DEFAULTS().size() - 3);
    EXPECT_EQ(pub.begin().key(), "check_interval");
    EXPECT_FALSE(fs::exists(file()));  // nothing written until the first change
    s.update(Json::object());          // an empty update still rewrites the file
    EXPECT_EQ(saved(), kDefaultsFile);
    // The temporary file must be gone after a save that succeeded.
    EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}

TEST_F(SettingsTest, UpdateConvertsToTheDefaultsType) {
    struct Case { const char* key; Json in; Json out; };
    // The type of the default decides the result. Numbers lose their fraction towards zero, so
    // 12.9 gives 12 and -2.5 gives -2. Text for a number may have spaces around it, but text for a
    // flag may not: only "true", in any letter case, is true, so " true" and "1" are false. Other
    // values for a flag count as false when they are zero, null or empty.
    const Case cases[] = {
        {"keep_hours", "24", 24},
        {"keep_hours", " 15 ", 15},
        {"keep_hours", "-3", -3},
        {"keep_hours", 12.9, 12},
        {"keep_hours", -2.5, -2},
        {"keep_hours", true, 1},
        {"keep_hours", false, 0},
        {"sensitivity", 2, 2.0},
        {"sensitivity", "2.5", 2.5},
        {"sensitivity", " 3 ", 3.0},
        {"sensitivity", "-1e1", -10.0},
        {"sensitivity", true, 1.0},
        {"layout", "crop", "crop"},
        {"layout", 5, "5"},
        {"layout", true, "true"},
        {"layout", nullptr, "null"},
        {"captions", "TRUE", true},
        {"captions", "True", true},
        {"captions", "yes", false},
        {"captions", "1", false},
        {"captions", " true", false},
        {"captions", "", false},
        {"captions", 1, true},
        {"captions", 0, false},
        {"captions", 0.5, true},
        {"captions", nullptr, false},
        {"captions", Json::array(), false},
        {"captions", Json::object(), false},
        {"captions", Json::array({1}), true},
        {"layout_presets", Json{{"chan", {{"layout", "split"}}}}, Json{{"chan", {{"layout", "split"}}}}},
    };
    for (const auto& c : cases) {
        // A new store opens on the file the previous row left. That does no harm, since each row
        // sets its own key before reading it.
        Settings s(file());
        s.update(Json{{c.key, c.in}});
        Json got = s.get(c.key);
        EXPECT_EQ(got, c.out) << c.key << " <- " << c.in.dump();
        // JSON equality treats 2 and 2.0 as the same, so the type is compared as well. Without
        // this an integer stored for a real setting would pass.
        EXPECT_EQ(got.type(), c.out.type()) << c.key << " <- " << c.in.dump();
        EXPECT_EQ(Settings(file()).get(c.key), c.out) << "read back " << c.key;
    }
}

TEST_F(SettingsTest, AValueThatCannotBeTakenChangesNeitherMemoryNorFile) {
    struct Case { const char* key; Json in; };
    // Text with a fraction is refused for a whole number, although the number 12.9 itself is cut
    // to 12. The twenty nines exceed 64 bits, and "1e999" exceeds the range of a double.
    const Case cases[] = {
        {"min_gap", "abc"},   {"min_gap", "15.5"},   {"min_gap", ""},         {"min_gap", nullptr},
        {"min_gap", Json::array()}, {"min_gap", 1e300}, {"min_gap", "99999999999999999999"},
        {"sensitivity", "x"}, {"sensitivity", nullptr}, {"sensitivity", Json::object()},
        {"sensitivity", "1e999"}, {"layout_presets", nullptr}, {"layout_presets", 3},
        {"layout_presets", Json::array()},
    };
    for (const auto& c : cases) {
        Settings s(file());
        // Sets a known state of 5, so that both memory and file can be compared after the refused
        // update.
        s.update(Json{{"keep_hours", 5}});
        std::string before = saved();
        try {
            // The good value travels with the bad one. If values were stored one by one,
            // keep_hours would already be 6 when the second is refused.
            s.update(Json{{"keep_hours", 6}, {c.key, c.in}});
            ADD_FAILURE() << "accepted " << c.key << " = " << c.in.dump();
        } catch (const InputError& e) {
            // The message has to name the key, so that the user can tell which of several values
            // was refused.
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
        EXPECT_EQ(s.get("keep_hours"), 5) << c.key;
        EXPECT_EQ(saved(), before) << c.key;
    }
}

TEST_F(SettingsTest, UnknownKeysAndChannelsAreIgnoredButTheFileIsRewritten) {
    Settings s(file());
    // Channels change only through set_channels. Here they are dropped without an error, like a
    // key that is not in the table.
    s.update(Json{{"channels", Json::array({{{"name", "x"}}})}, {"extra", 1}});
    EXPECT_EQ(s.channels(), Json::array());
    EXPECT_TRUE(s.get("extra").is_null());
    EXPECT_EQ(saved(), kDefaultsFile);
}

TEST_F(SettingsTest, UnusableFilesGiveTheDefaultsAndStayUntouched) {
    // An unusable file counts as a whole: keep_hours is readable in the first two texts, yet the
    // default 12 is used.
    const std::string bad[] = {
        "{\"keep_hours\": 24,",                    // syntax error
        "\xEF\xBB\xBF{\"keep_hours\": 24}",        // byte-order mark
        "[1, 2]",                                  // not an object
        "\"text\"",
        "",
    };
    for (const auto& text : bad) {
        write_text(file(), text);
        Settings s(file());
        EXPECT_EQ(s.get("keep_hours"), 12) << text;
        // The second store points to a file that does not exist, so it shows the plain defaults.
        EXPECT_EQ(s.public_settings(), Settings(dir / "none.json").public_settings()) << text;
        // Loading must not write. The user's text stays as it was until something is saved.
        EXPECT_EQ(saved(), text);
    }
}

TEST_F(SettingsTest, TheFirstSaveKeepsAnUnusableFileBesideIt) {
    // The comma before the closing brace makes this invalid JSON, though a person could still
    // recover the channels from it.
    const std::string hand_edited = "{\"channels\": [{\"name\": \"rivermoth\"}], \"keep_hours\": 24,}";
    // The first name for a kept file is already taken, so the new copy has to take "-2" and leave
    // this one alone.
    write_text(dir / "settings.json.unusable", "an older one");
    write_text(file(), hand_edited);
    {
        Settings s(file());
        EXPECT_EQ(s.get("keep_hours"), 12);
        s.update(Json{{"min_gap", 30}});
        s.update(Json{{"min_gap", 31}});  // kept once, not again
    }
    EXPECT_EQ(read_text(dir / "settings.json.unusable"), "an older one");
    EXPECT_EQ(read_text(dir / "settings.json.unusable-2"), hand_edited);
    EXPECT_FALSE(fs::exists(dir / "settings.json.unusable-3"));
    EXPECT_EQ(Settings(file()).get("min_gap"), 31);

    // A usable file, an empty one or none: nothing is kept.
    for (const char* text : std::initializer_list<const char*>{"{\"keep_hours\": 24}", "", nullptr}) {
        // A fresh directory for each round, so files from one case cannot be counted in the next.
        TempDir other;
        fs::path f = other / "settings.json";
        if (text) write_text(f, text);
        Settings(f).save();
        // A default-constructed iterator is the end, so this demands at least one entry. Without
        // it the loop below would pass on an empty directory.
        EXPECT_EQ(fs::directory_iterator(other.path()) == fs::directory_iterator(), false);
        for (const auto& e : fs::directory_iterator(other.path()))
            EXPECT_EQ(e.path().filename(), "settings.json") << (text ? text : "no file");
    }
}

TEST_F(SettingsTest, LoneSurrogatesAndStrayBytesCostOnlyTheirOwnCharacters) {
    // Other JSON writers leave escaped halves of a surrogate pair, or bytes
    // that are not UTF-8; the rest of the file, channels included, stays.
    write_text(file(), "{\"keep_hours\": 24, \"caption_language\": \"x\\ud800\",\n"
                       " \"channels\": [{\"name\": \"a\", \"title\": \"\\udc00y\"},"
                       " {\"name\": \"b\\ud83c\\udf89\", \"title\": \"caf\xFF\"}]}");
    // The text holds a lone high half, a lone low half, one proper pair and one raw 0xFF. The pair
    // must join into a single emoji, while each of the others becomes one U+FFFD and its
    // neighbours stay.
    Settings s(file());
    EXPECT_EQ(s.get_int("keep_hours"), 24);
    EXPECT_EQ(s.get_string("caption_language"), "x\xEF\xBF\xBD");
    Json chans = s.channels();
    ASSERT_EQ(chans.size(), 2u);
    EXPECT_EQ(chans[0]["title"], "\xEF\xBF\xBDy");
    EXPECT_EQ(chans[1]["name"], "b\xF0\x9F\x8E\x89");
    EXPECT_EQ(chans[1]["title"], "caf\xEF\xBF\xBD");
    s.update(Json::object());  // the next save keeps the user's channels
    EXPECT_EQ(Settings(file()).channels(), chans);
    // The replacement is written as an escape, so the repaired file is valid JSON and loads
    // without another repair.
    EXPECT_NE(saved().find("\"caption_language\": \"x\\ufffd\""), std::string::npos) << saved();
}

TEST_F(SettingsTest, FileValuesLayOverTheDefaultsInDefaultOrder) {
    write_text(file(), "{\"extra\": 1, \"keep_hours\": 24, \"layout\": \"crop\", \"check_interval\": 5}");
    Settings s(file());
    EXPECT_EQ(s.get("keep_hours"), 24);
    // An unknown key already in the file is kept, unlike one passed to update, which is ignored.
    EXPECT_EQ(s.get("extra"), 1);
    Json pub = s.public_settings();
    std::vector<std::string> keys;
    for (auto it = pub.begin(); it != pub.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "check_interval");
    EXPECT_EQ(keys.back(), "extra");
    EXPECT_EQ(keys[keys.size() - 2], "layout_presets");  // the credentials after it are not shown
    s.update(Json::object());
    std::string text = saved();
    // The file was written with check_interval last and the extra key first. Saving puts known
    // keys back into the order of the defaults and unknown ones after them.
    EXPECT_LT(text.find("\"check_interval\": 5"), text.find("\"keep_hours\": 24"));
    EXPECT_LT(text.find("\"layout\": \"crop\""), text.find("\"extra\": 1"));
    EXPECT_TRUE(text.ends_with(",\n  \"extra\": 1\n}")) << text;
}

TEST_F(SettingsTest, NonAsciiIsEscapedOnDiskAndReadBack) {
    Settings s(file());
    s.update(Json{{"caption_language", "caf\xC3\xA9 \xF0\x9F\x8E\x89"}});
    std::string text = saved();
    // The emoji lies above U+FFFF, so its escape takes two halves, d83c and df89.
    EXPECT_NE(text.find("\"caption_language\": \"caf\\u00e9 \\ud83c\\udf89\""), std::string::npos) << text;
    // The bytes are taken as unsigned, because with a signed char those from 0x80 up would be
    // negative and pass the test.
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80);
    EXPECT_EQ(Settings(file()).get("caption_language"), "caf\xC3\xA9 \xF0\x9F\x8E\x89");
}

TEST_F(SettingsTest, ChannelsPresetsAndCopies) {
    Settings s(file());
    Json chans = Json::array({{{"url", "https://kick.com/a"}, {"name", "a"}, {"platform", "kick"}, {"enabled", true}}});
    s.set_channels(chans);
    Json copy = s.channels();
    copy[0]["name"] = "changed";
    EXPECT_EQ(s.channels()[0]["name"], "a");  // a copy never changes the store
    s.set_channels(copy);
    EXPECT_EQ(Settings(file()).channels()[0]["name"], "changed");
    // Keys inside a channel keep the order in which they were given, with url before name, and are
    // indented by their depth.
    EXPECT_NE(saved().find("    {\n      \"url\": \"https://kick.com/a\",\n"), std::string::npos) << saved();

    s.set_preset("a", Json{{"layout", "split"}, {"face_box", {0.1, 0.2, 0.3, 0.4}}});
    s.set_preset("b", Json{{"layout", "crop"}});
    // Taken before the next change, to show that a value handed out earlier does not follow the
    // store.
    Json held = s.get("layout_presets");
    s.set_preset("a", Json{{"layout", "blur"}});
    EXPECT_EQ(held["a"]["layout"], "split");  // values handed out never change
    Json presets = Settings(file()).get("layout_presets");
    // set_preset replaces the channel's preset completely. The face_box set earlier is gone, and
    // the preset of the other channel is untouched.
    EXPECT_EQ(presets["a"], Json({{"layout", "blur"}}));
    EXPECT_EQ(presets["b"], Json({{"layout", "crop"}}));
    // update replaces the whole object and does not merge it, so an empty one removes both
    // presets.
    s.update(Json{{"layout_presets", Json::object()}});
    EXPECT_EQ(s.get("layout_presets"), Json::object());
}

TEST_F(SettingsTest, TypedReadersFallBackForHandEditedWrongTypes) {
    write_text(file(), "{\"keep_hours\": \"lots\", \"sensitivity\": 4, \"captions\": \"yes\", \"layout\": 3,"
                       " \"channels\": {\"x\": 1}, \"check_interval\": 1e300}");
    Settings s(file());
    // These readers take the default when the stored value has the wrong type or, like 1e300, does
    // not fit. A hand-edited file thus costs only the settings that are wrong in it.
    EXPECT_EQ(s.get_int("keep_hours"), 12);
    EXPECT_DOUBLE_EQ(s.get_double("sensitivity"), 4.0);  // an integer where a real is meant
    // The text "yes" is not converted here, and the result is the default, which is true. Passed
    // to update, the same text would be stored as false.
    EXPECT_TRUE(s.get_bool("captions"));
    EXPECT_EQ(s.get_string("layout"), "blur");
    EXPECT_EQ(s.get_int("check_interval"), 60);
    EXPECT_EQ(s.channels(), Json::array());
    EXPECT_EQ(s.get_int("no_such", 7), 7);
}

TEST_F(SettingsTest, ReadersByKeyTakeTheTablesTypeAndDefault) {
    write_text(file(), "{\"keep_hours\": \"lots\", \"clip_before\": 25.5, \"scan_max_clips\": 9.7,"
                       " \"sensitivity\": 4, \"captions\": \"yes\", \"layout\": 3}");
    Settings s(file());
    EXPECT_EQ(s.integer("keep_hours"), 12);
    // A real number stored for a whole-number setting is cut, 9.7 to 9, and does not fall back to
    // the default.
    EXPECT_EQ(s.integer("scan_max_clips"), 9);
    EXPECT_DOUBLE_EQ(s.number("clip_before"), 25.5);  // a whole-number setting read as a real keeps its fraction
    EXPECT_DOUBLE_EQ(s.number("clip_after"), 12.0);
    EXPECT_DOUBLE_EQ(s.number("sensitivity"), 4.0);
    EXPECT_TRUE(s.flag("captions"));
    EXPECT_FALSE(s.flag("remove_silence"));
    EXPECT_EQ(s.text("layout"), "blur");
    EXPECT_EQ(s.text("kick_app_key"), "7a1dfb275fa7b8d47761");
    // A key the table does not know, or one of another type, is the program's fault.
    EXPECT_THROW(s.integer("no_such"), std::logic_error);
    // The types do not work both ways: number accepts a whole-number setting such as clip_before,
    // but integer refuses a real one.
    EXPECT_THROW(s.integer("sensitivity"), std::logic_error);
    EXPECT_THROW(s.number("layout"), std::logic_error);
    EXPECT_THROW(s.text("captions"), std::logic_error);
    EXPECT_THROW(s.flag("layout_presets"), std::logic_error);
}

TEST_F(SettingsTest, AFailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
    fs::create_directories(dir / "sub");
    Settings s(dir / "sub" / "settings.json");
    s.update(Json{{"keep_hours", 1}});
    std::string before = read_text(dir / "sub" / "settings.json");
    // A directory under that name keeps the temporary file from being opened, which makes the save
    // fail on purpose.
    fs::create_directories(dir / "sub" / "settings.tmp");  // the temporary name is blocked
    EXPECT_THROW(s.update(Json{{"keep_hours", 2}}), std::runtime_error);
    // Handlers are tried in order, so an InputError is caught by the first even if it also counts
    // as a runtime_error. The same value is sent again and must fail again, since each update
    // tries to save.
    try {
        s.update(Json{{"keep_hours", 2}});
    } catch (const InputError&) {
        ADD_FAILURE() << "a disk failure is not an input error";
    } catch (const std::runtime_error&) {
    }
    // Memory and file now differ: the store answers 2 while the file still says 1.
    EXPECT_EQ(s.get("keep_hours"), 2);
    EXPECT_EQ(read_text(dir / "sub" / "settings.json"), before);
    fs::remove(dir / "sub" / "settings.tmp");
    // An empty update is enough to write what memory holds, so the value from the failed save
    // reaches the file now.
    s.update(Json::object());
    EXPECT_EQ(Settings(dir / "sub" / "settings.json").get("keep_hours"), 2);
}

TEST_F(SettingsTest, LeftoverTemporaryFileDoesNotDisturbTheNextStart) {
    Settings s(file());
    s.update(Json{{"keep_hours", 3}});
    // Looks like a save that was cut off. The store reads only settings.json, so 99 must not
    // appear, and the next save has to get past the leftover.
    write_text(dir / "settings.tmp", "{\"keep_hours\": 99, broken");
    Settings again(file());
    EXPECT_EQ(again.get("keep_hours"), 3);
    again.update(Json{{"keep_hours", 4}});
    EXPECT_EQ(Settings(file()).get("keep_hours"), 4);
}

TEST_F(SettingsTest, ConcurrentReadersNeverSeeHalfAnUpdate) {
    auto s = std::make_shared<Settings>(file());
    // Makes the two values equal before the reader starts. The defaults, 12 and 45, differ and
    // would be counted as torn updates.
    s->update(Json{{"keep_hours", 0}, {"min_gap", 0}});
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            // Both numbers come from one call and so from one snapshot. Two separate reads could
            // fall on either side of an update and differ without any fault.
            Json pub = s->public_settings();
            if (pub["keep_hours"].get<int>() != pub["min_gap"].get<int>()) ++bad;
        }
    });
    for (int i = 0; i < 200; ++i) s->update(Json{{"keep_hours", i}, {"min_gap", i}});
    stop = true;
    // The reader uses local variables by reference, so it has to end before they go out of scope.
    // After the join the count is final.
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(Settings(file()).get("min_gap"), 199);
}

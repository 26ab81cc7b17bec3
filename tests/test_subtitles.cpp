#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/test_support.hpp"
#include "varnick/cutter/subtitles.hpp"

using namespace varnick;
using namespace varnick::test;

namespace {

Json word(const std::string& w, double s, double e) { return Json{{"w", w}, {"s", s}, {"e", e}}; }

const std::string kHeaderBold470 =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1080\n"
    "PlayResY: 1920\n"
    "WrapStyle: 2\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Cap,Arial Black,78,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,6,2,2,60,60,470,1\n"
    "Style: Title,Arial "
    "Black,58,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,3,18,0,8,80,80,150,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// The event lines of a file (everything after the header's last line).
std::vector<std::string> events(const std::string& text) {
    const std::string mark = "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    size_t at = text.find(mark);
    std::vector<std::string> out;
    if (at == std::string::npos) return out;
    std::string rest = text.substr(at + mark.size());
    // Split at every line break, so the text after the final one shows as "".
    size_t p = 0;
    for (;;) {
        size_t nl = rest.find('\n', p);
        if (nl == std::string::npos) {
            out.push_back(rest.substr(p));
            return out;
        }
        out.push_back(rest.substr(p, nl - p));
        p = nl + 1;
    }
}

}  // namespace

TEST(Subtitles, TimeTextTable) {
    struct Row {
        double t;
        const char* text;
    } rows[] = {
        {0, "0:00:00.00"},        {5.3, "0:00:05.30"},     {61.25, "0:01:01.25"},  {3725.5, "1:02:05.50"},
        {36000, "10:00:00.00"},   {-2, "0:00:00.00"},      {0.125, "0:00:00.12"},  {0.375, "0:00:00.38"},
        {59.996, "0:00:60.00"},   {3599.999, "0:59:60.00"}, {600 + 5.0, "0:10:05.00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00:00.00"},
    };
    for (const Row& r : rows) EXPECT_EQ(_ts(r.t), r.text) << r.t;
}

TEST(Subtitles, EscapeTable) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"plain, text.", "plain, text."},
        {"a\\Nb", "aNb"},
        {"{\\b1}bold{\\b0}", "(b1)bold(b0)"},
        {"two\nlines", "two lines"},
        {"cr\r\nlf", "cr  lf"},
        {std::string("tab\tnul") + '\0' + "x\x1f", "tab nul x "},
        {"\xc3\xa9t\xc3\xa9 \xe2\x80\xa6", "\xc3\xa9t\xc3\xa9 \xe2\x80\xa6"},  // non-ASCII stays
    };
    for (const Row& r : rows) EXPECT_EQ(_esc(r.in), r.out) << r.in;
}

TEST(Subtitles, WorkedExampleIsGoldenByteForByte) {
    TempDir t;
    Json words = Json::array({word("hello", 1.0, 1.4), word("big", 1.5, 1.8), word("world,", 1.9, 2.5),
                              word("again", 3.0, 3.6)});
    write_ass(words, t / "subs.ass", 470);
    const std::string expected =
        kHeaderBold470 +
        "Dialogue: 0,0:00:01.00,0:00:01.50,Cap,,0,0,0,,{\\c&H0000E5FF}HELLO{\\c&H00FFFFFF} BIG WORLD,\n"
        "Dialogue: 0,0:00:01.50,0:00:01.90,Cap,,0,0,0,,HELLO {\\c&H0000E5FF}BIG{\\c&H00FFFFFF} WORLD,\n"
        "Dialogue: 0,0:00:01.90,0:00:03.00,Cap,,0,0,0,,HELLO BIG {\\c&H0000E5FF}WORLD,{\\c&H00FFFFFF}\n"
        "Dialogue: 0,0:00:03.00,0:00:03.90,Cap,,0,0,0,,{\\c&H0000E5FF}AGAIN{\\c&H00FFFFFF}\n";
    EXPECT_EQ(read_text(t / "subs.ass"), expected);

    // With a title, its event comes first and keeps its case.
    write_ass(words, t / "titled.ass", 470, "bold", 3, 0.0, "Best {moment}");
    std::vector<std::string> ev = events(read_text(t / "titled.ass"));
    ASSERT_EQ(ev.size(), 6u);  // title, four words, and the empty rest after the final line break
    EXPECT_EQ(ev[0], "Dialogue: 1,0:00:00.00,0:10:05.00,Title,,0,0,0,,Best (moment)");
    EXPECT_EQ(ev[1], "Dialogue: 0,0:00:01.00,0:00:01.50,Cap,,0,0,0,,{\\c&H0000E5FF}HELLO{\\c&H00FFFFFF} BIG WORLD,");
    EXPECT_EQ(ev[5], "");
}

TEST(Subtitles, HeaderOnlyAndTitleOnlyFiles) {
    EXPECT_EQ(ass_text(Json::array(), 470), kHeaderBold470 + "\n");  // 13 lines and one empty line
    EXPECT_EQ(ass_text(Json::array(), 470, "bold", 3, 0.0, "Hi"),
              kHeaderBold470 + "Dialogue: 1,0:00:00.00,0:10:05.00,Title,,0,0,0,,Hi\n");
    // A word ending after 600 s moves the title's end to that end plus 5 s.
    std::vector<std::string> ev = events(ass_text(Json::array({word("late", 700, 712.5)}), 470, "bold", 3, 0.0, "T"));
    EXPECT_EQ(ev[0], "Dialogue: 1,0:00:00.00,0:11:57.50,Title,,0,0,0,,T");
}

TEST(Subtitles, GroupingTable) {
    // Seven words, three a group: groups 3, 3, 1 and seven events; the
    // highlighted word moves through its group.
    Json seven = Json::array();
    for (int i = 0; i < 7; ++i) seven.push_back(word("w" + std::to_string(i), i, i + 0.5));
    std::vector<std::string> ev = events(ass_text(seven, 470, "clean"));
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_EQ(ev[0], "Dialogue: 0,0:00:00.00,0:00:01.00,Cap,,0,0,0,,{\\c&H00FFD24A}w0{\\c&H00FFFFFF} w1 w2");
    EXPECT_EQ(ev[2], "Dialogue: 0,0:00:02.00,0:00:03.00,Cap,,0,0,0,,w0 w1 {\\c&H00FFD24A}w2{\\c&H00FFFFFF}");
    EXPECT_EQ(ev[3], "Dialogue: 0,0:00:03.00,0:00:04.00,Cap,,0,0,0,,{\\c&H00FFD24A}w3{\\c&H00FFFFFF} w4 w5");
    EXPECT_EQ(ev[6], "Dialogue: 0,0:00:06.00,0:00:06.80,Cap,,0,0,0,,{\\c&H00FFD24A}w6{\\c&H00FFFFFF}");

    // A group's last word ending at 2.0: cut at 2.8 when the next group starts
    // at 5.0, at 2.5 when it starts at 2.5. Inside a group a word stays lit
    // until the next one starts, however long the pause.
    struct Row {
        double next_start;
        const char* end;
    } rows[] = {{5.0, "0:00:02.80"}, {2.5, "0:00:02.50"}};
    for (const Row& r : rows) {
        Json ws = Json::array({word("a", 0.0, 0.5), word("b", 1.0, 1.5), word("c", 1.6, 2.0),
                               word("d", r.next_start, r.next_start + 0.4)});
        std::vector<std::string> e = events(ass_text(ws, 470, "clean"));
        EXPECT_EQ(e[2].substr(0, 33), std::string("Dialogue: 0,0:00:01.60,") + r.end) << r.next_start;
    }
    std::vector<std::string> pause =
        events(ass_text(Json::array({word("a", 0.0, 0.5), word("b", 9.0, 9.5)}), 470, "clean"));
    EXPECT_EQ(pause[0].substr(0, 33), "Dialogue: 0,0:00:00.00,0:00:09.00");
}

TEST(Subtitles, OffsetStyleAndCaseTable) {
    // With offset 10: a word ending at 10.0 is dropped; one from 9.5 to 10.4
    // stays with start -0.5 (written 0) and end 0.4.
    std::vector<std::string> ev =
        events(ass_text(Json::array({word("gone", 9.0, 10.0), word("kept", 9.5, 10.4)}), 470, "clean", 3, 10.0));
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], "Dialogue: 0,0:00:00.00,0:00:00.70,Cap,,0,0,0,,{\\c&H00FFD24A}kept{\\c&H00FFFFFF}");

    struct Row {
        const char* style;
        const char* word;
        const char* style_line_start;
        const char* shown;
    } rows[] = {
        {"bold", "stra\xc3\x9f" "e", "Style: Cap,Arial Black,78,", "STRASSE"},
        {"Bold", "mixed", "Style: Cap,Arial Black,78,", "MIXED"},   // case counts: falls back to "bold"
        {"", "x", "Style: Cap,Arial Black,78,", "X"},
        {"nope", "\xc3\xa9t\xc3\xa9", "Style: Cap,Arial Black,78,", "\xc3\x89T\xc3\x89"},
        {"clean", "Keep Case", "Style: Cap,Segoe UI Semibold,66,", "Keep Case"},
        {"clean", "a\\b{c}, d", "Style: Cap,Segoe UI Semibold,66,", "ab(c), d"},
    };
    for (const Row& r : rows) {
        std::string text = ass_text(Json::array({word(r.word, 1, 2)}), 380, r.style);
        EXPECT_NE(text.find(r.style_line_start), std::string::npos) << r.style;
        EXPECT_NE(text.find(std::string("}") + r.shown + "{"), std::string::npos) << r.style << " " << r.word;
        EXPECT_NE(text.find(",60,60,380,1\n"), std::string::npos);
    }
    // The title's font follows the row; the clean row has no shadow and outline 4.
    std::string clean = ass_text(Json::array(), 470, "clean");
    EXPECT_NE(clean.find("Style: Title,Segoe UI Semibold,58,"), std::string::npos);
    EXPECT_NE(clean.find(",0,0,1,4,0,2,60,60,470,1\n"), std::string::npos);
}

TEST(Subtitles, TitleOrWordWithLineBreaksStaysOneLine) {
    std::string text = ass_text(Json::array({word("x\nDialogue: 0,0:00:00.00,9:00:00.00,Cap,,0,0,0,,evil", 0, 1)}),
                                470, "clean", 3, 0.0, "t\r\n[Fonts]\nfontname: a.ttf");
    std::vector<std::string> ev = events(text);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], "Dialogue: 1,0:00:00.00,0:10:05.00,Title,,0,0,0,,t  [Fonts] fontname: a.ttf");
    EXPECT_EQ(ev[2], "");
}

TEST(Subtitles, LongTitlesAreBrokenIntoAtMostThreeLinesThatFit) {
    const double room = 1080 - 2 * 80 - 2 * 18;  // inside the title box
    const std::string ninety =
        "When the whole chat lost it because the streamer finally beat the last boss on a first try";
    struct Row {
        std::string title;
        size_t lines;      // how many lines
        bool smaller;      // set in a smaller font than the style's 58
        bool ellipsis;     // cut, ending in "…"
    } rows[] = {
        {"Best (moment)", 1, false, false},
        {"Best  (moment)  ", 1, false, false},  // a title that fits stays exactly as written
        {ninety, 3, true, false},
        {std::string(40, 'x'), 2, false, false},  // one word wider than a line is broken inside
        {"日本語のタイトルがとても長くて一行には収まらない場合のテストです日本語のタイトル", 3, false, false},
        {std::string(30, ' ') + "x", 1, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.title);
        TitleLayout t = title_layout(r.title);
        EXPECT_LE(t.lines.size(), 3u);
        EXPECT_EQ(t.lines.size(), r.lines);
        EXPECT_EQ(t.size < 58, r.smaller) << t.size;
        EXPECT_GE(t.size, 34);
        for (const std::string& line : t.lines) EXPECT_LE(title_width(line, t.size), room) << line;
        if (r.lines == 1) {
            EXPECT_EQ(t.lines[0], r.title);
        }
    }
    // Far too long for three lines even at the smallest size: cut with "…".
    std::string essay;
    for (int i = 0; i < 12; ++i) essay += ninety + " ";
    TitleLayout t = title_layout(essay);
    ASSERT_EQ(t.lines.size(), 3u);
    EXPECT_EQ(t.size, 34);
    EXPECT_EQ(t.lines[2].substr(t.lines[2].size() - 3), "…");
    for (const std::string& line : t.lines) EXPECT_LE(title_width(line, t.size), room) << line;

    // In the file: the lines joined by the format's line break, the size set
    // on the event; the style line stays as it is.
    const std::string text = ass_text(Json::array(), 470, "bold", 3, 0.0, ninety);
    const TitleLayout n = title_layout(ninety);
    std::string want = "{\\fs" + std::to_string(n.size) + "}" + n.lines[0] + "\\N" + n.lines[1] + "\\N" + n.lines[2];
    EXPECT_EQ(events(text)[0], "Dialogue: 1,0:00:00.00,0:10:05.00,Title,,0,0,0,," + want);
    EXPECT_NE(text.find("WrapStyle: 2\n"), std::string::npos);
    EXPECT_NE(text.find("Style: Title,Arial Black,58,"), std::string::npos);
}

TEST(Subtitles, BadWordFailsBeforeTheFileIsOpened) {
    TempDir t;
    write_text(t / "subs.ass", "earlier");
    Json bad_rows[] = {
        Json::array({Json{{"s", 1}, {"e", 2}}}),
        Json::array({Json{{"w", "a"}, {"e", 2}}}),
        Json::array({Json{{"w", "a"}, {"s", 1}, {"e", "2"}}}),
        Json::array({word("ok", 0, 1), Json{{"w", 5}, {"s", 1}, {"e", 2}}}),
    };
    for (const Json& words : bad_rows) {
        EXPECT_THROW(write_ass(words, t / "subs.ass", 470), std::runtime_error) << words.dump();
        EXPECT_EQ(read_text(t / "subs.ass"), "earlier");
    }
    // An unwritable path fails with the system's error.
    EXPECT_THROW(write_ass(Json::array(), t / "missing" / "subs.ass", 470), std::runtime_error);
}

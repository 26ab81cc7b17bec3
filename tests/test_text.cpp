/*
 * Pins down the text helpers with tables of input and expected output, mostly written as raw UTF-8
 * bytes so that broken sequences can be spelled out. The cases fix where bytes, code points and
 * characters differ, which helpers know only ASCII, and what becomes of bytes that are not UTF-8.
 * The regex and id tests need the same care with byte offsets and exact form.
 */
#include <gtest/gtest.h>

#include "varnick/util/clock.hpp"
#include "varnick/util/regex.hpp"
#include "varnick/util/text.hpp"

using namespace varnick;

TEST(Text, MakeUtf8ReplacesBrokenBytesAndKeepsGoodText) {
    struct Case { std::string in, out; };
    // A broken sequence may give several U+FFFD: the three surrogate bytes become three, the two
    // overlong bytes two, but a lone lead byte one.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x8E\x89", "caf\xC3\xA9 \xF0\x9F\x8E\x89"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                       // cut sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
    };
    for (const auto& c : cases) EXPECT_EQ(make_utf8(c.in), c.out) << c.in;
}

TEST(Text, CutsByCodePointsNeverInsideACharacter) {
    // Eight bytes, four code points of 2, 4, 1 and 1 bytes, so the last three start at byte 2.
    std::string s = "\xC3\xA9\xF0\x9F\x8E\x89" "ab";  // é🎉ab
    EXPECT_EQ(cut_codepoints(s, 0), "");
    EXPECT_EQ(cut_codepoints(s, 1), "\xC3\xA9");
    EXPECT_EQ(cut_codepoints(s, 2), "\xC3\xA9\xF0\x9F\x8E\x89");
    EXPECT_EQ(cut_codepoints(s, 10), s);
    EXPECT_EQ(last_codepoints(s, 3), "\xF0\x9F\x8E\x89" "ab");
    EXPECT_EQ(count_codepoints(s), 4u);
}

TEST(Text, NumberTextRoundsHalfToEvenFromTheExactValue) {
    struct Case { double v; int d; const char* text; };
    // Only a half that a double holds exactly is a tie: 0.125 goes to the even 0.12 and 0.375 to
    // 0.38. 1.005 is stored slightly low, so it is no tie and gives 1.00.
    const Case cases[] = {
        {0.125, 2, "0.12"},   // exact tie: even digit
        {0.375, 2, "0.38"},
        {2.675, 2, "2.67"},   // stored just below 2.675
        {1.005, 2, "1.00"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {-0.125, 2, "-0.12"},
        {10.0, 3, "10.000"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.d), c.text) << c.v;
    EXPECT_DOUBLE_EQ(round_to(0.125, 2), 0.12);
    EXPECT_DOUBLE_EQ(round_to(12.3456, 1), 12.3);
}

TEST(Text, TrimAndLower) {
    EXPECT_EQ(trim("  \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_EQ(trim("\xC2\xA0" "a\xC2\xA0"), "\xC2\xA0" "a\xC2\xA0");  // ASCII only
    EXPECT_EQ(ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
}

TEST(Text, TrimUnicodeTakesEveryWhiteSpaceCharacter) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"  \t a b \r\n\v\f", "a b"},
        {"\xC2\xA0" "a\xC2\xA0" "b\xC2\xA0", "a\xC2\xA0" "b"},        // U+00A0, kept inside
        {"\xE3\x80\x80x\xE3\x80\x80", "x"},                     // U+3000
        {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Fx", "x"},
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // zero-width space, U+FEFF: not white space
        {"\xC2\xA0\xFF x \xFF\xC2\xA0", "\xFF x \xFF"},           // stops at a byte that is not UTF-8
        {"\xC2\xA0 \xE3\x80\x80", ""},
        {"", ""},
        {"\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, UnicodeCaseAndSplit) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"Hello WORLD 42", "hello world 42"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                           // ÉTÉ
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},                // ΣΑΣ: final sigma
        {"\xC4\xB0", "i\xCC\x87"},                                     // İ: root locale, no Turkish rule
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                     // ẞ
        {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                                // a broken byte first becomes U+FFFD
        {"\xF0\x9F\x8E\x89 \xE6\x97\xA5", "\xF0\x9F\x8E\x89 \xE6\x97\xA5"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;

    // Upper case can change the length: ß becomes two letters, so byte or code point positions in
    // the input do not carry over to the result.
    const Case upper[] = {
        {"Hello world 42", "HELLO WORLD 42"},
        {"stra\xC3\x9F" "e", "STRASSE"},                                    // ß
        {"\xC3\xA9t\xC3\xA9 \xCF\x83\xCF\x82", "\xC3\x89T\xC3\x89 \xCE\xA3\xCE\xA3"},  // été σς
        {"i\xC4\xB1", "I" "I"},                                            // i ı: root locale, no Turkish rule
        {"\xEF\xAC\x81", "FI"},                                           // the ligature ﬁ
        {"a\xFF" "b", "A\xEF\xBF\xBD" "B"},                                // a broken byte first becomes U+FFFD
        {"\xF0\x9F\x8E\x89 \xE6\x97\xA5", "\xF0\x9F\x8E\x89 \xE6\x97\xA5"},
        {"", ""},
    };
    for (const auto& c : upper) EXPECT_EQ(unicode_upper(c.in), c.out) << c.in;

    using Pieces = std::vector<std::string>;
    // A run of white space counts as one separator, and white space at either end gives no empty
    // piece.
    EXPECT_EQ(unicode_split(" a\xE3\x80\x80" "b \t c\xC2\xA0"), (Pieces{"a", "b", "c"}));
    EXPECT_EQ(unicode_split("\xC2\xA0 \n"), Pieces{});
    EXPECT_EQ(unicode_split("x\xFFy z"), (Pieces{"x\xEF\xBF\xBDy", "z"}));
    EXPECT_EQ(unicode_split("\xE2\x80\x8B"), Pieces{"\xE2\x80\x8B"});  // zero-width space is no white space
}

TEST(Regex, UnicodeClassesCaseAndBrokenText) {
    const Regex word("\\w+");
    auto all = [](const Regex& r, std::string_view text) {
        std::vector<std::string> out;
        // Match offsets are bytes into the searched text, with end one past the last byte.
        for (const Regex::Match& m : r.find_all(text)) out.emplace_back(text.substr(m.start, m.end - m.start));
        return out;
    };
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(all(word, "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC x_1"), (Pieces{"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "x_1"}));
    EXPECT_EQ(all(word, "ab\xFF" "cd\xC3"), (Pieces{"ab", "cd"}));  // never inside a broken sequence
    // é counts as a word character, so there is no boundary between it and pog; only the two
    // free-standing words match.
    EXPECT_EQ(all(Regex("\\bpog\\b", regex_caseless()), "POG \xC3\xA9pog pog\xC3\xA9 Pog"), (Pieces{"POG", "Pog"}));
    EXPECT_EQ(all(Regex("\xC3\xA9t\xC3\xA9", regex_caseless()), "\xC3\x89T\xC3\x89"), Pieces{"\xC3\x89T\xC3\x89"});
    // An empty match steps over a whole character.
    EXPECT_EQ(all(Regex("x*"), "\xC3\xA9x"), (Pieces{"", "x", ""}));

    Regex::Match m{};
    // The search starts at byte 4, the space after "ab", yet the offsets found count from the
    // start of the whole text: "cd" is 5 to 7.
    ASSERT_TRUE(word.find("  ab cd", 4, m));
    EXPECT_EQ(m.start, 5u);
    EXPECT_EQ(m.end, 7u);
    EXPECT_FALSE(word.find("ab ", 2, m));
    // A bad pattern fails when the Regex is built, not at its first search.
    EXPECT_THROW(Regex("(unclosed"), std::logic_error);
}

TEST(Ids, FormAndCheck) {
    int calls = 0;
    // The number source is called once and only its low 16 bits show: 0x1234abcd gives "abcd". The
    // fraction of the time is dropped, so .7 does not round up to the next second.
    std::string id = make_id(1700000000.7, [&] { ++calls; return 0x1234abcdu; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(is_valid_id(id)) << id;
    // The date, the time and their two dashes take 8 + 1 + 6 + 1 = 16 characters, so the hex
    // digits start at index 16.
    EXPECT_EQ(id.substr(16), "abcd");
    // The expected text is built with local_time_text because the digits depend on the machine's
    // time zone.
    EXPECT_EQ(id, local_time_text(1700000000, "%Y%m%d-%H%M%S-") + "abcd");
    // The whole string must fit the form: upper-case hex, a short tail, a trailing slash and a
    // leading "../" are all refused.
    for (const char* bad : {"", "20260101-120000-ABCD", "20260101-120000-abc", "../20260101-120000",
                            "20260101-120000-abcd/", "2026010a-120000-abcd", "20260101_120000-abcd"})
        EXPECT_FALSE(is_valid_id(bad)) << bad;
}

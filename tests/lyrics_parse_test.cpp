// The lyrics subsystem's byte-level code on its own: LRC parsing, the LRC quick test, UTF-16 to
// UTF-8, the case-insensitive searches and the sidecar path rule. Standard headers only; built
// into lyrics_test under Wine and into the native sanitizer build.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "lyrics/lrc.h"
#include "lyrics/lyrics_text.h"

namespace {

// One parsed line copied out of the parser's array, so the array can be freed right after parsing
// and the comparisons work on owned strings.
struct Entry {
    double time;
    std::string text;
};

// Runs ParseLrcLines, checks its output contract (a count of zero or more, and a NULL array
// exactly when the count is 0), copies each entry and frees the array with the same count; the
// optional count out-parameter exposes the raw return value.
std::vector<Entry> Parse(const char* lrc, int* count = nullptr) {
    // The pointer starts at a local object rather than nullptr, so a parser that leaves it
    // untouched on an empty result fails the NULL check instead of passing by chance.
    LyricLine sentinel;
    LyricLine* lines = &sentinel;  // must be overwritten, also with NULL
    int n = ParseLrcLines(lrc, &lines);
    if (count)
        *count = n;
    std::vector<Entry> entries;
    EXPECT_GE(n, 0);
    EXPECT_EQ(n == 0, lines == nullptr) << "count " << n;
    for (int i = 0; i < n; i++)
        entries.push_back({lines[i].time, lines[i].text});
    // Called after the copy, with the count, so each entry's text is released along with the
    // array.
    FreeLyricLines(lines, n);
    return entries;
}

std::string Shown(const std::vector<Entry>& entries) {
    std::string s;
    for (const Entry& e : entries)
        s += std::to_string(e.time) + " [" + e.text + "]\n";
    return s;
}

// The size ASSERT returns only from this helper, so a case with the wrong count skips its
// per-entry checks and the table goes on with the next case.
void ExpectEntries(const std::vector<Entry>& got, const std::vector<Entry>& expected, const char* name) {
    ASSERT_EQ(got.size(), expected.size()) << name << "\ngot:\n" << Shown(got) << "expected:\n" << Shown(expected);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_DOUBLE_EQ(got[i].time, expected[i].time) << name << ", entry " << i;
        EXPECT_EQ(got[i].text, expected[i].text) << name << ", entry " << i;
    }
}

}  // namespace

// Times are minutes times 60 plus seconds plus fraction, traced e.g. as "[123:00]" giving 7380,
// "[01:75]" giving 60 + 75 = 135, and "[00:123]" taking only two seconds digits, so 12.
TEST(ParseLrc, LinesAndTags) {
    struct Case {
        const char* name;
        const char* lrc;
        std::vector<Entry> expected;
    } cases[] = {
        {"one tag", "[00:12.34]Hello", {{12.34, "Hello"}}},
        {"two tags share the text", "[00:12.34][01:02]Hello", {{12.34, "Hello"}, {62, "Hello"}}},
        {"one minute digit", "[1:05]x", {{65, "x"}}},
        {"three minute digits", "[123:00]x", {{7380, "x"}}},
        {"four minute digits", "[1234:00]x", {}},
        {"a third seconds digit ends the seconds", "[00:123]x", {{12, "x"}}},
        {"after a third seconds digit the fraction is 0", "[00:123.45]x", {{12, "x"}}},
        {"fraction digits after the third are ignored", "[00:01.2345]x", {{1.234, "x"}}},
        {"tenths", "[00:01.5]x", {{1.5, "x"}}},
        {"hundredths with a leading zero", "[00:01.05]x", {{1.05, "x"}}},
        {"colon before the fraction", "[00:01:50]x", {{1.5, "x"}}},
        {"separator without digits", "[00:01.]x", {{1, "x"}}},
        {"a blank ends the seconds", "[00:01 .50]x", {{1, "x"}}},
        {"bytes before the ']' are ignored", "[00:12xyz]x", {{12, "x"}}},
        {"seconds above 59 add up", "[01:75]x", {{135, "x"}}},
        {"no seconds digit", "[00:.5]x", {}},
        {"no minute digit", "[:05]x", {}},
        {"nothing after the colon", "[00:]x", {}},
        {"blank after '['", "[ 00:01]x", {}},
        {"blank before ':'", "[00 :01]x", {}},
        {"not a time tag", "[ar:Someone]", {}},
        {"a tag that does not parse starts the text", "[00:01.00][ar:x]Hi", {{1, "[ar:x]Hi"}}},
        {"tags must follow each other directly", "[00:01]  [00:02]Hi", {{1, "[00:02]Hi"}}},
        {"blank before the first tag", " [00:01]Hi", {}},
        {"tab before the first tag", "\t[00:01]Hi", {}},
        {"bare tag", "[00:05]", {}},
        {"only blanks and tabs", "[00:05] \t \t", {}},
        {"only <...> spans", "[00:05]<00:05.50> <00:06>", {}},
        {"word times are dropped", "[00:01]<00:01.50>Hel<00:02>lo", {{1, "Hello"}}},
        {"'<' without '>' after it stays", "[00:01]a < b", {{1, "a < b"}}},
        {"'>' without '<' before it stays", "[00:01]a > b", {{1, "a > b"}}},
        {"a span ends at the first '>'", "[00:01]a<b>c>d", {{1, "ac>d"}}},
        {"a span does not reach into the next line", "[00:01]a<b\n[00:02]c>d", {{1, "a<b"}, {2, "c>d"}}},
        {"the tag reaches to the first ']'", "[00:12[00:13]Hello", {{12, "Hello"}}},
        {"no closing ']'", "[00:12.34 Hello", {}},
        {"only blanks and tabs are trimmed", "[00:01] \t\vHi\xC2\xA0 \t", {{1, "\vHi\xC2\xA0"}}},
        {"empty text", "", {}},
        {"no line begins with a time tag", "Title\n[ar:x]\nplain [00:01] text", {}},
        {"CR LF line ends", "[00:01]a\r\n[00:02]b\r\n", {{1, "a"}, {2, "b"}}},
        {"of two CRs the first stays", "[00:01]a\r\r\n", {{1, "a\r"}}},
        {"a CR alone does not end a line", "[00:01]a\r[00:02]b", {{1, "a\r[00:02]b"}}},
        {"empty lines", "\n\n[00:01]a\n\n", {{1, "a"}}},
        {"equal times keep their order of appearance", "[00:02]b\n[00:01]a\n[00:02]c\n[00:01]d",
         {{1, "a"}, {1, "d"}, {2, "b"}, {2, "c"}}},
        {"within a line in tag order", "[00:03][00:01]x\n[00:01]y", {{1, "x"}, {1, "y"}, {3, "x"}}},
    };
    for (const Case& c : cases)
        ExpectEntries(Parse(c.lrc), c.expected, c.name);
}

// Builds "[00:01]" through "[00:17]", zero-padded below 10 so every tag has two seconds digits;
// only 16 tags become entries, and the 17th is left at the start of the text.
TEST(ParseLrc, SeventeenthTagStaysInTheText) {
    std::string lrc;
    for (int i = 1; i <= 17; i++)
        lrc += "[00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "]";
    lrc += "Hi";
    std::vector<Entry> expected;
    // Times 1 to 16 in ascending order, each with the same text because all the tags shared one
    // line.
    for (int i = 1; i <= 16; i++)
        expected.push_back({(double)i, "[00:17]Hi"});
    ExpectEntries(Parse(lrc.c_str()), expected, "17 tags");
}

// A line's text keeps its first 1024 characters, counted in UTF-8 characters, cut before a
// character and without a blank at the cut; a sidecar of one line of megabytes of tags gives 16
// entries of that bounded text, not 16 copies of the line.
TEST(ParseLrc, LongTextKeepsItsFirstCharacters) {
    const std::string kEuro = "\xE2\x82\xAC";  // three bytes, one character
    struct Case {
        const char* name;
        std::string text;
        std::string kept;
    } cases[] = {
        {"1024 characters stay whole", std::string(1024, 'a'), std::string(1024, 'a')},
        {"1025 lose the last", std::string(1025, 'a'), std::string(1024, 'a')},
        {"a long line", std::string(200000, 'a'), std::string(1024, 'a')},
        {"multi-byte characters count once", std::string(1023, 'a') + kEuro + "bbb",
         std::string(1023, 'a') + kEuro},
        {"a blank at the cut goes", std::string(1022, 'a') + " \t" + std::string(10, 'b'),
         std::string(1022, 'a')},
        {"dropped <...> spans do not count", "<00:01.50>" + std::string(1024, 'a') + "b",
         std::string(1024, 'a')},
    };
    // Every text follows one "[00:01]" tag, so each case expects a single entry at time 1; e.g.
    // 1022 'a' plus a blank and a tab make 1024 characters, and trimming the blanks at the cut
    // leaves 1022.
    for (const Case& c : cases)
        ExpectEntries(Parse(("[00:01]" + c.text).c_str()), {{1, c.kept}}, c.name);

    // 200000 tags of 10 bytes each make 2,000,000 bytes with no text: the first 16 tags give
    // entries and the text starts at the 17th.
    std::string stamps;
    for (int i = 0; i < 200000; i++)
        stamps += "[00:01.00]";
    // Since every tag is the same ASCII bytes, the text from the 17th tag cut at 1024 characters
    // equals the first 1024 bytes of the whole string: 102 whole tags and the partial tag "[00:".
    std::string kept = stamps.substr(0, 1024);
    std::vector<Entry> expected(16, Entry{1, kept});
    ExpectEntries(Parse(stamps.c_str()), expected, "a line of nothing but tags");
}

TEST(ParseLrc, EqualTagsGiveEqualTimes) {
    // The fractions ".100", ".1" and ".10" all mean 300.1 s, while "[04:59]" is 299 s and must
    // sort first; the three ties keep their order of appearance.
    std::vector<Entry> got = Parse("[05:00.100]first\n[05:00.1]second\n[05:00.10]third\n[04:59]before");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, "before");
    EXPECT_EQ(got[1].text, "first");
    EXPECT_EQ(got[2].text, "second");
    EXPECT_EQ(got[3].text, "third");
    EXPECT_DOUBLE_EQ(got[1].time, 300.1);
    // Exact: the panel compares these times, and equal tags must never sort apart.
    EXPECT_EQ(got[1].time, got[2].time);
    // The third spelling is compared exactly as well, so all three tags give the same double.
    EXPECT_EQ(got[1].time, got[3].time);
}

// Sizes around the array's growth steps (16, 32, ...), lines in falling order so that every
// entry moves, each line with two tags so that every text must be its own copy.
TEST(ParseLrc, GrowsAndSortsEveryEntry) {
    for (int lineCount : {1, 16, 17, 500}) {
        std::string lrc;
        // Lines are written from the highest index down, so the input is in falling time order.
        for (int i = lineCount - 1; i >= 0; i--) {
            char line[64];
            snprintf(line, sizeof line, "[%02d:%02d.%02d][%03d:00]line %d\n", i / 6000, i / 100 % 60, i % 100,
                     100 + i, i);
            lrc += line;
        }
        LyricLine* lines = nullptr;
        int count = ParseLrcLines(lrc.c_str(), &lines);
        // Two entries per line, one for each tag.
        ASSERT_EQ(count, 2 * lineCount) << lineCount << " lines";
        for (int i = 0; i < lineCount; i++) {
            std::string text = "line " + std::to_string(i);
            // Entry i must be line i's first tag, whose time i/6000*60 + i/100%60 + i%100/100.0
            // repeats the tag's integer split; entry lineCount + i is the same line's second tag,
            // at (100 + i) * 60 seconds.
            EXPECT_DOUBLE_EQ(lines[i].time, i / 6000 * 60 + i / 100 % 60 + i % 100 / 100.0) << lineCount << ": " << i;
            EXPECT_EQ(text, lines[i].text) << lineCount << ": " << i;
            EXPECT_DOUBLE_EQ(lines[lineCount + i].time, (100.0 + i) * 60) << lineCount << ": " << i;
            EXPECT_EQ(text, lines[lineCount + i].text) << lineCount << ": " << i;
            // This compares the char pointers, not their contents: the two entries of one line
            // must not share one allocation.
            EXPECT_NE(lines[i].text, lines[lineCount + i].text) << lineCount << ": " << i;
        }
        FreeLyricLines(lines, count);
    }
}

// A text from the lyrics service may hold up to 2 MiB; in falling order an insertion sort took
// about 10 s for it, all of it with the lyrics lock held against the painting thread.
TEST(ParseLrc, LargeTextInFallingOrderSortsQuicklyAndStably) {
    std::string lrc;
    int lines = 0;
    // Counts down from t = 360000 until the text reaches 2,000,000 bytes, about 12 bytes a line;
    // each line's time is t/2 hundredths, so t = 359999 ('a') and t = 359998 ('b') share 179999
    // hundredths, with 'a' first.
    for (int t = 360000; lrc.size() < 2000000; t--, lines++) {
        char line[64];
        // Pairs of lines share a time; the "a" line comes first in the text and must stay first.
        snprintf(line, sizeof line, "[%02d:%02d.%02d]%c\n", t / 2 / 6000, t / 2 / 100 % 60, t / 2 % 100,
                 t % 2 ? 'a' : 'b');
        lrc += line;
    }
    // Only the parse is timed, not the building of the text.
    clock_t start = clock();
    LyricLine* parsed = nullptr;
    int count = ParseLrcLines(lrc.c_str(), &parsed);
    double seconds = (double)(clock() - start) / CLOCKS_PER_SEC;
    ASSERT_EQ(count, lines);
    EXPECT_LT(seconds, 3.0);
    // Times must never decrease, and wherever two neighbours tie, the earlier one must be the 'a'
    // line, which shows the sort kept the text order.
    for (int i = 1; i < count; i++) {
        ASSERT_LE(parsed[i - 1].time, parsed[i].time) << i;
        if (parsed[i - 1].time == parsed[i].time) {
            ASSERT_STREQ(parsed[i - 1].text, "a") << i;
        }
    }
    FreeLyricLines(parsed, count);
}

// A match needs '[', exactly two digits and ':', anywhere in the text; "[123:" fails because '3'
// follows the two digits, and "abc[1" checks that a short tail at the end of the text still gives
// false.
TEST(LooksLikeLrc, Table) {
    struct Case {
        const char* name;
        const char* text;
        bool expected;
    } cases[] = {
        {"tag at the start", "[00:01.00]x", true},
        {"tag inside a line", "Title [12:34] here", true},
        {"tag on a later line after another tag", "plain\n[ar:x]\n[01:02]y", true},
        {"two digits and a colon are enough", "[12:", true},
        {"one minute digit only", "[1:05]x\n[2:00]y", false},
        {"three minute digits only", "[123:00]x", false},
        {"no colon", "[12.34]x", false},
        {"no bracket", "00:01 hello", false},
        {"empty", "", false},
        {"bracket at the very end", "abc[", false},
        {"bracket and one digit at the end", "abc[1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LooksLikeLrc(c.text), c.expected) << c.name;
}

// The length is in bytes, and the flag selects the byte order; e.g. the pair D83D DF3C gives
// 0x10000 + (0x3D << 10 | 0x33C) = 0x1F73C, encoded as F0 9F 9C BC, while a surrogate without its
// partner becomes U+FFFD (EF BF BD).
TEST(Utf16ToUtf8, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        int bigEndian;
        const char* expected;  // nullptr: none
        size_t expectedLength;  // converted bytes, U+0000 bytes included
    } cases[] = {
        {"no byte", std::string(), 0, nullptr, 0},
        {"one byte", std::string("A"), 0, nullptr, 0},
        {"three bytes: the odd byte is ignored", std::string("A\0B", 3), 0, "A", 1},
        {"little-endian A", std::string("A\0", 2), 0, "A", 1},
        {"big-endian A", std::string("\0A", 2), 1, "A", 1},
        {"two-byte sequence", std::string("\xE9\x00", 2), 0, "\xC3\xA9", 2},
        {"three-byte sequence", std::string("\xAC\x20", 2), 0, "\xE2\x82\xAC", 3},
        {"surrogate pair little-endian", std::string("\x3D\xD8\x3C\xDF", 4), 0, "\xF0\x9F\x9C\xBC", 4},
        {"surrogate pair big-endian", std::string("\xD8\x3D\xDF\x3C", 4), 1, "\xF0\x9F\x9C\xBC", 4},
        {"highest code point", std::string("\xDB\xFF\xDF\xFF", 4), 1, "\xF4\x8F\xBF\xBF", 4},
        {"U+FFFF", std::string("\xFF\xFF", 2), 0, "\xEF\xBF\xBF", 3},
        {"lone high surrogate", std::string("\x00\xD8", 2), 0, "\xEF\xBF\xBD", 3},
        {"lone low surrogate", std::string("\x00\xDC", 2), 0, "\xEF\xBF\xBD", 3},
        {"high surrogate before a letter", std::string("\x00\xD8\x41\x00", 4), 0, "\xEF\xBF\xBD" "A", 4},
        {"high surrogate at the end", std::string("A\0\x00\xD8", 4), 0, "A\xEF\xBF\xBD", 4},
        {"two high surrogates, then a low", std::string("\xD8\x3D\xD8\x3D\xDF\x3C", 6), 1,
         "\xEF\xBF\xBD\xF0\x9F\x9C\xBC", 7},
        {"U+FEFF in the data", std::string("\xFF\xFE" "A\0", 4), 0, "\xEF\xBB\xBF" "A", 4},
        {"begins with U+0000", std::string("\0\0A\0", 4), 0, nullptr, 0},
        {"U+0000 later", std::string("A\0\0\0B\0", 6), 0, "A\0B", 3},
    };
    for (const Case& c : cases) {
        // An exact-size copy, so that a read past the end shows under the sanitizers.
        unsigned char* bytes = (unsigned char*)malloc(c.bytes.size() + 1);
        memcpy(bytes, c.bytes.data(), c.bytes.size());
        // A result is given whenever the first unit is not U+0000; a later U+0000 is written as a
        // zero byte, which is why the comparison uses explicit lengths.
        char* text = Utf16ToUtf8(bytes, (uint32_t)c.bytes.size(), c.bigEndian);
        free(bytes);
        if (!c.expected) {
            // No result for fewer than two bytes or for a text that begins with U+0000.
            EXPECT_EQ(text, nullptr) << c.name;
        } else if (!text) {
            ADD_FAILURE() << c.name << ": none";
        } else {
            // The converted bytes and the terminator directly after them.
            EXPECT_EQ(std::string(text, c.expectedLength + 1), std::string(c.expected, c.expectedLength + 1))
                << c.name;
        }
        // Runs on every path; text may be NULL here.
        free(text);
    }
}

// Only the letters A to Z fold, which '@' (0x40) against '`' (0x60) and '[' (0x5B) against '{'
// (0x7B) check, since each pair differs by 0x20 just as a letter's two cases do; UTF-8 bytes must
// match exactly.
TEST(NoCase, Table) {
    struct Case {
        const char* name;
        const char* haystack;
        const char* needle;
        bool contains;  // ContainsNoCase, whose callers never pass an empty needle
        bool find;      // FindNoCase
    } cases[] = {
        {"header value Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", "chunked", true, true},
        {"header value CHUNKED", "transfer-encoding: CHUNKED\r\n", "chunked", true, true},
        {"header name in lower case", "transfer-encoding: chunked\r\n", "Transfer-Encoding", true, true},
        {"in the body", "HTTP/1.1 200 OK\r\n\r\nthis text is chunked", "chunked", true, true},
        {"needle runs past the end", "xx chunke", "chunked", false, false},
        {"needle at the very end", "song Title", "TITLE", true, true},
        {"same length", "Title", "tITLE", true, true},
        {"needle longer than haystack", "Tit", "Title", false, false},
        {"empty haystack", "", "chunked", false, false},
        {"empty needle", "Title", "", false, false},
        {"both empty", "", "", false, false},
        {"only a to z fold: '@' and '`'", "`", "@", false, false},
        {"only a to z fold: '[' and '{'", "{", "[", false, false},
        {"accented letters match only themselves", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", false, false},
        {"accented letters and ASCII", "Caf\xC3\xA9 Song", "caf\xC3\xA9 SONG", true, true},
    };
    for (const Case& c : cases) {
        // ContainsNoCase is never tested with an empty needle, while FindNoCase must give false
        // for one.
        if (*c.needle) {
            EXPECT_EQ(ContainsNoCase(c.haystack, c.needle), c.contains) << "ContainsNoCase: " << c.name;
        }
        EXPECT_EQ(FindNoCase(c.haystack, c.needle), c.find) << "FindNoCase: " << c.name;
    }
}

// The case table replaces the last dot and what follows it in the final component, after the last
// '/' or '\\', with ".lrc", or appends ".lrc" when that component has no dot; ".hidden" in a
// folder becomes ".lrc", while a path that starts with its only dot, ".mp3", keeps it.
TEST(SidecarPath, Table) {
    struct Case {
        const wchar_t* track;
        const wchar_t* sidecar;
    } cases[] = {
        {L"C:/Music/Artist - Song.mp3", L"C:/Music/Artist - Song.lrc"},
        {L"C:/Music/song", L"C:/Music/song.lrc"},
        {L"C:/My.Music/song", L"C:/My.Music/song.lrc"},
        {L"C:\\My.Music\\song", L"C:\\My.Music\\song.lrc"},
        {L"C:\\My.Music/sub\\song", L"C:\\My.Music/sub\\song.lrc"},
        {L"C:/Music/live.2019.flac", L"C:/Music/live.2019.lrc"},
        {L"C:/Music/song.", L"C:/Music/song.lrc"},
        {L"C:/Music/.hidden", L"C:/Music/.lrc"},
        {L"C:/Music/", L"C:/Music/.lrc"},
        {L"C:\\Music\\", L"C:\\Music\\.lrc"},
        {L"song.mp3", L"song.lrc"},
        {L".mp3", L".mp3.lrc"},
        {L"..", L"..lrc"},
        {L"", L".lrc"},
    };
    for (const Case& c : cases) {
        wchar_t* sidecar = SidecarPathFromWide(c.track);
        ASSERT_NE(sidecar, nullptr);
        EXPECT_EQ(std::wstring(sidecar), std::wstring(c.sidecar))
            << "track path of " << wcslen(c.track) << " units: " << std::string(c.track, c.track + wcslen(c.track));
        free(sidecar);
    }
}

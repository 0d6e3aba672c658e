// The lyrics service client's byte-level code on its own: attribute lookup, candidate scoring and
// the scan of a search answer, and the log head of a downloaded text. Standard headers only;
// built into lyrics_service_test under Wine and into the native sanitizer build.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <string>

#include "lyrics/service_parse.h"

TEST(GetXmlAttribute, Table) {
    struct Case {
        const char* name;
        const char* tag;
        const char* attribute;
        int outSize;
        bool result;
        const char* out;  // "untouched" when out must keep what it held
    } cases[] = {
        {"plain", "<lrc id=\"7\" artist=\"A\" title=\"T\"", "artist", 256, true, "A"},
        {"subtitle before title is read as the title", "<lrc id=\"1\" subtitle=\"Sub\" title=\"Main\"", "title", 256,
         true, "Sub"},
        {"pattern inside another value counts", "<lrc note=\"title=\" title=\"T\"", "title", 256, true, " title="},
        {"names are case-sensitive", "<lrc TITLE=\"X\"", "title", 256, false, "untouched"},
        {"single quotes are not read", "<lrc title='X'", "title", 256, false, "untouched"},
        {"no blank around '='", "<lrc title = \"X\"", "title", 256, false, "untouched"},
        {"value without closing quote runs to the end", "<lrc title=\"Open end", "title", 256, true, "Open end"},
        {"empty value is copied and gives false", "<lrc title=\"\" id=\"3\"", "title", 256, false, ""},
        {"cut to outSize - 1", "<lrc title=\"abcdef\"", "title", 4, true, "abc"},
        {"outSize 1 copies nothing", "<lrc title=\"abcdef\"", "title", 1, false, ""},
        {"value taken raw", "<lrc title=\"a &amp; b\"", "title", 256, true, "a &amp; b"},
    };
    for (const Case& c : cases) {
        char out[256] = "untouched";
        EXPECT_EQ(GetXmlAttribute(c.tag, c.attribute, out, c.outSize), c.result) << c.name;
        EXPECT_STREQ(out, c.out) << c.name;
    }
}

TEST(ScoreLyricsCandidate, Table) {
    struct Case {
        const char* candidateArtist;
        const char* candidateTitle;
        const char* artist;
        const char* title;
        double score;
    } cases[] = {
        {"", "SONG", "", "song", 10},            // equal in another letter case
        {"", "Song (Live)", "", "Song", 3},      // the candidate's title holds the request's
        {"", "Song", "", "Song (Live)", 3},      // the request's title holds the candidate's
        {"", "Other", "", "Song", 0},
        {"", "", "Band", "", 10},                // two empty titles are equal
        {"", "", "", "Song", 0},                 // an empty title is held by nothing
        {"", "x", "", "", 0},
        {"the band", "song", "Band", "Song", 15},
        {"Band", "Song (Live)", "The Band", "Song", 8},
        {"Other", "Song", "Band", "Song", 10},
        {"", "Song", "Band", "Song", 10},        // an empty candidate artist is held by nothing
        {"Band", "Song", "", "Song", 10},        // no artist asked for, nothing added for one
        {"", "CAF\xC3\x89", "", "caf\xC3\xA9", 0},  // only a to z fold
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScoreLyricsCandidate(c.candidateArtist, c.candidateTitle, c.artist, c.title), c.score)
            << "candidate [" << c.candidateArtist << "|" << c.candidateTitle << "] request [" << c.artist << "|"
            << c.title << "]";
}

TEST(PickLyricsCandidate, Table) {
    // One element of the given length (without its '>'): the title attribute comes last, so the
    // 1023-byte cut reaches into it once the element is longer than that.
    auto elementOfLength = [](size_t length) {
        std::string head = "<lrc id=\"9\" pad=\"", tail = "\" title=\"Song\"";
        return head + std::string(length - head.size() - tail.size(), 'x') + tail + ">";
    };
    struct Case {
        const char* name;
        std::string answer;
        const char* artist;
        const char* title;
        int id;
        double score;
    } cases[] = {
        {"no element", "<html>nothing</html>", "", "Song", -1, -1},
        {"ids missing, 0, non-numeric or negative are never chosen",
         "<lrc title=\"Song\"><lrc id=\"0\" title=\"Song\">"
         "<lrc id=\"abc\" title=\"Song\"><lrc id=\"-4\" title=\"Song\">",
         "", "Song", -1, -1},
        {"first candidate chosen with score 0", "<lrc id=\"5\" title=\"Other\"><lrc id=\"6\" title=\"Another\">", "",
         "Song", 5, 0},
        {"of equal scores the earlier", "<lrc id=\"5\" title=\"Song\"><lrc id=\"6\" title=\"song\">", "", "Song", 5,
         10},
        {"a later higher score wins", "<lrc id=\"5\" title=\"Song (Live)\"><lrc id=\"6\" title=\"Song\">", "", "Song",
         6, 10},
        {"artist adds 5", "<lrc id=\"5\" artist=\"Other\" title=\"Song\"><lrc id=\"6\" artist=\"Band\" title=\"Song\">",
         "band", "Song", 6, 15},
        {"a missing artist is not the previous candidate's",
         "<lrc id=\"5\" artist=\"Band\" title=\"x\"><lrc id=\"6\" title=\"Song\">", "Band", "Song", 6, 10},
        {"only an artist asked for: no title scores 10",
         "<lrc id=\"5\" artist=\"Band\" title=\"x\"><lrc id=\"6\" artist=\"Band\">", "Band", "", 6, 15},
        {"subtitle before title", "<lrc id=\"5\" subtitle=\"Song\" title=\"Other\">", "", "Song", 5, 10},
        {"id as atoi reads it", "<lrc id=\" 07x\" title=\"Song\">", "", "Song", 7, 10},
        {"id beyond int saturates", "<lrc id=\"99999999999\" title=\"Song\">", "", "Song", INT_MAX, 10},
        {"only \"<lrc \" in lower case with its blank starts an element",
         "<LRC id=\"5\" title=\"Song\"><lrc\tid=\"6\" title=\"Song\"><lrcx id=\"7\"><lrc id=\"8\" title=\"Other\">", "",
         "Song", 8, 0},
        {"'>' inside a value ends the element", "<lrc id=\"5\" title=\"a>b\"><lrc id=\"6\" title=\"Song\">", "", "Song",
         6, 10},
        {"no closing '>' ends the scan", "<lrc id=\"5\" title=\"x\"><lrc id=\"6\" title=\"Song\"", "", "Song", 5, 0},
        {"element of 1023 bytes is read whole", elementOfLength(1023), "", "Song", 9, 10},
        {"element of 1025 bytes loses its last two", elementOfLength(1025), "", "Song", 9, 3},
        {"attributes beyond 1023 bytes are not read",
         "<lrc id=\"9\" pad=\"" + std::string(1100, 'x') + "\" title=\"Song\"><lrc id=\"8\" title=\"Son\">", "",
         "Song", 8, 3},
    };
    for (const Case& c : cases) {
        double score = 123;
        EXPECT_EQ(PickLyricsCandidate(c.answer.c_str(), c.artist, c.title, &score), c.id) << c.name;
        EXPECT_EQ(score, c.score) << c.name;
    }
}

TEST(MakeLogHead, Table) {
    struct Case {
        const char* text;
        const char* head;
    } cases[] = {
        {"", ""},
        {"[00:01]a\r\nb\tc", "[00:01]a..b.c"},
        {" ~\x7F\x1F", " ~.."},
        {"caf\xC3\xA9", "caf.."},
        {"[00:01.00]0123456789012345678901234567890123456789MORE", "[00:01.00]01234567890123456789012345678901234567"},
    };
    for (const Case& c : cases) {
        char head[kLogHeadSize];
        memset(head, 'z', sizeof head);
        MakeLogHead(c.text, head);
        EXPECT_STREQ(head, c.head) << c.text;
    }
}

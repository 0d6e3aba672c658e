// Mutated and random inputs for the byte-level code, run under the sanitizers: nothing may read
// or write outside its blocks, leak, or overflow, and every result must keep the rules that its
// users rely on. A fixed seed keeps failures reproducible; the seed is named in every failure.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/text_util.h"
#include "lyrics/http_parse.h"
#include "lyrics/id3v2.h"
#include "lyrics/lrc.h"
#include "lyrics/lyrics_text.h"
#include "lyrics/service_parse.h"
#include "lyrics/sidecar_text.h"
#include "lyrics/track_names.h"

namespace {

// Every test seeds its own generator with this value, so a run's inputs depend only on the round
// and the order of draws; changing it changes every generated case.
const unsigned kSeed = 20240611;

// The LRC tests take these four texts in turn by round number and mutate a fresh copy each round.
const char* const kLrcSeeds[] = {
    "[ti:Song]\n[ar:Someone]\n[00:12.34]Hello\n[00:15.00][01:02]Chorus\r\n",
    "[00:01]<00:01.50>Hel<00:02>lo\n[1:05]x\n[123:00.999]y\n",
    "[00:01][00:02][00:03][00:04][00:05][00:06][00:07][00:08][00:09][00:10][00:11][00:12][00:13]"
    "[00:14][00:15][00:16][00:17]Hi\n",
    "[00:12[00:13]Hello\n[00:12.34 Hello\n\t[00:01]x\n[00:05] \t\n[00:01]a < b > c\r\r\n",
};

// Bytes that matter to the LRC parser.
const char kLrcAlphabet[] = "[]:.<> \t\r\n0123456789ab";

// A byte that matters to the code under test, and now and then any other non-zero byte.
unsigned char RandomByte(std::mt19937& rng, const char* alphabet) {
    // One draw in eight gives any byte from 1 to 255, never 0, so a mutated text keeps its
    // terminator as its only NUL.
    if (rng() % 8 == 0)
        return (unsigned char)(1 + rng() % 255);
    // Otherwise a byte of the alphabet, chosen uniformly; an empty alphabet would make strlen 0
    // and the modulo divide by zero.
    return (unsigned char)alphabet[rng() % strlen(alphabet)];
}

// Applies 1 to 8 random edits to a copy of the text: replace a byte, insert one, erase a run, or
// duplicate a run. The default alphabet is the LRC one, and other tests pass their own.
std::string Mutate(std::string text, std::mt19937& rng, const char* alphabet = kLrcAlphabet) {
    int steps = 1 + rng() % 8;
    for (int i = 0; i < steps; i++) {
        // at ranges over 0..size, so an insert can land at the end; replace and erase check at <
        // size before touching the string.
        size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (rng() % 4) {
        case 0:
            if (at < text.size())
                text[at] = (char)RandomByte(rng, alphabet);
            break;
        case 1:
            text.insert(at, 1, (char)RandomByte(rng, alphabet));
            break;
        case 2:
            if (at < text.size())
                text.erase(at, 1 + rng() % 4);
            break;
        default: {
            // On an empty text from is 0 and the substring is empty, so nothing is added;
            // otherwise a run of up to 16 bytes is copied, which can repeat brackets and whole
            // tags.
            size_t from = text.empty() ? 0 : rng() % text.size();
            text.insert(at, text.substr(from, 1 + rng() % 16));
            break;
        }
        }
    }
    return text;
}

// An exact-size terminated copy, so that a read past the terminator leaves the block.
char* ExactCopy(const std::string& text) {
    // The block holds exactly the text and its terminator, so the sanitizers report any read past
    // the NUL.
    char* copy = (char*)malloc(text.size() + 1);
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Well-formed UTF-8 up to the terminator: no overlong form, no surrogate, nothing above U+10FFFF.
bool IsWellFormedUtf8(const unsigned char* s) {
    // ASCII bytes are skipped; a lead byte fixes how many continuation bytes follow and the
    // smallest code point that length may encode.
    while (*s) {
        unsigned c = *s++;
        int more;
        unsigned min;
        if (c < 0x80)
            continue;
        if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80, c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, c &= 0x07;
        } else {
            // A continuation byte where a lead is expected, or a lead of 0xF8 and above, fails.
            return false;
        }
        // A terminator inside a sequence fails the 10xxxxxx test, so the loop never walks past the
        // end of the string.
        for (int i = 0; i < more; i++, s++) {
            if ((*s & 0xC0) != 0x80)
                return false;
            c = c << 6 | (*s & 0x3F);
        }
        // Example: C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused as
        // overlong; ED A0 80 decodes to 0xD800, a surrogate, and is refused too.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
    }
    return true;
}

// Upper-cases ASCII letters only; bytes above 0x7F stay as they are. This is the model the
// case-blind searches are checked against.
std::string FoldedCopy(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

// Byte-level mutation: a changed byte, an inserted or removed run, a copied run.
std::string MutateBytes(std::string bytes, std::mt19937& rng) {
    // Half of the drawn bytes come from this table, the rest are any value; unlike Mutate, 0 can
    // be drawn, so ID3 data gains embedded zeros.
    static const unsigned char kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x7F, 0x80, 0xBF, 0xC2,
                                                 0xE4, 0xEF, 0xBB, 0xF0, 0xF5, 0xFE, 0xFF, 'T', 'I', '2'};
    // 1 to 6 edits; an insert repeats the byte 1 to 3 times, an erase removes up to 8 bytes and a
    // copy duplicates up to 24.
    int steps = 1 + rng() % 6;
    for (int i = 0; i < steps; i++) {
        size_t at = bytes.empty() ? 0 : rng() % (bytes.size() + 1);
        unsigned char b = rng() % 2 ? kInteresting[rng() % sizeof kInteresting] : (unsigned char)rng();
        switch (rng() % 4) {
        case 0:
            if (at < bytes.size())
                bytes[at] = (char)b;
            break;
        case 1:
            bytes.insert(at, 1 + rng() % 3, (char)b);
            break;
        case 2:
            if (at < bytes.size())
                bytes.erase(at, 1 + rng() % 8);
            break;
        default: {
            size_t from = bytes.empty() ? 0 : rng() % bytes.size();
            bytes.insert(at, bytes.substr(from, 1 + rng() % 24));
            break;
        }
        }
    }
    return bytes;
}

// ID3 bytes in an exact-size block, so that a read past the data leaves the block.
struct ExactSource {
    // A separate block of exactly size bytes, so a read past size lands outside it.
    unsigned char* bytes;
    size_t size;
    // Bytes read or skipped so far; ExactSkip can move it past size.
    size_t position;
    bool overlongRead;  // a read asked for more than a frame's payload buffer holds
    bool badDecode;     // a text handed over with fewer than 2 or more than 1024 bytes
};

// Read callback: copies up to count bytes from position and returns how many, 0 at or past the
// end, and flags any request larger than kId3MaxPayload.
size_t ExactRead(void* context, unsigned char* buffer, size_t count) {
    ExactSource* s = (ExactSource*)context;
    if (count > kId3MaxPayload)
        s->overlongRead = true;
    // The test guards the subtraction: after a skip past the end, position exceeds size and an
    // unsigned size - position would wrap to a huge count.
    size_t left = s->position < s->size ? s->size - s->position : 0;
    size_t n = count < left ? count : left;
    // With nothing to copy, memcpy is not called at all, so no pointer is formed from a position
    // past the block.
    if (n)
        memcpy(buffer, s->bytes + s->position, n);
    s->position += n;
    return n;
}

// Skip callback: it reports success every time and only moves position, so a skip can claim bytes
// the tag lacks; the next read then returns 0.
bool ExactSkip(void* context, uint32_t count) {
    ((ExactSource*)context)->position += count;
    return true;
}

// Decodes the UTF-16 encodings through the module and copies the others, as much as fits.
void ExactDecode(void* context, const unsigned char* payload, size_t count, char* value) {
    ExactSource* s = (ExactSource*)context;
    // The scanner must hand over an encoding byte plus at least one more and no more than the
    // payload buffer; a breach is only recorded and is asserted after the scan.
    if (count < 2 || count > kId3MaxPayload)
        s->badDecode = true;
    uint16_t units[kId3MaxTextUnits];
    // The first payload byte selects the encoding. When Id3Utf16Units returns no units, n is 0 and
    // the second loop copies raw bytes instead.
    size_t n = Id3Utf16Units(payload[0], payload + 1, count - 1, units);
    size_t length = 0;
    // Only units 1..0x7F are kept, so the value is ASCII, and length stops at kId3ValueSize - 1 to
    // leave room for the terminator.
    for (size_t i = 0; i < n && length < kId3ValueSize - 1; i++)
        if (units[i] > 0 && units[i] < 0x80)
            value[length++] = (char)units[i];
    // Runs only when no units came back; every non-zero byte after the encoding byte is copied as
    // it is.
    for (size_t i = 1; i < count && length < kId3ValueSize - 1 && n == 0; i++)
        if (payload[i])
            value[length++] = (char)payload[i];
    value[length] = '\0';
}

}  // namespace

// Alternates two seed tags by round and mutates each afresh for 20000 rounds. The scan must keep
// its reads and decodes in bounds and leave both names terminated.
TEST(MutatedInput, Id3Scan) {
    static const char kV3[] =
        "ID3\x03\0\0\0\0\0\x3A"
        "TPE1\0\0\0\x0F\0\0\x01\xFF\xFE" "A\0r\0t\0i\0s\0t\0"
        "TIT3\0\0\0\x04\0\0\0Sub"
        "TIT2\0\0\0\x09\0\0\x02\0T\0i\0t\0l"
        "\0\0\0\0";
    static const char kV4[] =
        "ID3\x04\0\0\0\0\x01\x20"
        "TXXX\0\0\x01\x00\0\0"
        "TPE1\0\0\0\x05\0\0\x03" "Abc";
    // sizeof - 1 drops the literal's own terminator but keeps its embedded zeros, which a
    // std::string built from a bare char pointer would cut at the first NUL. The second seed
    // appends 128 filler bytes and one more frame.
    const std::string seeds[] = {std::string(kV3, sizeof kV3 - 1),
                                 std::string(kV4, sizeof kV4 - 1) + std::string(128, 'x') +
                                     "TIT2" + std::string("\0\0\0\x03\0\0\0Hi", 9)};
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 20000; round++) {
        std::string tag = MutateBytes(seeds[round % 2], rng);
        // malloc(1) for an empty tag gives a real block to free; a memcpy of 0 bytes then copies
        // nothing.
        ExactSource source = {(unsigned char*)malloc(tag.size() ? tag.size() : 1), tag.size(), 0, false, false};
        memcpy(source.bytes, tag.data(), tag.size());
        // Both names start empty, so strlen below is valid even if the scan writes nothing.
        char artist[kId3ValueSize] = "", title[kId3ValueSize] = "";
        Id3Source id3 = {&source, ExactRead, ExactSkip, ExactDecode};
        ReadId3Names(&id3, artist, title);
        free(source.bytes);
        // The flags live in the ExactSource on the stack, so they stay readable after its bytes
        // are freed.
        ASSERT_FALSE(source.overlongRead) << "seed " << kSeed << " round " << round;
        ASSERT_FALSE(source.badDecode) << "seed " << kSeed << " round " << round;
        // A length below kId3ValueSize means a terminator was found inside the array.
        ASSERT_LT(strlen(artist), kId3ValueSize) << "seed " << kSeed << " round " << round;
        ASSERT_LT(strlen(title), kId3ValueSize) << "seed " << kSeed << " round " << round;
    }
}

// Random byte strings drawn from a small table. The detected encoding must agree with
// IsSidecarUtf8, and any UTF-16 text must convert to well-formed UTF-8.
TEST(MutatedInput, SidecarBytes) {
    static const unsigned char kBytes[] = {0x00, 0x00, '[', '0', ':', 'a', 0x80, 0xA0, 0xBF, 0xC2,
                                           0xC1, 0xE4, 0xED, 0xEF, 0xBB, 0xF0, 0xF4, 0xF5, 0xFE, 0xFF};
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 20000; round++) {
        // Sizes run 0..23; an empty block is still allocated as 1 byte but passed as size 0.
        size_t size = rng() % 24;
        unsigned char* bytes = (unsigned char*)malloc(size ? size : 1);
        for (size_t i = 0; i < size; i++)
            bytes[i] = kBytes[rng() % sizeof kBytes];
        // 99 is above any size drawn, so a detector that left offset unset would fail the next
        // assertion.
        size_t offset = 99;
        SidecarEncoding encoding = DetectSidecarEncoding(bytes, size, &offset);
        // The start offset must lie within the data; offset equal to size leaves nothing to
        // convert.
        ASSERT_LE(offset, size) << "seed " << kSeed << " round " << round;
        if (encoding == kSidecarUtf8) {
            ASSERT_TRUE(IsSidecarUtf8(bytes, size)) << "seed " << kSeed << " round " << round;
        }
        if (encoding == kSidecarCodePage936) {
            ASSERT_FALSE(IsSidecarUtf8(bytes, size)) << "seed " << kSeed << " round " << round;
        }
        if (encoding == kSidecarUtf16LeBom || encoding == kSidecarUtf16BeBom || encoding == kSidecarUtf16Le) {
            // Only the bytes after offset are converted; the big-endian flag is set for
            // kSidecarUtf16BeBom alone, so kSidecarUtf16Le is read little-endian.
            char* text = Utf16ToUtf8(bytes + offset, (uint32_t)(size - offset), encoding == kSidecarUtf16BeBom);
            // A null result is allowed here; only a returned text is checked.
            if (text) {
                ASSERT_TRUE(IsWellFormedUtf8((const unsigned char*)text)) << "seed " << kSeed << " round " << round;
            }
            free(text);
        }
        free(bytes);
    }
}

// 5000 random paths from a byte set with separators, spaces and non-ASCII bytes. One round in
// eight makes a path of 500 to 1199 bytes to overflow kTrackNameSize; the others make 0 to 23.
TEST(MutatedInput, TrackFileNames) {
    static const char kPathBytes[] = " -_./\\\tAb\xC3\xA9";
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 5000; round++) {
        std::string path;
        size_t length = rng() % 8 == 0 ? 500 + rng() % 700 : rng() % 24;
        for (size_t i = 0; i < length; i++)
            path += kPathBytes[rng() % (sizeof kPathBytes - 1)];
        char* exact = ExactCopy(path);
        TrackNameParts parts;
        // parts is not initialised first, so the test requires SplitTrackFileName to fill all
        // three fields, even for an empty path.
        SplitTrackFileName(exact, &parts);
        free(exact);
        // strnlen stops at kTrackNameSize, so a missing terminator is reported instead of read
        // beyond the field.
        for (const char* part : {parts.name, parts.left, parts.right}) {
            ASSERT_LT(strnlen(part, kTrackNameSize), kTrackNameSize) << "seed " << kSeed << " round " << round;
        }
        // left and right must each occur inside name, and name may hold no separator, so only the
        // last path component is split.
        ASSERT_NE(strstr(parts.name, parts.left), nullptr) << "seed " << kSeed << " round " << round;
        ASSERT_NE(strstr(parts.name, parts.right), nullptr) << "seed " << kSeed << " round " << round;
        ASSERT_EQ(strpbrk(parts.name, "/\\"), nullptr) << "seed " << kSeed << " round " << round;
    }
}

// Three duration texts mutated over digits, colon, dot, signs, an exponent letter and space.
TEST(MutatedInput, DurationTags) {
    const char* const seeds[] = {"00:00:05.000000000", "123456789:59:59.999999999999", "1:02:03"};
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 20000; round++) {
        std::string text = Mutate(seeds[round % 3], rng, "0123456789:.-+ e");
        char* exact = ExactCopy(text);
        // -1.0 means refused; any other result must be at least 0 and below 4e12. For example,
        // nine digits of hours, 999999999 × 3600, gives about 3.6e12 seconds.
        double seconds = ParseDurationTag(exact);
        free(exact);
        // Refused, or a length within what nine digits of hours make.
        ASSERT_TRUE(seconds == -1.0 || (seconds >= 0 && seconds < 4e12))
            << "seed " << kSeed << " round " << round << ": " << text << " -> " << seconds;
    }
}

// 20000 mutated LRC texts go through LooksLikeLrc and ParseLrcLines, and each parsed line must
// keep the rules the lyrics display relies on.
TEST(MutatedInput, LrcParser) {
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 20000; round++) {
        std::string lrc = Mutate(kLrcSeeds[round % (sizeof kLrcSeeds / sizeof *kLrcSeeds)], rng);
        char* text = ExactCopy(lrc);
        // The result is ignored; the call is there so the sanitizers watch it run on the
        // exact-size text.
        LooksLikeLrc(text);
        LyricLine* lines = nullptr;
        int count = ParseLrcLines(text, &lines);
        // The source is freed before the lines are examined, so each line must own its text.
        free(text);
        ASSERT_GE(count, 0) << "seed " << kSeed << " round " << round;
        // A count of 0 must come with a null array, and any line at all with a non-null one.
        ASSERT_EQ(count == 0, lines == nullptr) << "seed " << kSeed << " round " << round;
        for (int i = 0; i < count; i++) {
            const char* t = lines[i].text;
            size_t n = strlen(t);
            ASSERT_GE(lines[i].time, 0.0) << "seed " << kSeed << " round " << round;
            if (i > 0) {
                // Times must be in ascending order; equal times are allowed.
                ASSERT_LE(lines[i - 1].time, lines[i].time) << "seed " << kSeed << " round " << round;
            }
            // Each text must be non-empty, must not start or end with a space or tab, and must
            // hold no newline.
            ASSERT_GT(n, 0u) << "seed " << kSeed << " round " << round;
            ASSERT_TRUE(t[0] != ' ' && t[0] != '\t' && t[n - 1] != ' ' && t[n - 1] != '\t')
                << "seed " << kSeed << " round " << round << ": [" << t << "]";
            ASSERT_EQ(strchr(t, '\n'), nullptr) << "seed " << kSeed << " round " << round;
        }
        // Frees the texts and the array; the loop reaches here with a null array and 0 as well.
        FreeLyricLines(lines, count);
    }
}

// Random UTF-16 bytes, read in either byte order, must give well-formed UTF-8 or no text at all.
TEST(MutatedInput, Utf16ToUtf8) {
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 20000; round++) {
        // 0..39 bytes; an odd size leaves a trailing half unit.
        size_t size = rng() % 40;
        unsigned char* bytes = (unsigned char*)malloc(size ? size : 1);
        // Mostly surrogates, zeros and ASCII, so that pairs, lone halves and U+0000 all turn up.
        for (size_t i = 0; i + 1 < size; i += 2) {
            // The second byte of each pair comes from this table and the first is random.
            static const unsigned kHigh[] = {0x00, 0x00, 0x04, 0x20, 0xD8, 0xDB, 0xDC, 0xDF, 0xFE, 0xFF};
            bytes[i] = (unsigned char)rng();
            bytes[i + 1] = (unsigned char)kHigh[rng() % 10];
        }
        // An odd size leaves one byte after the last pair, and it is random.
        if (size % 2)
            bytes[size - 1] = (unsigned char)rng();
        // The same bytes are read in both orders, so in big-endian rounds the table bytes become
        // the low half of each unit.
        int bigEndian = rng() % 2;
        char* text = Utf16ToUtf8(bytes, (uint32_t)size, bigEndian);
        if (text) {
            ASSERT_TRUE(IsWellFormedUtf8((const unsigned char*)text)) << "seed " << kSeed << " round " << round;
        } else {
            // None only for nothing to convert or a first unit of U+0000.
            bool firstUnitZero = size >= 2 && bytes[0] == 0 && bytes[1] == 0;
            // No text is allowed only for fewer than 2 bytes, or for two leading zero bytes, which
            // read as U+0000 in either order.
            ASSERT_TRUE(size < 2 || firstUnitZero) << "seed " << kSeed << " round " << round;
        }
        free(text);
        free(bytes);
    }
}

// Each round makes three checks: a case-blind search against a model, a sidecar path built from a
// wide path, and redaction of a mutated URL.
TEST(MutatedInput, SearchesAndPaths) {
    std::mt19937 rng(kSeed);
    // sizeof - 1 drops the terminator; the last two bytes lie above 0x7F, which FoldedCopy leaves
    // unchanged, so a needle may hold only one of them.
    static const char kLetters[] = "aAbB`@\xC3\xA9";
    static const wchar_t kPathUnits[] = L"./\\a";
    for (int round = 0; round < 20000; round++) {
        std::string haystack, needle;
        for (size_t n = rng() % 12; n > 0; n--)
            haystack += kLetters[rng() % (sizeof kLetters - 1)];
        for (size_t n = rng() % 4; n > 0; n--)
            needle += kLetters[rng() % (sizeof kLetters - 1)];
        char* h = ExactCopy(haystack);
        char* n = ExactCopy(needle);
        // Model: an empty needle never matches; otherwise the folded haystack must contain the
        // folded needle. Example: haystack "aB@" and needle "b@" fold to "AB@" and "B@", a match.
        bool expected = !needle.empty() && FoldedCopy(haystack).find(FoldedCopy(needle)) != std::string::npos;
        ASSERT_EQ(FindNoCase(h, n), expected) << "seed " << kSeed << " round " << round;
        // ContainsNoCase is compared only for non-empty needles, so its result on an empty one is
        // not checked.
        if (!needle.empty()) {
            ASSERT_EQ(ContainsNoCase(h, n), expected) << "seed " << kSeed << " round " << round;
        }
        free(h);
        free(n);

        std::wstring path;
        for (size_t k = rng() % 10; k > 0; k--)
            path += kPathUnits[rng() % 4];
        // An exact-size wide copy with its terminator, for the same out-of-block check.
        wchar_t* exact = (wchar_t*)malloc((path.size() + 1) * sizeof(wchar_t));
        memcpy(exact, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
        wchar_t* sidecar = SidecarPathFromWide(exact);
        free(exact);
        ASSERT_NE(sidecar, nullptr);
        std::wstring result(sidecar);
        free(sidecar);
        // The result must end in ".lrc", and everything before that must be a prefix of the input,
        // so the conversion may only cut the path and append the extension.
        ASSERT_GE(result.size(), 4u);
        ASSERT_EQ(result.substr(result.size() - 4), L".lrc") << "seed " << kSeed << " round " << round;
        ASSERT_EQ(path.compare(0, result.size() - 4, result, 0, result.size() - 4), 0)
            << "seed " << kSeed << " round " << round;

        std::string url = Mutate("http://user:p@ss@host/a?b#c", rng);
        char* u = ExactCopy(url);
        // The only requirement here is that redaction stays inside the copy; the result is not
        // checked.
        RedactUrl(u, "?");
        free(u);
    }
}

namespace {

// Seeds: a chunked reply with a chunk extension, a length-framed reply followed by more bytes, a
// chunked reply whose size lines do not match their data, and a text with no status line.
const char* const kHttpSeeds[] = {
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nHello\r\n6;x=1\r\n world\r\n0\r\n\r\n",
    "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc\r\n\r\nd",
    "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\nFFFFFFFF\r\nab\r\n-1\r\nc",
    "0000000000000000000000000000001\r\nx\r\nchunked Transfer-Encoding",
};
// Bytes that shape the framing: line ends, colon, semicolon, space, minus, hex digits in both
// cases, and two letters outside hex.
const char kHttpAlphabet[] = "\r\n:; -0123456789abcdefABCDEFxz";

// The received bytes, handed over in blocks of random size, turned into the body.
char* BodyOf(const std::string& bytes, std::mt19937& rng) {
    // The response starts all zero and takes the blocks in order.
    HttpResponse response = {};
    for (size_t at = 0; at < bytes.size();) {
        // Blocks of 1 to 64 bytes, so a header line, a size line or the blank line can be split
        // across calls.
        size_t n = std::min(bytes.size() - at, (size_t)(1 + rng() % 64));
        if (!AppendHttpBlock(&response, bytes.data() + at, n))
            return nullptr;
        at += n;
    }
    // The body goes to the caller, who frees it.
    return TakeHttpBody(&response);
}

}  // namespace

// Any received bytes: the result stays inside the received data, and a response whose header
// block does not name the chunked coding gives exactly the text after the first blank line (all of
// it without one), whatever its body says.
TEST(MutatedInput, HttpResponses) {
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 20000; round++) {
        std::string bytes = Mutate(kHttpSeeds[round % 4], rng, kHttpAlphabet);
        // One round in eight gets a NUL inserted at a random place; the model treats it as the end
        // of the text.
        if (rng() % 8 == 0)
            bytes.insert(rng() % (bytes.size() + 1), 1, '\0');
        // An empty text is skipped, since BodyOf would append nothing and only TakeHttpBody would
        // run.
        if (bytes.empty())
            continue;
        char* body = BodyOf(bytes, rng);
        ASSERT_NE(body, nullptr) << "seed " << kSeed << " round " << round;
        ASSERT_LE(strlen(body), bytes.size()) << "seed " << kSeed << " round " << round;
        // The model text stops at the first NUL and is split at the first blank line; the header
        // is folded, so names match in any case.
        std::string text = bytes.substr(0, bytes.find('\0'));
        size_t blank = text.find("\r\n\r\n");
        std::string header = FoldedCopy(blank == std::string::npos ? "" : text.substr(0, blank));
        // Only replies that don't name the chunked coding get the exact check. Example: the second
        // seed must give "abc\r\n\r\nd", everything after the first blank line, the later blank
        // line included.
        if (header.find("TRANSFER-ENCODING") == std::string::npos || header.find("CHUNKED") == std::string::npos) {
            ASSERT_EQ(std::string(body), blank == std::string::npos ? text : text.substr(blank + 4))
                << "seed " << kSeed << " round " << round;
        }
        free(body);
    }
}

// Any payload without NUL, cut into chunks whose size lines come in every allowed form, decodes
// back to itself whatever the receive blocks are.
TEST(MutatedInput, ChunkedRoundTrip) {
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 5000; round++) {
        std::string payload;
        // Payload bytes are 1..255; one in four comes from CR, LF, '0' and 'a', so the data can
        // look like size lines and line ends.
        for (size_t n = rng() % 300; n > 0; n--)
            payload += (char)(rng() % 4 == 0 ? "\r\n0a"[rng() % 4] : 1 + rng() % 255);
        std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < payload.size();) {
            // Each chunk holds 1 to 80 bytes of the payload.
            size_t n = std::min(payload.size() - at, (size_t)(1 + rng() % 80));
            char size[32];
            // The size is written in hex, in lower or upper case at random.
            snprintf(size, sizeof size, rng() % 2 ? "%zx" : "%zX", n);
            // 0 to 23 - digits leading zeros are added, so a size line has at most 23 digits; a
            // size of "4f" gets up to 21 zeros.
            std::string line = std::string(rng() % (23 - strlen(size) + 1), '0') + size;
            if (rng() % 3 == 0)
                line += ";ext=" + std::to_string(rng() % 1000);
            bytes += line + "\r\n" + payload.substr(at, n) + "\r\n";
            at += n;
        }
        // The closing zero chunk comes in only half the rounds; the body must be complete either
        // way.
        if (rng() % 2)
            bytes += "0\r\n\r\n";
        char* body = BodyOf(bytes, rng);
        ASSERT_NE(body, nullptr);
        ASSERT_EQ(std::string(body), payload) << "seed " << kSeed << " round " << round;
        free(body);
    }
}

// Answer seeds with lrc elements carrying id, artist and title, including a negative id, an empty
// title, a subtitle attribute and attributes with no space between them.
const char* const kAnswerSeeds[] = {
    "<lrc id=\"5\" artist=\"Band\" title=\"Song\"></lrc><lrc id=\"7\" artist=\"x\" subtitle=\"y\" title=\"Song 2\">",
    "<result><lrc id=\"-1\" title=\"\"><lrc id=\"12x\"artist=\"ban\"title=\"song\"/></result>",
};
// Markup, quotes, equals, digits and the letters of the attribute names and seed words.
const char kAnswerAlphabet[] = "<>\"= lrcidtesaongBS0123456789-";

// The attribute lookup against a plain model, the candidate scan's results, and the log head.
TEST(MutatedInput, AddressesAndServiceAnswers) {
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 20000; round++) {
        std::string answer = Mutate(kAnswerSeeds[round % 2], rng, kAnswerAlphabet);
        char* a = ExactCopy(answer);
        double score;
        // The artist is empty when round % 3 is 0 and the title when round % 5 is 0, so empty
        // queries are scanned too.
        int id = PickLyricsCandidate(a, round % 3 ? "Band" : "", round % 5 ? "Song" : "", &score);
        // Either no candidate, with id -1 and score -1.0, or a positive id with one of the listed
        // scores.
        ASSERT_TRUE((id == -1 && score == -1.0) || (id > 0 && (score == 0 || score == 3 || score == 5 ||
                                                                score == 8 || score == 10 || score == 15)))
            << "seed " << kSeed << " round " << round << ": id " << id << " score " << score;

        const char* name = round % 2 ? "title" : "id";
        // Sizes of 1 to 8 within an array filled with '#', so a buffer left untouched stays
        // visible.
        int outSize = 1 + rng() % 8;
        char out[8];
        memset(out, '#', sizeof out);
        bool found = GetXmlAttribute(a, name, out, outSize);
        // Model: the first place where the name is followed by =" anywhere in the text, even at
        // the tail of a longer name such as subtitle.
        size_t at = answer.find(std::string(name) + "=\"");
        if (at == std::string::npos) {
            ASSERT_FALSE(found) << "seed " << kSeed << " round " << round;
            // With no match the buffer must be left untouched.
            ASSERT_EQ(out[0], '#') << "seed " << kSeed << " round " << round;
        } else {
            std::string value = answer.substr(at + strlen(name) + 2);
            // The value runs to the next quote or the end, cut to outSize - 1 bytes; outSize 3 and
            // title="Song" give "So". found must hold exactly for a non-empty value.
            value = value.substr(0, std::min(value.find('"'), (size_t)outSize - 1));
            ASSERT_EQ(std::string(out), value) << "seed " << kSeed << " round " << round;
            ASSERT_EQ(found, !value.empty()) << "seed " << kSeed << " round " << round;
        }

        char head[kLogHeadSize];
        // Whatever the answer holds, the head is at most 48 bytes, all printable ASCII.
        MakeLogHead(a, head);
        ASSERT_LE(strlen(head), 48u);
        for (const char* h = head; *h; h++)
            ASSERT_TRUE(*h >= 0x20 && *h <= 0x7E) << "seed " << kSeed << " round " << round;
        free(a);

        // Two URL seeds and an alphabet that can make or break the scheme, port, query and path.
        std::string url = Mutate(round % 2 ? "http://example.com:8080/lrc/?sh?Artist=61&Title=62" : "example.com/x",
                                 rng, ":/hHtTpPsx0123456789?. -");
        if (rng() % 16 == 0)
            url.insert(rng() % (url.size() + 1), std::string(rng() % 1200, rng() % 2 ? 'h' : '/'));
        char* u = ExactCopy(url);
        HttpAddress address;
        bool accepted = ParseHttpUrl(u, &address);
        free(u);
        // An https address must be refused; the checks below are not made for it.
        if (url.compare(0, 8, "https://") == 0) {
            ASSERT_FALSE(accepted);
            continue;
        }
        // The fields are read even for a refused URL, so they must stay within 255 and 1023
        // characters.
        ASSERT_LE(strlen(address.host), 255u) << "seed " << kSeed << " round " << round;
        ASSERT_LE(strlen(address.path), 1023u) << "seed " << kSeed << " round " << round;
        // The URL must be accepted exactly when host, a non-zero port and path are all set.
        ASSERT_EQ(accepted, address.host[0] && address.port != 0 && address.path[0])
            << "seed " << kSeed << " round " << round;
        char request[kHttpRequestSize];
        // The request is formatted even for a refused address; its returned length must equal
        // strlen, and it must end with the blank line.
        size_t length = FormatHttpRequest(&address, request);
        ASSERT_EQ(length, strlen(request));
        ASSERT_EQ(std::string(request).substr(length - 4), "\r\n\r\n") << "seed " << kSeed << " round " << round;
    }
}

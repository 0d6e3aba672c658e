// The byte rules of lyrics discovery on their own: the ID3v2 tag header, frame sizes and frame
// scan, the UTF-16 frame texts, and how sidecar bytes are recognised. Standard headers only;
// built into discovery_test under Wine and into the native sanitizer build.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "lyrics/id3v2.h"
#include "lyrics/sidecar_text.h"

namespace {

// ---- ID3v2 bytes written here -------------------------------------------------------------------

std::string Be32(uint32_t v) {
    // Most significant byte first, as v2.3 frame sizes are stored: 100001 becomes 00 01 86 A1.
    return {(char)(v >> 24), (char)(v >> 16 & 0xFF), (char)(v >> 8 & 0xFF), (char)(v & 0xFF)};
}

std::string Syncsafe32(uint32_t v) {
    // Seven bits per byte with the top bit clear, as tag sizes and v2.4 frame sizes are stored;
    // only the low 28 bits of v survive.
    return {(char)(v >> 21 & 0x7F), (char)(v >> 14 & 0x7F), (char)(v >> 7 & 0x7F), (char)(v & 0x7F)};
}

// A frame with its size written the way the major version reads it.
std::string Frame(int major, const char* id, const std::string& payload) {
    uint32_t size = (uint32_t)payload.size();
    // Ten-byte frame header: the four identifier bytes, the payload's size alone in the major
    // version's form, and two zero flag bytes; then the payload.
    return std::string(id, 4) + (major == 4 ? Syncsafe32(size) : Be32(size)) + std::string(2, '\0') + payload;
}

std::string Tag(int major, const std::string& frames, size_t padding = 0) {
    std::string body = frames + std::string(padding, '\0');
    // Ten-byte tag header: "ID3", the major version, a zero revision and zero flags, then the
    // syncsafe size of everything after the header, padding included.
    return std::string("ID3") + (char)major + '\0' + '\0' + Syncsafe32((uint32_t)body.size()) + body;
}

// A tag header whose size claims extra bytes beyond the frames given, which follow outside it.
std::string TagOfSize(int major, const std::string& frames, size_t extra) {
    // With extra 10 the tag's end falls exactly after the next ten-byte frame header; with 9 it
    // falls one byte short of it.
    return std::string("ID3") + (char)major + '\0' + '\0' + Syncsafe32((uint32_t)(frames.size() + extra)) + frames;
}

// Payload of a text frame in encoding 0: the encoding byte, then the text with no terminating NUL.
std::string Latin(const std::string& text) { return std::string(1, '\0') + text; }

std::string Utf16Le(const std::u16string& text, bool mark) {
    // FF FE is the little-endian byte order mark; each unit is then written low byte first.
    std::string bytes = mark ? "\xFF\xFE" : "";
    for (char16_t u : text) {
        bytes += (char)(u & 0xFF);
        bytes += (char)(u >> 8);
    }
    return bytes;
}

// The source over bytes in memory; a skip may pass the end, as a file seek may.
struct MemorySource {
    std::string bytes;
    // May run past bytes.size() after a skip; reads then return nothing.
    size_t position = 0;
    bool skipFails = false;
    // Largest count any read asked for, checked against kId3MaxPayload after every scan.
    size_t largestRead = 0;
};

// Copies up to count bytes from the current position and advances it, returning how many were
// copied; 0 marks the end.
size_t MemoryRead(void* context, unsigned char* buffer, size_t count) {
    MemorySource* m = (MemorySource*)context;
    if (count > m->largestRead)
        m->largestRead = count;
    // A position past the end leaves 0 bytes rather than letting the unsigned subtraction wrap.
    size_t left = m->position < m->bytes.size() ? m->bytes.size() - m->position : 0;
    size_t n = count < left ? count : left;
    memcpy(buffer, m->bytes.data() + m->position, n);
    m->position += n;
    return n;
}

bool MemorySkip(void* context, uint32_t count) {
    MemorySource* m = (MemorySource*)context;
    if (m->skipFails)
        return false;
    // Moves with no bound, as a file seek past the end may; the next read then returns 0.
    m->position += count;
    return true;
}

// Enough of a decoder to see which frame was taken: 8-bit and UTF-8 texts as their bytes, UTF-16
// texts with every unit above 0x7F as '?', each up to its first NUL.
void PlainDecode(void*, const unsigned char* payload, size_t count, char* value) {
    std::string text;
    // payload[0] is the frame's encoding byte; the text starts after it, hence count - 1.
    if (payload[0] == 1 || payload[0] == 2) {
        uint16_t units[kId3MaxTextUnits];
        size_t n = Id3Utf16Units(payload[0], payload + 1, count - 1, units);
        for (size_t i = 0; i < n && units[i]; i++)
            text += units[i] < 0x80 ? (char)units[i] : '?';
    } else if (payload[0] == 0 || payload[0] == 3) {
        text.assign((const char*)payload + 1, count - 1);
        // Cuts at the first NUL, so a terminator or anything after it is not part of the value.
        text.resize(strlen(text.c_str()));
    }
    // Bounded by kId3ValueSize, so a longer text is truncated and the value always ends in a NUL.
    snprintf(value, kId3ValueSize, "%s", text.c_str());
}

void Scan(MemorySource& m, std::string* artist, std::string* title) {
    // Start empty so a name no frame supplies comes back as an empty string.
    char a[kId3ValueSize] = "", t[kId3ValueSize] = "";
    Id3Source source = {&m, MemoryRead, MemorySkip, PlainDecode};
    ReadId3Names(&source, a, t);
    *artist = a;
    *title = t;
}

}  // namespace

// Each case is a file image scanned from position 0; besides the names found, every case checks
// that no read asked for more than kId3MaxPayload bytes, so a longer frame must be read in part
// and the rest skipped.
TEST(Id3Scan, FramesTakenAndWhereTheScanStops) {
    const std::string filler(300, 'f');  // 300 bytes: syncsafe 0x022C, big-endian 0x012C
    const std::string big(2000, 'x');
    // In the cut-short row the file keeps 10 + 10 + 4 bytes: tag header, frame header, then the
    // encoding byte and "Cut", so the artist is just what arrived.
    struct Case {
        const char* name;
        std::string bytes;
        // When set, every skip fails, so the rest of a long frame cannot be passed over.
        bool skipFails;
        std::string artist;
        std::string title;
    } cases[] = {
        {"v2.3: TPE1 in encoding 1 little-endian after FF FE, TIT2 in encoding 0",
         Tag(3, Frame(3, "TPE1", "\x01" + Utf16Le(u"Artist", true)) + Frame(3, "TIT2", Latin("Title"))), false,
         "Artist", "Title"},
        {"encoding 1 without a mark is little-endian", Tag(3, Frame(3, "TPE1", "\x01" + Utf16Le(u"LE", false))),
         false, "LE", ""},
        {"encoding 1 after FE FF and encoding 2 are big-endian",
         Tag(3, Frame(3, "TPE1", std::string("\x01\xFE\xFF\0B\0E", 7)) + Frame(3, "TIT2", std::string("\x02\0B\0E", 5))),
         false, "BE", "BE"},
        {"v2.4 frame sizes are syncsafe",
         Tag(4, Frame(4, "TXXX", filler) + Frame(4, "TPE1", Latin("A4")) + Frame(4, "TIT2", Latin("T4"))), false,
         "A4", "T4"},
        {"v2.3 frame sizes are big-endian",
         Tag(3, Frame(3, "TXXX", filler) + Frame(3, "TPE1", Latin("A3")) + Frame(3, "TIT2", Latin("T3"))), false,
         "A3", "T3"},
        {"v2.2 is not read", Tag(2, Frame(3, "TPE1", Latin("A")) + Frame(3, "TIT2", Latin("T"))), false, "", ""},
        {"v2.5 is not read", Tag(5, Frame(3, "TPE1", Latin("A"))), false, "", ""},
        {"another identifier", "ID4" + Tag(3, Frame(3, "TPE1", Latin("A"))).substr(3), false, "", ""},
        {"shorter than a tag header", "ID3\x03", false, "", ""},
        {"TIT3 before TIT2 gives the title",
         Tag(3, Frame(3, "TIT3", Latin("Sub")) + Frame(3, "TIT2", Latin("Main"))), false, "", "Sub"},
        {"a frame of size 0 ends the scan",
         Tag(3, Frame(3, "TIT2", Latin("T")) + Frame(3, "TXXX", "") + Frame(3, "TPE1", Latin("A"))), false, "",
         "T"},
        {"a frame above 100000 bytes ends the scan",
         Tag(3, Frame(3, "TIT2", Latin("T")) + "TXXX" + Be32(100001) + std::string(2, '\0') +
                    Frame(3, "TPE1", Latin("A"))),
         false, "", "T"},
        {"a frame of exactly 100000 bytes is skipped",
         Tag(3, Frame(3, "TXXX", std::string(100000, 'p')) + Frame(3, "TPE1", Latin("A"))), false, "A", ""},
        {"padding ends the scan", Tag(3, Frame(3, "TIT2", Latin("T")), 20) + Frame(3, "TPE1", Latin("A")), false,
         "", "T"},
        {"the tag's end ends the scan",
         Tag(3, Frame(3, "TIT2", Latin("T"))) + Frame(3, "TPE1", Latin("A")), false, "", "T"},
        {"a frame header that still fits inside the tag is read",
         TagOfSize(3, Frame(3, "TIT2", Latin("T")), 10) + Frame(3, "TPE1", Latin("A")), false, "A", "T"},
        {"a frame header one byte short of the tag's end is not",
         TagOfSize(3, Frame(3, "TIT2", Latin("T")), 9) + Frame(3, "TPE1", Latin("A")), false, "", "T"},
        {"tag size bytes are used whole (00 00 00 80 is 128)",
         std::string("ID3\x03\0\0\0\0\0\x80", 10) + Frame(3, "TPE1", Latin("A")) + std::string(200, '\0'), false,
         "A", ""},
        {"an empty text leaves the title open for a later frame",
         Tag(3, Frame(3, "TIT2", "\x01\xFF\xFE") + Frame(3, "TIT2", "\x01") + Frame(3, "TIT2", Latin("Second"))),
         false, "", "Second"},
        {"an unknown encoding gives no text",
         Tag(3, Frame(3, "TPE1", "\x04Four") + Frame(3, "TPE1", Latin("Plain"))), false, "Plain", ""},
        {"the first text of a kind wins",
         Tag(3, Frame(3, "TPE1", Latin("First")) + Frame(3, "TPE1", Latin("Second"))), false, "First", ""},
        {"a long frame is read in part and the rest skipped",
         Tag(3, Frame(3, "TIT2", Latin(big)) + Frame(3, "TPE1", Latin("After"))), false, "After",
         std::string(511, 'x')},
        {"a failed skip ends the scan",
         Tag(3, Frame(3, "TIT2", Latin(big)) + Frame(3, "TPE1", Latin("After"))), true, "", std::string(511, 'x')},
        {"a frame cut by the end of the file gives what was read",
         Tag(3, Frame(3, "TPE1", Latin("Cut short"))).substr(0, 10 + 10 + 4), false, "Cut", ""},
    };
    // A fresh source per case, so position and largestRead start at 0.
    for (const Case& c : cases) {
        MemorySource m;
        m.bytes = c.bytes;
        m.skipFails = c.skipFails;
        std::string artist, title;
        Scan(m, &artist, &title);
        EXPECT_EQ(artist, c.artist) << c.name;
        EXPECT_EQ(title, c.title) << c.name;
        EXPECT_LE(m.largestRead, kId3MaxPayload) << c.name;
    }
}

// Id3Utf16Units on its own: encoding 1 takes its byte order from a leading mark and drops it, else
// little-endian; encoding 2 is big-endian and keeps FE FF as a text unit; a trailing odd byte is
// dropped; encodings 0 and 3 yield no units.
TEST(Id3Scan, Utf16FrameTexts) {
    // 600 'a' units, low byte first with no mark: 1200 bytes, more than the 511 units the cut row
    // expects back.
    std::string longText;
    for (int i = 0; i < 600; i++)
        longText += std::string("a\0", 2);
    struct Case {
        const char* name;
        int encoding;
        std::string bytes;
        std::u16string units;
    } cases[] = {
        {"encoding 1, FF FE: little-endian, mark skipped", 1, std::string("\xFF\xFE\xE9\x00" "b\0", 6), u"\u00E9b"},
        {"encoding 1, FE FF: big-endian, mark skipped", 1, std::string("\xFE\xFF\x00\xE9\0b", 6), u"\u00E9b"},
        {"encoding 1 without a mark: little-endian", 1, std::string("\x41\x30" "c\0", 4), u"\u3041c"},
        {"encoding 1, only a mark", 1, "\xFF\xFE", u""},
        {"encoding 2: big-endian, a mark is text", 2, std::string("\xFE\xFF\x30\x41", 4), u"\uFEFF\u3041"},
        {"an odd last byte is ignored", 2, std::string("\0x\0", 3), u"x"},
        {"a single byte gives nothing", 1, "x", u""},
        {"cut at 511 units", 1, longText, std::u16string(511, u'a')},
        {"encoding 0 is not UTF-16", 0, std::string("a\0", 2), u""},
        {"encoding 3 is not UTF-16", 3, std::string("a\0", 2), u""},
    };
    for (const Case& c : cases) {
        uint16_t units[kId3MaxTextUnits];
        size_t n = Id3Utf16Units(c.encoding, (const unsigned char*)c.bytes.data(), c.bytes.size(), units);
        // Only the count returned is compared; each uint16_t unit converts to one char16_t.
        EXPECT_EQ(std::u16string(units, units + n), c.units) << c.name;
    }
}

// Rules tried in order: a three-byte UTF-8 mark, then FF FE, then FE FF, each with the offset just
// past it; then, at offset 0, UTF-16 little-endian when the input is not empty and holds no more
// non-zero bytes than zeros, UTF-8 when IsSidecarUtf8 passes it, code page 936 otherwise.
TEST(SidecarText, EncodingByTheFirstRuleThatApplies) {
    struct Case {
        const char* name;
        std::string bytes;
        SidecarEncoding encoding;
        // The six-byte UTF-16 row holds three zero bytes and three others, so it is UTF-16; "[0"
        // plus one zero byte holds fewer zeros and passes as UTF-8.
        size_t offset;
    } cases[] = {
        {"UTF-8 mark", "\xEF\xBB\xBF[00:01]x", kSidecarUtf8Bom, 3},
        {"UTF-8 mark and nothing else", "\xEF\xBB\xBF", kSidecarUtf8Bom, 3},
        {"two bytes of a UTF-8 mark are no mark", "\xEF\xBB", kSidecarCodePage936, 0},
        {"UTF-8 mark before bytes that are not UTF-8", "\xEF\xBB\xBF\xC4\xE3", kSidecarUtf8Bom, 3},
        {"UTF-16 little-endian mark", std::string("\xFF\xFE[\0", 4), kSidecarUtf16LeBom, 2},
        {"UTF-16 little-endian mark alone", "\xFF\xFE", kSidecarUtf16LeBom, 2},
        {"UTF-16 big-endian mark", std::string("\xFE\xFF\0[", 4), kSidecarUtf16BeBom, 2},
        {"UTF-16 without a mark: as many zeros as others", std::string("[\0" "0\0" "\x00\x4E", 6), kSidecarUtf16Le, 0},
        {"only zeros", std::string(4, '\0'), kSidecarUtf16Le, 0},
        {"fewer zeros than others: UTF-8 with a zero in it", std::string("[0\0", 3), kSidecarUtf8, 0},
        {"nothing at all is valid UTF-8", "", kSidecarUtf8, 0},
        {"UTF-8 without a mark", "[00:01]\xE4\xB8\x80 one", kSidecarUtf8, 0},
        {"GBK", "[00:01]\xC4\xE3\xBA\xC3 hi", kSidecarCodePage936, 0},
    };
    for (const Case& c : cases) {
        // Preset to 99 so a call that never writes the offset fails the check; every row expects
        // it written, 0 when no mark is found.
        size_t offset = 99;
        SidecarEncoding encoding =
            DetectSidecarEncoding((const unsigned char*)c.bytes.data(), c.bytes.size(), &offset);
        EXPECT_EQ(encoding, c.encoding) << c.name;
        EXPECT_EQ(offset, c.offset) << c.name;
    }
}

// Only byte ranges are judged, per the rows: C2 to DF take one continuation, E0 to EF two, F0 to
// F4 three, each 80 to BF; a stray continuation, C1, F5, FF, or a sequence cut by the end fails.
TEST(SidecarText, Utf8ValidityTest) {
    struct Case {
        const char* bytes;
        bool valid;
    } cases[] = {
        {"plain ASCII", true},
        {"\xC2\x80", true},
        {"\xDF\xBF", true},
        {"\xE4\xBD\xA0", true},
        {"\xE0\x80\x80", true},  // overlong, but the rule only looks at byte ranges
        {"\xED\xA0\x80", true},  // a surrogate, likewise
        {"\xF0\x90\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xC1\xBF", false},
        {"\xC2\x7F", false},
        {"\xC2\xC0", false},
        {"\x80", false},
        {"\xBF", false},
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"ok \xC2", false},
        {"\xE4\xBD", false},
        {"\xF0\x90\x80", false},
        {"\xC4\xE3\xBA\xC3", false},  // GBK
    };
    // strlen gives each length, so no row can hold a zero byte; PrintToString shows the bytes
    // escaped in a failure.
    for (const Case& c : cases)
        EXPECT_EQ(IsSidecarUtf8((const unsigned char*)c.bytes, strlen(c.bytes)), c.valid)
            << ::testing::PrintToString(std::string(c.bytes));
}

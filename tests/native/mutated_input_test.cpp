// Mutated and random inputs for the byte-level code, run under the sanitizers: nothing may read
// or write outside its blocks, leak, or overflow, and every result must keep the rules that its
// users rely on. A fixed seed keeps failures reproducible; the seed is named in every failure.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/text_util.h"
#include "lyrics/lrc.h"
#include "lyrics/lyrics_text.h"

namespace {

const unsigned kSeed = 20240611;

const char* const kLrcSeeds[] = {
    "[ti:Song]\n[ar:Someone]\n[00:12.34]Hello\n[00:15.00][01:02]Chorus\r\n",
    "[00:01]<00:01.50>Hel<00:02>lo\n[1:05]x\n[123:00.999]y\n",
    "[00:01][00:02][00:03][00:04][00:05][00:06][00:07][00:08][00:09][00:10][00:11][00:12][00:13]"
    "[00:14][00:15][00:16][00:17]Hi\n",
    "[00:12[00:13]Hello\n[00:12.34 Hello\n\t[00:01]x\n[00:05] \t\n[00:01]a < b > c\r\r\n",
};

// Bytes that matter to the parser, and now and then any other non-zero byte.
unsigned char RandomLrcByte(std::mt19937& rng) {
    static const char kAlphabet[] = "[]:.<> \t\r\n0123456789ab";
    if (rng() % 8 == 0)
        return (unsigned char)(1 + rng() % 255);
    return (unsigned char)kAlphabet[rng() % (sizeof kAlphabet - 1)];
}

std::string Mutate(std::string text, std::mt19937& rng) {
    int steps = 1 + rng() % 8;
    for (int i = 0; i < steps; i++) {
        size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (rng() % 4) {
        case 0:
            if (at < text.size())
                text[at] = (char)RandomLrcByte(rng);
            break;
        case 1:
            text.insert(at, 1, (char)RandomLrcByte(rng));
            break;
        case 2:
            if (at < text.size())
                text.erase(at, 1 + rng() % 4);
            break;
        default: {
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
    char* copy = (char*)malloc(text.size() + 1);
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Well-formed UTF-8 up to the terminator: no overlong form, no surrogate, nothing above U+10FFFF.
bool IsWellFormedUtf8(const unsigned char* s) {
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
            return false;
        }
        for (int i = 0; i < more; i++, s++) {
            if ((*s & 0xC0) != 0x80)
                return false;
            c = c << 6 | (*s & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
    }
    return true;
}

std::string FoldedCopy(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

}  // namespace

TEST(MutatedInput, LrcParser) {
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 20000; round++) {
        std::string lrc = Mutate(kLrcSeeds[round % (sizeof kLrcSeeds / sizeof *kLrcSeeds)], rng);
        char* text = ExactCopy(lrc);
        LooksLikeLrc(text);
        LyricLine* lines = nullptr;
        int count = ParseLrcLines(text, &lines);
        free(text);
        ASSERT_GE(count, 0) << "seed " << kSeed << " round " << round;
        ASSERT_EQ(count == 0, lines == nullptr) << "seed " << kSeed << " round " << round;
        for (int i = 0; i < count; i++) {
            const char* t = lines[i].text;
            size_t n = strlen(t);
            ASSERT_GE(lines[i].time, 0.0) << "seed " << kSeed << " round " << round;
            if (i > 0) {
                ASSERT_LE(lines[i - 1].time, lines[i].time) << "seed " << kSeed << " round " << round;
            }
            ASSERT_GT(n, 0u) << "seed " << kSeed << " round " << round;
            ASSERT_TRUE(t[0] != ' ' && t[0] != '\t' && t[n - 1] != ' ' && t[n - 1] != '\t')
                << "seed " << kSeed << " round " << round << ": [" << t << "]";
            ASSERT_EQ(strchr(t, '\n'), nullptr) << "seed " << kSeed << " round " << round;
        }
        FreeLyricLines(lines, count);
    }
}

TEST(MutatedInput, Utf16ToUtf8) {
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 20000; round++) {
        size_t size = rng() % 40;
        unsigned char* bytes = (unsigned char*)malloc(size ? size : 1);
        // Mostly surrogates, zeros and ASCII, so that pairs, lone halves and U+0000 all turn up.
        for (size_t i = 0; i + 1 < size; i += 2) {
            static const unsigned kHigh[] = {0x00, 0x00, 0x04, 0x20, 0xD8, 0xDB, 0xDC, 0xDF, 0xFE, 0xFF};
            bytes[i] = (unsigned char)rng();
            bytes[i + 1] = (unsigned char)kHigh[rng() % 10];
        }
        if (size % 2)
            bytes[size - 1] = (unsigned char)rng();
        int bigEndian = rng() % 2;
        char* text = Utf16ToUtf8(bytes, (uint32_t)size, bigEndian);
        if (text) {
            ASSERT_TRUE(IsWellFormedUtf8((const unsigned char*)text)) << "seed " << kSeed << " round " << round;
        } else {
            // None only for nothing to convert or a first unit of U+0000.
            bool firstUnitZero = size >= 2 && bytes[0] == 0 && bytes[1] == 0;
            ASSERT_TRUE(size < 2 || firstUnitZero) << "seed " << kSeed << " round " << round;
        }
        free(text);
        free(bytes);
    }
}

TEST(MutatedInput, SearchesAndPaths) {
    std::mt19937 rng(kSeed);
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
        bool expected = !needle.empty() && FoldedCopy(haystack).find(FoldedCopy(needle)) != std::string::npos;
        ASSERT_EQ(FindNoCase(h, n), expected) << "seed " << kSeed << " round " << round;
        if (!needle.empty()) {
            ASSERT_EQ(ContainsNoCase(h, n), expected) << "seed " << kSeed << " round " << round;
        }
        free(h);
        free(n);

        std::wstring path;
        for (size_t k = rng() % 10; k > 0; k--)
            path += kPathUnits[rng() % 4];
        wchar_t* exact = (wchar_t*)malloc((path.size() + 1) * sizeof(wchar_t));
        memcpy(exact, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
        wchar_t* sidecar = SidecarPathFromWide(exact);
        free(exact);
        ASSERT_NE(sidecar, nullptr);
        std::wstring result(sidecar);
        free(sidecar);
        ASSERT_GE(result.size(), 4u);
        ASSERT_EQ(result.substr(result.size() - 4), L".lrc") << "seed " << kSeed << " round " << round;
        ASSERT_EQ(path.compare(0, result.size() - 4, result, 0, result.size() - 4), 0)
            << "seed " << kSeed << " round " << round;

        std::string url = Mutate("http://user:p@ss@host/a?b#c", rng);
        char* u = ExactCopy(url);
        RedactUrl(u, "?");
        free(u);
    }
}

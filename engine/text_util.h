// Pure text helpers of the playback engine: the URL form written into log lines, bounded appends
// for the host's info texts (whose buffers come without a size), the source-resolution rule of
// the format record, the probe's acceptance rule, the PEM form of a certificate and the track
// length tag of Matroska files. Standard headers only, so they also build natively; no shared
// state.
#pragma once

#include <stddef.h>
#include <string>

// The path or URL as log lines show it: a URL ("scheme://") whose authority holds a user-info
// part ("user:password@") gets that part replaced by "***"; everything else is returned as it is.
// NULL gives the placeholder the caller names ("?" or "(null)").
std::string RedactUrl(const char* path, const char* nullText);

// True when the path names a URL, that is it holds "://".
bool IsUrl(const char* path);

// Appends printf-style text at *used inside out[0 .. size-1], cutting what does not fit; out
// stays terminated and *used never passes size - 1. size must be at least 1.
void AppendBounded(char* out, size_t size, size_t* used, const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(gnu_printf, 4, 5)))
#endif
    ;

// Longest codec or format name written into the info texts; longer names are cut.
static const int kInfoNameMax = 48;
// What GetShortInfo and GetGeneralInfo write at most, terminator included.
static const size_t kShortInfoSize = 128;
static const size_t kGeneralInfoSize = 320;

// Bytes per source sample reported to the host (1 to 4): from the raw bit count when it is above
// 0, else from the bytes per sample of the decoder's format (0 for an invalid format).
int SourceResolution(int bitsPerRawSample, int bytesPerSample);

// The probe's verdict: a format was found and it scored at least 25.
bool ProbeAccepts(bool formatFound, int score);

// The length of the ID3v2 tag that the bytes begin with, header and footer included, as FFmpeg's
// probe reckons it ("ID3", version and revision bytes other than FF, a syncsafe size whose bytes
// are all below 0x80, ten more bytes when flag 0x10 announces a footer); 0 when they begin with
// none. count is the number of bytes at hand (a header needs 10).
size_t Id3v2TagLength(const unsigned char* bytes, size_t count);

// One certificate in PEM form ("-----BEGIN CERTIFICATE-----", base64 lines of 64 characters,
// "-----END CERTIFICATE-----", each line ended by a line feed).
std::string CertificatePem(const unsigned char* der, size_t size);

// A track's length as Matroska's writers put it in its "DURATION" tag: "H:MM:SS" with any number
// of hour digits (up to 9) and an optional fraction of the second ("00:01:05.040000000"), in
// seconds; -1.0 for NULL or anything else.
double ParseDurationTag(const char* text);

// A whole decimal number of 1 to 15 digits and nothing else ("150749", as Matroska's statistics
// tags give counts and bit rates); -1.0 for NULL or anything else.
double ParseWholeNumber(const char* text);

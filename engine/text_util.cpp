/*
 * Implements the engine's pure text helpers: hiding URL user-info for log lines, bounded printf
 * appends, the source-resolution and probe rules, the ID3v2 tag length, PEM wrapping of DER bytes,
 * and the Matroska duration and count parsers. Each function works only on its arguments, so calls
 * need no order and share no state. The two parsers reject any malformed text whole with -1.0 and
 * never return a partial value.
 */
#include "engine/text_util.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

bool IsUrl(const char* path) {
    return path && strstr(path, "://") != NULL;
}

std::string RedactUrl(const char* path, const char* nullText) {
    if (!path)
        return nullText;
    const char* scheme = strstr(path, "://");
    if (!scheme)
        return path;
    const char* authority = scheme + 3;
    size_t authorityLength = strcspn(authority, "/?#");
    // The last '@' of the authority ends the user-info; a password may itself hold '@'.
    const char* at = NULL;
    for (const char* p = authority; p < authority + authorityLength; p++)
        if (*p == '@')
            at = p;
    if (!at)
        return path;
    std::string shown(path, (size_t)(authority - path));
    shown += "***";
    shown += at;
    return shown;
}

void AppendBounded(char* out, size_t size, size_t* used, const char* format, ...) {
    // Once the buffer is full, later calls only re-terminate it and pin *used, so appends after an
    // overflow are harmless.
    if (*used >= size - 1) {
        out[size - 1] = '\0';
        *used = size - 1;
        return;
    }
    va_list args;
    va_start(args, format);
    // vsnprintf returns the full length it wanted. With size 10, *used 5 and "abcdefg", n is 7:
    // four characters and a NUL fit, and *used becomes 12, clamped below to 9.
    int n = vsnprintf(out + *used, size - *used, format, args);
    va_end(args);
    if (n < 0) {
        out[*used] = '\0';
        return;
    }
    *used += (size_t)n;
    if (*used > size - 1)
        *used = size - 1;
}

int SourceResolution(int bitsPerRawSample, int bytesPerSample) {
    if (bitsPerRawSample > 0) {
        if (bitsPerRawSample <= 8)
            return 1;
        if (bitsPerRawSample <= 16)
            return 2;
        if (bitsPerRawSample <= 24)
            return 3;
        return 4;
    }
    // A bytesPerSample of 0 (invalid format) or 1 both give 1.
    if (bytesPerSample <= 1)
        return 1;
    if (bytesPerSample >= 4)
        return 4;
    return bytesPerSample;
}

bool ProbeAccepts(bool formatFound, int score) {
    return formatFound && score > 24;
}

size_t Id3v2TagLength(const unsigned char* bytes, size_t count) {
    if (count < 10 || memcmp(bytes, "ID3", 3) != 0 || bytes[3] == 0xFF || bytes[4] == 0xFF)
        return 0;
    if ((bytes[6] | bytes[7] | bytes[8] | bytes[9]) & 0x80)
        return 0;
    // Each syncsafe byte carries 7 bits. Bytes 00 00 02 01 give 2<<7|1 = 257, and the result is
    // 267 once the 10-byte header is added.
    size_t size = (size_t)bytes[6] << 21 | (size_t)bytes[7] << 14 | (size_t)bytes[8] << 7 | bytes[9];
    return size + 10 + (bytes[5] & 0x10 ? 10 : 0);
}

std::string CertificatePem(const unsigned char* der, size_t size) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body;
    body.reserve(size / 3 * 4 + 4);
    // Every 3 input bytes give 4 characters, and a short last group is padded with '='. Four bytes
    // therefore give 8 characters, the last two "==".
    for (size_t i = 0; i < size; i += 3) {
        unsigned v = (unsigned)der[i] << 16;
        if (i + 1 < size)
            v |= (unsigned)der[i + 1] << 8;
        if (i + 2 < size)
            v |= der[i + 2];
        body += kDigits[(v >> 18) & 63];
        body += kDigits[(v >> 12) & 63];
        body += i + 1 < size ? kDigits[(v >> 6) & 63] : '=';
        body += i + 2 < size ? kDigits[v & 63] : '=';
    }
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < body.size(); i += 64) {
        // On the last line, append takes only what is left when fewer than 64 characters remain.
        pem.append(body, i, 64);
        pem += '\n';
    }
    pem += "-----END CERTIFICATE-----\n";
    return pem;
}

// Reads exactly `count` digits at *at; -1 when they are not all there.
static long FixedDigits(const char** at, int count) {
    long value = 0;
    // On success *at ends just past the digits, ready for the caller's ':' check.
    for (int i = 0; i < count; i++, (*at)++) {
        if (**at < '0' || **at > '9')
            return -1;
        value = value * 10 + (**at - '0');
    }
    return value;
}

double ParseDurationTag(const char* text) {
    if (!text)
        return -1.0;
    const char* at = text;
    double hours = 0;
    int hourDigits = 0;
    for (; *at >= '0' && *at <= '9'; at++, hourDigits++) {
        if (hourDigits == 9)
            return -1.0;
        hours = hours * 10 + (*at - '0');
    }
    if (hourDigits == 0 || *at++ != ':')
        return -1.0;
    long minutes = FixedDigits(&at, 2);
    if (minutes < 0 || minutes > 59 || *at++ != ':')
        return -1.0;
    long seconds = FixedDigits(&at, 2);
    if (seconds < 0 || seconds > 59)
        return -1.0;
    double fraction = 0, scale = 0.1;
    if (*at == '.') {
        at++;
        if (*at < '0' || *at > '9')
            return -1.0;
        // Any number of fraction digits is accepted, each weighted a tenth of the one before.
        for (; *at >= '0' && *at <= '9'; at++, scale /= 10)
            fraction += (*at - '0') * scale;
    }
    if (*at != '\0')
        return -1.0;
    // "1:02:03.5" gives 3600 + 120 + 3 + 0.5 = 3723.5.
    return hours * 3600 + minutes * 60 + seconds + fraction;
}

double ParseWholeNumber(const char* text) {
    if (!text || !*text)
        return -1.0;
    double value = 0;
    int digits = 0;
    for (const char* at = text; *at; at++, digits++) {
        // Fifteen digits stay below 2^53, so the double holds the value exactly.
        if (*at < '0' || *at > '9' || digits == 15)
            return -1.0;
        value = value * 10 + (*at - '0');
    }
    return value;
}

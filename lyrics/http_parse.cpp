#include "lyrics/http_parse.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lyrics/lyrics_text.h"

static const char kHttpScheme[] = "http://";
static const char kHttpsScheme[] = "https://";
static const size_t kFirstCapacity = 4096;
static const size_t kChunkSizeLineMax = 23;


bool ParseHttpUrl(const char* url, HttpAddress* address) {
    const char* p = url;
    if (strncmp(p, kHttpScheme, sizeof kHttpScheme - 1) == 0)
        p += sizeof kHttpScheme - 1;
    else if (strncmp(p, kHttpsScheme, sizeof kHttpsScheme - 1) == 0)
        return false;

    // A host too long for its buffer ends where it is full; the rest reads as port or path.
    size_t hostLength = 0;
    while (*p && *p != '/' && *p != ':' && hostLength < kHttpHostSize - 1)
        address->host[hostLength++] = *p++;
    address->host[hostLength] = '\0';

    address->port = 80;
    if (*p == ':') {
        address->port = ReadDecimalSaturated(p + 1);
        while (*p && *p != '/')
            p++;
    }

    size_t pathLength = strlen(p);
    if (pathLength > kHttpPathSize - 1)
        pathLength = kHttpPathSize - 1;
    memcpy(address->path, p, pathLength);
    address->path[pathLength] = '\0';

    return hostLength > 0 && address->port != 0 && pathLength > 0;
}

size_t FormatHttpRequest(const HttpAddress* address, char* out) {
    int length = snprintf(out, kHttpRequestSize,
                          "GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\nUser-Agent: quenvo\r\n"
                          "Accept: */*\r\n\r\n",
                          address->path, address->host, address->port);
    if (length < 0)
        length = 0;
    return (size_t)length < kHttpRequestSize ? (size_t)length : kHttpRequestSize - 1;
}

bool AppendHttpBlock(HttpResponse* response, const char* block, size_t count) {
    size_t needed = response->size + count + 1;
    if (needed > response->capacity) {
        size_t capacity = response->capacity ? response->capacity * 2 : kFirstCapacity;
        while (capacity < needed)
            capacity *= 2;
        char* grown = (char*)realloc(response->data, capacity);
        if (!grown) {
            free(response->data);
            *response = HttpResponse();
            return false;
        }
        response->data = grown;
        response->capacity = capacity;
    }
    memcpy(response->data + response->size, block, count);
    response->size += count;
    response->data[response->size] = '\0';
    return true;
}

bool HttpResponseFull(const HttpResponse* response) {
    return response->size > kHttpResponseCap;
}

// The next CR LF from p, looked for only up to the text's end (its first NUL or the end of the
// data, whichever comes first); NULL when there is none.
static const char* FindLineEnd(const char* p, const char* end) {
    for (; p + 1 < end && *p; p++)
        if (p[0] == '\r' && p[1] == '\n')
            return p;
    return NULL;
}

// Decodes the chunks that begin at in, writing from out onwards; out never passes in, because
// every chunk's data are preceded by at least their size line's CR LF. Returns the output's end.
static char* DecodeChunks(char* out, const char* in, const char* end) {
    while (in < end && *in) {
        const char* lineEnd = FindLineEnd(in, end);
        if (!lineEnd)
            break;
        // Only the first 23 characters count, so a size line of 30 zeros reads as 0 and ends it.
        char sizeLine[kChunkSizeLineMax + 1];
        size_t lineLength = (size_t)(lineEnd - in);
        if (lineLength > kChunkSizeLineMax)
            lineLength = kChunkSizeLineMax;
        memcpy(sizeLine, in, lineLength);
        sizeLine[lineLength] = '\0';
        unsigned long declared = strtoul(sizeLine, NULL, 16);
        if (declared == 0)
            break;
        in = lineEnd + 2;
        // The server's number is only a claim: never take more than arrived.
        size_t remaining = (size_t)(end - in);
        size_t take = declared < remaining ? (size_t)declared : remaining;
        memmove(out, in, take);
        out += take;
        in += take;
        if (take < declared)
            break;
        if (end - in >= 2 && in[0] == '\r' && in[1] == '\n')
            in += 2;
    }
    return out;
}

char* TakeHttpBody(HttpResponse* response) {
    char* text = response->data;
    const char* end = text + response->size;
    *response = HttpResponse();

    char* headerEnd = strstr(text, "\r\n\r\n");
    const char* body = headerEnd ? headerEnd + 4 : text;
    // Only the header says how the body is coded: lyrics that happen to name the coding must not
    // make a plain body be read as chunks. Without a blank line there is no header.
    bool chunked = false;
    if (headerEnd) {
        *headerEnd = '\0';
        chunked = ContainsNoCase(text, "Transfer-Encoding") && ContainsNoCase(text, "chunked");
        *headerEnd = '\r';
    }
    if (chunked) {
        *DecodeChunks(text, body, end) = '\0';
    } else {
        memmove(text, body, strlen(body) + 1);
    }
    return text;
}

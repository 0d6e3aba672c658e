// The byte-level half of the HTTP client: splitting an "http://" address into host, port and
// path, the request text, the growing response buffer, and turning the received bytes into the
// body (header block cut off, chunked transfer coding undone in place). Standard headers only, so
// it also builds natively; no shared state, no lock, no log. The sockets are in
// lyrics/http_client.h.
#pragma once

#include <stddef.h>

// Buffer sizes of one request; the request buffer holds the longest request that the host and
// path limits allow, so the request is never cut.
static const size_t kHttpHostSize = 256;
static const size_t kHttpPathSize = 1024;
static const size_t kHttpRequestSize = 1400;
// Reading stops after the block that takes the total above this many bytes.
static const size_t kHttpResponseCap = 2097152;

// An address taken apart; every text is terminated.
struct HttpAddress {
    char host[kHttpHostSize];  // at most 255 characters
    int port;                  // as written after ':' (any int), 80 when none was given
    char path[kHttpPathSize];  // path and query as written, at most 1023 characters
};

// Splits a terminated address: "http://" (exactly so, lower case) is skipped, "https://" is
// refused, and anything else is read as if "http://" stood before it, so that another scheme
// reads as a host with an empty port. Returns false for "https://", an empty host, a port of 0 or
// an empty path; address is filled in either case, except for "https://".
bool ParseHttpUrl(const char* url, HttpAddress* address);

// Writes the GET request for the address into out (kHttpRequestSize bytes), terminated; returns
// the length of the request text.
size_t FormatHttpRequest(const HttpAddress* address, char* out);

// The bytes received so far with a NUL behind them; data is NULL until the first block. The
// block comes from malloc/realloc and is handed on by TakeHttpBody.
struct HttpResponse {
    char* data;
    size_t size;      // bytes received, the NUL behind them not counted
    size_t capacity;  // 0, 4096 or a doubling of it
};

// Appends count bytes and terminates. When the block can't grow, what was received is freed,
// the record is emptied and the result is false.
bool AppendHttpBlock(HttpResponse* response, const char* block, size_t count);

// True once the received total is above kHttpResponseCap.
bool HttpResponseFull(const HttpResponse* response);

// Turns a non-empty response into the result in the same block: the body (after the first
// "\r\n\r\n", or all of it when there is none), chunk-decoded when the header block (up to that
// blank line) names both "Transfer-Encoding" and "chunked", moved to the start and terminated.
// The caller owns the returned block (free()); the record is emptied.
char* TakeHttpBody(HttpResponse* response);

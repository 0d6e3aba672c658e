// The HTTP client's byte-level code on its own: addresses taken apart, the request text, the
// growth and cap of the response buffer, and received bytes turned into the body (header block
// cut, chunked coding undone). Standard headers only; built into http_client_test under Wine and
// into the native sanitizer build.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lyrics/http_parse.h"

namespace {

// The request that FormatHttpRequest must write for a path, host and port.
std::string ExpectedRequest(const std::string& path, const std::string& host, int port) {
    // The Host field always carries ":port", even for 80, and the header order is fixed.
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
           "\r\nConnection: close\r\nUser-Agent: quenvo\r\nAccept: */*\r\n\r\n";
}

// Received bytes, handed over in blocks of the given size, turned into the body. The body is
// read up to the first NUL, as callers see it.
std::string Body(const std::string& received, size_t blockSize = 4096) {
    // The response starts zeroed, as AppendHttpBlock's first call expects.
    HttpResponse response = {};
    for (size_t at = 0; at < received.size(); at += blockSize)
        EXPECT_TRUE(AppendHttpBlock(&response, received.data() + at, std::min(blockSize, received.size() - at)));
    char* body = TakeHttpBody(&response);
    // TakeHttpBody hands over the buffer and clears data, so only the returned pointer is freed.
    EXPECT_EQ(response.data, nullptr);
    std::string text(body);
    free(body);
    return text;
}

// 300 letters with no path, longer than the host field can hold.
const std::string kLetters300(300, 'h');

}  // namespace

TEST(ParseHttpUrl, Table) {
    const std::string longHost = std::string(255, 'h');
    const std::string longPath = "/" + std::string(1099, 'p');
    struct Case {
        const char* name;
        std::string url;
        bool accepted;
        std::string host;
        int port;
        std::string path;
    } cases[] = {
        {"root", "http://example.com/", true, "example.com", 80, "/"},
        {"port, path and query kept as written", "http://example.com:8080/lrc/?sh?Artist=61&Title=%20x", true,
         "example.com", 8080, "/lrc/?sh?Artist=61&Title=%20x"},
        {"no scheme", "example.com/x", true, "example.com", 80, "/x"},
        {"no scheme with a port", "localhost:81/x", true, "localhost", 81, "/x"},
        {"port read as atoi reads it", "http://h: 81x/p", true, "h", 81, "/p"},
        {"negative port", "http://h:-5/p", true, "h", -5, "/p"},
        {"port beyond int saturates", "http://h:99999999999/p", true, "h", INT_MAX, "/p"},
        {"upper-case scheme reads as host and empty port", "HTTP://example.com/x", false, "HTTP", 0, "//example.com/x"},
        {"other scheme reads as host and empty port", "ftp://example.com/x", false, "ftp", 0, "//example.com/x"},
        {"end after the host", "http://example.com", false, "example.com", 80, ""},
        {"end after the port", "http://example.com:8080", false, "example.com", 8080, ""},
        {"query right after the port", "http://example.com:8080?q=1", false, "example.com", 8080, ""},
        {"port 0", "http://example.com:0/", false, "example.com", 0, "/"},
        {"':' then '/'", "http://example.com:/x", false, "example.com", 0, "/x"},
        {"empty host", "http:///x", false, "", 80, "/x"},
        {"empty address", "", false, "", 80, ""},
        {"300-letter host: its 256th letter starts the path", "http://" + kLetters300, true, longHost, 80,
         std::string(45, 'h')},
        {"255-letter host then a port", "http://" + longHost + ":81/x", true, longHost, 81, "/x"},
        {"256-letter host then a port", "http://" + longHost + "h:81/x", true, longHost, 80, "h:81/x"},
        {"1100-character path cut to 1023", "http://h" + longPath, true, "h", 80, longPath.substr(0, 1023)},
    };
    for (const Case& c : cases) {
        HttpAddress address;
        // The 0x55 fill makes any field left unwritten show as a mismatch instead of passing on a
        // lucky zero.
        memset(&address, 0x55, sizeof address);  // every field must be written
        EXPECT_EQ(ParseHttpUrl(c.url.c_str(), &address), c.accepted) << c.name;
        EXPECT_EQ(std::string(address.host), c.host) << c.name;
        EXPECT_EQ(address.port, c.port) << c.name;
        EXPECT_EQ(std::string(address.path), c.path) << c.name;
    }
    HttpAddress address = {};
    EXPECT_FALSE(ParseHttpUrl("https://example.com/", &address));
}

// The last case is the longest request: 4 + 1023 + 11 + 6 + 255 + 1 + 11 ("-2147483648") + 21 + 20
// + 13 + 2 = 1367 characters. kHttpRequestSize must therefore hold at least 1368 bytes with the
// NUL.
TEST(FormatHttpRequest, HostFieldAlwaysCarriesThePort) {
    struct Case {
        std::string host;
        int port;
        std::string path;
    } cases[] = {
        {"example.com", 80, "/"},
        {"example.com", 8080, "/lrc/?dl?Id=7&Code=1"},
        {"h", -5, "/p"},
        {std::string(255, 'h'), INT_MIN, std::string(1023, 'p')},  // the longest request: never cut
    };
    for (const Case& c : cases) {
        HttpAddress address = {};
        strcpy(address.host, c.host.c_str());
        address.port = c.port;
        strcpy(address.path, c.path.c_str());
        char out[kHttpRequestSize];
        size_t length = FormatHttpRequest(&address, out);
        std::string expected = ExpectedRequest(c.path, c.host, c.port);
        EXPECT_EQ(std::string(out), expected) << c.host.substr(0, 20) << ":" << c.port;
        EXPECT_EQ(length, expected.size()) << c.host.substr(0, 20) << ":" << c.port;
    }
}

// Capacity must exceed size by one for the closing NUL. The first allocation is 4096 and it
// doubles from there: 4096 bytes need 8192, and 1 + 10000 = 10001 bytes need 16384. Full means
// more than 2097152 bytes, and the block that passes the cap is still accepted.
TEST(HttpResponse, GrowsByDoublingAndStopsAfterTheBlockThatPassesTheCap) {
    struct Case {
        const char* name;
        std::vector<size_t> blocks;
        std::vector<size_t> capacities;  // after each block
        std::vector<bool> full;          // after each block
    } cases[] = {
        {"first block", {1}, {4096}, {false}},
        {"a full block needs room for the NUL", {4096}, {8192}, {false}},
        {"doubled until it suffices", {1, 10000}, {4096, 16384}, {false, false}},
        {"exactly the cap is not full", {2097152}, {4194304}, {false}},
        {"one byte over the cap is full", {2097152, 1}, {4194304, 4194304}, {false, true}},
    };
    for (const Case& c : cases) {
        HttpResponse response = {};
        std::string expected;
        for (size_t i = 0; i < c.blocks.size(); i++) {
            // Each block holds a different letter, so the memcmp below also checks their order.
            std::string block(c.blocks[i], (char)('a' + i));
            ASSERT_TRUE(AppendHttpBlock(&response, block.data(), block.size())) << c.name;
            expected += block;
            EXPECT_EQ(response.capacity, c.capacities[i]) << c.name << ", block " << i;
            EXPECT_EQ(HttpResponseFull(&response), c.full[i]) << c.name << ", block " << i;
        }
        ASSERT_EQ(response.size, expected.size()) << c.name;
        EXPECT_EQ(memcmp(response.data, expected.data(), expected.size()), 0) << c.name;
        EXPECT_EQ(response.data[response.size], '\0') << c.name;
        free(response.data);
    }

    // Whole receive blocks: the 513th is the first that takes the total above 2 MiB.
    HttpResponse response = {};
    std::string block(4096, 'x');
    int blocks = 0;
    while (!HttpResponseFull(&response)) {
        ASSERT_TRUE(AppendHttpBlock(&response, block.data(), block.size()));
        blocks++;
    }
    EXPECT_EQ(blocks, 513);
    EXPECT_EQ(response.size, 2101248u);
    free(response.data);
}

// The header block ends at the first "\r\n\r\n"; without one the whole text comes back. Chunked
// decoding happens only when a header line says so, in any letter case. A size line is read as
// hexadecimal for at most 23 characters: 22 zeros and a '5' give 5, while 30 zeros read as 0 and
// end the body. A size that is too large, negative or past every integer takes whatever arrived.
TEST(TakeHttpBody, Table) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string received;
        std::string body;
    } cases[] = {
        {"no header block: everything", ok + "Content-Type: text/plain\r\n", ok + "Content-Type: text/plain\r\n"},
        {"error status: its body", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n", "not here\n"},
        {"header block only: empty", ok + "Content-Length: 0\r\n\r\n", ""},
        {"the first blank line ends the header", ok + "\r\nbody\r\n\r\nmore", "body\r\n\r\nmore"},
        {"a NUL ends the received text", ok + std::string("\0\r\n\r\nbody", 9), ok},
        {"chunks 5, 6 and 0", chunked + "5\r\nHello\r\n6\r\n world\r\n0\r\n\r\n", "Hello world"},
        {"header names in any case", ok + "transfer-encoding: CHUNKED\r\n\r\n5\r\nHello\r\n0\r\n\r\n", "Hello"},
        {"extension after ';'", chunked + "5;name=value\r\nHello\r\n0\r\n\r\n", "Hello"},
        {"upper-case hexadecimal size", chunked + "B\r\nHello world\r\n0\r\n\r\n", "Hello world"},
        {"22 zeros and a digit fit the 23 characters", chunked + std::string(22, '0') + "5\r\nHello\r\n0\r\n\r\n",
         "Hello"},
        {"30 zeros: only zeros are read", chunked + std::string(30, '0') + "5\r\nHello\r\n0\r\n\r\n", ""},
        {"no size number ends it", chunked + "zz\r\nHello\r\n", ""},
        {"chunk longer than what arrived", chunked + "5\r\nHello\r\n10\r\nabc", "Helloabc"},
        {"negative size takes what arrived", chunked + "-1\r\nabc", "abc"},
        {"size beyond every integer takes what arrived", chunked + "FFFFFFFFFFFFFFFFFFFF\r\nabc", "abc"},
        {"data without CR LF: the next size line starts right there",
         chunked + "5\r\nHello6\r\n world\r\n0\r\n\r\n", "Hello world"},
        {"size line without its CR LF ends it", chunked + "5\r\nHello\r\n6", "Hello"},
        {"trailer fields are ignored", chunked + "5\r\nHello\r\n0\r\nX-Trailer: 1\r\n\r\n", "Hello"},
        {"chunked body without a last chunk", chunked + "5\r\nHello\r\n", "Hello"},
        // Only the header block says how the body is coded.
        {"a plain body naming both words stays as it is",
         ok + "Content-Length: 40\r\n\r\n[00:01]abc\r\n[00:02]Transfer-Encoding: chunked",
         "[00:01]abc\r\n[00:02]Transfer-Encoding: chunked"},
        {"one word in the header, the other in the body", ok + "Transfer-Encoding: identity\r\n\r\n5\r\nchunked",
         "5\r\nchunked"},
        {"no blank line: no header, nothing decoded", chunked.substr(0, chunked.size() - 2) + "5\r\nHello\r\n",
         chunked.substr(0, chunked.size() - 2) + "5\r\nHello\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Body(c.received), c.body) << c.name;
        // Delivered one byte per block the buffer grows through every step; same result.
        EXPECT_EQ(Body(c.received, 1), c.body) << c.name << ", byte by byte";
    }
}

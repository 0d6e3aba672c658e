// HttpGet against a scripted server on 127.0.0.1: the request it really sends, and what it makes
// of whole, chunked, oversized, empty, reset and stalled answers.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lyrics/http_client.h"
#include "test_http_server.h"

namespace {

const char kOk[] = "HTTP/1.1 200 OK\r\n";

std::string ExpectedRequest(const std::string& path, const std::string& host, unsigned short port) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
           "\r\nConnection: close\r\nUser-Agent: quenvo\r\nAccept: */*\r\n\r\n";
}

std::string WithPort(std::string text, unsigned short port) {
    size_t at = text.find("{port}");
    if (at != std::string::npos)
        text.replace(at, 6, std::to_string(port));
    return text;
}

// HttpGet's result as a value; nullopt stands for no result.
std::optional<std::string> Fetch(const std::string& url) {
    char* body = HttpGet(url.c_str());
    if (!body)
        return std::nullopt;
    std::string text(body);
    free(body);
    return text;
}

std::string Shown(const std::optional<std::string>& result) {
    return result ? "\"" + *result + "\"" : "(no result)";
}

struct Case {
    const char* name;
    const char* url;  // "{port}" stands for the server's port
    ServerReply reply;
    const char* path;  // the request's path; NULL when no connection may be made
    const char* host;  // as the Host field must carry it
    std::optional<std::string> result;
};

void RunCase(const Case& c, unsigned short port = 0) {
    TestHttpServer server([&](const std::string&) { return c.reply; }, port);
    // Port 80 is privileged on most systems.
    if (!server.Listening() && port != 0)
        GTEST_SKIP() << "port " << port << " can't be bound here";
    ASSERT_TRUE(server.Listening()) << c.name;
    std::optional<std::string> result = Fetch(WithPort(c.url, server.Port()));
    server.Stop();
    EXPECT_EQ(Shown(result), Shown(c.result)) << c.name;
    std::vector<std::string> expected;
    if (c.path)
        expected.push_back(ExpectedRequest(c.path, c.host, server.Port()));
    EXPECT_EQ(server.Requests(), expected) << c.name;
}

class HttpGetTest : public ::testing::Test {
protected:
    // For the test's own server; HttpGet starts the library for itself.
    static void SetUpTestSuite() {
        WSADATA data;
        WSAStartup(0x0202, &data);
    }
    static void TearDownTestSuite() { WSACleanup(); }
};

}  // namespace

TEST_F(HttpGetTest, RequestsAndAnswers) {
    const std::string ok = kOk;
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const Case cases[] = {
        {"root path", "http://127.0.0.1:{port}/", {{ok + "Content-Length: 5\r\n\r\nhello"}}, "/", "127.0.0.1", "hello"},
        {"path and query go out unchanged; an error status gives its body",
         "http://127.0.0.1:{port}/lrc/?sh?Artist=6100&Title=%20x",
         {{"HTTP/1.1 404 Not Found\r\n\r\nmissing\n"}}, "/lrc/?sh?Artist=6100&Title=%20x", "127.0.0.1", "missing\n"},
        {"no scheme, the name resolved", "localhost:{port}/x", {{ok + "\r\nbody"}}, "/x", "localhost", "body"},
        {"chunked over several blocks", "http://127.0.0.1:{port}/c",
         {{chunked + "5\r\nHel", "lo\r\n6\r\n world\r\n", "0\r\n\r\n"}}, "/c", "127.0.0.1", "Hello world"},
        {"no header block: everything", "http://127.0.0.1:{port}/p", {{"plain ", "words"}}, "/p", "127.0.0.1",
         "plain words"},
        {"header block only: empty text", "http://127.0.0.1:{port}/e", {{ok + "Content-Length: 0\r\n\r\n"}}, "/e",
         "127.0.0.1", ""},
        {"reset after the header: what arrived", "http://127.0.0.1:{port}/r",
         {{ok + "Content-Length: 50\r\n\r\npartial"}, ServerReply::kReset}, "/r", "127.0.0.1", "partial"},
        {"closed without data", "http://127.0.0.1:{port}/n", {}, "/n", "127.0.0.1", std::nullopt},
        {"reset without data", "http://127.0.0.1:{port}/n", {{}, ServerReply::kReset}, "/n", "127.0.0.1",
         std::nullopt},
        {"https is refused before any connection", "https://127.0.0.1:{port}/", {{ok + "\r\nx"}}, NULL, NULL,
         std::nullopt},
        {"upper-case scheme is refused", "HTTP://127.0.0.1:{port}/", {{ok + "\r\nx"}}, NULL, NULL, std::nullopt},
        {"no path after the port", "http://127.0.0.1:{port}", {{ok + "\r\nx"}}, NULL, NULL, std::nullopt},
        {"query without a path", "http://127.0.0.1:{port}?x=1", {{ok + "\r\nx"}}, NULL, NULL, std::nullopt},
    };
    for (const Case& c : cases)
        RunCase(c);
}

// An address without scheme and port goes to port 80, and the Host field still names the port.
TEST_F(HttpGetTest, DefaultPortIs80) {
    RunCase({"default port", "127.0.0.1/lyrics?x=1", {{std::string(kOk) + "\r\nok"}}, "/lyrics?x=1", "127.0.0.1",
             "ok"},
            80);
}

TEST_F(HttpGetTest, StopsAfterTheBlockThatPassesTwoMebibytes) {
    const std::string header = std::string(kOk) + "\r\n";
    std::string body(3 << 20, '\0');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (char)('a' + i % 26 + (i / 26 % 2) * ('A' - 'a'));
    TestHttpServer server([&](const std::string&) { return ServerReply{{header, body}}; });
    ASSERT_TRUE(server.Listening());
    std::optional<std::string> result = Fetch(WithPort("http://127.0.0.1:{port}/big", server.Port()));
    server.Stop();
    ASSERT_TRUE(result.has_value());
    // The received total lies above the cap by less than one receive block.
    size_t total = header.size() + result->size();
    EXPECT_GT(total, 2097152u);
    EXPECT_LE(total, 2097152u + 4096u);
    EXPECT_TRUE(*result == body.substr(0, result->size())) << "the body's first bytes in order";
}

// The one slow test: the receive time-out is 8 seconds and there is no shorter way to reach it.
TEST_F(HttpGetTest, HeaderThenStallGivesAnEmptyTextAfterTheTimeout) {
    TestHttpServer server([](const std::string&) {
        return ServerReply{{std::string(kOk) + "Content-Length: 100\r\n\r\n"}, ServerReply::kStall};
    });
    ASSERT_TRUE(server.Listening());
    DWORD start = GetTickCount();
    std::optional<std::string> result = Fetch(WithPort("http://127.0.0.1:{port}/stall", server.Port()));
    DWORD elapsed = GetTickCount() - start;
    server.Stop();
    EXPECT_EQ(Shown(result), "\"\"");
    EXPECT_GE(elapsed, 7500u);
    EXPECT_LT(elapsed, 20000u);
}

// Several fetch threads at once, each with its own answer.
TEST_F(HttpGetTest, ConcurrentCallsEachGetTheirOwnAnswer) {
    TestHttpServer server([](const std::string& request) {
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        return ServerReply{{std::string(kOk) + "\r\nanswer for " + path}};
    });
    ASSERT_TRUE(server.Listening());
    std::optional<std::string> results[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] {
            results[i] = Fetch(WithPort("http://127.0.0.1:{port}/t" + std::to_string(i), server.Port()));
        });
    for (std::thread& t : threads)
        t.join();
    server.Stop();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Shown(results[i]), "\"answer for /t" + std::to_string(i) + "\"") << i;
}

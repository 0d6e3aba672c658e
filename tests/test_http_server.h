// A scripted HTTP server on 127.0.0.1 for the tests of the HTTP and lyrics service clients. It
// runs on a thread of its own and serves one connection at a time: it reads the request up to its
// blank line, records it, and answers with the reply that the handler picks for it. The test
// program starts the socket library itself (WSAStartup) before it makes a server.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ServerReply {
    enum Ending {
        kClose,  // close normally once everything is sent
        kReset,  // send, wait a moment, then reset the connection
        kStall,  // send, then hold the connection open until the client closes it
    };
    std::vector<std::string> pieces;  // sent one after another, with a short pause between them
    Ending ending = kClose;
};

class TestHttpServer {
public:
    // port 0 picks an ephemeral port. When the port can't be bound, Listening() is false.
    TestHttpServer(std::function<ServerReply(const std::string& request)> handler, unsigned short port = 0);
    ~TestHttpServer();

    bool Listening() const { return listener_ != INVALID_SOCKET; }
    unsigned short Port() const { return port_; }

    // Serves what is already waiting, then stops; Requests() is complete afterwards.
    void Stop();

    // Every request received so far in order, up to and including its blank line; a connection
    // that sent nothing counts as an empty request.
    std::vector<std::string> Requests();

private:
    void Run();
    void Serve(SOCKET client);

    std::function<ServerReply(const std::string&)> handler_;
    SOCKET listener_ = INVALID_SOCKET;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;  // under mutex_
    std::thread thread_;
};

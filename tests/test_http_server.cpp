/*
 * Runs a loopback HTTP server on a background thread so tests can script replies. The constructor
 * binds and listens, learns the real port, and only then starts Run. Run polls for connections and
 * hands each one to Serve, one at a time. Serve reads a request up to its blank line, records it
 * under mutex_ for Requests(), sends the handler's pieces, and ends the connection as the reply
 * asks. Stop joins the thread before it closes the listener.
 */
#include "test_http_server.h"

#include <algorithm>

TestHttpServer::TestHttpServer(std::function<ServerReply(const std::string&)> handler, unsigned short port)
    : handler_(std::move(handler)) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // getsockname reads length as the buffer size and rewrites address with the bound port, which
    // is how port 0 turns into the real ephemeral port.
    int length = sizeof address;
    if (s == INVALID_SOCKET || bind(s, (sockaddr*)&address, sizeof address) != 0 || listen(s, 16) != 0 ||
        getsockname(s, (sockaddr*)&address, &length) != 0) {
        if (s != INVALID_SOCKET)
            closesocket(s);
        // On any failure no thread is started and listener_ stays invalid, so Listening() is false
        // and Stop only sets stop_.
        return;
    }
    listener_ = s;
    port_ = ntohs(address.sin_port);
    // The thread starts last, after listener_ and port_ are set, so Run never sees them unset.
    thread_ = std::thread(&TestHttpServer::Run, this);
}

TestHttpServer::~TestHttpServer() {
    Stop();
}

void TestHttpServer::Stop() {
    stop_ = true;
    // Joining before closing the listener keeps Run from selecting on a closed socket.
    if (thread_.joinable())
        thread_.join();
    if (listener_ != INVALID_SOCKET) {
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
    }
}

std::vector<std::string> TestHttpServer::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TestHttpServer::Run() {
    for (;;) {
        // Once stopping, a last look without waiting serves a connection already made.
        bool stopping = stop_;
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener_, &ready);
        // 20000 microseconds is 20 ms, so a Stop is noticed within about one wait.
        timeval wait = {0, stopping ? 0 : 20000};
        // Only the listener is in the set, so 1 means it is ready; 0 is a timeout and -1 an error.
        if (select(0, &ready, NULL, NULL, &wait) == 1) {
            SOCKET client = accept(listener_, NULL, NULL);
            if (client != INVALID_SOCKET)
                Serve(client);
        } else if (stopping) {
            return;
        }
    }
}

void TestHttpServer::Serve(SOCKET client) {
    DWORD timeout = 5000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, (const char*)&timeout, sizeof timeout);
    std::string request;
    char block[4096];
    // The loop also ends on peer close, error or the 5 s receive timeout, so a recorded request
    // may be partial or empty.
    while (request.find("\r\n\r\n") == std::string::npos) {
        int n = recv(client, block, sizeof block, 0);
        if (n <= 0)
            break;
        request.append(block, n);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    ServerReply reply = handler_(request);
    bool failed = false;
    for (size_t i = 0; i < reply.pieces.size() && !failed; i++) {
        if (i > 0)
            Sleep(30);
        const std::string& piece = reply.pieces[i];
        for (size_t sent = 0; sent < piece.size() && !failed;) {
            // Each send is capped at 1 << 20 = 1048576 bytes so the length fits the int cast; a 3
            // MiB piece takes at least three sends.
            int n = send(client, piece.data() + sent, (int)std::min<size_t>(piece.size() - sent, 1 << 20), 0);
            // A failed send skips the remaining pieces, but the chosen ending is still applied.
            failed = n <= 0;
            if (!failed)
                sent += n;
        }
    }
    if (reply.ending == ServerReply::kReset) {
        // Time for the client to read what was sent; a reset may drop data still unread.
        Sleep(300);
        linger abort = {1, 0};
        // Linger on with a zero timeout makes closesocket reset the connection instead of closing
        // it gracefully.
        setsockopt(client, SOL_SOCKET, SO_LINGER, (const char*)&abort, sizeof abort);
    } else if (reply.ending == ServerReply::kStall) {
        DWORD longWait = 30000;
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, (const char*)&longWait, sizeof longWait);
        // This ends when the client closes, on an error, or after the 30 s timeout.
        while (recv(client, block, sizeof block, 0) > 0) {
        }
    }
    closesocket(client);
}

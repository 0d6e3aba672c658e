#include "lyrics/http_client.h"

#include <winsock2.h>
#include <windows.h>
#include <string.h>

#include "lyrics/http_parse.h"
#include "lyrics/lyrics_state.h"

static const DWORD kSocketTimeoutMs = 8000;
static const int kReceiveBlockSize = 4096;

// Set once the socket library start has returned; the caller that won socketsStarted sets it.
static volatile LONG gSocketsReady;

// The first caller of the process starts the socket library; a caller that lost the race waits
// until that start has returned, so that no socket call runs before it.
static void StartSocketsOnce(void) {
    if (InterlockedCompareExchange(&socketsStarted, 1, 0) == 0) {
        WSADATA data;
        // A failed start shows later as a failed resolution or connection.
        WSAStartup(0x0202, &data);
        InterlockedExchange(&gSocketsReady, 1);
        return;
    }
    while (InterlockedCompareExchange(&gSocketsReady, 0, 0) == 0)
        Sleep(1);
}

// A TCP connection to the first of the host's addresses that accepts one, or INVALID_SOCKET.
static SOCKET ConnectToHost(const HttpAddress* address) {
    hostent* entry = gethostbyname(address->host);
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != (int)sizeof(in_addr))
        return INVALID_SOCKET;
    for (char** item = entry->h_addr_list; item && *item; item++) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET)
            continue;
        sockaddr_in target = {};
        target.sin_family = AF_INET;
        target.sin_port = htons((u_short)(address->port & 0xFFFF));
        memcpy(&target.sin_addr, *item, sizeof(in_addr));
        if (connect(s, (const sockaddr*)&target, sizeof target) == 0)
            return s;
        closesocket(s);
    }
    return INVALID_SOCKET;
}

char* HttpGet(const char* url) {
    StartSocketsOnce();

    HttpAddress address;
    if (!ParseHttpUrl(url, &address))
        return NULL;
    SOCKET s = ConnectToHost(&address);
    if (s == INVALID_SOCKET)
        return NULL;

    DWORD timeout = kSocketTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&timeout, sizeof timeout);

    char request[kHttpRequestSize];
    size_t requestLength = FormatHttpRequest(&address, request);
    if (send(s, request, (int)requestLength, 0) < 0) {
        closesocket(s);
        return NULL;
    }

    // A receive error or time-out after some data ends the response like a close does.
    HttpResponse response = {};
    char block[kReceiveBlockSize];
    for (;;) {
        int received = recv(s, block, sizeof block, 0);
        if (received <= 0)
            break;
        if (!AppendHttpBlock(&response, block, (size_t)received)) {
            closesocket(s);
            return NULL;
        }
        if (HttpResponseFull(&response))
            break;
    }
    closesocket(s);
    if (response.size == 0)
        return NULL;
    return TakeHttpBody(&response);
}

// The plug-in's own minimal HTTP/1.1 client for the lyrics service: one blocking GET of a plain
// "http://" address per call, one connection per request, no TLS, no redirects, no proxy.
// Called from fetch threads, several at a time if need be; the only state shared between calls is
// socketsStarted (lyrics/lyrics_state.h), set once when the first call starts the socket library.
// Writes no log lines; the caller logs.
#pragma once

// Fetches url and returns what the server sent after its header block, chunked coding undone,
// as a new terminated text that the caller frees with free(); NULL when there is no result
// (refused address, no connection, send failure, nothing received, no memory). Blocks for name
// resolution, the connect and at most 8000 ms per send or receive that makes no progress; reads
// at most a little over 2 MiB.
char* HttpGet(const char* url);

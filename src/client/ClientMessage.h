// The client library's message lines: every line the library writes for its caller
// goes through client_message, which hands it to the handler a program installed
// with CacheSetMessageHandler, or writes it to standard error.
//
// Thread safety: the handler and its context are one pair under handlerLock; a
// message copies the pair under the lock and calls the handler outside it, so a
// handler may take as long as it likes (and log from several threads at once).
// A handler's line is formatted on the caller's stack: nothing is allocated per line.
#pragma once

// Formats one message (printf-style, ending in a line feed) and delivers it: to
// standard error as it is, or to the handler without the line feed and cut to 1023
// bytes. Keeps errno.
void client_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

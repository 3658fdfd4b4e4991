// The client library's message lines: every line the library writes for its caller
// goes through client_message, which hands it to the handler a program installed
// with CacheSetMessageHandler, or writes it to standard error.
//
// Thread safety: the handler and its context are one pair under handlerLock; a
// message copies the pair under the lock and calls the handler outside it, so a
// handler may take as long as it likes (and log from several threads at once).
// Formatting uses a buffer on the caller's stack: nothing is allocated per line.
#pragma once

// Formats one message (printf-style; a trailing line feed is dropped) and delivers
// it. Keeps errno.
void client_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

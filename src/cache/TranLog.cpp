// The transaction-log line forms. The only place that knows their layout.
#include "cache/TranLog.h"

#include "cache/Cache.h"

namespace corvane {

namespace {

// A minimum width for printf's "*", not a limit: a longer name is printed whole and shifts the
// rest of the line.
constexpr int NameWidth = 35;
constexpr int KeyMax = 50;
constexpr int FailedWidth = 10;

// Precision for "%.*s": 72 gives 50, 12 stays 12, -1 gives 0. printf treats a negative precision
// as absent and would read on to a zero byte, perhaps past the key's end.
int key_width(int n) { return n < 0 ? 0 : (n > KeyMax ? KeyMax : n); }
// Keys need no terminator, since the precision bounds the read; records go through a plain %s and
// must end in a zero byte.
const char* text(const void* bytes) {
  return bytes != nullptr ? static_cast<const char*>(bytes) : "";
}

}  // namespace

void tran_event(Cache* c, const char* name) {
  if (c != nullptr) c->TranLog("%-*s\n", NameWidth, name);
}

// The space before the newline is part of this form and sets it apart from tran_event.
void tran_end(Cache* c, const char* name) {
  if (c != nullptr) c->TranLog("%-*s \n", NameWidth, name);
}

void tran_bind(Cache* c, bool bound) {
  if (c != nullptr) c->TranLog("%-*s %d\n", NameWidth, "CacheInit", bound ? 1 : 0);
}

void tran_key(Cache* c, const char* name, const void* key, int n) {
  if (c != nullptr) c->TranLog("%-*s %.*s\n", NameWidth, name, key_width(n), text(key));
}

void tran_key_count(Cache* c, const char* name, const void* key, int n, int count) {
  if (c != nullptr) c->TranLog("%-*s %.*s %d\n", NameWidth, name, key_width(n), text(key), count);
}

void tran_dependency(Cache* c, const char* name, const void* key, int n, const char* record) {
  if (c != nullptr)
    c->TranLog("%-*s %.*s %s\n", NameWidth, name, key_width(n), text(key), text(record));
}

void tran_record(Cache* c, const char* name, const char* record) {
  if (c != nullptr) c->TranLog("%-*s %s\n", NameWidth, name, text(record));
}

// The record comes before the key here, the reverse of tran_dependency.
void tran_invalidated(Cache* c, const char* record, const void* key, int n) {
  // The figure at the end is always 0.
  if (c != nullptr)
    c->TranLog("%-*s %s %.*s %d\n", NameWidth, "CacheInvalidateRecord", text(record), key_width(n),
               text(key), 0);
}

void tran_failed(Cache* c, const char* name) {
  if (c != nullptr) c->TranLog("%-*s %-*s\n", FailedWidth, "Failed:", NameWidth, name);
}

void tran_invalidate_failed(Cache* c) {
  if (c != nullptr)
    c->TranLog("%-*s %s or %s\n", FailedWidth, "Failed:", "CacheInvalidateRecord",
               "CacheQueryDependentKeys");
}

}  // namespace corvane

// The C interface (corvane/corvane_c.h): each call forwards to its C++ call. A
// corvane_token is the library's ClientToken under an opaque name; nothing is
// converted or copied on the way.
#include "corvane/corvane_c.h"

#include "corvane/admin.h"
#include "corvane/corvane.h"

namespace {

// Only the pointer's type changes: both names refer to the same object, and null stays null.
// Nothing checks the cast, so the pointer must be one that this library handed out as a token.
ClientToken* cxx(corvane_token* token) { return reinterpret_cast<ClientToken*>(token); }
// The const overload serves the getters, which can then read the token's fields but not change
// them.
const ClientToken* cxx(const corvane_token* token) {
  return reinterpret_cast<const ClientToken*>(token);
}
// Null passes through unchanged, so a C++ call that answers null, such as a refused
// CacheOpenBuffered, is seen as null in C too.
corvane_token* c_token(ClientToken* token) { return reinterpret_cast<corvane_token*>(token); }

}  // namespace

extern "C" {

void corvane_set_message_handler(corvane_message_handler handler, void* context) {
  // A null handler puts messages back on standard error and drops the context with it.
  CacheSetMessageHandler(handler, context);
}
const char* corvane_disp_name(int disposition) { return CacheDispName(disposition); }
const char* corvane_result_name(int result) { return CacheResultName(result); }

// ---- Connection and handles ------------------------------------------------------

CacheHandle* corvane_connect(const char* host, int port, const char* pipe_name, int timeout) {
  return CacheConnect(host, port, pipe_name, timeout);
}
CacheHandle* corvane_init(const char* host, int port, const char* pipe_name, const char* cache_name,
                          int timeout) {
  return CacheInit(host, port, pipe_name, cache_name, timeout);
}
CacheHandle* corvane_switch(CacheHandle* handle, const char* cache_name) {
  return CacheSwitch(handle, cache_name);
}
void corvane_exit(CacheHandle* handle) { CacheExit(handle); }
int corvane_handle_status(CacheHandle* handle) { return CacheHandleStatus(handle); }

// ---- Tokens ----------------------------------------------------------------------

corvane_token* corvane_new_file_token(const void* key, int key_length, const char* file_name) {
  // The object is made with new and has a C++ destructor, so a C program must release it with
  // corvane_free_token and not with free().
  return c_token(CacheNewFileToken(key, key_length, file_name));
}
corvane_token* corvane_new_stream_token(const void* key, int key_length, int fd, int length) {
  return c_token(CacheNewStreamToken(key, key_length, fd, length));
}
corvane_token* corvane_new_buffer_token(const void* key, int key_length, void* buffer,
                                        int buffer_size, int length) {
  return c_token(CacheNewBufferToken(key, key_length, buffer, buffer_size, length));
}
// Null is accepted, since deleting a null pointer does nothing.
void corvane_free_token(corvane_token* token) { CacheFreeToken(cxx(token)); }
int corvane_set_buffer(corvane_token* token, void* buffer, int size) {
  return CacheSetBuffer(cxx(token), buffer, size);
}

const char* corvane_token_key(const corvane_token* token) {
  // Keys are bytes with a length and may contain zeros, so use corvane_token_key_length rather
  // than strlen. The pointer is the token's own field, not a copy for the caller to free.
  return token != nullptr ? cxx(token)->key : nullptr;
}
int corvane_token_key_length(const corvane_token* token) {
  return token != nullptr ? cxx(token)->keyLength : 0;
}
int corvane_token_length(const corvane_token* token) {
  // 0 stands for a null token as well as for a length of zero, so a caller who must tell them
  // apart checks the pointer first.
  return token != nullptr ? cxx(token)->length : 0;
}
long corvane_token_created(const corvane_token* token) {
  return token != nullptr ? cxx(token)->created : 0;
}
long corvane_token_expires(const corvane_token* token) {
  return token != nullptr ? cxx(token)->expires : 0;
}
long corvane_token_last_opened(const corvane_token* token) {
  return token != nullptr ? cxx(token)->lastOpened : 0;
}
int corvane_token_result(const corvane_token* token) {
  return token != nullptr ? cxx(token)->result : 0;
}
int corvane_token_disposition(const corvane_token* token) {
  // A null token reads as CacheNone, the same value that an open leaves after CacheNo, CacheLocked
  // or CacheTooLong. After a CacheWOQ open, this is where to see whether it became CacheWO.
  return token != nullptr ? cxx(token)->disposition : CacheNone;
}
void* corvane_token_buffer(corvane_token* token) {
  return token != nullptr ? cxx(token)->buffer() : nullptr;
}

// ---- Item operations -------------------------------------------------------------

int corvane_open(corvane_token* token, CacheHandle* handle, int disposition) {
  // A null token or handle gives CacheNo; for a missing handle errno is also set to 2.
  return CacheOpen(cxx(token), handle, disposition);
}
// Needs a token opened with CacheRO; otherwise a message is delivered and 0 returned.
int corvane_read(corvane_token* token) { return CacheRead(cxx(token)); }
int corvane_write(corvane_token* token) { return CacheWrite(cxx(token)); }
// Sends only the close command, without the write that corvane_close may do first for a token
// opened for writing.
int corvane_close_data(corvane_token* token) { return CacheCloseData(cxx(token)); }
int corvane_close(corvane_token* token) { return CacheClose(cxx(token)); }
int corvane_purge(CacheHandle* handle, corvane_token* token) {
  return CachePurge(handle, cxx(token));
}
int corvane_purge_key(CacheHandle* handle, const void* key, int key_length) {
  return CachePurgeKey(handle, key, key_length);
}
corvane_token* corvane_open_buffered(CacheHandle* handle, const void* key, int key_length,
                                     int length, int disposition, int* result) {
  // A non-null token is already open for writing and belongs to the caller. After null, *result
  // tells why, except with a null handle, where it is not set.
  return c_token(CacheOpenBuffered(handle, key, key_length, length, disposition, result));
}
int corvane_append(corvane_token* token, const void* data, int n) {
  return CacheAppend(cxx(token), data, n);
}
void corvane_print(corvane_token* token) { CachePrint(cxx(token)); }
int corvane_file_transfer(CacheHandle* handle, const void* key, int key_length,
                          const char* file_name, int disposition, int* result) {
  // The C++ call has one more int parameter, left at its default here because its code ignores the
  // value.
  return CacheFileTransfer(handle, key, key_length, file_name, disposition, result);
}
int corvane_stream_transfer(CacheHandle* handle, const void* key, int key_length, int length,
                            int fd, int disposition, int* result) {
  // Here length comes before fd, the reverse of corvane_new_stream_token.
  return CacheStreamTransfer(handle, key, key_length, length, fd, disposition, result);
}
int corvane_page_read(const char* host, int port, const char* cache_name, int timeout,
                      const void* key, int key_length, char** data, int* age, int* status) {
  // Works over a connection of its own, so it takes a host and port instead of a handle. The
  // buffer left in *data must be released with free(), also when *status is not CacheFound.
  return CachePageRead(host, port, cache_name, timeout, key, key_length, data, age, status);
}

// ---- Dependencies, queries and statistics ----------------------------------------

int corvane_add_dependency(CacheHandle* handle, const void* key, int key_length,
                           const char* record) {
  return CacheAddDependency(handle, key, key_length, record);
}
int corvane_delete_dependency(CacheHandle* handle, const void* key, int key_length,
                              const char* record) {
  return CacheDeleteDependency(handle, key, key_length, record);
}
CacheTokenList* corvane_invalidate_record(CacheHandle* handle, const char* record, int purge) {
  return CacheInvalidateRecord(handle, record, purge);
}
CacheTokenList* corvane_invalidate_keys(CacheHandle* handle, const char* record) {
  return CacheInvalidateKeys(handle, record);
}
CacheTokenList* corvane_query_dependent_keys(CacheHandle* handle, const char* record) {
  return CacheQueryDependentKeys(handle, record);
}
int corvane_clear(CacheHandle* handle) { return CacheClear(handle); }
// The first call on a handle may open a short second connection to ask the daemon; the answer is
// kept in the handle, so later calls cost nothing.
int corvane_one_call_offered(CacheHandle* handle) { return CacheOneCallOffered(handle); }
int corvane_get(CacheHandle* handle, const void* key, int key_length, void* buffer, int buffer_size,
                int* length) {
  // When the buffer is too small, *length is the size of the whole item: 500 bytes fetched into a
  // buffer of 200 give CacheTooLong and 500, which tells the caller what to allocate.
  return CacheGet(handle, key, key_length, buffer, buffer_size, length);
}
int corvane_put(CacheHandle* handle, const void* key, int key_length, const void* data, int length,
                int disposition, int* stored) {
  // Accepts only CacheWO or CacheWOQ and a length above 0; anything else gives CacheNo with errno
  // EINVAL before a byte is sent.
  return CachePut(handle, key, key_length, data, length, disposition, stored);
}
int corvane_get_many(CacheHandle* handle, int count, const void* const* keys,
                     const int* key_lengths, void* const* buffers, const int* buffer_sizes,
                     int* lengths, int* results) {
  // Returns count, or -1 for the call as a whole. If the exchange breaks off midway, entries for
  // the first items may already be filled, so after -1 neither array should be used.
  return CacheGetMany(handle, count, keys, key_lengths, buffers, buffer_sizes, lengths, results);
}
corvane_token* corvane_query_key(CacheHandle* handle, const void* key, int key_length) {
  // The answer is an ordinary corvane_token, so the token getters above work on it.
  return c_token(CacheQueryKey(handle, key, key_length));
}
CacheTokenList* corvane_query_all(CacheHandle* handle) { return CacheQueryAll(handle); }
CacheStats* corvane_get_stats(CacheHandle* handle, int reset) {
  return CacheGetStats(handle, reset);
}
void corvane_free_stats(CacheStats* stats) { CacheFreeStats(stats); }
int corvane_item_info_dependencies(corvane_token* info) {
  return CacheItemInfoDependencies(cxx(info));
}
const char* corvane_item_info_next_dependency(corvane_token* info, int* length) {
  return CacheItemInfoNextDependency(cxx(info), length);
}
int corvane_synchronize(CacheHandle* handle, const char* site, int port, int mode, int content,
                        int type) {
  return CacheSynchronize(handle, site, port, mode, content, type);
}

// ---- Token lists -----------------------------------------------------------------

CacheTokenList* corvane_new_token_list(int capacity) { return CacheNewTokenList(capacity); }
int corvane_token_list_add(CacheTokenList* list, corvane_token* token) {
  return CacheTokenListAdd(list, cxx(token));
}
int corvane_token_list_rewind(CacheTokenList* list) { return CacheTokenListRewind(list); }
corvane_token* corvane_token_list_next(CacheTokenList* list) {
  // The pointer comes straight from the list call; this layer makes no copy that would need a
  // release of its own.
  return c_token(CacheTokenListNext(list));
}
void corvane_free_token_list(CacheTokenList* list) { CacheFreeTokenList(list); }

// ---- Administration --------------------------------------------------------------

int corvane_shutdown(CacheHandle* handle) { return CacheShutdown(handle); }
int corvane_activate(CacheHandle* handle, const char* cache_name) {
  return CacheActivate(handle, cache_name);
}
int corvane_deactivate(CacheHandle* handle, const char* cache_name) {
  return CacheDeactivate(handle, cache_name);
}
int corvane_set_trace_flags(CacheHandle* handle, int set, int clear) {
  // Two masks of the same type: the bits to set come first, the bits to clear second.
  return CacheSetTraceFlags(handle, set, clear);
}
int corvane_set_statistics(CacheHandle* handle, const char* cache_name, int on, int interval_ms) {
  return CacheSetStatistics(handle, cache_name, on, interval_ms);
}
int corvane_set_tranlog(CacheHandle* handle, const char* cache_name, int on) {
  return CacheSetTranlog(handle, cache_name, on);
}
int corvane_query(CacheHandle* handle, const char* cache_name, int details,
                  CacheQueryReply* reply) {
  // The reply structure is the caller's and is shared by both interfaces, so this layer neither
  // allocates, clears nor converts it.
  return CacheQuery(handle, cache_name, details, reply);
}

}  // extern "C"

/* corvane client library, C interface.
 *
 * The calls of corvane/corvane.h and corvane/admin.h for C programs (and for other
 * languages through their C foreign-function interfaces). Each corvane_x call is the
 * C++ call Cache<X> (corvane_open is CacheOpen, corvane_free_token CacheFreeToken,
 * ...) with the same arguments (less the transfers' unused last one), results, errno
 * values, messages and ownership; the notes of corvane/corvane.h hold here as well:
 * which calls free a handle, the time-out, the threads and the message handler.
 * Handles and token lists are the C++ library's own objects; a token is an opaque
 * corvane_token (the library's token object), read through the accessors below.
 *
 * The calls that take the library's internal record stream (CacheInitStream,
 * CacheSendToken, CacheReceiveItemInfo) have no C form.
 */
#ifndef CORVANE_CORVANE_C_H
#define CORVANE_CORVANE_C_H

#include "corvane/admin.h"
#include "corvane/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CacheHandle CacheHandle;
typedef struct CacheTokenList CacheTokenList;
typedef struct corvane_token corvane_token;
typedef void (*corvane_message_handler)(const char* line, void* context);

/* Messages */
CORVANE_API void corvane_set_message_handler(corvane_message_handler handler, void* context);
CORVANE_API const char* corvane_disp_name(int disposition);
CORVANE_API const char* corvane_result_name(int result);

/* Connection and handles */
CORVANE_API CacheHandle* corvane_connect(const char* host, int port, const char* pipe_name,
                                         int timeout);
/* CacheInit; a null pipe_name is the default local endpoint. */
CORVANE_API CacheHandle* corvane_init(const char* host, int port, const char* pipe_name,
                                      const char* cache_name, int timeout);
CORVANE_API CacheHandle* corvane_switch(CacheHandle* handle, const char* cache_name);
CORVANE_API void corvane_exit(CacheHandle* handle);
CORVANE_API int corvane_handle_status(CacheHandle* handle);

/* Tokens */
CORVANE_API corvane_token* corvane_new_file_token(const void* key, int key_length,
                                                  const char* file_name);
CORVANE_API corvane_token* corvane_new_stream_token(const void* key, int key_length, int fd,
                                                    int length);
CORVANE_API corvane_token* corvane_new_buffer_token(const void* key, int key_length, void* buffer,
                                                    int buffer_size, int length);
CORVANE_API void corvane_free_token(corvane_token* token);
CORVANE_API int corvane_set_buffer(corvane_token* token, void* buffer, int size);

/* Token fields (a null token reads as 0 / null). The key stays owned by the token: its
 * key_length bytes are followed by a zero byte. */
CORVANE_API const char* corvane_token_key(const corvane_token* token);
CORVANE_API int corvane_token_key_length(const corvane_token* token);
CORVANE_API int corvane_token_length(const corvane_token* token);
CORVANE_API long corvane_token_created(const corvane_token* token);
CORVANE_API long corvane_token_expires(const corvane_token* token);
CORVANE_API long corvane_token_last_opened(const corvane_token* token);
CORVANE_API int corvane_token_result(const corvane_token* token);
CORVANE_API int corvane_token_disposition(const corvane_token* token);
/* A buffer token's buffer (null for the other kinds). */
CORVANE_API void* corvane_token_buffer(corvane_token* token);

/* Item operations */
CORVANE_API int corvane_open(corvane_token* token, CacheHandle* handle, int disposition);
CORVANE_API int corvane_read(corvane_token* token);
CORVANE_API int corvane_write(corvane_token* token);
CORVANE_API int corvane_close_data(corvane_token* token);
CORVANE_API int corvane_close(corvane_token* token);
CORVANE_API int corvane_purge(CacheHandle* handle, corvane_token* token);
CORVANE_API int corvane_purge_key(CacheHandle* handle, const void* key, int key_length);
CORVANE_API corvane_token* corvane_open_buffered(CacheHandle* handle, const void* key,
                                                 int key_length, int length, int disposition,
                                                 int* result);
CORVANE_API int corvane_append(corvane_token* token, const void* data, int n);
CORVANE_API void corvane_print(corvane_token* token);
CORVANE_API int corvane_file_transfer(CacheHandle* handle, const void* key, int key_length,
                                      const char* file_name, int disposition, int* result);
CORVANE_API int corvane_stream_transfer(CacheHandle* handle, const void* key, int key_length,
                                        int length, int fd, int disposition, int* result);
/* One round trip per operation where the daemon offers it (as CacheGet, CachePut,
   CacheGetMany, CacheOneCallOffered of corvane/corvane.h). */
CORVANE_API int corvane_one_call_offered(CacheHandle* handle);
CORVANE_API int corvane_get(CacheHandle* handle, const void* key, int key_length, void* buffer,
                            int buffer_size, int* length);
CORVANE_API int corvane_put(CacheHandle* handle, const void* key, int key_length, const void* data,
                            int length, int disposition, int* stored);
CORVANE_API int corvane_get_many(CacheHandle* handle, int count, const void* const* keys,
                                 const int* key_lengths, void* const* buffers,
                                 const int* buffer_sizes, int* lengths, int* results);
/* *data is malloc'ed: the caller free()s it. */
CORVANE_API int corvane_page_read(const char* host, int port, const char* cache_name, int timeout,
                                  const void* key, int key_length, char** data, int* age,
                                  int* status);

/* Dependencies, queries and statistics */
CORVANE_API int corvane_add_dependency(CacheHandle* handle, const void* key, int key_length,
                                       const char* record);
CORVANE_API int corvane_delete_dependency(CacheHandle* handle, const void* key, int key_length,
                                          const char* record);
CORVANE_API CacheTokenList* corvane_invalidate_record(CacheHandle* handle, const char* record,
                                                      int purge);
CORVANE_API CacheTokenList* corvane_invalidate_keys(CacheHandle* handle, const char* record);
CORVANE_API CacheTokenList* corvane_query_dependent_keys(CacheHandle* handle, const char* record);
CORVANE_API int corvane_clear(CacheHandle* handle);
/* An item description: a token, freed with corvane_free_token. */
CORVANE_API corvane_token* corvane_query_key(CacheHandle* handle, const void* key, int key_length);
CORVANE_API CacheTokenList* corvane_query_all(CacheHandle* handle);
CORVANE_API CacheStats* corvane_get_stats(CacheHandle* handle, int reset);
CORVANE_API void corvane_free_stats(CacheStats* stats);
CORVANE_API int corvane_item_info_dependencies(corvane_token* info);
CORVANE_API const char* corvane_item_info_next_dependency(corvane_token* info, int* length);
CORVANE_API int corvane_synchronize(CacheHandle* handle, const char* site, int port, int mode,
                                    int content, int type);

/* Token lists */
CORVANE_API CacheTokenList* corvane_new_token_list(int capacity);
CORVANE_API int corvane_token_list_add(CacheTokenList* list, corvane_token* token);
CORVANE_API int corvane_token_list_rewind(CacheTokenList* list);
CORVANE_API corvane_token* corvane_token_list_next(CacheTokenList* list);
CORVANE_API void corvane_free_token_list(CacheTokenList* list);

/* Administration (corvane/admin.h): each call releases the handle. */
CORVANE_API int corvane_shutdown(CacheHandle* handle);
CORVANE_API int corvane_activate(CacheHandle* handle, const char* cache_name);
CORVANE_API int corvane_deactivate(CacheHandle* handle, const char* cache_name);
CORVANE_API int corvane_set_trace_flags(CacheHandle* handle, int set, int clear);
CORVANE_API int corvane_set_statistics(CacheHandle* handle, const char* cache_name, int on,
                                       int interval_ms);
CORVANE_API int corvane_set_tranlog(CacheHandle* handle, const char* cache_name, int on);
/* reply points at a struct CacheQueryReply (corvane/admin.h, plain C). */
CORVANE_API int corvane_query(CacheHandle* handle, const char* cache_name, int details,
                              CacheQueryReply* reply);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_CORVANE_C_H */

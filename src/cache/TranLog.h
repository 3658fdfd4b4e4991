// The lines of a cache's transaction log, one function per line form.
//
// Every line starts with an operation name padded to 35 characters. A key is shown
// as text: at most its first 50 bytes, up to its first zero byte. "Failed:" lines pad
// that word to 10 before the name. The logger stamps the time in front of each line.
// The forms, with the operations that use them:
//
//   tran_event            "NAME"                 CacheClear, CacheQueryAll, CacheGetStats,
//                                                the cacheadm_ events, synchronization steps
//   tran_end              "NAME "                CacheTerm, End_Synchronize after an exchange
//   tran_bind             "CacheInit 1" / " 0"   a bind, and a refused one
//   tran_key              "NAME KEY"             opens without a size, CacheQueryUrl
//   tran_key_count        "NAME KEY N"           opens with the item's size, read, write,
//                                                close, purge and page with their counts
//   tran_dependency       "NAME KEY RECORD"      CacheAddDependency, CacheDeleteDependency
//   tran_record           "NAME RECORD"          an invalidation or listing of a record
//   tran_invalidated      "CacheInvalidateRecord RECORD KEY 0", one per purged dependent
//   tran_failed           "Failed:   NAME"       an operation that could not be carried out
//   tran_invalidate_failed  "Failed:   CacheInvalidateRecord or CacheQueryDependentKeys"
//
// Each function writes one line through Cache::TranLog, so it costs one mask test
// while transaction logging is off, and nothing for a null cache. A null key or
// record shows as empty. Thread-safe: the logger writes each line whole.
#pragma once

namespace corvane {

class Cache;

void tran_event(Cache* cache, const char* name);
void tran_end(Cache* cache, const char* name);
void tran_bind(Cache* cache, bool bound);
void tran_key(Cache* cache, const char* name, const void* key, int keyLength);
void tran_key_count(Cache* cache, const char* name, const void* key, int keyLength, int count);
void tran_dependency(Cache* cache, const char* name, const void* key, int keyLength,
                     const char* record);
void tran_record(Cache* cache, const char* name, const char* record);
void tran_invalidated(Cache* cache, const char* record, const void* key, int keyLength);
void tran_failed(Cache* cache, const char* name);
void tran_invalidate_failed(Cache* cache);

}  // namespace corvane

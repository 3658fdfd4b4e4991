// corvane client library: the daemon's status — its own figures, every cache's
// settings, gauges and counters, and the latency of the session commands.
//
// A status is three kinds of sections, each a list of named values (a number or a
// text). Look values up by name: a newer daemon may add names, and a reader ignores
// the ones it does not know.
//
//   daemon:   version (text), pid, start_time_seconds, uptime_ms, connections_open,
//             connections_served, sessions, caches, port, trace_flags
//   caches:   name, state (text: active, pending, inactive, uninitialized),
//             sessions, hashing, mem_size_bytes, fs_size_bytes,
//             datum_memory_limit_bytes, datum_disk_limit_bytes, lifetime_seconds,
//             sync_type (text: cold, disk, warm, hot), statistics, memory_used_bytes,
//             disk_used_bytes, memory_items, disk_items, max_key_length_bytes,
//             key_mem_size_bytes, key_name_used_bytes (keys and record names held,
//             against key_mem_size_bytes) and the twelve event counters
//             (reads, writes, closes, read_opens, read_hits, write_opens, write_hits,
//             query_write_opens, query_write_hits, session_inits, session_terms,
//             purges)
//   latency:  one per command kind: code, command (text: open_read, open_write,
//             read_data, ...), count, sum_us, p50_us, p99_us, p999_us, max_us
//             (microseconds, from the request read to the reply written)
//
// The daemon answers only clients on this machine (the local socket, loopback TCP)
// unless its configuration allows remote administration. Same threading and
// ownership rules as corvane/corvane.h.
#ifndef CORVANE_STATUS_H
#define CORVANE_STATUS_H

#include "corvane/corvane.h"

enum CacheStatusType : int { CacheStatusNumber = 0, CacheStatusText = 1 };

struct CacheStatusField {
  const char* name;
  int type;          // CacheStatusType
  long long number;  // CacheStatusNumber
  const char* text;  // CacheStatusText: its bytes (textLength of them, then a zero byte)
  int textLength;
};

struct CacheStatusSection {
  int count;
  const CacheStatusField* fields;
};

struct CacheDaemonStatus {
  CacheStatusSection daemon;
  int cacheCount;
  const CacheStatusSection* caches;
  int latencyCount;
  const CacheStatusSection* latency;
  void* storage;  // the library's own
};

// Asks the daemon for its status over handle, a connection from CacheConnect that
// has no session. The daemon ends the connection after it: release the handle with
// CacheExit afterwards. resetLatency non-zero empties the latency histograms once
// they have been read. Returns the status (free with CacheFreeDaemonStatus), or null
// with errno set when the exchange failed (a daemon that refuses administration, or
// does not know the command, closes the connection without an answer).
CORVANE_API CacheDaemonStatus* CacheGetDaemonStatus(CacheHandle* handle, int resetLatency);
CORVANE_API void CacheFreeDaemonStatus(CacheDaemonStatus* status);

// The field of that name in the section, or null.
CORVANE_API const CacheStatusField* CacheStatusFind(const CacheStatusSection* section,
                                                    const char* name);
// The number of the field of that name, or fallback when there is none (or it is a
// text).
CORVANE_API long long CacheStatusNumberOf(const CacheStatusSection* section, const char* name,
                                          long long fallback);
// The text of the field of that name, or fallback when there is none (or it is a
// number).
CORVANE_API const char* CacheStatusTextOf(const CacheStatusSection* section, const char* name,
                                          const char* fallback);

#endif  // CORVANE_STATUS_H

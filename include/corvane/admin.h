// corvane client library: administration of a corvaned cache manager.
//
// Each call sends one administration command on a handle from CacheConnect (a
// connection not bound to any cache) and releases the handle, whatever the outcome:
// the daemon ends the connection after an administration command. The daemon takes
// administration from this machine only (the local socket, or TCP from a loopback
// address) unless its configuration allows other hosts; a refused command has its
// connection closed without an answer.
//
// Results: 0 or the daemon's reply on success; -1 with errno on failure: ETIMEDOUT
// (no answer within the handle's time-out), ECONNRESET (the daemon closed the
// connection without answering: refused, or not a daemon that knows the command),
// EPIPE (the command could not be sent), EINVAL (a null handle). Commands that the
// daemon does not answer (CacheShutdown, CacheSetTraceFlags, CacheSetStatistics)
// count as carried out once the daemon has closed the connection after reading
// them; they cannot tell a refused command from a done one (CacheQuery, asked
// first, can: it is refused as well).
//
// Thread safety as for corvane/corvane.h: a handle is used by one thread at a time.
// A C program includes this header for CacheQueryReply only (the calls are C++; the
// C forms are in corvane/corvane_c.h).
#ifndef CORVANE_ADMIN_H
#define CORVANE_ADMIN_H

#include "corvane/types.h"
#ifdef __cplusplus
#include "corvane/corvane.h"
#endif

// What CacheQuery tells about a cache. Every figure but traceFlags is 0 for a cache
// that does not exist (found 0). Plain data, usable from C as well.
typedef struct CacheQueryReply {
  int found;               // 1 when the cache exists
  int state;               // 0 active, 1 pending, 2 inactive, 3 not initialized
  int sessions;            // sessions bound to the cache
  int statisticsRunning;   // 1 while statistics are gathered
  int statisticsInterval;  // milliseconds between statistics lines (0: none)
  int dependencies;        // 1 when the cache keeps dependencies
  int memoryUsed;          // bytes of items in memory
  int diskUsed;            // bytes of items on disk
  int memoryItems;         // items in memory
  int diskItems;           // items on disk
  // Filled when details were asked for and the daemon sends them (detailsKnown 1).
  int detailsKnown;
  int traceFlags;        // the daemon's trace flags now
  int memSize;           // the cache's memory budget, bytes
  int fsSize;            // the cache's disk budget, bytes
  int datumMemoryLimit;  // items smaller than this may be kept in memory
  int datumDiskLimit;    // items smaller than this may be kept on disk
} CacheQueryReply;

#ifdef __cplusplus

// Stops the cache manager (it ends every session and exits). 0 once the daemon has
// read the command and closed the connection, -1 otherwise.
CORVANE_API int CacheShutdown(CacheHandle* handle);
// Activates, or deactivates, the named cache: the daemon's reply (1, also for a cache
// that does not exist: ask CacheQuery), or -1.
CORVANE_API int CacheActivate(CacheHandle* handle, const char* cacheName);
CORVANE_API int CacheDeactivate(CacheHandle* handle, const char* cacheName);
// Sets the bits of set in the daemon's trace flags, then clears the bits of clear. 0
// once carried out, or -1.
CORVANE_API int CacheSetTraceFlags(CacheHandle* handle, int set, int clear);
// Starts (on non-zero) or stops statistics gathering of the named cache; an interval
// above 0 (milliseconds) replaces the cache's statistics interval. 0 once the daemon
// has read it (whether gathering started, CacheQuery tells), or -1.
CORVANE_API int CacheSetStatistics(CacheHandle* handle, const char* cacheName, int on,
                                   int intervalMs);
// Turns the named cache's transaction log on or off: the daemon's reply (1; 0 when the
// cache has no transaction-log file or does not exist), or -1.
CORVANE_API int CacheSetTranlog(CacheHandle* handle, const char* cacheName, int on);
// Fills *reply with the named cache's figures (a null or empty name asks for no cache:
// only the trace flags, with details). details non-zero asks for the trace flags, the
// budgets and the per-item limits too. 0, or -1 (then *reply is all zeros).
CORVANE_API int CacheQuery(CacheHandle* handle, const char* cacheName, int details,
                           struct CacheQueryReply* reply);

#endif  // __cplusplus

#endif  // CORVANE_ADMIN_H

// The messages between a client and the daemon: command codes of the connection-level
// and session-level registries, the composite values they carry and their codecs, and
// the chunked transfer of item bytes.
//
// Every codec works in the direction of the RecordStream (set_encode / set_decode) and
// returns false when the stream broke or what was read is not a valid value. Decoders
// take what a peer sent as untrusted: lengths are checked before anything is stored and
// no decoder allocates more than the bytes that actually arrived. Records are not ended
// or skipped by these codecs unless a function says so. All functions are thread-safe
// as long as each stream and each value is used by one thread at a time.
#pragma once

#include "corvane/types.h"
#include "util/ByteString.h"

namespace corvane {

class RecordStream;

// Codes of the connection-level registry (the daemon's CommandTable).
struct ConnectionCmd {
  enum : int {
    End = 0,  // end of connection
    CacheInit = 1,
    CacheVersion = 2,  // the one-round-trip extension: answers OneCallVersion
    CacheActivate = 11,
    CacheDeactivate = 12,
    CacheLogFlags = 13,
    CacheStatistics = 14,
    CacheTranlogging = 15,
    CacheQuery = 16,
    CacheExit = 19,
    CachePage = 22,
  };
};

// Codes of the session-level registry (each cache's CommandTable). Code 1 is CacheTerm
// in a session and CacheInit at connection level.
struct SessionCmd {
  enum : int {
    End = 0,  // end of session
    CacheTerm = 1,
    CacheOpenData = 2,
    CacheCloseData = 3,
    CacheWriteData = 4,
    CacheReadData = 5,
    CachePurge = 6,
    CacheAddDependency = 7,
    CacheDeleteDependency = 8,
    CacheInvalidateRecord = 9,
    CacheClear = 10,
    CacheGet = 11,  // the one-round-trip extension
    CachePut = 12,
    CacheGetMany = 13,
    CacheQueryAll = 17,
    CacheQueryUrl = 18,
    CacheGetStats = 20,
    ApiSynchronize = 21,
    HandleSynchronize = 23,
  };
};

// Entries of each registry: codes 0 to 23.
constexpr int CommandTableSize = 24;

// The one-int reply of CacheInit. InitFailed is the client library's own value for a
// failed exchange; the daemon never sends it.
enum CacheInitStatus : int {
  InitBound = 0,         // bound; the cache keeps no dependencies
  InitBoundHashing = 1,  // bound; the cache keeps dependencies
  InitNoCache = 2,
  InitInactive = 3,
  InitPending = 4,
  InitFailed = 5,
};

// The protocol version a daemon with the one-round-trip commands answers to
// CacheVersion (one record, one int). A daemon without them closes the connection on
// that code.
constexpr int OneCallVersion = 1;

// Most keys of one CacheGetMany request, and most key bytes they may carry in all; a
// request beyond either is unreadable.
constexpr int MaxGetManyKeys = 1 << 16;
constexpr int MaxGetManyKeyBytes = 16 << 20;

// Largest chunk of item bytes in one record of the data transfer.
constexpr int MaxChunk = 32760;

// Largest key or byte-string length a decoder accepts; longer ones make the message
// unreadable (a peer cannot make the receiver hold more than this per value).
constexpr int MaxKeyLength = 1 << 20;

// Largest count of a ByteStringList a decoder accepts (entries are still only stored
// as they arrive).
constexpr int MaxListCount = 1 << 20;

// Valid ranges of the token's enumerations on the wire.
constexpr int MaxWireResult = 9;
constexpr int MaxWireDisposition = CacheDispMax;

// ---- Primitives ------------------------------------------------------------------

// One record holding one int, ended and flushed (replies, acks, end codes).
bool send_int_record(RecordStream& s, int value);
// Reads one int in decode mode and skips the rest of its record.
bool receive_int_record(RecordStream& s, int& value);

// ByteString wire form: int n, then n bytes padded to 4.
bool put_bytes(RecordStream& s, const void* bytes, int n);
bool put_get_ByteString(RecordStream& s, ByteString& value);
// ByteStringList wire form: int count, then count ByteStrings.
bool put_get_ByteStringList(RecordStream& s, ByteStringList& value);

// ---- Composite values ------------------------------------------------------------

// An item's description (entry of the key and all-items queries): its token followed
// by the names of the records it depends on (each length counts the name's zero byte).
struct ItemInfo {
  CorvaneToken token;
  ByteStringList dependencies;

  bool xdr(RecordStream& s);
};

// Reply of the cache query, ten ints in wire order.
struct CacheStatus {
  int found = 0;               // 1 if the cache exists; all others 0 otherwise
  int state = 0;               // 0 active, 1 pending, 2 inactive, 3 not initialized
  int sessions = 0;            // sessions bound to the cache
  int statisticsRunning = 0;   // 1/0
  int statisticsInterval = 0;  // milliseconds
  int hashing = 0;             // dependencies kept, 1/0
  int memoryUsed = 0;          // bytes
  int diskUsed = 0;            // bytes
  int memoryItems = 0;
  int diskItems = 0;

  bool xdr(RecordStream& s);
};

// The optional tail of a CacheQuery reply. A request that carries the int
// CacheQueryWithDetails after the cache name gets these five ints after the
// CacheStatus, in the same record (all but the trace flags 0 for an unknown cache).
// A daemon that does not know it ignores the int and sends the status alone, so a
// reader finds the end of the record instead; a request without it gets the status
// alone from every daemon.
constexpr int CacheQueryWithDetails = 1;
struct CacheQueryDetails {
  int traceFlags = 0;        // the daemon's trace flags now
  int memSize = 0;           // "mem-size", bytes
  int fsSize = 0;            // "fs-size", bytes
  int datumMemoryLimit = 0;  // "datum-memory-limit": memory items are smaller than this
  int datumDiskLimit = 0;    // "datum-disk-limit": disk items are smaller than this

  bool xdr(RecordStream& s);
};

bool put_get_CacheStats(RecordStream& s, CacheStats& stats);

// ---- Data transfer ---------------------------------------------------------------
//
// Item bytes move as chunk records (int n, 1 <= n <= MaxChunk, opaque[n]); the receiver
// answers each chunk with one record int m (bytes kept, at most n); an end marker
// record int 0 closes the transfer and is not acknowledged.

// Sender: sends one chunk of n bytes (1..MaxChunk) as one record and reads the
// acknowledgement. Returns the acknowledged count clamped to 0..n, or -1 on a broken
// stream (errno from the stream).
int send_chunk(RecordStream& s, const void* data, int n);
// Sender: the end marker.
bool send_end_marker(RecordStream& s);

// Receiver: outcome of reading one chunk record.
enum class ChunkStatus {
  Data,          // a chunk arrived; `kept` of its bytes were stored and acknowledged
  End,           // the end marker arrived
  LengthFailed,  // the chunk length could not be read (or was negative)
  DataFailed,    // the chunk bytes could not be read
  AckFailed,     // the acknowledgement could not be sent
};

// Receiver: reads the next chunk record, stores at most `room` of its bytes at buf
// (`kept`), skips the rest of the record and acknowledges `kept` — also when kept is 0,
// so the sender never waits for an answer that does not come. On End, kept is 0.
ChunkStatus receive_chunk(RecordStream& s, void* buf, int room, int& kept);

// Receiver, in two steps: read_chunk stores at most `room` bytes of the next chunk and
// skips the rest of its record without acknowledging it (Data or End, or a failure);
// the caller then acknowledges with send_int_record(s, m), m the bytes it kept (for
// instance after writing them to a file, so the acknowledgement says what was stored).
ChunkStatus read_chunk(RecordStream& s, void* buf, int room, int& kept);

}  // namespace corvane

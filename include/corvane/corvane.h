// corvane client library: store, fetch, purge, list and invalidate keyed items in the
// named caches of a corvaned cache manager.
//
// A program binds a CacheHandle to one cache (CacheInit), makes a token for a key
// (CacheNew*Token), opens it on the handle (CacheOpen), reads or writes the item's
// bytes (CacheRead / CacheWrite, or the buffered writer CacheOpenBuffered +
// CacheAppend), closes it (CacheClose) and frees it (CacheFreeToken); CacheExit ends
// the session and releases the handle. One-shot helpers move a whole item between the
// cache and a file or descriptor (CacheFileTransfer, CacheStreamTransfer) or fetch one
// item without a session (CachePageRead).
//
// Failures are return values (a null pointer, 0, or a CacheResult) with errno set, and
// one-line messages, which go to standard error unless the program takes them with
// CacheSetMessageHandler. Whatever a call returns (handles, tokens, lists, statistics,
// page data) is owned by the caller and released with the matching call.
//
// Handles that a call frees: CacheAddDependency, CacheDeleteDependency,
// CacheInvalidateRecord (and its two forms) and CacheClear release the handle when
// their request cannot be sent; they then set errno to EPIPE, and the handle must not
// be used again, not even for CacheExit. Every other failure of theirs (the reply did
// not arrive, or the daemon answered no) leaves the handle valid and errno not EPIPE.
// CacheSwitch releases the handle it is given whenever it returns null; the
// administration calls (corvane/admin.h) always release theirs. No other call frees
// a handle.
//
// A read that waits longer than the handle's time-out fails with errno ETIMEDOUT and
// closes the connection: the call that timed out says so, later calls on the handle
// fail as on a connection that is gone.
//
// Threads and global state: a handle, and every token opened on it, is used by one
// thread at a time; different handles may be used by different threads at once. The
// library keeps process-wide state, all of it safe to use from several threads: the
// message handler (CacheSetMessageHandler) and this machine's host names, looked up
// once, by the first call that connects to a named host, and kept for the life of
// the process (a later change of the machine's name is not seen). It starts no thread
// and installs no signal handler; a write to a connection the daemon has closed fails
// with EPIPE and raises no SIGPIPE.
#ifndef CORVANE_CORVANE_H
#define CORVANE_CORVANE_H

#include "corvane/types.h"

namespace corvane {
class RecordStream;
}
namespace corvane {
class ByteStringList;
}

// One connection to a cache manager, bound to one cache. Opaque.
struct CacheHandle;

// A list of tokens with a read cursor (results of the invalidation and query calls).
// Opaque; it owns its tokens.
struct CacheTokenList;

// A client token: an item token plus the client's side of an open (the handle and
// where the bytes come from or go to). Callers read the wire fields (length, result,
// created, ...) directly and use the Cache* calls below; the virtual operations are
// the library's own. Not copyable: a token may own a buffer, a descriptor or a list.
class CORVANE_API ClientToken : public CorvaneToken {
 public:
  ClientToken(const void* key, int keyLength, int length = 0);
  ClientToken(const ClientToken&) = delete;
  ClientToken& operator=(const ClientToken&) = delete;
  ~ClientToken() override;

  virtual bool open();
  virtual int finish();
  virtual int read();
  virtual int write();
  virtual int setBuffer(void* buffer, int size);
  virtual void* buffer();
  virtual int append(const void* data, int n);
  virtual int hasData();
  virtual int userManaged();
  virtual void print();
  virtual int receiveData();
  virtual int sendData();

  CacheHandle* handle = nullptr;            // set by CacheOpen
  corvane::RecordStream* stream = nullptr;  // the handle's stream, set when opened
};

// An item's description (CacheQueryKey, CacheQueryAll): a token with the item's key,
// size, times, and the names of the records the item depends on.
class CORVANE_API ClientItemInfo : public ClientToken {
 public:
  ClientItemInfo();
  ~ClientItemInfo() override;
  // Decodes (or encodes) the wire form: the token, then the list of names.
  bool xdr(corvane::RecordStream& stream) override;

  corvane::ByteStringList* dependencies;  // owned
  int cursor = 0;                         // next dependency to return
};

// ---- Messages --------------------------------------------------------------------

// Receives one message line of the library, without its line feed. context is the
// pointer given to CacheSetMessageHandler.
typedef void (*CacheMessageHandler)(const char* line, void* context);
// Sends the library's message lines to handler from now on; a null handler restores
// the default (standard error). The handler may be called from any thread that uses
// the library, at the same time from several; it must not call
// CacheSetMessageHandler. A message being written while the handler is replaced may
// still reach the old one. Lines longer than 1023 bytes are cut.
CORVANE_API void CacheSetMessageHandler(CacheMessageHandler handler, void* context);

// ---- Connection and handles ------------------------------------------------------

// Connects to the cache manager on host: through the local endpoint when host names
// this machine ("localhost", "loopback", its own name; a null or empty host counts as
// local), else TCP to port. pipeName null means the default local endpoint name.
// timeout: seconds every read may wait (0: no limit). Returns an unbound handle, or
// null ("Cannot connect to ..." on standard error, errno from the connect).
CORVANE_API CacheHandle* CacheConnect(const char* host, int port, const char* pipeName,
                                      int timeout);
// Connects and binds to cacheName. Null when it fails: errno 2 no such cache, 19 the
// cache is inactive; for a pending cache or a broken exchange errno is what the
// failed exchange left.
CORVANE_API CacheHandle* CacheInit(const char* host, int port, const char* pipeName,
                                   const char* cacheName, int timeout);
CORVANE_API CacheHandle* CacheInit(const char* host, int port, const char* cacheName, int timeout);
// Binds over an existing record stream, which the handle does not own.
CORVANE_API CacheHandle* CacheInitStream(corvane::RecordStream* stream, const char* cacheName);
// Ends the current session and binds the same connection to cacheName (a handle from
// CacheConnect, which has no session yet, is simply bound). On failure the handle is
// released and null returned (errno 2 no such cache, 19 inactive, else 0).
CORVANE_API CacheHandle* CacheSwitch(CacheHandle* handle, const char* cacheName);
// Ends the session (if one is open) and the connection and releases the handle (null:
// nothing). Quiet when the connection is already gone.
CORVANE_API void CacheExit(CacheHandle* handle);
// 1 when the bound cache keeps dependencies, 0 when not, -1 for a null handle.
CORVANE_API int CacheHandleStatus(CacheHandle* handle);

// ---- Tokens and item operations --------------------------------------------------

// A token whose item is read into, or written from, the named file.
CORVANE_API ClientToken* CacheNewFileToken(const void* key, int keyLength, const char* fileName);
// A token whose item is read into, or written from, descriptor fd (the caller keeps
// it); length is the number of bytes to write. A negative fd does not stop CacheOpen;
// the read or write then gives "CacheStreamRead: file is not open." (or
// "CacheStreamWrite: ...") and 0.
CORVANE_API ClientToken* CacheNewStreamToken(const void* key, int keyLength, int fd, int length);
// A token over the caller's buffer of bufferSize bytes: reads fill it, writes send
// the whole buffer (after CacheSetBuffer, min(length, size) bytes of the new one).
// length is the size a write open reserves.
CORVANE_API ClientToken* CacheNewBufferToken(const void* key, int keyLength, void* buffer,
                                             int bufferSize, int length);
// Destroys a token (null is ignored). Freeing does not close it.
CORVANE_API void CacheFreeToken(ClientToken* token);
// Points a buffer token at another buffer: 1, or 0 (a buffered writer's result
// becomes CacheNotUserManaged; other kinds get CacheNo).
CORVANE_API int CacheSetBuffer(ClientToken* token, void* buffer, int size);

// Opens the token's item on the handle as disposition asks (CacheRO, CacheWO,
// CacheWOQ; for a write the token's length is reserved). Returns the CacheResult;
// after CacheNo or CacheLocked the token's disposition is CacheNone. An exchange that
// failed gives CacheNo with errno from the failure (ETIMEDOUT: no reply in time).
CORVANE_API int CacheOpen(ClientToken* token, CacheHandle* handle, int disposition);
// Reads the open item into the token's buffer, file or descriptor; bytes received.
CORVANE_API int CacheRead(ClientToken* token);
// Writes the token's bytes into the open item; the bytes the daemon stored.
CORVANE_API int CacheWrite(ClientToken* token);
// Closes the open item (no reply is awaited); the token's finish() result.
CORVANE_API int CacheCloseData(ClientToken* token);
// As CacheCloseData, after a buffered writer has sent what it still holds.
CORVANE_API int CacheClose(ClientToken* token);
// Purges the token's item: the daemon's reply (1), or 0.
CORVANE_API int CachePurge(CacheHandle* handle, ClientToken* token);
CORVANE_API int CachePurgeKey(CacheHandle* handle, const void* key, int keyLength);
// Opens a buffered writer (a token owning a 32760-byte buffer) on the handle; null
// unless the open gave CacheFound. *result (when given) receives the open's result.
CORVANE_API ClientToken* CacheOpenBuffered(CacheHandle* handle, const void* key, int keyLength,
                                           int length, int disposition, int* result);
// Appends n bytes to a buffered writer, sending each full buffer as it fills: n when
// the bytes were taken, 0 otherwise; a negative n is returned unchanged.
CORVANE_API int CacheAppend(ClientToken* token, const void* data, int n);
// Writes a buffer token's bytes as text and a line feed to standard output.
CORVANE_API void CachePrint(ClientToken* token);
// Opens, moves the whole item between the cache and fileName (CacheRO: into the file;
// CacheWO / CacheWOQ: from the file) and closes. Bytes moved; *result gets the open's
// result. The last argument is not used.
CORVANE_API int CacheFileTransfer(CacheHandle* handle, const void* key, int keyLength,
                                  const char* fileName, int disposition, int* result,
                                  int unused = 0);
// The same with descriptor fd; length is the number of bytes to write.
CORVANE_API int CacheStreamTransfer(CacheHandle* handle, const void* key, int keyLength, int length,
                                    int fd, int disposition, int* result, int unused = 0);
// Fetches one item over a connection of its own, without a session. Returns the bytes
// received; *data gets a malloc'ed buffer holding them (the caller free()s it; null
// when no item was found), *age the item's age in seconds, *status CacheFound (all
// bytes arrived), CacheNo (not there, or not all bytes arrived) or CacheNA (no
// connection or a broken exchange).
CORVANE_API int CachePageRead(const char* host, int port, const char* cacheName, int timeout,
                              const void* key, int keyLength, char** data, int* age, int* status);

// ---- Dependencies, queries and statistics ----------------------------------------

// Ties the item to the record: CacheFound, CacheNo (no such item), CacheNoHashing (the
// cache keeps no dependencies), or 0 when the exchange failed. When the request
// cannot be sent the handle is freed and errno is EPIPE; when the reply does not
// arrive the handle stays (errno from the read: ETIMEDOUT, ECONNRESET, ...).
CORVANE_API int CacheAddDependency(CacheHandle* handle, const void* key, int keyLength,
                                   const char* record);
// Unties them: 1, or 0. Frees the handle as CacheAddDependency does (errno EPIPE).
CORVANE_API int CacheDeleteDependency(CacheHandle* handle, const void* key, int keyLength,
                                      const char* record);
// The keys of the items that depend on the record, as a list of plain tokens, or null
// when there are none; purge non-zero also purges those items. When the request
// cannot be sent the handle is freed and errno is EPIPE; a null result otherwise
// leaves the handle valid (errno 0 when there were no keys, else the read's error).
CORVANE_API CacheTokenList* CacheInvalidateRecord(CacheHandle* handle, const char* record,
                                                  int purge);
// CacheInvalidateRecord with purge 1, and with purge 0.
CORVANE_API CacheTokenList* CacheInvalidateKeys(CacheHandle* handle, const char* record);
CORVANE_API CacheTokenList* CacheQueryDependentKeys(CacheHandle* handle, const char* record);
// Empties the bound cache: 1, or 0. When the request cannot be sent the handle is
// freed and errno is EPIPE; a failed reply leaves it valid.
CORVANE_API int CacheClear(CacheHandle* handle);
// The item's description, or null: no such item (errno 0) or a failed exchange (errno
// from the failure). Free it with CacheFreeToken.
CORVANE_API ClientItemInfo* CacheQueryKey(CacheHandle* handle, const void* key, int keyLength);
// Descriptions of every item in the daemon's key order, or null for an empty cache.
CORVANE_API CacheTokenList* CacheQueryAll(CacheHandle* handle);
// The cache's twelve counters (reset non-zero zeroes them after reading), or null.
// Free with CacheFreeStats.
CORVANE_API CacheStats* CacheGetStats(CacheHandle* handle, int reset);
CORVANE_API void CacheFreeStats(CacheStats* stats);
// Rewinds the description's dependency list; the number of names (0 for a token that
// is not a description).
CORVANE_API int CacheItemInfoDependencies(ClientToken* info);
// The next dependency name (its bytes are followed by a zero byte), or null after the
// last; *length (when given) gets the name's length, its zero byte counted. The text
// is owned by the description.
CORVANE_API const char* CacheItemInfoNextDependency(ClientToken* info, int* length = nullptr);

// Token lists.
CORVANE_API CacheTokenList* CacheNewTokenList(int capacity);
// 1, or 0 when the list is full (or list or token is null); the list then owns token.
CORVANE_API int CacheTokenListAdd(CacheTokenList* list, ClientToken* token);
// Puts the cursor before the first entry; returns the capacity (0 for null).
CORVANE_API int CacheTokenListRewind(CacheTokenList* list);
// The next token, or null after the last (or for null).
CORVANE_API ClientToken* CacheTokenListNext(CacheTokenList* list);
// Frees the list and its tokens (null is ignored).
CORVANE_API void CacheFreeTokenList(CacheTokenList* list);

// Encodes a token's wire fields on the stream (no record end): 1, or 0.
CORVANE_API int CacheSendToken(corvane::RecordStream* stream, CorvaneToken* token);
// Decodes one item description from the stream, or null.
CORVANE_API ClientItemInfo* CacheReceiveItemInfo(corvane::RecordStream* stream);
// Asks the daemon to fill the bound cache from the same cache on site:port (mode 1
// every item, 2 only missing ones; content 1 data and dependencies, 2 data, 3
// dependencies; type 1 cold, 2 disk, 3 warm, 4 hot). 1 when the request was sent.
CORVANE_API int CacheSynchronize(CacheHandle* handle, const char* site, int port, int mode,
                                 int content, int type);

// ---- One round trip per operation ------------------------------------------------
//
// Whole-item calls that take one request and one reply when the daemon offers its
// one-round-trip commands, and fall back to the standard exchange (open, read or
// write, close) when it does not. The daemon is asked once per handle, over a short
// connection of its own; a handle made by CacheInitStream always uses the standard
// exchange. Keys are 1 to 1048576 bytes. A bad argument returns CacheNo (or -1) with
// errno EINVAL (2 for a null handle); CacheNA (or -1) means the exchange failed, with
// errno set: the handle's connection is then out of step, release it.

// 1 when the handle's daemon offers the one-round-trip commands, else 0.
CORVANE_API int CacheOneCallOffered(CacheHandle* handle);
// Fetches the key's item into buffer (bufferSize bytes). CacheFound or CacheExpired:
// *length bytes are in the buffer. CacheTooLong: the item is larger than the buffer,
// *length is its size and the buffer holds its first bufferSize bytes. CacheNo (no
// such item or the cache is inactive), CacheLocked (the key is open on this handle),
// CachePending: *length 0.
CORVANE_API int CacheGet(CacheHandle* handle, const void* key, int keyLength, void* buffer,
                         int bufferSize, int* length);
// Stores length (at least 1) bytes as the key's item: disposition CacheWO replaces it,
// CacheWOQ stores only when there is none. CacheFound: stored, *stored = length; or,
// for CacheWOQ, the item was there and *stored is 0. CacheNo: refused (no room, too
// large for the cache, inactive) or storing failed; nothing of these bytes is kept
// (a CacheWO refusal has removed the old item, as a write open does). CacheLocked,
// CachePending: nothing done.
CORVANE_API int CachePut(CacheHandle* handle, const void* key, int keyLength, const void* data,
                         int length, int disposition, int* stored);
// Fetches count items in one exchange: for each i, keys[i] (keyLengths[i] bytes) into
// buffers[i] (bufferSizes[i] bytes), with results[i] and lengths[i] as CacheGet's
// result and *length. Returns count, or -1 (nothing reliable in the arrays).
CORVANE_API int CacheGetMany(CacheHandle* handle, int count, const void* const* keys,
                             const int* keyLengths, void* const* buffers, const int* bufferSizes,
                             int* lengths, int* results);

#endif  // CORVANE_CORVANE_H

// corvane wire value types shared by the client library and the daemon.
//
// The two enumerations that travel in messages, the item token `CorvaneToken` and the
// statistics record `CacheStats`. This header is public (installed with the client
// library) and self-contained: it includes nothing of the daemon's own source tree.
// The token's codec (`xdr`) is implemented in the protocol layer.
//
// A C program may include it too: it then sees the two enumerations, CacheStats and
// the export macro; the token class and the name functions are C++ only (the C
// interface, corvane/corvane_c.h, has its own).
#ifndef CORVANE_TYPES_H
#define CORVANE_TYPES_H

// Marks what the client library exports. The library is built with hidden visibility:
// only declarations carrying CORVANE_API are visible outside it.
#ifndef CORVANE_API
#if defined(__GNUC__) || defined(__clang__)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif
#endif

#ifdef __cplusplus
#define CORVANE_ENUM_TYPE : int
#define CORVANE_ZERO = 0
#else
#define CORVANE_ENUM_TYPE
#define CORVANE_ZERO
#endif

// A token's disposition: how the item is (to be) opened.
enum CacheDisp CORVANE_ENUM_TYPE {
  CacheRO = 0,       // open for reading
  CacheWO = 1,       // open for writing (create or replace)
  CacheWOQ = 2,      // open for writing only if the item is not there
  CacheNone = 3,     // not open
  CacheDispMax = 4,  // bound value; never a valid request
};

// The result of an open (a token's `result`) and of several replies.
enum CacheResult CORVANE_ENUM_TYPE {
  CacheNo = 0,
  CacheExpired = 1,
  CacheFound = 2,
  CacheLocked = 3,
  CacheNA = 4,
  CacheTooLong = 5,
  CacheNotUserManaged = 6,
  CachePending = 7,
  CacheNoHashing = 8,
};

#ifdef __cplusplus

namespace corvane {
class RecordStream;
}

// Names for log lines: "CacheRO", "CacheFound", ...; "(undefined)" for any other value.
// The returned text is static.
CORVANE_API const char* CacheDispName(int disposition);
CORVANE_API const char* CacheResultName(int result);

// The item token: names one item of the bound cache and carries the state of an open.
// Wire order: keyLength, key bytes (padded to 4), length, created, expires, lastOpened,
// result, disposition. The token owns its key: short keys live in an inline buffer,
// longer ones on the heap; `key` always points at keyLength bytes followed by a zero
// byte (so it can be printed as text), or is null when keyLength is 0.
// Copying a token copies its key. Not thread-safe: one thread uses a token at a time.
class CORVANE_API CorvaneToken {
 public:
  // A fresh token: no key, length 0, times 0, result CacheNo, disposition CacheNone.
  CorvaneToken();
  // A token for `keyLength` bytes at `key` (copied) and the given length.
  CorvaneToken(const void* key, int keyLength, int length = 0);
  CorvaneToken(const CorvaneToken& other);
  CorvaneToken& operator=(const CorvaneToken& other);
  // Moving takes over a heap key; the moved-from token is left without a key.
  CorvaneToken(CorvaneToken&& other) noexcept;
  CorvaneToken& operator=(CorvaneToken&& other) noexcept;

  // Encodes (or decodes, by the stream's direction) the wire fields; no record end.
  // Decoding fails (false) on a broken stream, a negative or oversized key length, or
  // a result outside 0..9 or a disposition outside 0..4; the token is then left with a
  // valid but unspecified key. Never allocates more than the key bytes actually sent.
  virtual bool xdr(corvane::RecordStream& stream);
  virtual ~CorvaneToken();
  // Reserved hook; always 0.
  virtual int hook();

  // Replaces the key by a copy of n bytes at bytes (n <= 0 clears it).
  void setKey(const void* bytes, int n);
  // True when both keys have the same length and bytes.
  bool sameKey(const void* bytes, int n) const;
  bool sameKey(const CorvaneToken& other) const { return sameKey(other.key, other.keyLength); }

  // Wire fields; callers read them directly (e.g. length and result after an open).
  int keyLength;
  char* key;
  int length;
  long created;     // seconds since 1970
  long expires;     // seconds since 1970
  long lastOpened;  // seconds since 1970
  int result;       // a CacheResult
  int disposition;  // a CacheDisp

  // Keys up to this many bytes live inside the token (no allocation).
  static constexpr int InlineKeySize = 63;

 private:
  friend bool decode_token_key(corvane::RecordStream& stream, CorvaneToken& token, int n);
  // Room for n key bytes plus a zero byte, reusing the current buffer when it fits.
  // When keep is set the bytes already there are preserved (the key is being grown).
  char* keyStorage(int n, bool keep);
  void releaseKey();
  void takeFrom(CorvaneToken& other) noexcept;

  int keyCapacity_;  // bytes key can hold without growing (not counting the zero byte)
  char inlineKey_[InlineKeySize + 1];
};

#endif  // __cplusplus

// The twelve event counters of a cache, in wire order (reply of the statistics call).
struct CacheStats {
  int reads CORVANE_ZERO;
  int writes CORVANE_ZERO;
  int closes CORVANE_ZERO;
  int readOnlyOpens CORVANE_ZERO;
  int readOnlyHits CORVANE_ZERO;
  int writeOpens CORVANE_ZERO;
  int writeHits CORVANE_ZERO;
  int queryWriteOpens CORVANE_ZERO;
  int queryWriteHits CORVANE_ZERO;
  int sessionInits CORVANE_ZERO;
  int sessionTerms CORVANE_ZERO;
  int purges CORVANE_ZERO;
};
#ifndef __cplusplus
typedef struct CacheStats CacheStats;
#endif

#endif  // CORVANE_TYPES_H

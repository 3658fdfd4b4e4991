// Codecs of the wire values and the chunk transfer. See Wire.h for the contracts.
#include "protocol/Wire.h"

#include <cstdlib>
#include <cstring>

#include "transport/RecordStream.h"

namespace corvane {

namespace {

// Large keys are read in pieces of this many bytes (a multiple of 4, so only the last
// piece carries XDR padding), growing the buffer only as the bytes arrive.
constexpr int kKeyPiece = 64 * 1024;

// CacheDispName and CacheResultName index these tables directly with the enumeration value, so the
// entries must stay in the order of the enumerations.
const char* const kDispNames[] = {"CacheRO", "CacheWO", "CacheWOQ", "CacheNone", "CacheDispMax"};
const char* const kResultNames[] = {
    "CacheNo",      "CacheExpired",        "CacheFound",   "CacheLocked",   "CacheNA",
    "CacheTooLong", "CacheNotUserManaged", "CachePending", "CacheNoHashing"};

// The long travels as one int, so only values in the range of int come through unchanged.
bool put_get_time(RecordStream& s, long& value) {
  int v = static_cast<int>(value);
  if (!s.put_get_int(v)) return false;
  value = v;
  return true;
}

}  // namespace

// ---- Primitives ------------------------------------------------------------------

bool send_int_record(RecordStream& s, int value) {
  s.set_encode();
  return s.put_get_int(value) && s.end_of_record(true);
}

// Skipping the rest of the record leaves the stream at the next one, even if the peer sent more
// than one int.
bool receive_int_record(RecordStream& s, int& value) {
  s.set_decode();
  if (!s.put_get_int(value)) return false;
  return s.skip_record();
}

// For an encoding stream only. A null pointer or negative length is sent as count 0, which the
// reader decodes as an empty string. The const_cast is there because put_get_opaque serves both
// directions; encoding only reads the bytes.
bool put_bytes(RecordStream& s, const void* bytes, int n) {
  if (bytes == nullptr || n < 0) n = 0;
  if (!s.put_get_int(n)) return false;
  return n == 0 || s.put_get_opaque(const_cast<void*>(bytes), n);
}

bool put_get_ByteString(RecordStream& s, ByteString& value) {
  if (s.is_decode()) {
    // Checked here first so that an oversized claim fails before any byte is stored.
    int n = 0;
    if (!s.put_get_int(n) || n < 0 || n > MaxKeyLength) return false;
    return s.put_get_bytes(value, n);
  }
  return put_bytes(s, value.data(), value.length());
}

// The old content is dropped only once the count has proved valid. A later failure leaves the
// entries that had arrived.
bool put_get_ByteStringList(RecordStream& s, ByteStringList& value) {
  if (s.is_encode()) {
    int count = value.count();
    if (!s.put_get_int(count)) return false;
    for (int i = 0; i < count; ++i) {
      if (!put_get_ByteString(s, value[i])) return false;
    }
    return true;
  }
  int count = 0;
  if (!s.put_get_int(count) || count < 0 || count > MaxListCount) return false;
  value.clear();
  for (int i = 0; i < count; ++i) {  // entries are stored only as they arrive
    ByteString entry;
    if (!put_get_ByteString(s, entry)) return false;
    value.add(std::move(entry));
  }
  return true;
}

// ---- Composite values ------------------------------------------------------------

bool ItemInfo::xdr(RecordStream& s) {
  // The two parts have no separator, so the dependencies can be read only after the whole token
  // has been.
  return token.xdr(s) && put_get_ByteStringList(s, dependencies);
}

bool CacheStatus::xdr(RecordStream& s) {
  // The order of this chain is the wire format: moving, adding or removing a field here breaks
  // peers that use the present order. A failed decode leaves the earlier fields already
  // overwritten.
  return s.put_get_int(found) && s.put_get_int(state) && s.put_get_int(sessions) &&
         s.put_get_int(statisticsRunning) && s.put_get_int(statisticsInterval) &&
         s.put_get_int(hashing) && s.put_get_int(memoryUsed) && s.put_get_int(diskUsed) &&
         s.put_get_int(memoryItems) && s.put_get_int(diskItems);
}

bool CacheQueryDetails::xdr(RecordStream& s) {
  return s.put_get_int(traceFlags) && s.put_get_int(memSize) && s.put_get_int(fsSize) &&
         s.put_get_int(datumMemoryLimit) && s.put_get_int(datumDiskLimit);
}

// Twelve ints whose order here is their order on the wire, whichever direction the stream works
// in.
bool put_get_CacheStats(RecordStream& s, CacheStats& st) {
  return s.put_get_int(st.reads) && s.put_get_int(st.writes) && s.put_get_int(st.closes) &&
         s.put_get_int(st.readOnlyOpens) && s.put_get_int(st.readOnlyHits) &&
         s.put_get_int(st.writeOpens) && s.put_get_int(st.writeHits) &&
         s.put_get_int(st.queryWriteOpens) && s.put_get_int(st.queryWriteHits) &&
         s.put_get_int(st.sessionInits) && s.put_get_int(st.sessionTerms) &&
         s.put_get_int(st.purges);
}

// ---- Data transfer ---------------------------------------------------------------

int send_chunk(RecordStream& s, const void* data, int n) {
  // n must be at least 1: a record with length 0 is the end marker, which the receiver does not
  // acknowledge, so the sender would wait below for an answer that is not coming.
  s.set_encode();
  if (!s.put_get_int(n) || !s.put_get_opaque(const_cast<void*>(data), n) ||
      !s.end_of_record(true)) {
    return -1;
  }
  // The same stream now turns round to read the answer. For n = 100, an acknowledgement of 150
  // counts as 100 and one of -5 as 0, which keeps -1 free to mean a broken stream.
  int ack = 0;
  if (!receive_int_record(s, ack)) return -1;
  if (ack < 0) return 0;
  return ack > n ? n : ack;
}

bool send_end_marker(RecordStream& s) { return send_int_record(s, 0); }

// With a chunk of 1000 bytes and room for 600, k is 600, skip_record drops the other 400 and kept
// becomes 600. A negative room stores nothing but still consumes the record.
ChunkStatus read_chunk(RecordStream& s, void* buf, int room, int& kept) {
  kept = 0;
  s.set_decode();
  int m = 0;
  if (!s.put_get_int(m) || m < 0) return ChunkStatus::LengthFailed;
  if (m == 0) return s.skip_record() ? ChunkStatus::End : ChunkStatus::LengthFailed;
  int k = room < 0 ? 0 : (m < room ? m : room);
  if (k > 0 && !s.put_get_opaque(buf, k)) return ChunkStatus::DataFailed;
  if (!s.skip_record()) return ChunkStatus::DataFailed;
  // Set only after the whole record was consumed, so kept is 0 after a failure even if some bytes
  // already reached buf.
  kept = k;
  return ChunkStatus::Data;
}

// Only a data chunk is acknowledged. With AckFailed the bytes are in buf and kept still counts
// them.
ChunkStatus receive_chunk(RecordStream& s, void* buf, int room, int& kept) {
  ChunkStatus status = read_chunk(s, buf, room, kept);
  if (status != ChunkStatus::Data) return status;
  return send_int_record(s, kept) ? ChunkStatus::Data : ChunkStatus::AckFailed;
}

}  // namespace corvane

// ---- CorvaneToken and the names of the wire values --------------------------------
//
// The public types' and calls' definitions stay in the global namespace.
using namespace corvane;

const char* CacheDispName(int disposition) {
  if (disposition < 0 || disposition > CacheDispMax) return "(undefined)";
  return kDispNames[disposition];
}

const char* CacheResultName(int result) {
  if (result < 0 || result > CacheNoHashing) return "(undefined)";
  return kResultNames[result];
}

// A null key stands for the empty key, while the capacity already names the inline buffer, which
// keyStorage puts to use on first need.
CorvaneToken::CorvaneToken()
    : keyLength(0),
      key(nullptr),
      length(0),
      created(0),
      expires(0),
      lastOpened(0),
      result(CacheNo),
      disposition(CacheNone),
      keyCapacity_(InlineKeySize) {
  inlineKey_[0] = '\0';
}

// Delegating first matters: setKey reads key and keyCapacity_ to decide what to release or reuse,
// so they must already be valid.
CorvaneToken::CorvaneToken(const void* bytes, int n, int len) : CorvaneToken() {
  setKey(bytes, n);
  length = len;
}

CorvaneToken::CorvaneToken(const CorvaneToken& other) : CorvaneToken() { *this = other; }

// The key bytes are copied into this token's own storage, so neither token depends on the other's
// lifetime. The capacity is not copied, as it describes the buffer and not the key.
CorvaneToken& CorvaneToken::operator=(const CorvaneToken& other) {
  if (this == &other) return *this;
  setKey(other.key, other.keyLength);
  length = other.length;
  created = other.created;
  expires = other.expires;
  lastOpened = other.lastOpened;
  result = other.result;
  disposition = other.disposition;
  return *this;
}

CorvaneToken::CorvaneToken(CorvaneToken&& other) noexcept : CorvaneToken() { takeFrom(other); }

CorvaneToken& CorvaneToken::operator=(CorvaneToken&& other) noexcept {
  if (this != &other) takeFrom(other);
  return *this;
}

// A heap key is taken over by pointer, but an inline key has to be copied, because its pointer
// leads into the other object. The source ends with an empty key and can be assigned again; its
// times, length, result and disposition stay as they were.
void CorvaneToken::takeFrom(CorvaneToken& other) noexcept {
  releaseKey();
  if (other.key != nullptr && other.key != other.inlineKey_) {
    key = other.key;  // the heap buffer changes hands
    keyCapacity_ = other.keyCapacity_;
    other.key = nullptr;
    other.keyCapacity_ = InlineKeySize;
  } else if (other.key != nullptr) {
    std::memcpy(inlineKey_, other.inlineKey_, sizeof inlineKey_);
    key = inlineKey_;
  }
  keyLength = other.keyLength;
  other.keyLength = 0;
  other.key = nullptr;
  length = other.length;
  created = other.created;
  expires = other.expires;
  lastOpened = other.lastOpened;
  result = other.result;
  disposition = other.disposition;
}

CorvaneToken::~CorvaneToken() { releaseKey(); }

int CorvaneToken::hook() { return 0; }

// Only a heap buffer is freed. Resetting the capacity along with the pointer keeps keyStorage from
// trusting the size of a buffer that is gone.
void CorvaneToken::releaseKey() {
  if (key != nullptr && key != inlineKey_) std::free(key);
  key = nullptr;
  keyLength = 0;
  keyCapacity_ = InlineKeySize;
}

// Returns room for n key bytes, with the terminator not counted in n or in the capacity. The
// buffer may move, so pointers from earlier calls are stale. keep matters only when leaving the
// inline buffer, since realloc preserves the old bytes anyway. The caller sets keyLength and
// writes the terminator.
char* CorvaneToken::keyStorage(int n, bool keep) {
  if (key == nullptr) key = inlineKey_;
  if (n <= keyCapacity_) return key;
  // Growing past the inline buffer (capacity is never below InlineKeySize).
  char* grown;
  if (key != inlineKey_) {
    grown = static_cast<char*>(std::realloc(key, static_cast<size_t>(n) + 1));
  } else {
    grown = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (grown != nullptr && keep) std::memcpy(grown, inlineKey_, sizeof inlineKey_);
  }
  if (grown == nullptr) std::abort();  // memory exhaustion is not handled
  key = grown;
  keyCapacity_ = n;
  return key;
}

void CorvaneToken::setKey(const void* bytes, int n) {
  if (bytes == nullptr || n <= 0) {
    releaseKey();
    return;
  }
  // Shortening in place needs no copy: "abcdef" with n = 3 becomes "abc" in the same buffer.
  if (bytes == key && n <= keyLength) {  // (a prefix of) its own key
    keyLength = n;
    key[n] = '\0';
    return;
  }
  char* dst = keyStorage(n, false);
  // The source may be a later part of this token's own key, as in setKey(key + 2, 3), and then
  // overlaps the destination, so memcpy would not do.
  std::memmove(dst, bytes, static_cast<size_t>(n));
  dst[n] = '\0';
  keyLength = n;
}

bool CorvaneToken::sameKey(const void* bytes, int n) const {
  if (n != keyLength) return false;
  // Two empty keys are equal, and key may be null here, so memcmp must not be reached.
  if (n <= 0) return true;
  return std::memcmp(key, bytes, static_cast<size_t>(n)) == 0;
}

// Reads n key bytes (n already checked against MaxKeyLength) into the token.
bool decode_token_key(RecordStream& s, CorvaneToken& t, int n) {
  if (n == 0) {
    t.setKey(nullptr, 0);
    return true;
  }
  // The length stays 0 until every byte has arrived, so a broken stream leaves an empty key and
  // not a partial one.
  t.keyLength = 0;
  int got = 0;
  while (got < n) {
    // A key of 150001 bytes arrives as pieces of 65536, 65536 and 18929. A peer that claims a long
    // key and sends little thus costs little memory.
    int piece = n - got < kKeyPiece ? n - got : kKeyPiece;
    // Fetched again for each piece because growing may move the buffer; keep is true so that the
    // pieces already read survive the move from inline to heap.
    char* buf = t.keyStorage(got + piece, true);
    if (!s.put_get_opaque(buf + got, piece)) {
      t.key[0] = '\0';
      return false;
    }
    got += piece;
  }
  t.key[n] = '\0';
  t.keyLength = n;
  return true;
}

bool CorvaneToken::xdr(RecordStream& s) {
  if (s.is_encode()) {
    // A null key or a length of 0 or less goes out as count 0 with no bytes after it.
    int n = key != nullptr && keyLength > 0 ? keyLength : 0;
    if (!s.put_get_int(n)) return false;
    if (n > 0 && !s.put_get_opaque(key, n)) return false;
    int len = length, res = result, disp = disposition;
    return s.put_get_int(len) && put_get_time(s, created) && put_get_time(s, expires) &&
           put_get_time(s, lastOpened) && s.put_get_int(res) && s.put_get_int(disp);
  }
  int n = 0;
  if (!s.put_get_int(n) || n < 0 || n > MaxKeyLength) return false;
  if (!decode_token_key(s, *this, n)) return false;
  // The remaining values go into locals and are stored only when all were read and the two
  // enumerations are in range. The key has been replaced by then, so after a failure the token may
  // hold the new key beside its old values.
  int len = 0, res = 0, disp = 0;
  long c = 0, e = 0, l = 0;
  if (!s.put_get_int(len) || !put_get_time(s, c) || !put_get_time(s, e) || !put_get_time(s, l) ||
      !s.put_get_int(res) || !s.put_get_int(disp)) {
    return false;
  }
  if (res < 0 || res > MaxWireResult || disp < 0 || disp > MaxWireDisposition) return false;
  length = len;
  created = c;
  expires = e;
  lastOpened = l;
  result = res;
  disposition = disp;
  return true;
}

// The one-round-trip calls: CacheGet, CachePut and CacheGetMany, one request and one
// reply each when the daemon offers its one-round-trip commands, the standard
// exchange (open, read or write, close) when it does not.
//
// Whether the daemon offers them is asked once per handle, with CacheVersion on a
// short connection of the probe's own (the same host, port and local endpoint): a
// daemon that does not know the code closes that connection, and the handle keeps
// using the standard exchange. A handle over a caller's stream is never probed (there
// is nothing to reconnect to) and stays on the standard exchange.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "client/CacheAPI.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"

using namespace corvane;

namespace {

bool valid_key(const void* key, int keyLength) {
  return key != nullptr && keyLength > 0 && keyLength <= MaxKeyLength;
}

// Asks the daemon behind the handle for its protocol version over a connection of
// its own. True when it answered one with the one-round-trip commands.
bool ask_version(CacheHandle* handle) {
  if (!handle->ownsStream || handle->stream == nullptr) return false;
  int ms = handle->stream->timeout_ms();
  int seconds = ms > 0 ? (ms + 999) / 1000 : 0;
  ConnectFailure failure;
  CacheHandle* probe = CacheConnectQuiet(handle->host.c_str(), handle->port,
                                         handle->pipeName.c_str(), "", seconds, &failure);
  if (probe == nullptr) return false;
  RecordStream& s = *probe->stream;
  int version = 0;
  bool answered = send_int_record(s, ConnectionCmd::CacheVersion) && receive_int_record(s, version);
  if (answered) send_int_record(s, ConnectionCmd::End);
  CacheRelease(probe);
  return answered && version >= OneCallVersion;
}

bool offered(CacheHandle* handle) {
  if (handle->oneCall == 0) {
    int e = errno;
    handle->oneCall = ask_version(handle) ? 1 : -1;
    errno = e;
  }
  return handle->oneCall > 0;
}

// The outcome of one fetched item for the caller: the reply's result, or CacheTooLong
// when the buffer took only part of the item; *length as CacheGet says.
int fetched(const CorvaneToken& token, int received, int* length) {
  int result = token.result;
  int got = 0;
  if (result == CacheFound || result == CacheExpired) {
    got = received;
    if (token.length > received) {
      result = CacheTooLong;
      got = token.length;
    }
  }
  if (length != nullptr) *length = got;
  return result;
}

// One item of a get reply: token, int n, opaque[n] into buffer (n at most size).
bool receive_item(RecordStream& s, CorvaneToken& token, void* buffer, int size, int& n) {
  n = 0;
  if (!token.xdr(s) || !s.put_get_int(n) || n < 0 || n > size) return false;
  return n == 0 || s.put_get_opaque(buffer, n);
}

int exchange_failed(const char* call, int* length) {
  int e = errno;
  std::fprintf(stderr, "%s: the exchange with the cache manager failed, errno = %d\n", call, e);
  if (length != nullptr) *length = 0;
  errno = e;
  return CacheNA;
}

// The standard exchange for a get.
int standard_get(CacheHandle* handle, const void* key, int keyLength, void* buffer, int bufferSize,
                 int* length) {
  ClientToken* token = CacheNewBufferToken(key, keyLength, buffer, bufferSize, 0);
  int result = CacheOpen(token, handle, CacheRO);
  int received = 0;
  if (result == CacheFound || result == CacheExpired) {
    received = token->length > 0 && bufferSize > 0 ? CacheRead(token) : 0;
    CacheCloseData(token);
  }
  result = fetched(*token, received, length);
  CacheFreeToken(token);
  return result;
}

}  // namespace

int CacheOneCallOffered(CacheHandle* handle) {
  return handle != nullptr && offered(handle) ? 1 : 0;
}

int CacheGet(CacheHandle* handle, const void* key, int keyLength, void* buffer, int bufferSize,
             int* length) {
  if (length != nullptr) *length = 0;
  if (handle == nullptr || !valid_key(key, keyLength) || bufferSize < 0 ||
      (bufferSize > 0 && buffer == nullptr)) {
    errno = handle == nullptr ? 2 : EINVAL;
    return CacheNo;
  }
  if (!offered(handle)) return standard_get(handle, key, keyLength, buffer, bufferSize, length);
  RecordStream& s = *handle->stream;
  CorvaneToken token(key, keyLength);
  token.disposition = CacheRO;
  s.set_encode();
  int code = SessionCmd::CacheGet;
  int max = bufferSize;
  if (!s.put_get_int(code) || !token.xdr(s) || !s.put_get_int(max) || !s.end_of_record(true))
    return exchange_failed("CacheGet", length);
  s.set_decode();
  int n = 0;
  if (!receive_item(s, token, buffer, bufferSize, n) || !s.skip_record())
    return exchange_failed("CacheGet", length);
  return fetched(token, n, length);
}

int CachePut(CacheHandle* handle, const void* key, int keyLength, const void* data, int length,
             int disposition, int* stored) {
  if (stored != nullptr) *stored = 0;
  if (handle == nullptr || !valid_key(key, keyLength) || length <= 0 || data == nullptr ||
      (disposition != CacheWO && disposition != CacheWOQ)) {
    errno = handle == nullptr ? 2 : EINVAL;
    return CacheNo;
  }
  if (!offered(handle)) {
    ClientToken* token =
        CacheNewBufferToken(key, keyLength, const_cast<void*>(data), length, length);
    int result = CacheOpen(token, handle, disposition);
    int wrote = 0;
    if (result == CacheFound && token->disposition == CacheWO) {
      wrote = CacheWrite(token);
      CacheCloseData(token);
      // A short write keeps nothing, as with the one-round-trip put.
      if (wrote != length) {
        CachePurge(handle, token);
        result = CacheNo;
        wrote = 0;
      }
    }
    CacheFreeToken(token);
    if (stored != nullptr) *stored = wrote;
    return result;
  }
  RecordStream& s = *handle->stream;
  CorvaneToken token(key, keyLength, length);
  token.disposition = disposition;
  s.set_encode();
  int code = SessionCmd::CachePut;
  int n = length;
  if (!s.put_get_int(code) || !token.xdr(s) || !s.put_get_int(n) ||
      !s.put_get_opaque(const_cast<void*>(data), n) || !s.end_of_record(true))
    return exchange_failed("CachePut", stored);
  s.set_decode();
  int got = 0;
  if (!token.xdr(s) || !s.put_get_int(got) || !s.skip_record())
    return exchange_failed("CachePut", stored);
  if (stored != nullptr) *stored = std::clamp(got, 0, length);
  return token.result;
}

int CacheGetMany(CacheHandle* handle, int count, const void* const* keys, const int* keyLengths,
                 void* const* buffers, const int* bufferSizes, int* lengths, int* results) {
  if (handle == nullptr || count < 0 || count > MaxGetManyKeys ||
      (count > 0 && (keys == nullptr || keyLengths == nullptr || buffers == nullptr ||
                     bufferSizes == nullptr || lengths == nullptr || results == nullptr))) {
    errno = handle == nullptr ? 2 : EINVAL;
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (!valid_key(keys[i], keyLengths[i]) || bufferSizes[i] < 0 ||
        (bufferSizes[i] > 0 && buffers[i] == nullptr)) {
      errno = EINVAL;
      return -1;
    }
  }
  if (!offered(handle)) {
    for (int i = 0; i < count; ++i) {
      results[i] =
          standard_get(handle, keys[i], keyLengths[i], buffers[i], bufferSizes[i], &lengths[i]);
    }
    return count;
  }
  RecordStream& s = *handle->stream;
  s.set_encode();
  int code = SessionCmd::CacheGetMany;
  int n = count;
  bool sent = s.put_get_int(code) && s.put_get_int(n);
  for (int i = 0; sent && i < count; ++i) {
    int max = bufferSizes[i];
    sent = put_bytes(s, keys[i], keyLengths[i]) && s.put_get_int(max);
  }
  if (!sent || !s.end_of_record(true)) {
    exchange_failed("CacheGetMany", nullptr);
    return -1;
  }
  s.set_decode();
  int answered = 0;
  bool ok = s.put_get_int(answered) && answered == count;
  for (int i = 0; ok && i < count; ++i) {
    CorvaneToken token;
    int got = 0;
    ok = receive_item(s, token, buffers[i], bufferSizes[i], got) &&
         token.sameKey(keys[i], keyLengths[i]);
    if (ok) results[i] = fetched(token, got, &lengths[i]);
  }
  if (!ok || !s.skip_record()) {
    exchange_failed("CacheGetMany", nullptr);
    return -1;
  }
  return count;
}

// Item calls of the client library: making tokens, open, read, write, close, purge,
// the buffered writer, the one-shot transfers and the one-shot page read.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "client/CacheAPI.h"
#include "client/ClientMessage.h"
#include "client/CorvaneToken.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"

using namespace corvane;

// ---- Token making ----------------------------------------------------------------

ClientToken* CacheNewFileToken(const void* key, int keyLength, const char* fileName) {
  return new FileToken(key, keyLength, fileName);
}

ClientToken* CacheNewStreamToken(const void* key, int keyLength, int fd, int length) {
  return new StreamToken(key, keyLength, fd, length);
}

ClientToken* CacheNewBufferToken(const void* key, int keyLength, void* buffer, int bufferSize,
                                 int length) {
  return new BufferToken(key, keyLength, buffer, bufferSize, length);
}

void CacheFreeToken(ClientToken* token) { delete token; }

int CacheSetBuffer(ClientToken* token, void* buffer, int size) {
  return token == nullptr ? 0 : token->setBuffer(buffer, size);
}

// ---- Open, read, write, close ----------------------------------------------------

int CacheOpen(ClientToken* token, CacheHandle* handle, int disposition) {
  // Without a token there is nowhere to record a result, so CacheNo is returned directly. A
  // missing handle also returns CacheNo, with errno set to 2 and the token left as it was.
  if (token == nullptr) return CacheNo;
  if (handle == nullptr) {
    errno = 2;
    return CacheNo;
  }
  // Both fields must be set before open() runs: it takes no arguments, so the token is its only
  // source for the connection and the mode.
  token->handle = handle;
  token->disposition = disposition;
  // A disposition the daemon could not even decode would end the session: refuse it here.
  bool valid = disposition >= CacheRO && disposition <= MaxWireDisposition;
  if (valid && token->open()) {
    RecordStream& s = *token->stream;
    s.set_encode();
    int code = SessionCmd::CacheOpenData;
    // The command code goes first, then the token, then the end of the record that sends them. The
    // && chain stops at the first step that fails.
    bool ok = s.put_get_int(code) && token->xdr(s) && s.end_of_record(true);
    if (ok) {
      s.set_decode();
      // The reply is decoded into the same token that was sent, so result and disposition now hold
      // the daemon's answer rather than the request.
      ok = token->xdr(s);
      // The error of the failed read (ETIMEDOUT for a reply that did not come in time),
      // not what skipping the rest of the record on a closed connection leaves.
      int e = errno;
      // skip_record() stands to the left of && so that it runs even after a failed decode;
      // otherwise the next command on this stream would start in the middle of a record.
      ok = s.skip_record() && ok;
      if (!ok) errno = e;
    }
    if (!ok) token->result = CacheNo;
  } else {
    // Nothing was asked: a token reused after an earlier open must not report its result.
    token->result = CacheNo;
  }
  // Clearing the disposition after a refusal makes later CacheRead and CacheWrite calls turn the
  // token away, and keeps CacheClose from trying to write.
  if (token->result == CacheNo || token->result == CacheLocked || token->result == CacheTooLong)
    token->disposition = CacheNone;
  return token->result;
}

int CacheRead(ClientToken* token) {
  if (token == nullptr) {
    client_message("CacheRead: no token supplied!\n");
    return 0;
  }
  if (token->disposition != CacheRO) {
    client_message("CacheRead: item not open for read.\n");
    return 0;
  }
  return token->read();
}

int CacheWrite(ClientToken* token) {
  if (token == nullptr) {
    client_message("CacheWrite: no token supplied!\n");
    return 0;
  }
  // Only CacheWO passes. A token opened with CacheWOQ can be written once the daemon's reply has
  // changed its disposition to CacheWO; transfer() makes the same test before it writes.
  if (token->disposition != CacheWO) {
    client_message("CacheWrite: item not open for write.\n");
    return 0;
  }
  return token->write();
}

int CacheCloseData(ClientToken* token) {
  if (token == nullptr) return 0;
  if (token->handle == nullptr || token->stream == nullptr) {
    client_message("CacheCloseData: invalid token - no associated cache connection.\n");
  } else {
    RecordStream& s = *token->stream;
    s.set_encode();
    int code = SessionCmd::CacheCloseData;
    if (!s.put_get_int(code) || !token->xdr(s) || !s.end_of_record(true)) {
      client_message("Cannot send CacheCloseData command to cache manager.  errno = %d\n", errno);
    }
  }
  // finish() runs on each path with a token, even when there was no connection or the command
  // could not be sent, and its value is what the caller gets.
  return token->finish();
}

int CacheClose(ClientToken* token) {
  if (token == nullptr) return 0;
  // Tokens that are not user-managed get their write here, before the close command goes out. For
  // user-managed ones the caller must have called CacheWrite already.
  if (!token->userManaged() && (token->disposition == CacheWO || token->disposition == CacheWOQ)) {
    CacheWrite(token);
  }
  return CacheCloseData(token);
}

int CachePurge(CacheHandle* handle, ClientToken* token) {
  if (handle == nullptr) {
    client_message("CachePurge invalid CacheHandle.\n");
    return 0;
  }
  if (token == nullptr) return 0;
  RecordStream& s = *handle->stream;
  s.set_encode();
  int code = SessionCmd::CachePurge;
  if (!s.put_get_int(code) || !token->xdr(s) || !s.end_of_record(true)) {
    client_message("CachePurge: Cannot send command to cache manager.  errno = %d\n", errno);
    return 0;
  }
  int reply = 0;
  if (!receive_int_record(s, reply)) {
    client_message("CachePurge: Cannot receive ack from cache manager. errno = %d\n", errno);
    return 0;
  }
  return reply;
}

int CachePurgeKey(CacheHandle* handle, const void* key, int keyLength) {
  // A token on the stack is enough: it only carries the key, and CachePurge has finished with it
  // by the time it returns.
  ClientToken token(key, keyLength);
  return CachePurge(handle, &token);
}

// ---- Buffered writer -------------------------------------------------------------

ClientToken* CacheOpenBuffered(CacheHandle* handle, const void* key, int keyLength, int length,
                               int disposition, int* result) {
  if (handle == nullptr) return nullptr;
  BufferToken* token = BufferToken::makeWriter(key, keyLength, length);
  int r = CacheOpen(token, handle, disposition);
  if (result != nullptr) *result = r;
  // The caller owns a token exactly when the return is not null. For other outcomes the token is
  // deleted here, and *result, stored just before, tells a locked item from a refused one.
  if (r == CacheFound) return token;
  delete token;
  return nullptr;
}

int CacheAppend(ClientToken* token, const void* data, int n) {
  // A negative count comes back unchanged, so a caller can pass on the -1 of a failed read() and
  // see it again as the return value.
  if (n < 0) return n;
  if (n == 0 || token == nullptr || data == nullptr) return 0;
  return token->append(data, n);
}

void CachePrint(ClientToken* token) {
  if (token != nullptr) token->print();
}

// ---- One-shot transfers ----------------------------------------------------------

namespace {

// Opens, moves the item as the disposition says, closes; frees the token.
int transfer(ClientToken* token, CacheHandle* handle, int disposition, int* result) {
  int r = CacheOpen(token, handle, disposition);
  if (result != nullptr) *result = r;
  int count = 0;
  if (r == CacheFound) {
    if (disposition == CacheRO) {
      count = CacheRead(token);
    } else if (disposition == CacheWO ||
               (disposition == CacheWOQ && token->disposition == CacheWO)) {
      // A CacheWOQ request whose token did not come back as CacheWO moves nothing: count stays 0
      // although *result says CacheFound.
      count = CacheWrite(token);
    }
    CacheClose(token);
  }
  CacheFreeToken(token);
  return count;
}

}  // namespace

int CacheFileTransfer(CacheHandle* handle, const void* key, int keyLength, const char* fileName,
                      int disposition, int* result, int) {
  if (handle == nullptr) return 0;
  if (result != nullptr) *result = 0;
  // transfer() takes over the new token and frees it on every path, so nothing is left to release
  // here.
  return transfer(CacheNewFileToken(key, keyLength, fileName), handle, disposition, result);
}

int CacheStreamTransfer(CacheHandle* handle, const void* key, int keyLength, int length, int fd,
                        int disposition, int* result, int) {
  if (handle == nullptr) return 0;
  if (result != nullptr) *result = 0;
  // Mind the order: this call takes length before fd, the token maker fd before length. Both are
  // int, so the compiler would not notice a swap.
  return transfer(CacheNewStreamToken(key, keyLength, fd, length), handle, disposition, result);
}

// ---- Page read -------------------------------------------------------------------

namespace {

// Items up to this size get their whole buffer at once; larger ones grow it as the
// chunks arrive, so a size claimed by the peer is never allocated ahead of its bytes.
constexpr int kFirstPageBuffer = 1 << 20;

// Receives the chunks of one item of `length` bytes into a malloc'ed buffer (*data).
// Returns the bytes kept.
int receive_page(RecordStream& s, int length, char** data) {
  // An item of 300 bytes gets room for 300 at once; one of 3,000,000 starts with 1,048,576. The
  // extra byte in the allocation is never offered to receive_chunk.
  int capacity = length < kFirstPageBuffer ? length : kFirstPageBuffer;
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(capacity) + 1));
  if (buf == nullptr) std::abort();  // memory exhaustion is not handled
  int total = 0;
  for (;;) {
    // Room for a full chunk is kept ahead of each receive until capacity reaches length. For
    // 3,000,000 bytes it grows from 1,048,576 to 2,097,152, and the next doubling is cut to
    // 3,000,000.
    if (capacity - total < MaxChunk && capacity < length) {
      long want = static_cast<long>(capacity) * 2;
      if (want < static_cast<long>(total) + MaxChunk) want = static_cast<long>(total) + MaxChunk;
      capacity = want < length ? static_cast<int>(want) : length;
      char* grown = static_cast<char*>(std::realloc(buf, static_cast<size_t>(capacity) + 1));
      if (grown == nullptr) std::abort();
      buf = grown;
    }
    int kept = 0;
    ChunkStatus status = receive_chunk(s, buf + total, capacity - total, kept);
    if (status != ChunkStatus::Data) {
      int e = errno;
      if (status == ChunkStatus::LengthFailed) {
        client_message("CacheRead: Cannot read data len from stream.  errno=%d\n", e);
      } else if (status == ChunkStatus::DataFailed) {
        client_message("CacheRead: Cannot receive data. errno = %d\n", e);
      } else if (status == ChunkStatus::AckFailed) {
        // The chunk's bytes had arrived before the acknowledgement failed, so they still count.
        // The other failures add nothing to the total.
        total += kept;
        client_message("CacheRead: Cannot return ack. errno = %d\n", e);
      }
      break;
    }
    total += kept;
  }
  *data = buf;
  return total;
}

}  // namespace

int CachePageRead(const char* host, int port, const char* cacheName, int timeout, const void* key,
                  int keyLength, char** data, int* age, int* status) {
  char* pageData = nullptr;
  int pageAge = 0;
  // CacheNA remains the answer when the connection, the request or the decoding of the reply's
  // head fails; CacheNo means that the daemon answered but the whole item was not obtained.
  int pageStatus = CacheNA;
  int received = 0;
  CacheHandle* handle = CacheConnectNamed(host, port, nullptr, cacheName, timeout);
  if (handle != nullptr) {
    RecordStream& s = *handle->stream;
    s.set_encode();
    int code = ConnectionCmd::CachePage;
    String name = cacheName;
    int found = 0;
    if (s.put_get_int(code) && s.put_get_String(name) && put_bytes(s, key, keyLength) &&
        s.end_of_record(true)) {
      s.set_decode();
      if (s.put_get_int(found)) {
        if (found == 0) {
          pageStatus = CacheNo;
          s.skip_record();
        } else {
          // The found flag, the token and the first chunk share one record.
          CorvaneToken token;
          // A negative length is refused before receive_page, which derives its allocation size
          // from it.
          if (token.xdr(s) && token.length >= 0) {
            received = receive_page(s, token.length, &pageData);
            // A short item gets CacheNo, yet its partial buffer and byte count are still handed to
            // the caller.
            if (received == token.length) {
              pageStatus = CacheFound;
              // The age is this machine's clock minus the creation time in the token: created at
              // 1000 and read at 1090 gives 90 seconds.
              pageAge = static_cast<int>(std::time(nullptr) - token.created);
            } else {
              pageStatus = CacheNo;
            }
          }
        }
      }
    }
    if (pageStatus != CacheNA) send_int_record(s, ConnectionCmd::End);
    CacheRelease(handle);
  }
  // The buffer comes from malloc and passes to the caller, who releases it with free(). A caller
  // that gave no place for it has it freed here.
  if (data != nullptr) {
    *data = pageData;
  } else {
    std::free(pageData);
  }
  if (age != nullptr) *age = pageAge;
  if (status != nullptr) *status = pageStatus;
  return received;
}

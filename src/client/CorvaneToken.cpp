// Client token kinds and the read and write exchanges (chunked item transfer).
#include "client/CorvaneToken.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "client/CacheAPI.h"
#include "client/ClientMessage.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"

using namespace corvane;

namespace {

// Reads up to n bytes, retrying short reads (pipes, sockets) until n or end of file.
int read_full(int fd, char* buf, int n) {
  int got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, static_cast<size_t>(n - got));
    if (r < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, so the caller sees only a short count.
    if (r <= 0) break;
    got += static_cast<int>(r);
  }
  return got;
}

// Writes n bytes; returns how many were written before a failure.
int write_full(int fd, const char* buf, int n) {
  int done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<int>(w);
  }
  return done;
}

// Reports a chunk that could not be received; false when the loop must end.
bool chunk_ok(ChunkStatus status) {
  // errno is saved on entry, before any other call can change it.
  int e = errno;
  switch (status) {
    case ChunkStatus::Data: return true;
    // The end marker is the normal way out of a receive loop, so it prints nothing.
    case ChunkStatus::End: return false;
    case ChunkStatus::LengthFailed:
      client_message("CacheRead: Cannot read data len from stream.  errno=%d\n", e);
      return false;
    case ChunkStatus::DataFailed:
      client_message("CacheRead: Cannot receive data. errno = %d\n", e);
      return false;
    case ChunkStatus::AckFailed:
      client_message("CacheRead: Cannot return ack. errno = %d\n", e);
      return false;
  }
  return false;
}

// Sends one chunk; -1 (after the message) when the stream broke.
int send_one_chunk(RecordStream& s, const char* data, int n) {
  // A result of 0 or more is the number of bytes the other side took, which may be less than n.
  // Only a negative value means the stream is unusable.
  int ack = send_chunk(s, data, n);
  if (ack < 0) client_message("Cannot send data to cache manager.  errno = %d\n", errno);
  return ack;
}

}  // namespace

// ---- ClientToken -----------------------------------------------------------------

ClientToken::ClientToken(const void* k, int n, int len) : CorvaneToken(k, n, len) {}

ClientToken::~ClientToken() = default;

bool ClientToken::open() {
  if (handle == nullptr || handle->stream == nullptr) {
    client_message("Open: no associated stream\n");
    return false;
  }
  // The exchanges use this copy of the handle's stream and refuse to run while it is null. The
  // result is reset as well, so a value from an earlier open does not linger.
  stream = handle->stream;
  result = CacheNo;
  return true;
}

int ClientToken::finish() { return 1; }
int ClientToken::read() { return 0; }
// This still runs a full exchange for a plain ClientToken: hasData() is 1, so the command is sent,
// and sendData() follows with just the end marker and an acknowledged count of 0.
int ClientToken::write() { return CacheWriteExchange(this); }
int ClientToken::setBuffer(void*, int) {
  result = CacheNo;
  return 0;
}
void* ClientToken::buffer() { return nullptr; }
int ClientToken::append(const void*, int) { return 0; }
int ClientToken::hasData() { return 1; }
int ClientToken::userManaged() { return 1; }
void ClientToken::print() {}
int ClientToken::receiveData() { return 0; }
int ClientToken::sendData() { return CacheFinishSend(this, 0); }

// ---- StreamToken -----------------------------------------------------------------

StreamToken::StreamToken(const void* k, int n, int descriptor, int len)
    : ClientToken(k, n, len), fd(descriptor) {}

// A negative descriptor does not stop the open: the transfer reports it (read, write).
bool StreamToken::open() { return ClientToken::open(); }

// CacheStreamRead. Descriptor 0 is a valid descriptor (standard input or output).
int StreamToken::read() {
  if (fd < 0) {
    client_message("CacheStreamRead: file is not open.\n");
    return 0;
  }
  // The token's length is the byte count requested. FileToken::open() sets it to 0 for CacheRO, so
  // it must be filled in before the read; otherwise CacheReadExchange() returns 0 without sending
  // anything.
  return CacheReadExchange(this, length);
}

// CacheStreamWrite.
int StreamToken::write() {
  if (fd < 0) {
    client_message("CacheStreamWrite: file is not open.\n");
    return 0;
  }
  return CacheWriteExchange(this);
}

int StreamToken::receiveData() {
  std::unique_ptr<char[]> chunk(new char[MaxChunk]);
  int total = 0;
  bool writable = true;
  for (;;) {
    int kept = 0;
    // The acknowledgement is sent separately below because its value is known only after the write
    // to the descriptor.
    ChunkStatus status = read_chunk(*stream, chunk.get(), writable ? MaxChunk : 0, kept);
    if (!chunk_ok(status)) break;
    // Acknowledge what reached the descriptor; after a failed write keep draining the
    // transfer (acknowledging 0) so the connection stays in step.
    int stored = write_full(fd, chunk.get(), kept);
    // If 600 of 1000 bytes are written, 600 is acknowledged and counted. Later chunks are read
    // with room for 0 bytes, and the loop goes on until the end marker.
    if (stored < kept) writable = false;
    if (!send_int_record(*stream, stored)) {
      // Called only for its message; the break ends the loop whatever it returns.
      chunk_ok(ChunkStatus::AckFailed);
      break;
    }
    total += stored;
  }
  return total;
}

int StreamToken::sendData() {
  int acknowledged = 0;
  int remaining = length;
  if (remaining > 0) {
    std::unique_ptr<char[]> chunk(new char[MaxChunk]);
    while (remaining > 0) {
      // With chunks of 32760 bytes, a length of 70000 is read as 32760, 32760 and 4480. The length
      // is an upper limit: a longer descriptor is not read past it.
      int got = read_full(fd, chunk.get(), remaining < MaxChunk ? remaining : MaxChunk);
      if (got <= 0) break;  // the descriptor ran out: the daemon's total tells
      int ack = send_one_chunk(*stream, chunk.get(), got);
      // No end marker is tried on a broken stream, and bytes acknowledged earlier are not
      // reported.
      if (ack < 0) return 0;
      acknowledged += ack;
      // This counts bytes read, not bytes acknowledged, because the descriptor has already moved
      // past them. A partly accepted chunk is therefore not sent again, unlike in
      // BufferToken::sendData().
      remaining -= got;
    }
  }
  return CacheFinishSend(this, acknowledged);
}

// ---- FileToken -------------------------------------------------------------------

FileToken::FileToken(const void* k, int n, const char* name)
    : StreamToken(k, n, -1, 0), fileName(name) {}

FileToken::~FileToken() {
  if (fd >= 0) ::close(fd);
}

bool FileToken::open() {
  if (fileName.empty()) {
    client_message("CacheOpen: no file specified\n");
    return false;
  }
  if (fd >= 0) {  // reopened: start afresh
    ::close(fd);
    fd = -1;
  }
  // Cleared for each open, so a pending truncation from an earlier CacheRO open cannot carry over
  // to a file opened for another disposition.
  truncatePending_ = false;
  if (disposition == CacheRO) {
    // Truncated only once the item is read (read()), so a miss leaves the file as is.
    fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      client_message("Cannot open file %s.  errno = %d\n", fileName.c_str(), errno);
      return false;
    }
    length = 0;
    truncatePending_ = true;
  } else if (disposition == CacheWO || disposition == CacheWOQ) {
    fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      client_message("Cannot open file %s.  errno = %d\n", fileName.c_str(), errno);
      return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      client_message("Cannot stat file %s.  errno = %d\n", fileName.c_str(), errno);
      ::close(fd);
      fd = -1;
      return false;
    }
    // The length is an int, so sizes from 1 to 2147483647 pass. Empty and larger files are both
    // refused with the same message.
    if (st.st_size <= 0 || st.st_size > 0x7fffffff) {
      client_message("Cannot open file %s for write: length <= 0\n", fileName.c_str());
      ::close(fd);
      fd = -1;
      return false;
    }
    length = static_cast<int>(st.st_size);
  }
  // The stream is checked last, and the file is closed again if there is none, so a failed open
  // leaves no descriptor behind. With a disposition other than CacheRO, CacheWO or CacheWOQ no
  // file is opened and fd stays -1, which read() and write() report.
  if (StreamToken::open()) return true;
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  return false;
}

int FileToken::finish() {
  if (fd >= 0) ::close(fd);
  // Resetting fd lets finish() run twice, or the destructor run after it, without closing a
  // descriptor number that may since have been reused.
  fd = -1;
  return 1;
}

int FileToken::read() {
  if (truncatePending_ && fd >= 0) {
    truncatePending_ = false;
    struct stat st;
    // Only regular files are truncated; a pipe or device is used as it is. If truncation fails,
    // the read stops before any command is sent, so no transfer is left half done.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
      client_message("Cannot open file %s.  errno = %d\n", fileName.c_str(), errno);
      return 0;
    }
  }
  return StreamToken::read();
}

// ---- BufferToken -----------------------------------------------------------------

BufferToken::BufferToken(const void* k, int n, void* buffer, int bufferSize, int len)
    : ClientToken(k, n, len),
      buf(static_cast<char*>(buffer)),
      size(buffer != nullptr && bufferSize > 0 ? bufferSize : 0),
      count(size) {}

BufferToken* BufferToken::makeWriter(const void* k, int n, int len) {
  BufferToken* token = new BufferToken(k, n, nullptr, 0, len);
  // The buffer comes from calloc, so the destructor must release it with free, and does so only
  // when owns is set. A caller's buffer is never freed here.
  token->buf = static_cast<char*>(std::calloc(MaxChunk, 1));
  if (token->buf == nullptr) std::abort();  // memory exhaustion is not handled
  token->size = MaxChunk;
  token->count = 0;
  token->owns = true;
  return token;
}

BufferToken::~BufferToken() {
  if (owns) std::free(buf);
}

// The request is for the buffer's size rather than the item's length, so a small buffer can take
// an item in several reads.
int BufferToken::read() { return CacheReadExchange(this, size); }

int BufferToken::setBuffer(void* buffer, int bufferSize) {
  if (owns) {
    result = CacheNotUserManaged;
    return 0;
  }
  buf = static_cast<char*>(buffer);
  size = buf != nullptr && bufferSize > 0 ? bufferSize : 0;
  // The count is the token's length limited to 0..size: length 100 gives 60 in a 60-byte buffer
  // and 100 in a 4096-byte one, while a negative length gives 0.
  count = length < size ? (length > 0 ? length : 0) : size;
  return 1;
}

void* BufferToken::buffer() { return buf; }

int BufferToken::append(const void* data, int n) {
  if (buf == nullptr || size <= 0) return 0;
  const char* from = static_cast<const char*>(data);
  // The comparison is strict, so data that exactly fills the buffer goes to the loop below and is
  // written out at once. A buffered writer therefore keeps at least one byte free between
  // successful calls.
  if (n < size - count) {  // (count + n could overflow)
    std::memcpy(buf + count, from, static_cast<size_t>(n));
    count += n;
    return n;
  }
  int left = n;
  while (left > 0) {
    // With 32000 of 32760 bytes used, appending 1000 copies 760, writes the full buffer, then
    // keeps the other 240 at its start.
    int room = size - count;
    int take = left < room ? left : room;
    std::memcpy(buf + count, from, static_cast<size_t>(take));
    count += take;
    from += take;
    left -= take;
    // A result of 0 does not mean that nothing was sent: full buffers from earlier rounds of the
    // same call may already have gone out.
    if (count == size && write() == 0) return 0;  // one whole write exchange; count 0
  }
  return n;
}

// A caller's buffer counts as data even when empty. An empty buffered writer does not, so writing
// it causes no traffic.
int BufferToken::hasData() { return !owns || count > 0; }

int BufferToken::userManaged() { return owns ? 0 : 1; }

// Printing stops at count bytes or at the first zero byte, whichever comes first.
void BufferToken::print() { std::printf("%.*s\n", count, buf != nullptr ? buf : ""); }

int BufferToken::receiveData() {
  int total = 0;
  for (;;) {
    int kept = 0;
    // Each chunk lands behind the previous one, and the room shrinks to match. The loop runs on to
    // the end marker even when the buffer is full. The returned total, not count, tells how much
    // arrived.
    ChunkStatus status = receive_chunk(*stream, buf + total, size - total, kept);
    if (!chunk_ok(status)) break;
    total += kept;
  }
  return total;
}

int BufferToken::sendData() {
  int acknowledged = 0;
  int n = count;
  if (n > 0 && n <= MaxChunk) {
    int ack = send_one_chunk(*stream, buf, n);
    if (ack < 0) return 0;
    acknowledged = ack;
  } else if (n > MaxChunk) {
    // Each chunk starts after the bytes acknowledged so far; a chunk the daemon takes
    // nothing of ends the sending (it has no room left).
    while (acknowledged < n) {
      // For 40000 bytes, if the daemon takes 30000 of the first 32760, the next chunk starts at
      // offset 30000 and holds the remaining 10000.
      int piece = n - acknowledged < MaxChunk ? n - acknowledged : MaxChunk;
      int ack = send_one_chunk(*stream, buf + acknowledged, piece);
      if (ack < 0) return 0;
      if (ack == 0) break;
      acknowledged += ack;
    }
  }
  // A buffered writer starts filling again from 0, while a caller's buffer keeps its count and can
  // be written again.
  if (owns) count = 0;
  return CacheFinishSend(this, acknowledged);
}

// ---- Exchanges -------------------------------------------------------------------

int CacheReadExchange(ClientToken* token, int n) {
  if (token->handle == nullptr || token->stream == nullptr) {
    client_message("Cacheread: invalid token - not open (no associated cache connection).\n");
    return 0;
  }
  if (token->disposition != CacheRO) {
    client_message("CacheRead: object not open for read.\n");
    return 0;
  }
  if (n <= 0) return 0;
  RecordStream& s = *token->stream;
  s.set_encode();
  int code = SessionCmd::CacheReadData;
  int reply = 0;
  // The daemon expects the command code, the token and the byte count in one record, and answers
  // with one integer. The chain stops at the first step that fails.
  if (!s.put_get_int(code) || !token->xdr(s) || !s.put_get_int(n) || !s.end_of_record(true) ||
      !receive_int_record(s, reply)) {
    client_message("Cannot send CacheRead command to cache manager.  errno = %d\n", errno);
    // A failed exchange is treated as a refusal, so both messages are printed and receiveData()
    // never waits for chunks that will not come.
    reply = 0;
  }
  if (reply == 0) {
    client_message("CacheRead: refused by cache manager.\n");
    return 0;
  }
  return token->receiveData();
}

int CacheWriteExchange(ClientToken* token) {
  if (token->handle == nullptr || token->stream == nullptr) {
    client_message("CacheWrite invalid token: not open (no associated cache connection).\n");
    return 0;
  }
  // Tested before the disposition and before any traffic, so flushing an empty writer returns 0
  // without a message.
  if (!token->hasData()) return 0;
  // CacheWOQ is refused here as well as CacheRO.
  if (token->disposition != CacheWO) {
    client_message("CacheWrite: object not open for write.\n");
    return 0;
  }
  RecordStream& s = *token->stream;
  s.set_encode();
  int code = SessionCmd::CacheWriteData;
  int reply = 0;
  if (!s.put_get_int(code) || !token->xdr(s) || !s.end_of_record(true) ||
      !receive_int_record(s, reply)) {
    client_message("CacheWrite: cannot send command to server.  errno = %d\n", errno);
    reply = 0;
  }
  if (reply == 0) return 0;
  return token->sendData();
}

int CacheFinishSend(ClientToken* token, int acknowledged) {
  RecordStream& s = *token->stream;
  int total = 0;
  if (!send_end_marker(s) || !receive_int_record(s, total)) {
    client_message("Cannot send data to cache manager.  errno = %d\n", errno);
    return 0;
  }
  // A mismatch only warns, and the daemon's figure is returned: with 40000 acknowledged and a
  // total of 32760, the result is 32760.
  if (total != acknowledged) {
    client_message(
        "CacheWrite: Warning - acknowledged count(%d) does not match actual count(%d).\n", total,
        acknowledged);
  }
  return total;
}

int CacheSendTokenData(ClientToken* token, RecordStream* stream) {
  if (token == nullptr || stream == nullptr) return 0;
  // No open() is needed on this path, so the stream is set directly. The token still points to it
  // afterwards.
  token->stream = stream;
  FileToken* file = dynamic_cast<FileToken*>(token);
  if (file == nullptr) return token->sendData();
  // A descriptor that is already open is used with its current position and length, and finish()
  // closes it below all the same.
  if (file->fd < 0) {
    file->fd = ::open(file->fileName.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0) {
      client_message("Cannot open file %s.  errno = %d\n", file->fileName.c_str(), errno);
      // finish() copes with both failures: it closes the file if only fstat failed and does
      // nothing if the open did.
      file->finish();
      return 0;
    }
    file->length = st.st_size > 0x7fffffff ? 0x7fffffff : static_cast<int>(st.st_size);
  }
  int total = file->sendData();
  file->finish();
  return total;
}

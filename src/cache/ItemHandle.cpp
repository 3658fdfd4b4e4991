// Chunked transfer of an open item's data over a record stream, and the close.
#include "cache/ItemHandle.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cache/Cache.h"
#include "cache/CacheLog.h"
#include "cache/ItemStore.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"

namespace {

// errno is saved in a local before a line is logged: the logging call's other
// arguments (the thread number) may change it.
#define HANDLE_LOG(category, fmt, ...) \
  SESSION_LOG(D_GENERAL, 'A', category, LogThreadNumber(), "", " " fmt, ##__VA_ARGS__)

// write(2) all of n bytes; false with errno on failure.
bool WriteAll(int fd, const char* data, int n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, static_cast<size_t>(n));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<int>(w);
  }
  return true;
}

ssize_t ReadSome(int fd, char* data, int n) {
  for (;;) {
    ssize_t r = ::read(fd, data, static_cast<size_t>(n));
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

ItemHandle::~ItemHandle() {
  item_->Owner()->ItemClosed(item_, disposition_);
  item_->ReleaseHandleHold();
  item_->Release();
}

// ---- MemoryHandle --------------------------------------------------------------

MemoryHandle::~MemoryHandle() {
  if (disposition_ == CacheWO) item_->Shrink(position_);
}

int MemoryHandle::read(RecordStream& stream, int n) {
  int amount = std::min(n, size_ - position_);
  int delivered = 0;
  if (amount > 0 && n <= MaxChunk) {
    int ack = send_chunk(stream, buffer_ + position_, amount);
    if (ack > 0) {
      position_ += ack;
      delivered = ack;
    }
  } else if (amount > 0) {
    // Large requests go in chunks; the position follows the bytes sent, and the
    // transfer stops early when the receiver keeps nothing.
    int sent = 0;
    while (sent < amount) {
      int chunk = std::min(amount - sent, MaxChunk);
      int ack = send_chunk(stream, buffer_ + position_, chunk);
      if (ack < 0) break;
      position_ += chunk;
      sent += chunk;
      delivered += ack;
      if (ack == 0) break;
    }
  }
  send_end_marker(stream);
  return delivered;
}

int MemoryHandle::write(RecordStream& stream) {
  int stored = 0;
  for (;;) {
    int kept = 0;
    ChunkStatus status = receive_chunk(stream, buffer_ + position_, size_ - position_, kept);
    switch (status) {
      case ChunkStatus::Data:
        position_ += kept;
        stored += kept;
        break;
      case ChunkStatus::End:
        return stored;
      case ChunkStatus::LengthFailed: {
        int error = errno;
        HANDLE_LOG("Write", "Cannot read data len from stream.  errno = %d\n", error);
        return 0;
      }
      case ChunkStatus::DataFailed: {
        int error = errno;
        HANDLE_LOG("Write", "Cannot receive data.  errno = %d\n", error);
        return stored;
      }
      case ChunkStatus::AckFailed: {
        int error = errno;
        position_ += kept;
        HANDLE_LOG("Write", "Cannot return ack.  errno = %d\n", error);
        return stored + kept;
      }
    }
  }
}

int MemoryHandle::copy_out(void* buf, int n) {
  int amount = std::max(0, std::min(n, size_ - position_));
  if (amount > 0) memcpy(buf, buffer_ + position_, static_cast<size_t>(amount));
  position_ += amount;
  return amount;
}

int MemoryHandle::copy_in(const void* buf, int n) {
  if (disposition_ != CacheWO) return 0;
  int amount = std::max(0, std::min(n, size_ - position_));
  if (amount > 0) memcpy(buffer_ + position_, buf, static_cast<size_t>(amount));
  position_ += amount;
  return amount;
}

// ---- DiskHandle ----------------------------------------------------------------

DiskHandle::~DiskHandle() {
  ::close(fd_);
  delete[] buffer_;
  if (disposition_ == CacheWO) item_->Shrink(written_);
}

char* DiskHandle::chunk_buffer() {
  if (!buffer_) buffer_ = new char[MaxChunk];
  return buffer_;
}

int DiskHandle::read(RecordStream& stream, int n) {
  char* buffer = chunk_buffer();
  int delivered = 0;
  ssize_t got = 0;
  int error = 0;
  while (delivered < n) {
    got = ReadSome(fd_, buffer, std::min(MaxChunk, n - delivered));
    if (got < 0) error = errno;
    if (got <= 0) break;
    int ack = send_chunk(stream, buffer, static_cast<int>(got));
    if (ack < 0) break;
    delivered += ack;
  }
  if (got < 0) HANDLE_LOG("Read", "Error reading cache item.  errno = %d\n", error);
  send_end_marker(stream);
  return delivered;
}

// Each chunk is written to the file as it arrives, in pieces of at most one
// buffer, so a chunk longer than the buffer is neither overflowed nor cut: the
// file never grows beyond the reservation, and the acknowledgement says how many
// of the chunk's bytes were kept.
int DiskHandle::write(RecordStream& stream) {
  char* buffer = chunk_buffer();
  int stored = 0;
  for (;;) {
    stream.set_decode();
    int count = 0;
    if (!stream.put_get_int(count) || count < 0) {
      int error = errno;
      HANDLE_LOG("Write", "Cannot read data len from stream.  errno = %d\n", error);
      return 0;
    }
    if (count == 0) {
      stream.skip_record();
      return stored;
    }
    int kept = 0;
    for (int left = count; left > 0;) {
      // Pieces of MaxChunk bytes (a multiple of 4) carry no padding, so reading
      // the chunk in pieces consumes exactly the bytes of one opaque[count].
      int piece = std::min(left, MaxChunk);
      if (!stream.put_get_opaque(buffer, piece)) {
        int error = errno;
        HANDLE_LOG("Write", "Cannot receive data. errno = %d\n", error);
        return stored + kept;
      }
      left -= piece;
      int room = std::min(piece, limit_ - written_);
      if (room > 0) {
        if (!WriteAll(fd_, buffer, room)) {
          int error = errno;
          HANDLE_LOG("Write", "Cannot write data. errno = %d\n", error);
          return stored + kept;
        }
        written_ += room;
        kept += room;
      }
    }
    stream.skip_record();
    stored += kept;
    if (!send_int_record(stream, kept)) {
      int error = errno;
      HANDLE_LOG("Write", "Cannot return ack. errno = %d\n", error);
      return stored;
    }
  }
}

int DiskHandle::copy_out(void* buf, int n) {
  int done = 0;
  while (done < n) {
    ssize_t got = ReadSome(fd_, static_cast<char*>(buf) + done, n - done);
    if (got <= 0) break;
    done += static_cast<int>(got);
  }
  return done;
}

int DiskHandle::copy_in(const void* buf, int n) {
  if (disposition_ != CacheWO) return 0;
  int amount = std::max(0, std::min(n, limit_ - written_));
  if (amount > 0 && !WriteAll(fd_, static_cast<const char*>(buf), amount)) return 0;
  written_ += amount;
  return amount;
}

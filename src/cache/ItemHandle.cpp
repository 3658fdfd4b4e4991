// Chunked transfer of an open item's data over a record stream, and the close.
#include "cache/ItemHandle.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cache/Cache.h"
#include "cache/CacheLog.h"
#include "cache/CacheItem.h"
#include "cache/ItemStore.h"
#include "cache/TranLog.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"

namespace corvane {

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

// Reads exactly n bytes unless the file ends or fails first; returns the count.
int ReadFull(int fd, char* data, int n) {
  int done = 0;
  while (done < n) {
    ssize_t got = ReadSome(fd, data + done, n - done);
    if (got <= 0) break;
    done += static_cast<int>(got);
  }
  return done;
}

// opaque[n] is read or written in pieces of at most MaxChunk bytes, a multiple of 4:
// only the last piece carries the padding, so the pieces together are exactly the
// bytes of one opaque[n].
int next_piece(int left) { return std::min(left, MaxChunk); }

// Decodes one piece and gives the rest of the record a fresh deadline.
bool get_piece(RecordStream& stream, char* into, int piece) {
  if (!stream.put_get_opaque(into, piece)) return false;
  stream.restart_record_deadline();
  return true;
}

}  // namespace

ItemHandle::~ItemHandle() {
  item_->Owner()->ItemClosed(item_, disposition_);
  item_->ReleaseHandleHold();
  item_->Release();
}

void ItemHandle::log_cut(int stored) const {
  Cache* cache = item_->Owner();
  SESSION_LOG(D_GENERAL, 'A', "Write", LogThreadNumber(), cache->name.c_str(),
              " key(%.*s) transfer cut after %d bytes: item purged.\n", item_->KeyLength(),
              reinterpret_cast<const char*>(item_->Key()), stored);
  tran_key_count(cache, "CachePurge_truncated", item_->Key(), item_->KeyLength(), stored);
}

// ---- MemoryHandle --------------------------------------------------------------

MemoryHandle::~MemoryHandle() {
  if (disposition_ != CacheWO) return;
  if (cut_) log_cut(position_);
  item_->Shrink(cut_ ? 0 : position_);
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
      case ChunkStatus::End: return stored;
      case ChunkStatus::LengthFailed: {
        int error = errno;
        mark_cut();
        HANDLE_LOG("Write", "Cannot read data len from stream.  errno = %d\n", error);
        return 0;
      }
      case ChunkStatus::DataFailed: {
        int error = errno;
        mark_cut();
        HANDLE_LOG("Write", "Cannot receive data.  errno = %d\n", error);
        return stored;
      }
      case ChunkStatus::AckFailed: {
        int error = errno;
        position_ += kept;
        mark_cut();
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

bool MemoryHandle::send_opaque(RecordStream& stream, int n) {
  if (n < 0 || n > size_ - position_) return false;
  if (n > 0 && !stream.put_get_opaque(buffer_ + position_, n)) return false;
  position_ += n;
  return true;
}

int MemoryHandle::receive_opaque(RecordStream& stream, int n) {
  if (n < 0) return -1;
  int stored = 0;
  char spill[MaxChunk];  // a piece that does not fit whole: its bytes beyond the room go
  for (int left = n; left > 0;) {
    int piece = next_piece(left);
    int room = disposition_ == CacheWO ? size_ - position_ : 0;
    bool whole = piece <= room;
    if (!get_piece(stream, whole ? buffer_ + position_ : spill, piece)) {
      int error = errno;
      if (disposition_ == CacheWO) mark_cut();
      HANDLE_LOG("Write", "Cannot receive data.  errno = %d\n", error);
      return -1;
    }
    int kept = whole ? piece : std::max(0, room);
    if (!whole && kept > 0) memcpy(buffer_ + position_, spill, static_cast<size_t>(kept));
    position_ += kept;
    stored += kept;
    left -= piece;
  }
  return stored;
}

// ---- DiskHandle ----------------------------------------------------------------

DiskHandle::~DiskHandle() {
  // A cut write keeps no bytes, also not those of a partly failed write beyond
  // written_: the store measures the file.
  if (disposition_ == CacheWO && cut_ && ::ftruncate(fd_, 0) != 0) {
    int error = errno;
    HANDLE_LOG("Write", "Cannot empty the item's file.  errno = %d\n", error);
  }
  ::close(fd_);
  delete[] buffer_;
  if (disposition_ != CacheWO) return;
  if (cut_) log_cut(written_);
  item_->Shrink(cut_ ? 0 : written_);
}

int DiskHandle::store(const char* buf, int n) {
  int room = cut_ ? 0 : std::min(n, limit_ - written_);
  if (room <= 0) return 0;
  if (!WriteAll(fd_, buf, room)) {
    int error = errno;
    mark_cut();
    HANDLE_LOG("Write", "Cannot write data. errno = %d\n", error);
    return 0;
  }
  written_ += room;
  return room;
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
// of the chunk's bytes were kept. When a file write fails (a full disk) the
// transfer is cut: the rest of the chunks are read and acknowledged 0, so the
// sender finishes its transfer and the session goes on with the short count.
int DiskHandle::write(RecordStream& stream) {
  char* buffer = chunk_buffer();
  int stored = 0;
  for (;;) {
    stream.set_decode();
    int count = 0;
    if (!stream.put_get_int(count) || count < 0) {
      int error = errno;
      mark_cut();
      HANDLE_LOG("Write", "Cannot read data len from stream.  errno = %d\n", error);
      return 0;
    }
    if (count == 0) {
      stream.skip_record();
      return stored;
    }
    int kept = 0;
    for (int left = count; left > 0;) {
      int piece = next_piece(left);
      if (!stream.put_get_opaque(buffer, piece)) {
        int error = errno;
        mark_cut();
        HANDLE_LOG("Write", "Cannot receive data. errno = %d\n", error);
        return stored + kept;
      }
      left -= piece;
      kept += store(buffer, piece);
    }
    stream.skip_record();
    stored += kept;
    if (!send_int_record(stream, kept)) {
      int error = errno;
      mark_cut();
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
  if (disposition_ != CacheWO || n <= 0) return 0;
  return store(static_cast<const char*>(buf), n);
}

bool DiskHandle::send_opaque(RecordStream& stream, int n) {
  if (n < 0) return false;
  char* buffer = chunk_buffer();
  for (int left = n; left > 0;) {
    int piece = next_piece(left);
    int got = ReadFull(fd_, buffer, piece);
    if (got != piece) {
      int error = got < 0 ? errno : 0;
      HANDLE_LOG("Read", "Error reading cache item.  errno = %d\n", error);
      return false;
    }
    if (!stream.put_get_opaque(buffer, piece)) return false;
    left -= piece;
  }
  return true;
}

int DiskHandle::receive_opaque(RecordStream& stream, int n) {
  if (n < 0) return -1;
  char* buffer = chunk_buffer();
  int stored = 0;
  for (int left = n; left > 0;) {
    int piece = next_piece(left);
    if (!get_piece(stream, buffer, piece)) {
      int error = errno;
      if (disposition_ == CacheWO) mark_cut();
      HANDLE_LOG("Write", "Cannot receive data. errno = %d\n", error);
      return -1;
    }
    if (disposition_ == CacheWO) stored += store(buffer, piece);
    left -= piece;
  }
  return stored;
}

}  // namespace corvane

// ItemHandle: an open item, from OpenItem to CloseItem.
//
// A handle holds one reference to its item and one hold of the item's accessLock
// (shared for CacheRO, exclusive for CacheWO). Destroying the handle is the close:
// a disk handle closes its file; a write handle shrinks the store to what was
// written; then the item is marked for backup (disk-sync caches, while it is
// still current) or, when nothing was written, purged from the cache; then the
// lock hold and the reference go. A write handle whose transfer was cut (the
// connection broke in the middle of the bytes, or storing them failed) keeps
// nothing: its close empties the item, which purges it, and says so in the log and
// the transaction log. A writer that ends its transfer early keeps what it sent.
//
// read and write move the data over a RecordStream in chunk records of at most
// 32760 bytes, each acknowledged by the receiver, ended by a count-0 record.
// send_opaque and receive_opaque move it as one opaque inside the current record,
// with no acknowledgement (the one-round-trip commands). copy_out and copy_in move
// the data to or from a caller's buffer instead (tools, benchmarks, replication).
// They take no cache lock.
//
// Thread safety: a handle is used by the one session that opened it.
#pragma once

namespace corvane {

class CacheItem;
class RecordStream;

class ItemHandle {
 public:
  ItemHandle(CacheItem* item, int disposition) : item_(item), disposition_(disposition) {}
  // Virtual operations, in slot order.
  virtual ~ItemHandle();  // the close
  // Sends at most n bytes from the current position to the stream; returns the
  // bytes the receiver acknowledged.
  virtual int read(RecordStream& stream, int n) = 0;
  // Receives chunks until the end marker; returns the bytes stored.
  virtual int write(RecordStream& stream) = 0;
  // Copies at most n bytes from the current position into buf; returns the count.
  virtual int copy_out(void* buf, int n) = 0;
  // Stores at most n bytes from buf at the current position (never beyond the
  // reservation); returns the count stored.
  virtual int copy_in(const void* buf, int n) = 0;
  // Encodes the next n bytes (n no more than are left) as opaque[n], padding
  // included, into the record being written. False when the stream or the item's
  // file failed: the record is then broken and the caller ends the connection.
  virtual bool send_opaque(RecordStream& stream, int n) = 0;
  // Decodes opaque[n] from the record being read, in pieces, restarting the record
  // deadline after each. Stores what fits the reservation and drops the rest. When
  // storing fails the transfer is cut and the rest is read and dropped. Returns the
  // bytes stored, or -1 when the stream broke (the transfer is then cut).
  virtual int receive_opaque(RecordStream& stream, int n) = 0;

  CacheItem* item() const { return item_; }
  int disposition() const { return disposition_; }
  // Whether the close will purge the item instead of keeping what was written.
  bool cut() const { return cut_; }

  ItemHandle(const ItemHandle&) = delete;
  ItemHandle& operator=(const ItemHandle&) = delete;

 protected:
  // Marks a write's transfer as cut (see the top of this file).
  void mark_cut() { cut_ = true; }
  // The log and transaction-log lines of a cut write's purge; stored: the bytes the
  // item held.
  void log_cut(int stored) const;

  CacheItem* const item_;
  const int disposition_;  // CacheRO or CacheWO
  bool cut_ = false;
};

// A handle over a memory store's buffer.
class MemoryHandle : public ItemHandle {
 public:
  MemoryHandle(CacheItem* item, int disposition, char* buffer, int size)
      : ItemHandle(item, disposition), buffer_(buffer), size_(size) {}
  ~MemoryHandle() override;
  int read(RecordStream& stream, int n) override;
  int write(RecordStream& stream) override;
  int copy_out(void* buf, int n) override;
  int copy_in(const void* buf, int n) override;
  bool send_opaque(RecordStream& stream, int n) override;
  int receive_opaque(RecordStream& stream, int n) override;
  int position() const { return position_; }

 private:
  char* const buffer_;  // the store's buffer, size_ bytes
  const int size_;
  int position_ = 0;  // bytes already read or written
};

// A handle over a disk store's open file.
class DiskHandle : public ItemHandle {
 public:
  // `limit`: the most bytes a write may put into the file (the reservation).
  DiskHandle(CacheItem* item, int disposition, int fd, int limit)
      : ItemHandle(item, disposition), fd_(fd), limit_(limit) {}
  ~DiskHandle() override;
  int read(RecordStream& stream, int n) override;
  int write(RecordStream& stream) override;
  int copy_out(void* buf, int n) override;
  int copy_in(const void* buf, int n) override;
  bool send_opaque(RecordStream& stream, int n) override;
  int receive_opaque(RecordStream& stream, int n) override;

 private:
  char* chunk_buffer();
  // Writes n bytes of buf to the file within the reservation; returns the bytes
  // kept. A failed write cuts the transfer (logged) and keeps nothing more.
  int store(const char* buf, int n);  // the one 32760-byte transfer buffer, made on first use

  int fd_;  // owned; closed by the destructor
  const int limit_;
  int written_ = 0;         // bytes written through this handle
  char* buffer_ = nullptr;  // owned
};

}  // namespace corvane

// Backup files of disk-sync caches: one file per item in the cache's sync-root, named
// "%sbackup_%d" (sync-root, item sequence number), holding one record:
//
//   int kind (1 memory, 2 disk) | counted string path (kind 2; else empty) | int size |
//   int keyLength | counted string cache name | int dumpId | opaque[keyLength] key |
//   int count | count counted strings (dependency names) | opaque[size] data (kind 1)
//
// The record uses the connection's record marking (a 4-byte marking word first). A
// file is written to "<name>.tmp" and renamed over the old one, so a crash while
// writing leaves the previous backup whole; the restore removes such ".tmp" files.
// The write reads the item under a shared hold of its accessLock taken without
// waiting: an item a writer holds is left for the next drain.
//
// Restore reads the files "backup_<digits>" in the order they were written (time of
// last change, then number), so when two files hold the same key the newer one wins
// (the older file is deleted). A disk item's backup names its data file under the
// cache root (root + cache name + number): the restore adopts that file when it is
// there with the recorded size, so the start's clearing of the root keeps it;
// otherwise, or when the item does not fit the budget, the backup file is deleted.
// Records of another cache, or whose number is not the file's, are skipped and
// kept.
#pragma once

#include <vector>

#include "util/ByteString.h"
#include "util/String.h"

namespace corvane {

class RecordStream;

enum { BackupKindMemory = 1, BackupKindDisk = 2 };

// Fields 1 to 9 of a backup record (the data follows them in the stream).
struct BackupRecord {
  int kind = 0;
  String path;
  int size = 0;
  int keyLength = 0;
  String cache;
  int dumpId = 0;
  ByteString key;
  std::vector<String> names;

  // Encodes or decodes (by the stream's direction) fields 1 to 9. Decoding rejects
  // negative sizes and counts; it never allocates more than the bytes present.
  bool xdr(RecordStream& stream);
};

// The dump id of a backup file name "backup_<digits>", or -1 for any other name.
int backup_file_id(const char* entry);

}  // namespace corvane

// Backup files of disk-sync caches: one file per item in the cache's sync-root, named
// "%sbackup_%d" (sync-root, item sequence number), holding one record:
//
//   int kind (1 memory, 2 disk) | counted string path (kind 2; else empty) | int size |
//   int keyLength | counted string cache name | int dumpId | opaque[keyLength] key |
//   int count | count counted strings (dependency names) | opaque[size] data (kind 1)
//
// The record uses the connection's record marking (a 4-byte marking word first). A
// file is written to "<name>.tmp" and renamed over the old one, so a crash while
// writing leaves the previous backup whole.
//
// Restore reads the files "backup_<digits>" in ascending number order, so when two
// files hold the same key the newer one wins (the older file is deleted). A disk
// item's backup names a data file that every start deletes: it is skipped, logged,
// and its file kept. Records of another cache are skipped as well.
#pragma once

#include <vector>

#include "util/ByteString.h"
#include "util/String.h"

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

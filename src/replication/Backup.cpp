// Writing one backup file, and the restore of a disk-sync cache at start-up.
#include "replication/Backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <utility>

#include "cache/CacheLog.h"
#include "cache/HashTbl.h"
#include "cache/ItemStore.h"
#include "cache/TranLog.h"
#include "replication/SyncCache.h"
#include "transport/NetStream.h"
#include "transport/RecordStream.h"

namespace corvane {

// Saves cache items as backup files and rebuilds them at start-up, with a single codec for both
// directions so that the two layouts can't drift apart. Writing holds the item's accessLock while
// the record is filled, streamed to a temporary file and renamed into place; a failure queues the
// backup again. Restoring lists the directory, then decodes the files one by one and inserts their
// items. In both directions a memory item's data follows the coded fields in the same record, so
// the stream that carried the fields must still be open when the data is moved.
bool BackupRecord::xdr(RecordStream& s) {
  if (!s.put_get_int(kind) || !s.put_get_String(path) || !s.put_get_int(size) ||
      !s.put_get_int(keyLength) || !s.put_get_String(cache) || !s.put_get_int(dumpId))
    return false;
  // Checked before keyLength is used as a byte count below.
  if (size < 0 || keyLength < 0) return false;
  if (s.is_encode()) {
    // The length has already been written, so a key of another length would shift everything after
    // it.
    if (keyLength != key.length() || !s.put_get_opaque(key.data(), keyLength)) return false;
  } else if (!s.put_get_bytes(key, keyLength)) {
    return false;
  }
  int count = static_cast<int>(names.size());
  if (!s.put_get_int(count) || count < 0) return false;
  if (s.is_encode()) {
    for (String& name : names)
      if (!s.put_get_String(name)) return false;
    return true;
  }
  names.clear();
  // No space is reserved from count, which comes from the file; a false count fails as soon as the
  // names run out.
  for (int i = 0; i < count; ++i) {
    String name;
    if (!s.put_get_String(name)) return false;
    names.push_back(static_cast<String&&>(name));
  }
  return true;
}

// Accepts only digits up to the end of the name: "backup_12" gives 12, while "backup_12.tmp", left
// by an interrupted write, gives -1.
int backup_file_id(const char* entry) {
  static const char prefix[] = "backup_";
  if (strncmp(entry, prefix, sizeof prefix - 1) != 0) return -1;
  const char* digits = entry + sizeof prefix - 1;
  if (*digits == 0) return -1;
  long id = 0;
  for (const char* p = digits; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return -1;
    id = id * 10 + (*p - '0');
    // Tested after each digit, so a long run of digits is rejected as soon as it passes INT_MAX
    // and the sum can't run away.
    if (id > INT_MAX) return -1;
  }
  return static_cast<int>(id);
}

// ---- Writing --------------------------------------------------------------------

namespace {

// Fills the record from the item. accessLock is held exclusively.
void describe(CacheItem& item, BackupRecord& rec) {
  Cache* cache = item.Owner();
  ItemStore* store = item.Store();
  rec.kind = store->kind() == Memory ? BackupKindMemory : BackupKindDisk;
  if (const String* path = store->file_path()) rec.path = *path;
  rec.size = store->size();
  rec.keyLength = item.KeyLength();
  rec.cache = cache->name;
  rec.dumpId = item.Sequence();
  rec.key.assign(item.Key(), item.KeyLength());
  if (cache->HasHashing()) {
    SharedLock names(cache->IndexLock());  // the names are the index's
    for (DepLink* link = item.Deps(); link != nullptr; link = link->nextName)
      rec.names.push_back(link->record->name);
  }
}

// 0 written; 1 the file cannot be opened; 2 it cannot be written (errno says why).
int write_record(const String& file, CacheItem& item, BackupRecord& rec) {
  FileStream* f = FileStream::open_write(file.c_str(), 0600);
  if (f == nullptr) return 1;
  bool ok;
  {
    RecordStream rs(f, 0);
    rs.set_encode();
    // A disk item's record ends after the fields, since its data stays in the file named by path.
    ok = rec.xdr(rs) && (rec.kind != BackupKindMemory || item.Store()->send(rs)) &&
         rs.end_of_record(true);
  }
  // A failing close counts as a failed write, so an incomplete file is never renamed over the good
  // backup.
  if (f->close() != 0) ok = false;
  // Saved across the delete, which may change errno; the caller logs it.
  int error = errno;
  delete f;
  errno = error;
  return ok ? 0 : 2;
}

}  // namespace

int write_backup_file(CacheItem& item) {
  // A shared hold is enough to read the data (it changes only under an exclusive
  // one), and the drain never waits for it: a reader that stops reading would hold
  // up every backup behind this one. A busy item is left for the next drain.
  if (item.accessLock.p_shared(0) != 0) return 0;
  String name = item.backup_name();
  String temp = name + ".tmp";
  BackupRecord rec;
  describe(item, rec);
  int result = 0;
  int rc = write_record(temp, item, rec);
  if (rc == 0 && ::rename(temp.c_str(), name.c_str()) == 0) {
    result = 1;
  } else {
    int error = errno;
    ::unlink(temp.c_str());
    if (rc == 1)
      Dprintf(D_GENERAL, "Cannot open backup object %s, errno = %d\n", name.c_str(), error);
    else
      Dprintf(D_GENERAL, "Cannot write backup object %s, errno = %d\n", name.c_str(), error);
    // The caller decides on a retry (the daemon's drain queues the write again).
  }
  item.accessLock.v();
  return result;
}

// ---- Restore --------------------------------------------------------------------

#define RESTORE_LOG(fmt, ...) \
  SESSION_LOG(D_GENERAL, 'A', "Restore", LogThreadNumber(), name.c_str(), " " fmt, ##__VA_ARGS__)

namespace {

// True for "backup_<digits>.tmp": a backup write that never reached its rename.
bool IsUnfinishedBackup(const char* entry) {
  size_t n = strlen(entry);
  if (n < 4 || strcmp(entry + n - 4, ".tmp") != 0) return false;
  String base(entry, n - 4);
  return backup_file_id(base.c_str()) >= 0;
}

struct BackupFile {
  struct timespec written;
  int id;
  String name;
};

}  // namespace

bool SyncCache::restore_backups() {
  bool ok = true;
  int objects = 0;
  int errors = 0;
  int highest = 0;
  std::vector<BackupFile> files;
  DIR* dir = ::opendir(syncRoot.c_str());
  if (dir == nullptr) {
    int error = errno;
    SESSION_LOG(D_GENERAL, 'A', "Init", LogThreadNumber(), name.c_str(),
                " cannot clear root(%s) filesystem; FindFirstFile() error = %d\n", syncRoot.c_str(),
                error);
    ok = false;
  } else {
    while (struct dirent* entry = ::readdir(dir)) {
      String path = syncRoot + entry->d_name;
      struct stat st;
      if (IsUnfinishedBackup(entry->d_name)) {
        // The previous daemon died while writing it; the file it was to replace
        // (if any) is whole.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
          RESTORE_LOG("Removed unfinished backup object %s\n", path.c_str());
        continue;
      }
      int id = backup_file_id(entry->d_name);
      if (id < 0) continue;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      files.push_back(BackupFile{st.st_mtim, id, String(entry->d_name)});
    }
    ::closedir(dir);
  }
  // Oldest written first, so when two files hold the same key the one written last
  // wins: the number alone would misorder them once the sequence has wrapped.
  std::sort(files.begin(), files.end(), [](const BackupFile& a, const BackupFile& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec < b.written.tv_nsec;
    return a.id < b.id;
  });
  std::map<ByteString, int> restored;  // key -> dump id of the file it came from
  for (BackupFile& file : files) {
    int id = file.id;
    int dumpId = 0;
    ByteString key;
    RestoreOutcome outcome = restore_file(file.name, dumpId, key);
    if (outcome == RestoreFailed) {
      RESTORE_LOG("Cannot restore backup object %s%s\n", syncRoot.c_str(), file.name.c_str());
      ++errors;
      ok = false;
      break;
    }
    highest = std::max(highest, id);
    if (outcome == RestoreDropped) {
      // Nothing can ever be restored from it: its data file is gone or torn, or
      // the item does not fit. Its data file, if any, is cleared with the root.
      String path = syncRoot + file.name;
      ::unlink(path.c_str());
      continue;
    }
    if (outcome != Restored) continue;
    ++objects;
    auto [it, fresh] = restored.emplace(key, dumpId);
    if (!fresh) {
      // The same key from an older file: that item was replaced before its file was
      // deleted, and is gone now; so is its file.
      String old = String::format("%sbackup_%d", syncRoot.c_str(), it->second);
      if (it->second != dumpId) ::unlink(old.c_str());
      it->second = dumpId;
    }
  }
  tran_end(this, "End_Synchronize");
  SESSION_LOG(D_MANAGER, 'M', "Restore", LogThreadNumber(), name.c_str(),
              " Initialization - %d objects read, %d errors\n", objects, errors);
  // New items are numbered from highest + 1 on (wrapping to 1 after INT_MAX, and
  // skipping the numbers in use then): no restored or skipped file is overwritten
  // by a different item.
  {
    ExclusiveLock hold(IndexLock());
    Counters().itemSequence.store(highest);
  }
  return ok;
}

SyncCache::RestoreOutcome SyncCache::restore_file(const String& file, int& dumpId,
                                                  ByteString& key) {
  String path = syncRoot + file;
  FileStream* f = FileStream::open_read(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f == nullptr) return RestoreFailed;
  RestoreOutcome outcome;
  {
    RecordStream rs(f, 0);
    rs.set_decode();
    BackupRecord rec;
    if (!rec.xdr(rs)) {
      outcome = RestoreFailed;
    } else if (rec.dumpId != backup_file_id(file.c_str())) {
      // Renamed or copied by hand: the item would be backed up under another name.
      RESTORE_LOG("Skipping backup object %s: it holds object %d\n", file.c_str(), rec.dumpId);
      outcome = RestoreSkipped;
    } else {
      outcome = insert_restored(rec, rs);
    }
    dumpId = rec.dumpId;
    key = rec.key;
  }
  delete f;
  return outcome;
}

SyncCache::RestoreOutcome SyncCache::insert_restored(const BackupRecord& rec,
                                                     RecordStream& stream) {
  if (!(rec.cache == name)) {
    RESTORE_LOG("Skipping backup object %d of cache %s\n", rec.dumpId, rec.cache.c_str());
    return RestoreSkipped;
  }
  if (rec.dumpId <= 0) return RestoreFailed;
  if (rec.key.length() > maxKeyLength || rec.key.length() > KeyBudget()) {
    // Kept on disk: a cache configured with a longer max-key-length or a larger
    // key-mem-size restores it.
    RESTORE_LOG(
        "Skipping backup object %d: its key of %d bytes is longer than max-key-length "
        "(%d) or key-mem-size (%d)\n",
        rec.dumpId, rec.key.length(), maxKeyLength, KeyBudget());
    return RestoreSkipped;
  }
  ItemStore* store = nullptr;
  if (rec.kind == BackupKindDisk) {
    // Only the cache's own data file of that number is adopted: the store deletes
    // the file it names when the item goes.
    String own = root + name + String::format("%d", rec.dumpId);
    if (!(rec.path == own)) {
      RESTORE_LOG("Skipping backup object %d: its data file %s is not %s\n", rec.dumpId,
                  rec.path.c_str(), own.c_str());
      return RestoreSkipped;
    }
    struct stat st;
    if (::lstat(own.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      RESTORE_LOG("Dropping backup object %d: its data file %s is gone\n", rec.dumpId, own.c_str());
      return RestoreDropped;
    }
    if (st.st_size != rec.size) {
      RESTORE_LOG("Dropping backup object %d: its data file %s has %lld bytes, not %d\n",
                  rec.dumpId, own.c_str(), static_cast<long long>(st.st_size), rec.size);
      return RestoreDropped;
    }
    {
      ExclusiveLock hold(IndexLock());            // room is made by purging, as for any new item
      Counters().itemSequence.store(rec.dumpId);  // the store's file name
      store = AllocateDiskStore(rec.size);
    }
    if (store != nullptr && !store->receive(stream, rec.size, own)) {
      // Not the file it named after all: it must not be deleted with the store.
      delete store;
      return RestoreFailed;
    }
  } else if (rec.kind == BackupKindMemory) {
    {
      ExclusiveLock hold(IndexLock());
      store = AllocateMemoryStore(rec.size);
    }
    if (store != nullptr && !store->receive(stream, rec.size, String())) {
      delete store;
      return RestoreFailed;
    }
  } else {
    return RestoreFailed;
  }
  if (store == nullptr) {
    RESTORE_LOG("Dropping backup object %d: %d bytes do not fit the cache's budget\n", rec.dumpId,
                rec.size);
    return RestoreDropped;
  }
  if (AdoptItem(rec.key.data(), rec.key.length(), store, rec.dumpId) == nullptr)
    return RestoreFailed;
  if (HasHashing())
    for (const String& record : rec.names)
      AddDependency(rec.key.data(), rec.key.length(), record.c_str());
  return Restored;
}

}  // namespace corvane

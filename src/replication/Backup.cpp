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

bool BackupRecord::xdr(RecordStream& s) {
  if (!s.put_get_int(kind) || !s.put_get_String(path) || !s.put_get_int(size) ||
      !s.put_get_int(keyLength) || !s.put_get_String(cache) || !s.put_get_int(dumpId))
    return false;
  if (size < 0 || keyLength < 0) return false;
  if (s.is_encode()) {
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
  for (int i = 0; i < count; ++i) {
    String name;
    if (!s.put_get_String(name)) return false;
    names.push_back(static_cast<String&&>(name));
  }
  return true;
}

int backup_file_id(const char* entry) {
  static const char prefix[] = "backup_";
  if (strncmp(entry, prefix, sizeof prefix - 1) != 0) return -1;
  const char* digits = entry + sizeof prefix - 1;
  if (*digits == 0) return -1;
  long id = 0;
  for (const char* p = digits; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return -1;
    id = id * 10 + (*p - '0');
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
    for (DepLink* link = item.deps; link != nullptr; link = link->nextName)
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
    ok = rec.xdr(rs) && (rec.kind != BackupKindMemory || item.Store()->send(rs)) &&
         rs.end_of_record(true);
  }
  if (f->close() != 0) ok = false;
  int error = errno;
  delete f;
  errno = error;
  return ok ? 0 : 2;
}

}  // namespace

int write_backup_file(CacheItem& item) {
  ExclusiveLock access(item.accessLock);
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
    if (rc == 1) Dprintf(D_GENERAL, "Cannot open backup object %s, errno = %d\n", name.c_str(), error);
    else Dprintf(D_GENERAL, "Cannot write backup object %s, errno = %d\n", name.c_str(), error);
    // The caller decides on a retry (the daemon's drain queues the write again).
  }
  return result;
}

// ---- Restore --------------------------------------------------------------------

#define RESTORE_LOG(fmt, ...) \
  SESSION_LOG(D_GENERAL, 'A', "Restore", LogThreadNumber(), name.c_str(), " " fmt, ##__VA_ARGS__)

bool SyncCache::restore_backups() {
  bool ok = true;
  int objects = 0;
  int errors = 0;
  int highest = 0;
  std::vector<std::pair<int, String>> files;
  DIR* dir = ::opendir(syncRoot.c_str());
  if (dir == nullptr) {
    int error = errno;
    SESSION_LOG(D_GENERAL, 'A', "Init", LogThreadNumber(), name.c_str(),
                " cannot clear root(%s) filesystem; FindFirstFile() error = %d\n", syncRoot.c_str(),
                error);
    ok = false;
  } else {
    while (struct dirent* entry = ::readdir(dir)) {
      int id = backup_file_id(entry->d_name);
      if (id < 0) continue;
      struct stat st;
      String path = syncRoot + entry->d_name;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      files.emplace_back(id, String(entry->d_name));
    }
    ::closedir(dir);
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<ByteString, int> restored;  // key -> dump id of the file it came from
  for (auto& [id, file] : files) {
    int dumpId = 0;
    ByteString key;
    RestoreOutcome outcome = restore_file(file, dumpId, key);
    if (outcome == RestoreFailed) {
      RESTORE_LOG("Cannot restore backup object %s%s\n", syncRoot.c_str(), file.c_str());
      ++errors;
      ok = false;
      break;
    }
    highest = std::max(highest, std::max(id, dumpId));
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
  // New items are numbered from highest + 1 on: no restored (or skipped) file is
  // ever overwritten by a different item.
  Counters().itemSequence.store(highest);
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
    outcome = rec.xdr(rs) ? insert_restored(rec, rs) : RestoreFailed;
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
  if (rec.kind == BackupKindDisk) {
    // Its data file lived under the root, which every start empties.
    RESTORE_LOG("Skipping backup object %d: its data file %s is gone\n", rec.dumpId,
                rec.path.c_str());
    return RestoreSkipped;
  }
  if (rec.kind != BackupKindMemory) return RestoreFailed;
  MemoryStore* store;
  {
    ExclusiveLock hold(IndexLock());  // room is made by purging, as for any new item
    store = AllocateMemoryStore(rec.size);
  }
  if (store == nullptr) return RestoreFailed;
  if (!store->receive(stream, rec.size, String())) {
    delete store;
    return RestoreFailed;
  }
  if (AdoptItem(rec.key.data(), rec.key.length(), store, rec.dumpId) == nullptr)
    return RestoreFailed;
  if (HasHashing())
    for (const String& record : rec.names) AddDependency(rec.key.data(), rec.key.length(), record.c_str());
  return Restored;
}

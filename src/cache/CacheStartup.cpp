// Start-up of a cache: its root directory and its lock, transaction log, command
// table, gauges, content by sync-type, the clearing of the root, the free space,
// and threads.
//
// The root (and the sync-root of a disk-sync cache) is locked by the daemon that
// uses it (DirectoryLock below): a second daemon configured with the same root
// refuses that cache and deletes nothing there. A root the cache may store items in
// must be writable, or the cache does not start.
//
// A disk-sync cache restores its backups first: a disk item's backup names its
// data file under the root, which the restore adopts. The clearing of the root
// then deletes the other item files only. Only files named like this cache's item
// files (the cache name followed by a decimal sequence number) are deleted: a root
// shared with other files (the default root is the daemon's home directory) keeps
// them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "cache/Cache.h"
#include "cache/CacheLog.h"
#include "cache/HashTbl.h"
#include "cache/ItemStore.h"
#include "protocol/CommandTable.h"
#include "threads/Mutex.h"
#include "util/TruncPrinter.h"

namespace corvane {

namespace {
#define INIT_LOG(fmt, ...) \
  SESSION_LOG(D_GENERAL, 'A', "Init", LogThreadNumber(), name.c_str(), " " fmt, ##__VA_ARGS__)

// The sequence number of an item file name: `cacheName` followed by one or more
// decimal digits (at most INT_MAX); -1 for any other name.
long ItemFileNumber(const char* entry, const String& cacheName) {
  size_t n = cacheName.length();
  if (strncmp(entry, cacheName.c_str(), n) != 0 || entry[n] == 0) return -1;
  long number = 0;
  for (const char* p = entry + n; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return -1;
    number = number * 10 + (*p - '0');
    if (number > INT_MAX) number = INT_MAX + 1L;  // still digits: an item file name
  }
  return number;
}

bool IsItemFileName(const char* entry, const String& cacheName) {
  return ItemFileNumber(entry, cacheName) >= 0;
}

// ---- The process-wide table of locked directories -----------------------------

struct LockedDirectory {
  dev_t dev;
  ino_t ino;
  int fd;     // the lock file, flock held; -1 once the slot is free
  int holds;  // DirectoryLock objects sharing it
};

Mutex tableLock;
std::vector<LockedDirectory>& lockTable() {
  static std::vector<LockedDirectory>* table = new std::vector<LockedDirectory>;
  return *table;
}

// The pid written in a lock file, 0 when none can be read.
int ReadHolder(int fd) {
  char text[32] = {0};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  long pid = std::strtol(text, nullptr, 10);
  return pid > 0 && pid <= INT_MAX ? static_cast<int>(pid) : 0;
}

// True when a file can be created in dir (permissions, a read-only mount).
bool CanCreateIn(const String& dir, int& error) {
  String probe = dir + String::format(".corvane-probe.%d", static_cast<int>(::getpid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(probe.c_str());  // left by a process of this pid that was killed
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    error = errno;
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}
}  // namespace

DirectoryLock::Outcome DirectoryLock::take(const String& dir, int& holder, int& error) {
  release();
  holder = 0;
  error = 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    error = errno;
    return Unwritable;
  }
  LockGuard hold(tableLock);
  std::vector<LockedDirectory>& table = lockTable();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].fd >= 0 && table[i].dev == st.st_dev && table[i].ino == st.st_ino) {
      ++table[i].holds;
      slot_ = static_cast<int>(i);
      return Taken;
    }
  }
  String path = dir + kFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // A lock file another user made readable only still names its holder.
    error = errno;
    int peek = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (peek >= 0) {
      if (::flock(peek, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        holder = ReadHolder(peek);
        ::close(peek);
        return Busy;
      }
      ::close(peek);
    }
    return Unwritable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    holder = error == EWOULDBLOCK ? ReadHolder(fd) : 0;
    ::close(fd);
    return Busy;
  }
  String pid = String::format("%d\n", static_cast<int>(::getpid()));
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.c_str(), pid.length(), 0) != static_cast<ssize_t>(pid.length())) {
    error = errno;
    ::close(fd);
    return Unwritable;
  }
  size_t i = 0;
  while (i < table.size() && table[i].fd >= 0) ++i;
  if (i == table.size()) table.push_back(LockedDirectory{});
  table[i] = LockedDirectory{st.st_dev, st.st_ino, fd, 1};
  slot_ = static_cast<int>(i);
  return Taken;
}

DirectoryLock::Outcome DirectoryLock::probe(const String& dir, int& holder) {
  holder = 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Taken;
  LockGuard hold(tableLock);
  for (const LockedDirectory& entry : lockTable())
    if (entry.fd >= 0 && entry.dev == st.st_dev && entry.ino == st.st_ino) return Taken;
  int fd = ::open((dir + kFileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Taken;
  Outcome outcome = Taken;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    holder = ReadHolder(fd);
    outcome = Busy;
  }
  ::close(fd);  // gives the shared probe lock back
  return outcome;
}

void DirectoryLock::release() {
  if (slot_ < 0) return;
  LockGuard hold(tableLock);
  LockedDirectory& entry = lockTable()[static_cast<size_t>(slot_)];
  if (--entry.holds == 0) {
    // The file stays: removing it would let a second daemon lock a new file of the
    // same name while a third still waits on the old one.
    ::close(entry.fd);
    entry.fd = -1;
  }
  slot_ = -1;
}

bool Cache::LockDirectories() {
  struct Dir {
    const String& path;
    DirectoryLock& lock;
    const char* what;
    bool mustWrite;
  };
  // A root that may hold items (fs-size above 0) is locked and must take files.
  // A memory-only cache keeps nothing in its root: it only checks that no other
  // daemon holds it (its clearing would delete that daemon's files of a cache of
  // the same name). Backups are written to the sync-root of a disk-sync cache.
  bool disk = syncType == SyncDisk;
  Dir dirs[2] = {{root, rootLock_, "root", fsSize > 0},
                 {syncRoot, syncRootLock_, "sync_root", true}};
  for (int i = 0; i < (disk ? 2 : 1); ++i) {
    const Dir& d = dirs[i];
    int holder = 0, error = 0;
    DirectoryLock::Outcome outcome =
        d.mustWrite ? d.lock.take(d.path, holder, error) : DirectoryLock::probe(d.path, holder);
    if (outcome == DirectoryLock::Taken && d.mustWrite && !CanCreateIn(d.path, error))
      outcome = DirectoryLock::Unwritable;
    if (outcome == DirectoryLock::Busy) {
      if (holder > 0)
        INIT_LOG(
            "Cache %s %s is in use by another corvaned (pid %d, see %s%s): cache not "
            "started, nothing in it deleted.\n",
            d.what, d.path.c_str(), holder, d.path.c_str(), DirectoryLock::kFileName);
      else
        INIT_LOG(
            "Cache %s %s is locked by another process (see %s%s): cache not started, "
            "nothing in it deleted.\n",
            d.what, d.path.c_str(), d.path.c_str(), DirectoryLock::kFileName);
      return false;
    }
    if (outcome == DirectoryLock::Unwritable) {
      INIT_LOG(
          "Cache %s %s is not writable (errno = %d: %s): cache not started; give the "
          "daemon's user write access to it.\n",
          d.what, d.path.c_str(), error, strerror(error));
      return false;
    }
  }
  return true;
}

InitResult Cache::Initialize() {
  InitResult result = StartSteps();
  if (result == Failed && syncType == SyncDisk) {
    // The restore may have adopted data files that the backups name; the failed
    // cache is deleted with its items, and its stores must not take those files
    // along: the next start restores them again.
    VisitItems([](int) { return true; },
               [](CacheItem& item) {
                 if (item.Store()->kind() == Disk)
                   static_cast<DiskStore*>(item.Store())->keep_file();
                 return true;
               });
  }
  return result;
}

InitResult Cache::StartSteps() {
  if (!CheckRoot(root)) {
    int error = errno;
    INIT_LOG("Cannot access cache root file system(%s).  errno = %d\n", root.c_str(), error);
    return Failed;
  }
  if (syncType == SyncDisk && !CheckRoot(syncRoot)) {
    int error = errno;
    INIT_LOG("Cannot access cache sync_root file system(%s).  errno = %d\n", syncRoot.c_str(),
             error);
    return Failed;
  }
  if (!LockDirectories()) return Failed;
  if (!InitTransactionLog()) return Failed;
  if (hashing && !depTable_) depTable_ = new DependencyTable;
  owner_->register_commands(*this, *commands_);
  {
    ExclusiveLock space(spaceLock);
    counters.memoryFree.store(memSize - Read(counters.memoryUsed));
    counters.diskFree.store(fsSize - Read(counters.diskUsed));
  }
  // The restore comes before the root is cleared: it adopts the data files its
  // disk items name, and the clearing keeps them.
  if (syncType == SyncDisk && !restore_backups()) return Failed;
  if (!ClearRoot(root)) {
    INIT_LOG("cannot clear cache root(%s). Cache not starting.\n", root.c_str());
    return Failed;
  }
  // The adopted files already hold their part of the budget on the file system.
  long long free = FreeDiskSpace(root.c_str());
  if (free < static_cast<long long>(fsSize) - DiskUsed()) {
    // The free space is printed whole: a narrowing to int would wrap above 2 GiB.
    INIT_LOG("Insufficient space for disk cache (%d bytes required, %lld available) in %s\n",
             fsSize - DiskUsed(), free, root.c_str());
    return Failed;
  }

  InitResult result;
  switch (syncType) {
    case SyncDisk: result = Started; break;
    case SyncWarm:
    case SyncHot: result = start_sync(syncSite, syncPort, syncContent, syncMode, syncType); break;
    default:
      INIT_LOG("Cache starting cold.\n");
      result = Started;
      break;
  }
  if (result == Failed) return Failed;
  if (checkExpiration > 0) StartExpirationTimer();
  StartStatistics(0);
  // "caching = no": the cache starts, but does not serve until activated.
  if (result == Started && IsInactive()) result = StartedInactive;
  return result;
}

bool Cache::CheckRoot(String& path) {
  const char* p = path.c_str();
  size_t skip =
      (path.length() >= 2 && isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') ? 2 : 0;
  bool ok;
  int error = 0;
  if (p[skip] == '/') {
    struct stat st;
    ok = ::stat(p, &st) == 0;
    if (!ok) error = errno;
  } else {
    INIT_LOG("Cache root must be an absolute path name.\n");
    ok = false;
    error = EINVAL;
  }
  if (path.empty() || path[path.length() - 1] != '/') path += "/";
  errno = error;
  return ok;
}

bool Cache::ClearRoot(const String& path) {
  // The data files of the items restored from backups stay.
  std::set<String> kept;
  VisitItems([](int) { return true; },
             [&kept](CacheItem& item) {
               if (const String* file = item.Store()->file_path()) kept.insert(*file);
               return true;
             });
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    int error = errno;
    INIT_LOG("cannot clear root(%s) filesystem; FindFirstFile() error = %d\n", path.c_str(), error);
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = ::readdir(dir)) {
    if (!IsItemFileName(entry->d_name, name)) continue;
    String file = path + entry->d_name;
    if (kept.count(file) != 0) continue;
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(file.c_str()) == 0) {
      INIT_LOG("Deleting old entry %s\n", file.c_str());
    } else {
      int error = errno;
      INIT_LOG("Cannot delete old entry %s. errno = %d\n", file.c_str(), error);
      ok = false;
    }
  }
  ::closedir(dir);
  return ok;
}

long long Cache::FreeDiskSpace(const char* path) {
  struct statvfs vfs;
  if (::statvfs(path, &vfs) != 0) {
    int error = errno;
    fprintf(stderr, "Cannot GetDiskFreeSpace(%s), errno = %d.\n", path, error);
    INIT_LOG("cannot GetDiskFreeSpace(%s). getcwd errno = %d\n", path, error);
    return 0;
  }
  unsigned long long bytes =
      static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
  return bytes > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX
                                                            : static_cast<long long>(bytes);
}

bool Cache::InitTransactionLog() {
  tranLogger_ = std::make_unique<Logger>(nullptr, 0);
  if (tranLog.empty()) return true;
  Printer* printer = wrapTranLog
                         ? static_cast<Printer*>(new TruncPrinter(tranLog.c_str(), tranLogSize))
                         : new FilePrinter(tranLog.c_str());
  tranLogger_->set_printer(printer);
  if (printer->open("a+") != 0) {
    Dprintf(D_GENERAL, "Cannot init cache transaction log. errno = %d\n", errno);
    return false;
  }
  tranLogger_->set_mask(tranLogging ? TranLogMask : 0);
  if (wrapTranLog)
    Dprintf(D_GENERAL, "Truncating cache transaction log at %d bytes.\n", tranLogSize);
  else
    Dprintf(D_GENERAL, "Cache transaction log truncation disabled.\n");
  return true;
}

void Cache::CollectSequencesInUse() {
  std::vector<int> used;
  ItemCursor cursor(index_);
  for (CacheItem* item = cursor.first(); item; item = cursor.next())
    used.push_back(item->Sequence());
  // Purged items still open, and backups not yet deleted, are known by their files.
  auto scan = [&used](const String& path, const std::function<long(const char*)>& number) {
    if (path.empty()) return;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    while (struct dirent* entry = ::readdir(dir)) {
      long n = number(entry->d_name);
      if (n > 0 && n <= INT_MAX) used.push_back(static_cast<int>(n));
    }
    ::closedir(dir);
  };
  scan(root, [this](const char* entry) { return ItemFileNumber(entry, name); });
  if (syncType == SyncDisk)
    scan(syncRoot, [](const char* entry) -> long {
      static const char prefix[] = "backup_";
      if (strncmp(entry, prefix, sizeof prefix - 1) != 0) return -1;
      const char* digits = entry + sizeof prefix - 1;
      char* end = nullptr;
      long n = std::strtol(digits, &end, 10);
      return *digits != 0 && isdigit(static_cast<unsigned char>(*digits)) && *end == 0 ? n : -1;
    });
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  sequencesInUse_.swap(used);
}

}  // namespace corvane

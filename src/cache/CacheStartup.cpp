// Start-up of a cache: its root directory, transaction log, free space, command
// table, gauges, content by sync-type, and threads.
//
// Every start empties the root of the cache's old item files, so items never
// survive a restart there. Only files named like this cache's item files (the
// cache name followed by a decimal sequence number) are deleted: a root shared
// with other files (the default root is the daemon's home directory) keeps them.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "cache/Cache.h"
#include "cache/CacheLog.h"
#include "cache/HashTbl.h"
#include "protocol/CommandTable.h"
#include "util/TruncPrinter.h"

namespace {
#define INIT_LOG(fmt, ...) \
  SESSION_LOG(D_GENERAL, 'A', "Init", LogThreadNumber(), name.c_str(), " " fmt, ##__VA_ARGS__)

// True when entry is `cacheName` followed by one or more decimal digits.
bool IsItemFileName(const char* entry, const String& cacheName) {
  size_t n = cacheName.length();
  if (strncmp(entry, cacheName.c_str(), n) != 0 || entry[n] == 0) return false;
  for (const char* p = entry + n; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}
}  // namespace

InitResult Cache::Initialize() {
  if (!CheckRoot(root)) {
    int error = errno;
    INIT_LOG("Cannot access cache root file system(%s).  errno = %d\n", root.c_str(), error);
    return Failed;
  }
  if (!ClearRoot(root)) {
    INIT_LOG("cannot clear cache root(%s). Cache not starting.\n", root.c_str());
    return Failed;
  }
  if (!InitTransactionLog()) return Failed;
  long long free = FreeDiskSpace(root.c_str());
  if (free < fsSize) {
    // The free space is printed whole: a narrowing to int would wrap above 2 GiB.
    INIT_LOG("Insufficient space for disk cache (%d bytes required, %lld available) in %s\n",
             fsSize, free, root.c_str());
    return Failed;
  }
  if (hashing && !depTable_) depTable_ = new DependencyTable;
  owner_->register_commands(*this, *commands_);
  {
    ExclusiveLock space(spaceLock);
    counters.memoryFree.store(memSize - Read(counters.memoryUsed));
    counters.diskFree.store(fsSize - Read(counters.diskUsed));
  }

  InitResult result;
  switch (syncType) {
    case SyncDisk:
      if (!CheckRoot(syncRoot)) {
        int error = errno;
        INIT_LOG("Cannot access cache sync_root file system(%s).  errno = %d\n",
                 syncRoot.c_str(), error);
        result = Failed;
      } else {
        result = restore_backups() ? Started : Failed;
      }
      break;
    case SyncWarm:
    case SyncHot:
      result = start_sync(syncSite, syncPort, syncContent, syncMode, syncType);
      break;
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
  size_t skip = (path.length() >= 2 && isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':')
                    ? 2 : 0;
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
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    int error = errno;
    INIT_LOG("cannot clear root(%s) filesystem; FindFirstFile() error = %d\n", path.c_str(),
             error);
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = ::readdir(dir)) {
    if (!IsItemFileName(entry->d_name, name)) continue;
    String file = path + entry->d_name;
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
  Printer* printer = wrapTranLog ? static_cast<Printer*>(new TruncPrinter(tranLog.c_str(), tranLogSize))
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

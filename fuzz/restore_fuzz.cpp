// Fuzz target: backup files as a disk-sync cache restores them at start-up.
//
// Input: the bytes of up to four backup files, separated by the four bytes "\nBK\n"
// (kept out of the record layout: no field of a file needs them). They are written to
// the cache's sync-root as backup_1 ... backup_4 and restored in that order by the
// cache's own restore (the sync-root listing, the record decoding, the items and
// their dependencies, an older file of a key restored again being deleted). Then the
// cache is emptied and the sync-root cleared for the next input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cache/Cache.h"
#include "fuzz/FuzzSupport.h"
#include "replication/SyncCache.h"

using namespace corvane;

namespace {

constexpr char kSeparator[] = "\nBK\n";
constexpr size_t kSeparatorLength = 4;
constexpr int kMaxFiles = 4;

struct Restorer {
  std::string dir;
  std::string syncRoot;
  SyncCache* cache = nullptr;

  Restorer() {
    dir = make_temp_dir("corvane-fuzz-restore");
    syncRoot = dir + "/sync/";
    std::string root = dir + "/root/";
    ::mkdir(syncRoot.c_str(), 0700);
    ::mkdir(root.c_str(), 0700);
    cache = new SyncCache("web");
    cache->root = root.c_str();
    cache->syncRoot = syncRoot.c_str();
    cache->memSize = 256 << 10;
    cache->fsSize = 0;
    cache->datumMemoryLimit = 64 << 10;
    cache->hashing = 1;
    cache->syncType = SyncCold;  // started cold; the restore is run by hand below
    cache->checkExpiration = 0;
    if (cache->Initialize() != Started) die("the fuzz cache does not start");
    cache->SetActive();
  }

  void write_file(int n, const uint8_t* data, size_t size) {
    std::string path = syncRoot + "backup_" + std::to_string(n);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot write a backup file");
    size_t done = 0;
    while (done < size) {
      ssize_t w = ::write(fd, data + done, size - done);
      if (w <= 0) die("cannot write a backup file");
      done += static_cast<size_t>(w);
    }
    ::close(fd);
  }

  void clear_sync_root() {
    DIR* d = ::opendir(syncRoot.c_str());
    if (d == nullptr) die("the sync-root is gone");
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ::unlink((syncRoot + e->d_name).c_str());
    }
    ::closedir(d);
  }
};

Restorer& restorer() {
  static Restorer* r = new Restorer;
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_quiet_logger();
  install_offline_resolver();
  restorer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Restorer& r = restorer();
  size_t start = 0;
  for (int n = 1; n <= kMaxFiles; ++n) {
    size_t end = start;
    while (end + kSeparatorLength <= size &&
           std::memcmp(data + end, kSeparator, kSeparatorLength) != 0)
      ++end;
    if (end + kSeparatorLength > size) end = size;
    r.write_file(n, data + start, end - start);
    if (end == size) break;
    start = end + kSeparatorLength;
  }
  r.cache->restore_backups();
  r.cache->Clear();
  r.cache->Counters().itemSequence.store(0);
  r.clear_sync_root();
  return 0;
}

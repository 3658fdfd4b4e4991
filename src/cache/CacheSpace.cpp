// Space accounting: reservations of memory and disk with purge of the least
// recently used items of the same kind, their return and their shrinking; and the
// budget of keys and record names (key-mem-size), which purges the least recently
// used items of either kind.
//
// spaceLock guards the six gauges; AllocMem/AllocDisk run with indexLock held and
// release spaceLock around each purge, because a purge may destroy its item and so
// return space through FreeMemory/FreeDisk, which take spaceLock. Log lines are
// written outside spaceLock.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

#include "cache/Cache.h"
#include "cache/CacheLog.h"
#include "cache/HashTbl.h"
#include "cache/ItemStore.h"

namespace corvane {

namespace {
inline void Add(std::atomic<int>& gauge, int n) {
  gauge.store(gauge.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
}  // namespace

int Cache::AllocSpace(int n, bool memory) {
  std::atomic<int>& used = memory ? counters.memoryUsed : counters.diskUsed;
  std::atomic<int>& free = memory ? counters.memoryFree : counters.diskFree;
  std::atomic<int>& items = memory ? counters.memoryItems : counters.diskItems;
  const int budget = memory ? memSize : fsSize;
  const StoreKind kind = memory ? Memory : Disk;

  int purged = 0;
  int granted = n;
  // A request larger than the whole budget can never be met: it is refused before
  // any item is purged for it.
  if (n <= 0 || n > budget) {
    granted = 0;
  } else {
    ExclusiveLock space(spaceLock);
    CacheItem* item = lruOldest_;
    while (Read(free) < n && item) {
      CacheItem* newer = item->lruNewer;
      if (item->Store()->kind() == kind) {
        space.unlock();
        PurgeItem(item, nullptr);
        space.lock();
        ++purged;
      }
      item = newer;
    }
    if (Read(free) >= n) {
      Add(used, n);
      Add(items, 1);
      Add(free, -n);
    } else {
      granted = 0;
    }
  }
  SESSION_LOG(D_ALLOCATE, 'L', memory ? "AllocMem" : "AllocDisk", LogThreadNumber(), name.c_str(),
              " %d requested, %d returned, %d items purged\n", n, granted, purged);
  return granted;
}

// depTable_ is set once at Initialize and NameBytes is an atomic: the read needs
// no indexLock, which the attribute on depTable_ cannot express.
long long Cache::KeyNameBytes() const NO_THREAD_SAFETY_ANALYSIS {
  long long names = depTable_ != nullptr ? depTable_->NameBytes() : 0;
  return keyBytes_.load(std::memory_order_relaxed) + names;
}

bool Cache::ReserveKeyBytes(long long n, const CacheItem* keep) {
  const long long budget = KeyBudget();
  if (n > budget) return false;
  int purged = 0;
  CacheItem* item = lruOldest_;
  while (KeyNameBytes() + n > budget && item) {
    CacheItem* newer = item->lruNewer;
    if (item != keep) {
      PurgeItem(item, nullptr);
      ++purged;
    }
    item = newer;
  }
  bool fits = KeyNameBytes() + n <= budget;
  if (purged > 0)
    SESSION_LOG(D_ALLOCATE, 'L', "AllocKeys", LogThreadNumber(), name.c_str(),
                " %lld bytes of keys and names requested, %d items purged\n", n, purged);
  return fits;
}

int Cache::AllocMem(int n) { return AllocSpace(n, true); }

int Cache::AllocDisk(int n) { return AllocSpace(n, false); }

void Cache::FreeMemory(int n) { ReturnSpace(n, true); }

void Cache::FreeDisk(int n) { ReturnSpace(n, false); }

void Cache::ReturnSpace(int n, bool memory) {
  std::atomic<int>& used = memory ? counters.memoryUsed : counters.diskUsed;
  std::atomic<int>& free = memory ? counters.memoryFree : counters.diskFree;
  std::atomic<int>& items = memory ? counters.memoryItems : counters.diskItems;
  const int budget = memory ? memSize : fsSize;
  SESSION_LOG(D_ALLOCATE, 'L', memory ? "FreeMemory" : "FreeDisk", LogThreadNumber(), name.c_str(),
              " %d bytes returned\n", n);
  ExclusiveLock space(spaceLock);
  Add(used, -n);
  Add(items, -1);
  free.store(budget - Read(used), std::memory_order_relaxed);
}

void Cache::ReallocMemory(int n) { ReduceSpace(n, true); }

void Cache::ReallocDisk(int n) { ReduceSpace(n, false); }

void Cache::ReduceSpace(int n, bool memory) {
  std::atomic<int>& used = memory ? counters.memoryUsed : counters.diskUsed;
  std::atomic<int>& free = memory ? counters.memoryFree : counters.diskFree;
  ExclusiveLock space(spaceLock);
  int old = Read(used);
  Add(used, -n);
  Add(free, n);
  int now = Read(used);
  space.unlock();
  SESSION_LOG(D_ALLOCATE, 'L', memory ? "ReallocMemory" : "ReallocDisk", LogThreadNumber(),
              name.c_str(), " Reduce by %d from %d.  New size %d.\n", n, old, now);
}

namespace {

// The line for an item no store takes: its size and what refused it (the per-item
// limits, or no room in the budgets). Refusals for size can be a client's routine (it
// offers every item and lets the cache keep what fits), so at most one line a minute
// is written, counting the refusals it did not show.
void LogRefusedItem(const Cache& c, const CorvaneToken& token) {
  static std::atomic<int64_t> nextLine{0};
  static std::atomic<int> unlogged{0};
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t due = nextLine.load(std::memory_order_relaxed);
  if (now < due || !nextLine.compare_exchange_strong(due, now + 60)) {
    unlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  int more = unlogged.exchange(0, std::memory_order_relaxed);
  String also =
      more > 0 ? String::format(" (and %d more refused since the last such line)", more) : String();
  const int size = token.length;
  const int keyLength = token.keyLength < 64 ? token.keyLength : 64;
  const bool memoryTakes = c.datumMemoryLimit != 0 && size < c.datumMemoryLimit;
  const bool diskTakes = c.datumDiskLimit > 0 && size < c.datumDiskLimit;
  if (!memoryTakes && !diskTakes) {
    SESSION_LOG(D_GENERAL, 'A', "Open(WO)", LogThreadNumber(), c.name.c_str(),
                " key(%.*s) refused: %d bytes is not smaller than datum-memory-limit (%d) nor "
                "datum-disk-limit (%d)%s\n",
                keyLength, token.key, size, c.datumMemoryLimit, c.datumDiskLimit, also.c_str());
  } else {
    SESSION_LOG(D_GENERAL, 'A', "Open(WO)", LogThreadNumber(), c.name.c_str(),
                " key(%.*s) refused: no room for %d bytes in mem-size (%d) or fs-size (%d)%s\n",
                keyLength, token.key, size, c.memSize, c.fsSize, also.c_str());
  }
}

}  // namespace

ItemStore* Cache::AllocateStore(const CorvaneToken& token) {
  if (token.length < 1) return nullptr;
  if (MemoryStore* store = AllocateMemoryStore(token.length)) return store;
  if (DiskStore* store = AllocateDiskStore(token.length)) return store;
  LogRefusedItem(*this, token);
  return nullptr;
}

MemoryStore* Cache::AllocateMemoryStore(int size) {
  if (datumMemoryLimit == 0 || size >= datumMemoryLimit) return nullptr;
  if (AllocMem(size) == 0) return nullptr;
  return new MemoryStore(this, size);
}

DiskStore* Cache::AllocateDiskStore(int size) {
  // A limit of 0 or below refuses every size (the comparison is signed).
  if (datumDiskLimit == 0 || size >= datumDiskLimit) return nullptr;
  if (AllocDisk(size) == 0) return nullptr;
  String path = root + name;
  path += String::format("%-d", Read(counters.itemSequence));
  return new DiskStore(this, size, static_cast<String&&>(path));
}

}  // namespace corvane

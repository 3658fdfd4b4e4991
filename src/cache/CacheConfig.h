// The settings of one cache, as the configuration file gives them.
//
// CacheConfig holds every configurable setting of a cache and nothing else: no
// locks, counters, index or threads. `Cache` derives from it and adds the runtime
// objects. The configuration parser creates one object per cache stanza (with the
// defaults, or as a copy of an earlier cache's settings) and then stores the
// stanza's statements into these fields directly, in file order.
//
// Hashing: the setting `hashing` says whether the cache has a dependency table.
// The parser sets it after construction ("hashing = yes"), so `Cache` builds its
// own empty `DependencyTable` from this flag when it starts (`Initialize`), never
// copies a base cache's table, and never removes one ("hashing = no" leaves the
// flag as it was).
//
// Thread safety: the settings are written only while the configuration is read
// and the cache is started, on the daemon's main thread; afterwards they are
// constant, except `state`, which sessions read and administration changes at
// any time (hence atomic).
#pragma once

#include <atomic>

#include "util/String.h"

namespace corvane {

// The state of a cache, read by sessions and administration.
enum CacheState {
  Active = 0,         // sessions may bind and use items
  Pending = 1,        // start deferred until a synchronization completes
  Inactive = 2,       // not serving; sessions are refused
  Uninitialized = 3,  // built but not yet started
};

// sync-type values.
enum { SyncCold = 1, SyncDisk = 2, SyncWarm = 3, SyncHot = 4 };
// sync-content values.
enum { SyncAll = 1, SyncDataOnly = 2, SyncDependenciesOnly = 3 };

class CacheConfig {
 public:
  // A cache with the default settings. A null name gives "Cache0". sync-port is
  // the daemon's port at the moment the cache is built; the parser passes it.
  explicit CacheConfig(const char* name = nullptr, int syncPort = 7175);
  // A cache named `name` whose settings are copied from `base` (its settings as
  // they are now), except sync-root, which starts empty. `hashing` is copied:
  // the new cache builds its own empty dependency table.
  CacheConfig(const char* name, const CacheConfig& base);
  virtual ~CacheConfig();

  CacheConfig(const CacheConfig&) = delete;
  CacheConfig& operator=(const CacheConfig&) = delete;

  // True when the cache's name equals `other` exactly.
  bool HasName(const char* other) const;

  // Logs the settings block (SettingsText) with "%s\n" at flag 1.
  void DumpSettings() const;
  // The settings block as DumpSettings logs it, without the final newline.
  String SettingsText() const;

  // Resolves the tran-log path, root, stat-file and sync-root against `home`, in
  // this order: a path not beginning with "/" becomes home + "/" + path. An empty
  // tran-log stays empty; an empty root or sync-root becomes home + "/", an empty
  // stat-file home + "/" + name + ".stats".
  void MakePathsAbsolute(const char* home);

  // Settings, in the cache's declaration order.
  int tranLogging = 0;                           // "tran-logging", 1/0
  String tranLog;                                // "tran-log" path; empty: no transaction log
  String name;                                   // stanza name
  String root;                                   // "root": directory of the disk items
  int memSize = 1024;                            // "mem-size", bytes
  int fsSize = 0;                                // "fs-size", bytes
  std::atomic<CacheState> state{Uninitialized};  // "caching": yes Active, no Inactive
  int syncType = SyncCold;                       // "sync-type": cold 1, disk 2, warm 3, hot 4
  int syncContent = SyncAll;    // "sync-content": all 1, data-only 2, dependencies-only 3
  int syncMode = 2;             // fixed synchronization parameter; no keyword sets it
  int syncPort = 7175;          // "sync-port": the peer's port
  String syncSite;              // "sync-site": peer host name or IPv4 address
  String syncRoot;              // "sync-root": directory of the backup files; not inherited
  int lifetime = 600;           // "lifetime", seconds
  int checkExpiration = 60000;  // "check-expiration", milliseconds
  int datumMemoryLimit = 4196;  // "datum-memory-limit", bytes
  int datumDiskLimit = -1;      // "datum-disk-limit", bytes
  String statFile;              // "stat-file" path
  int statInterval = 0;         // "stat-interval", milliseconds
  int resetStatCounters = 1;    // "reset-stat-counters", 1/0
  int hashing = 0;              // "hashing": 1 means the cache has a dependency table
  int tranLogSize = 64000;      // "tran-log-size", bytes
  int wrapTranLog = 1;          // "wrap-tran-log", 1/0
  // "max-key-length", bytes: the longest key and the longest record name the cache
  // takes (the protocol's own bound, 1 MiB, by default).
  int maxKeyLength = DefaultMaxKeyLength;
  // "key-mem-size", bytes: the budget of the keys and record names the cache holds;
  // 0 (the default) is mem-size. See KeyBudget.
  int keyMemSize = 0;

  static constexpr int DefaultMaxKeyLength = 1 << 20;
  // The key and record-name budget in force.
  int KeyBudget() const { return keyMemSize > 0 ? keyMemSize : memSize; }
};

}  // namespace corvane

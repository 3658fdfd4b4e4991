// Helpers of the replication tests: a cache owner that records what the
// synchronization and the backups ask of the daemon, a log watcher, caches in
// temporary roots, and a small in-process peer that serves cache sessions
// (CacheInit, CacheTerm, HandleSynchronize) over loopback TCP.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/Cache.h"
#include "cache/ItemHandle.h"
#include "cache/ItemStore.h"
#include "protocol/Wire.h"
#include "replication/Machine.h"
#include "replication/SyncCache.h"
#include "support/Harness.h"
#include "transport/NetStream.h"
#include "transport/RecordStream.h"
#include "util/Dprintf.h"

using namespace corvane;

// Owner of the test caches: remembers every deferred_init_done and queue_backup.
class TestOwner : public CacheOwner, public SyncDaemon {
 public:
  void deferred_init_done(Cache* cache, const void* result, int error) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      outcomes_.push_back({result != nullptr ? *static_cast<const int*>(result) : -1, error});
    }
    if (result != nullptr || cache->SyncType() == SyncHot)
      cache->SetActive();
    else
      cache->Deactivate(nullptr);
    done_.post();
  }
  void queue_backup(CacheItem*, int op) override {
    std::lock_guard<std::mutex> hold(mutex_);
    backups_.push_back(op);
  }
  int write_backup(CacheItem* item) override { return write_backup_file(*item); }
  // The "daemon's" own TCP port, which a synchronization must not name (0: none).
  int serving_port() override { return servingPort.load(); }
  std::atomic<int> servingPort{0};

  // Waits for the next deferred_init_done; false after timeout_ms.
  bool wait_done(int timeout_ms = 20000) { return done_.wait(timeout_ms) == 0; }
  struct Outcome {
    int result;  // -1: none
    int error;
  };
  std::vector<Outcome> outcomes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return outcomes_;
  }
  std::vector<int> backups() {
    std::lock_guard<std::mutex> hold(mutex_);
    return backups_;
  }

 private:
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<int> backups_;
  Signal done_;
};

// Captures the daemon log; signals when a line containing `needle` is written. The
// global logger owns it: install() puts it in place, restore() retires it.
class LogWatch : public Printer {
 public:
  static LogWatch* install(const char* needle = "") {
    auto* watch = new LogWatch(needle);
    set_global_logger(new Logger(watch, 0x7fffffff));
    return watch;
  }
  static void restore() { set_global_logger(nullptr); }
  explicit LogWatch(const char* needle) : needle_(needle) {}
  int open(const char*) override { return 0; }
  int write() override {
    std::string text = line();
    bool hit;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.push_back(text);
      hit = !needle_.empty() && text.find(needle_) != std::string::npos;
    }
    if (hit) seen_.post();
    return 0;
  }
  bool wait_seen(int timeout_ms = 20000) { return seen_.wait(timeout_ms) == 0; }
  int count(const std::string& needle) {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string needle_;
  Signal seen_;
};

// A started SyncCache in its own root under dir.
inline std::unique_ptr<SyncCache> make_cache(TempDir& dir, const std::string& name,
                                             CacheOwner* owner, bool hashing = true,
                                             int syncType = SyncCold) {
  auto cache = std::make_unique<SyncCache>(name.c_str());
  cache->root = dir.make_dir(name + "-root").c_str();
  cache->syncRoot = dir.make_dir(name + "-sync").c_str();
  cache->memSize = 4 << 20;
  cache->fsSize = 0;
  cache->datumMemoryLimit = 1 << 20;
  cache->hashing = hashing ? 1 : 0;
  cache->syncType = syncType;
  cache->checkExpiration = 0;
  cache->SetOwner(owner);
  return cache;
}

inline bool put_item(Cache& cache, const std::string& key, const std::string& data) {
  CorvaneToken token(key.data(), static_cast<int>(key.size()), static_cast<int>(data.size()));
  token.disposition = CacheWO;
  ItemHandle* h = cache.OpenItem(token);
  if (h == nullptr) return false;
  int n = h->copy_in(data.data(), static_cast<int>(data.size()));
  cache.CloseItem(h);
  return n == static_cast<int>(data.size());
}

// The item's bytes, or "<none>".
inline std::string get_item(Cache& cache, const std::string& key) {
  CorvaneToken token(key.data(), static_cast<int>(key.size()));
  token.disposition = CacheRO;
  ItemHandle* h = cache.OpenItem(token);
  if (h == nullptr) return "<none>";
  std::string out(static_cast<size_t>(token.length), '\0');
  int n = h->copy_out(out.data(), token.length);
  cache.CloseItem(h);
  out.resize(static_cast<size_t>(n < 0 ? 0 : n));
  return out;
}

// The names of the records key depends on, sorted.
inline std::vector<std::string> deps_of(Cache& cache, const std::string& key) {
  CorvaneToken token(key.data(), static_cast<int>(key.size()));
  std::vector<std::string> out;
  if (auto info = cache.QueryKey(token))
    for (const ByteString& name : info->dependencies) out.emplace_back(name.data());
  std::sort(out.begin(), out.end());
  return out;
}

inline CacheItem* find_item(Cache& cache, const std::string& key) {
  CacheItem* found = nullptr;
  cache.VisitItems([](int) { return true; },
                   [&](CacheItem& item) {
                     if (item.KeyLength() == static_cast<int>(key.size()) &&
                         memcmp(item.Key(), key.data(), key.size()) == 0)
                       found = &item;
                     return found == nullptr;
                   });
  return found;
}

// Serves cache sessions on 127.0.0.1 for the caches it is given, one connection at a
// time, on a thread of its own, on a port the system chose. "listen later" holds the
// port at once (a ReservedPort) and listens only when listen_now() is called, so
// connections are refused until then.
class FakePeer {
 public:
  explicit FakePeer(bool listen_at_once = true) {
    socket_.reset(InetStream::create(1, 0));
    if (listen_at_once) {
      listen_now();
    } else {
      reserved_ = std::make_unique<ReservedPort>();
      port_ = reserved_->port();
    }
  }
  ~FakePeer() { stop(); }

  void add(Cache* cache) { caches_[cache->name.c_str()] = cache; }
  int port() const { return port_; }
  int sessions() const { return sessions_.load(); }
  int syncs() const { return syncs_.load(); }
  // CacheInit names in arrival order.
  std::vector<std::string> binds() {
    std::lock_guard<std::mutex> hold(mutex_);
    return binds_;
  }

  bool listen_now() {
    if (socket_->listen_on(port_, nullptr, 16) != 0) return false;
    if (port_ == 0) port_ = socket_->local_port();
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    RawClient wake;
    wake.connect_tcp(port_);
    wake.close();
    thread_.join();
  }

 private:
  void serve() {
    while (!stopping_) {
      std::unique_ptr<InetStream> conn(socket_->accept_stream());
      if (!conn) break;
      if (stopping_) break;
      RecordStream rs(conn.get(), 10);
      while (connection_command(rs)) {}
    }
  }
  // One connection-level command; false ends the connection.
  bool connection_command(RecordStream& rs) {
    int code = -1;
    rs.set_decode();
    if (!rs.put_get_int(code)) return false;
    if (code != 1) return false;
    String name;
    bool ok = rs.put_get_String(name);
    rs.skip_record();
    if (!ok) return false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      binds_.emplace_back(name.c_str());
    }
    auto it = caches_.find(name.c_str());
    if (it == caches_.end()) {
      send_int_record(rs, 2);
      return true;
    }
    Cache* cache = it->second;
    send_int_record(rs, cache->HasHashing() ? 1 : 0);
    ++sessions_;
    for (;;) {
      rs.set_decode();
      if (!rs.put_get_int(code)) return false;
      if (code == 0) {
        rs.skip_record();
        return true;
      }
      if (code == 1) {
        rs.skip_record();
        return true;
      }
      if (code != 23) return false;
      ++syncs_;
      if (handle_synchronize(rs, cache) == 0) return false;
    }
  }

  std::unique_ptr<ReservedPort> reserved_;  // listen later: the port until then
  std::unique_ptr<InetStream> socket_;
  int port_ = 0;
  std::map<std::string, Cache*> caches_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> sessions_{0};
  std::atomic<int> syncs_{0};
  std::mutex mutex_;
  std::vector<std::string> binds_;
};

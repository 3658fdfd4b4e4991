// Test doubles for the configuration tests: a ConfigTarget that records the
// manager settings and keeps the caches in a name-ordered map, and a log
// capture that collects flag-filtered Dprintf output without time stamps.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "cache/CacheConfig.h"
#include "config/ConfigTarget.h"
#include "util/Dprintf.h"

using namespace corvane;

// Stands in for the daemon on the receiving side of the configuration parser: values passed to the
// setters land in public fields, which a test inspects directly or the code under test reads back
// through the getters. Caches are created unattached and belong to the target once added. The log
// capture is separate: while it exists it replaces the global logger and gathers the text in a
// string.
class FakeTarget : public ConfigTarget {
 public:
  void set_log_size(int v) override { logSize = v; }
  void set_logging(int v) override { logging = v; }
  void set_wrap_log(int v) override { wrapLog = v; }
  void set_trace_flags(int v) override { traceFlags = v; }
  // The text is copied, so the caller's buffer may go away afterwards. The pointer from log_file()
  // lasts only until the next change.
  void set_log_file(const char* v) override { logFile = v; }
  void set_port(int v) override { portNumber = v; }
  void set_home(const char* v) override { homeDir = v; }
  void set_connection_timeout(int v) override { connectionTimeout = v; }
  void set_sync_interval(int v) override { syncInterval = v; }
  void set_named_pipe(const char* v) override { namedPipe = v; }
  void set_remote_admin(int v) override { remoteAdmin = v; }
  void set_listen_address(const char* v) override { listenAddress = v; }
  void set_max_connections(int v) override { maxConnections = v; }
  void set_max_connections_per_address(int v) override { maxPerAddress = v; }
  void set_socket_mode(int v) override { socketMode = v; }
  void set_socket_group(const char* v) override { socketGroup = v; }

  int log_size() const override { return logSize; }
  int wrap_log() const override { return wrapLog; }
  int trace_flags() const override { return traceFlags; }
  const char* log_file() const override { return logFile.c_str(); }
  int port() const override { return portNumber; }
  const char* home() const override { return homeDir.c_str(); }
  const char* named_pipe() const override { return namedPipe.c_str(); }
  // No setter fills configFile or force; a test assigns those fields itself.
  const char* config_file_name() const override { return configFile.c_str(); }
  int force_start() const override { return force; }
  void set_host_name(const char* v) override { hostName = v; }
  // Only the pointer is kept; the record is neither copied nor freed here.
  void set_local_host(HostRecord* h) override { localHost = h; }

  // The caller owns the new object until it hands it to add_cache.
  CacheConfig* new_cache(const char* name) override { return new CacheConfig(name); }
  CacheConfig* new_cache(const char* name, CacheConfig* base) override {
    return new CacheConfig(name, *base);
  }
  CacheConfig* find_cache(const char* name) override {
    auto it = caches.find(name);
    return it == caches.end() ? nullptr : it->second.get();
  }
  // Takes ownership under the cache's name. A different cache added under a name already in use
  // destroys the earlier one, leaving pointers from find_cache to it dangling.
  void add_cache(CacheConfig* cache) override { caches[cache->name.c_str()].reset(cache); }
  int cache_count() override { return static_cast<int>(caches.size()); }
  // Visits the caches in name order, not in the order they were added.
  void for_each_cache(const std::function<void(CacheConfig&)>& fn) override {
    for (auto& [name, cache] : caches) fn(*cache);
  }
  // Only records the status and returns, so the calling code carries on after it.
  void exit(int status) override { exitStatus = status; }

  CacheConfig& cache(const std::string& name) {
    CacheConfig* c = find_cache(name.c_str());
    // A missing cache ends the test program at once, since a reference cannot say "not found".
    if (!c) std::abort();
    return *c;
  }

  int logSize = 64000, logging = 0, wrapLog = 1, traceFlags = 3, portNumber = 7175;
  int connectionTimeout = -1, syncInterval = -1, remoteAdmin = 0, force = 0;
  int maxConnections = -1, maxPerAddress = -1, socketMode = -1;  // -1: not set
  std::string listenAddress, socketGroup;
  int exitStatus = -1;  // -1: exit was not called
  std::string logFile, homeDir = ".", namedPipe = "zilk_corvane", configFile, hostName;
  HostRecord* localHost = nullptr;
  std::map<std::string, std::unique_ptr<CacheConfig>> caches;
};

// Collects what Dprintf writes (time stamps removed) while it is alive; the
// mask is the default one (flag 1).
class LogCapture {
 public:
  // The printer holds the address of text_, so this object must stay where it was built.
  LogCapture() { set_global_logger(new Logger(new CapturePrinter(&text_), 1)); }
  // Runs before text_ is destroyed, so later output cannot reach it. It installs no logger rather
  // than the previous one, so captures do not nest.
  ~LogCapture() { set_global_logger(nullptr); }
  const std::string& text() const { return text_; }

 private:
  class CapturePrinter : public Printer {
   public:
    explicit CapturePrinter(std::string* out) : out_(out) {}
    int open(const char*) override { return 0; }
    int write() override {
      // Drop the "%d/%d %02d:%02d:%02d " prefix: everything up to the second blank.
      std::string line = line_;
      // For "3/7 10:15:02 ready" the blanks are at 3 and 12, and "ready" is kept from 13. A line
      // with fewer than two blanks is kept whole.
      size_t first = line.find(' ');
      size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
      *out_ += second == std::string::npos ? line : line.substr(second + 1);
      return 0;
    }

   private:
    std::string* out_;
  };
  std::string text_;
};

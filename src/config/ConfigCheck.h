// Checking a configuration file without a daemon ("corvanectl check-config").
//
// The file goes through the daemon's own parser into a SettingsTarget: the
// daemon's manager settings with the daemon's defaults and setter rules, and one
// CacheConfig (the settings class every cache of the daemon is made of) per
// stanza. Nothing is started, opened, bound or resolved; the paths are made
// absolute against home as the daemon's configuration step makes them. The result
// is the settings dump the daemon would log, or the parser's messages.
//
// The defaults here must stay those of the daemon object (daemon/Corvane.h); a test
// of the daemon layer parses the same files into both and compares them.
//
// Not thread-safe; one check at a time per target.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/CacheConfig.h"
#include "config/ConfigTarget.h"
#include "util/String.h"

namespace corvane {

// A ConfigTarget that only keeps the settings.
class SettingsTarget : public ConfigTarget {
 public:
  SettingsTarget();
  ~SettingsTarget() override;

  void set_log_size(int bytes) override { logSize_ = bytes; }
  void set_logging(int on) override { logging_ = on; }
  void set_wrap_log(int on) override { wrapLog_ = on; }
  void set_trace_flags(int bits) override { traceFlags_ = bits; }
  void set_log_file(const char* path) override { logFile_ = path; }
  void set_port(int port) override { port_ = port; }
  void set_home(const char* path) override { home_ = path; }
  // As the daemon: a negative time-out keeps the default; 0 is none.
  void set_connection_timeout(int seconds) override;
  // As the daemon: a period that is not positive keeps the default.
  void set_sync_interval(int milliseconds) override;
  void set_named_pipe(const char* name) override { namedPipe_ = name; }
  void set_remote_admin(int on) override { remoteAdmin_ = on != 0; }

  int log_size() const override { return logSize_; }
  int wrap_log() const override { return wrapLog_; }
  int trace_flags() const override { return traceFlags_; }
  const char* log_file() const override { return logFile_.c_str(); }
  int port() const override { return port_; }
  const char* home() const override { return home_.c_str(); }
  const char* named_pipe() const override { return namedPipe_.c_str(); }
  const char* config_file_name() const override { return ""; }
  int force_start() const override { return 0; }
  void set_host_name(const char*) override {}
  void set_local_host(HostRecord*) override {}
  int logging() const { return logging_; }
  int connection_timeout() const { return connectionTimeout_; }
  int sync_interval() const { return syncInterval_; }
  bool remote_admin() const { return remoteAdmin_; }

  CacheConfig* new_cache(const char* name) override;
  CacheConfig* new_cache(const char* name, CacheConfig* base) override;
  CacheConfig* find_cache(const char* name) override;
  void add_cache(CacheConfig* cache) override;
  int cache_count() override { return static_cast<int>(caches_.size()); }
  // In name order, as the daemon's cache table.
  void for_each_cache(const std::function<void(CacheConfig&)>& fn) override;
  void exit(int) override {}

  // The paths made absolute as the daemon's configuration step makes them: the log
  // file and every cache's paths against home.
  void make_paths_absolute();
  // The cache-manager stanza's settings in the form of a cache's dump, then every
  // cache's dump (CacheConfig::SettingsText), each ending in a newline.
  std::string settings_dump();

 private:
  int logSize_;
  int logging_;
  int wrapLog_;
  int traceFlags_;
  String logFile_;
  int port_;
  String home_;
  int connectionTimeout_;
  int syncInterval_;
  String namedPipe_;
  bool remoteAdmin_;
  std::map<std::string, std::unique_ptr<CacheConfig>> caches_;
};

struct ConfigCheck {
  bool readable = false;           // false: the file could not be read (messages say why)
  bool valid = false;              // the parser accepted the whole file
  std::string messages;            // what the parser reported, line by line
  std::string settings;            // when valid: the settings dump
  std::vector<std::string> notes;  // when valid: what would keep a cache from starting
};

// Reads and checks the file at path.
ConfigCheck check_configuration_file(const std::string& path);

}  // namespace corvane

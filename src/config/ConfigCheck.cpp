// Configuration check: the daemon's parser into a target that keeps the settings.
#include "config/ConfigCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/Parser.h"
#include "transport/NetStream.h"

namespace corvane {

namespace {

// The daemon's defaults (daemon/Corvane.h).
constexpr int kDefaultLogSize = 64000;
constexpr int kDefaultWrapLog = 1;
constexpr int kDefaultTraceFlags = 3;
constexpr int kDefaultPort = 7175;
constexpr int kDefaultConnectionTimeout = 30;  // seconds
constexpr int kDefaultSyncInterval = 60000;    // milliseconds

const char* yes_no(int on) { return on ? "yes" : "no"; }

// What keeps a cache of this root from starting, or "" (the start-up's own checks:
// an absolute path that exists).
std::string root_problem(const char* what, const String& path) {
  // An empty path fails here too, so stat is only tried on paths that start with a slash.
  if (path.empty() || path[0] != '/') {
    return std::string(what) + " " + path.c_str() + " is not an absolute path (give home or the " +
           what + " as one)";
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::string(what) + " " + path.c_str() + ": " + std::strerror(errno) +
           (errno == ENOENT ? std::string(" (create it: mkdir -p ") + path.c_str() + ")" : "");
  }
  return "";
}

}  // namespace

// Settings start at their defaults, so the dump shows a value even for those the file leaves out.
// The default home is ".", which leaves a relative log path relative.
SettingsTarget::SettingsTarget()
    : logSize_(kDefaultLogSize),
      logging_(0),
      wrapLog_(kDefaultWrapLog),
      traceFlags_(kDefaultTraceFlags),
      port_(kDefaultPort),
      home_("."),
      connectionTimeout_(kDefaultConnectionTimeout),
      syncInterval_(kDefaultSyncInterval),
      namedPipe_(default_local_name()),
      remoteAdmin_(false) {}

SettingsTarget::~SettingsTarget() = default;

void SettingsTarget::set_connection_timeout(int seconds) {
  // Zero is kept as given; only a negative value falls back to 30 seconds.
  connectionTimeout_ = seconds < 0 ? kDefaultConnectionTimeout : seconds;
}

void SettingsTarget::set_sync_interval(int milliseconds) {
  // Unlike the connection timeout, zero falls back to the default here, as negative values do.
  syncInterval_ = milliseconds > 0 ? milliseconds : kDefaultSyncInterval;
}

// The port is passed as it stands at this moment, so a port set later is not the one given to this
// cache's constructor.
CacheConfig* SettingsTarget::new_cache(const char* name) { return new CacheConfig(name, port_); }

CacheConfig* SettingsTarget::new_cache(const char* name, CacheConfig* base) {
  return new CacheConfig(name, *base);
}

CacheConfig* SettingsTarget::find_cache(const char* name) {
  // A null name is looked up as the empty name. The pointer returned stays owned by the map.
  auto it = caches_.find(name != nullptr ? name : "");
  return it == caches_.end() ? nullptr : it->second.get();
}

void SettingsTarget::add_cache(CacheConfig* cache) {
  // Ownership is taken before the insert, so the object is freed even when its name is already
  // present. The first cache of a name wins, and the caller must not use a pointer whose insert
  // was dropped.
  std::unique_ptr<CacheConfig> owned(cache);
  caches_.emplace(cache->name.c_str(), std::move(owned));  // a duplicate is dropped
}

void SettingsTarget::for_each_cache(const std::function<void(CacheConfig&)>& fn) {
  for (auto& [name, cache] : caches_) fn(*cache);
}

void SettingsTarget::make_paths_absolute() {
  // With home "/var/corvane", a log of "cm.log" becomes "/var/corvane/cm.log". An absolute path is
  // kept, and an empty one stays empty.
  if (!logFile_.empty() && logFile_[0] != '/') logFile_ = home_ + "/" + logFile_;
  for (auto& [name, cache] : caches_) cache->MakePathsAbsolute(home_.c_str());
}

std::string SettingsTarget::settings_dump() {
  String text = "cache-manager {\n";
  text += String::format("\tport = %d\n", port_);
  text += "\thome = " + home_ + "\n";
  text += "\tnamed-pipe = " + namedPipe_ + "\n";
  text += "\tlog = " + logFile_ + "\n";
  text += String::format("\tlogging = %s\n", yes_no(logging_));
  text += String::format("\twrap-log = %s\n", yes_no(wrapLog_));
  text += String::format("\tlog-size = %d\n", logSize_);
  text += String::format("\ttrace-flags = %d\n", traceFlags_);
  text += String::format("\tconnection-timeout = %d\n", connectionTimeout_);
  // The interval is held in milliseconds but printed in whole seconds: 60000 prints as 60 and 1500
  // as 1.
  text += String::format("\tsync-interval = %d\n", syncInterval_ / 1000);
  text += String::format("\tremote-admin = %s\n", yes_no(remoteAdmin_));
  text += "}\n";
  for (auto& [name, cache] : caches_) text += cache->SettingsText() + "\n";
  return text.c_str();
}

ConfigCheck check_configuration_file(const std::string& path) {
  ConfigCheck check;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    check.messages = "Cannot open config file " + path + ": " + std::strerror(errno) + "\n";
    return check;
  }
  std::string text;
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  bool failed = std::ferror(file) != 0;
  // errno is saved before fclose, which may change it.
  int error = errno;
  std::fclose(file);
  if (failed) {
    check.messages = "Cannot read config file " + path + ": " + std::strerror(error) + "\n";
    return check;
  }
  // From here on a failure concerns the contents: readable stays true while valid tells whether
  // parsing succeeded.
  check.readable = true;
  SettingsTarget target;
  check.valid = parse_configuration(target, std::move(text), &check.messages);
  // After a parse error only the messages are filled in; settings and notes stay empty.
  if (!check.valid) return check;
  // This waits until the whole file is parsed, since home may be given after the paths that depend
  // on it. It must come before the dump and the root checks, which use the resolved paths.
  target.make_paths_absolute();
  check.settings = target.settings_dump();
  // Notes do not change valid: a file can parse correctly and still name a directory that does not
  // exist.
  target.for_each_cache([&check](CacheConfig& cache) {
    std::string problem = root_problem("root", cache.root);
    // The sync root is checked only for SyncDisk, and only when the root itself passed, so a cache
    // adds at most one note.
    if (problem.empty() && cache.syncType == SyncDisk)
      problem = root_problem("sync-root", cache.syncRoot);
    if (!problem.empty())
      check.notes.push_back("cache " + std::string(cache.name.c_str()) + ": " + problem +
                            "; the daemon would not start this cache");
  });
  return check;
}

}  // namespace corvane

// The settings of one cache: defaults, inheritance, the settings dump and the
// resolution of relative paths.
#include "cache/CacheConfig.h"

#include "util/Dprintf.h"

namespace corvane {

// Builds a cache's settings from defaults or from another cache, renders them as text for the log,
// and rewrites relative paths in place. A copy takes the base's values as they stand, so one made
// before MakePathsAbsolute still holds relative paths and needs its own call. The settings text
// likewise shows paths resolved or not, depending on when it is asked for.
CacheConfig::CacheConfig(const char* cacheName, int port)
    : name(cacheName ? cacheName : "Cache0"), syncPort(port) {}

// Every setting is copied from the base except the name and sync-root.
CacheConfig::CacheConfig(const char* cacheName, const CacheConfig& base)
    : tranLogging(base.tranLogging),
      tranLog(base.tranLog),
      name(cacheName ? cacheName : "Cache0"),
      root(base.root),
      memSize(base.memSize),
      fsSize(base.fsSize),
      state(base.state.load()),
      syncType(base.syncType),
      syncContent(base.syncContent),
      syncMode(base.syncMode),
      syncPort(base.syncPort),
      syncSite(base.syncSite),
      lifetime(base.lifetime),
      checkExpiration(base.checkExpiration),
      datumMemoryLimit(base.datumMemoryLimit),
      datumDiskLimit(base.datumDiskLimit),
      statFile(base.statFile),
      statInterval(base.statInterval),
      resetStatCounters(base.resetStatCounters),
      hashing(base.hashing),
      tranLogSize(base.tranLogSize),
      wrapTranLog(base.wrapTranLog),
      maxKeyLength(base.maxKeyLength),
      keyMemSize(base.keyMemSize) {}

CacheConfig::~CacheConfig() = default;

// Null compares as the empty string, so it does not match a cache that was built with a null name
// and became "Cache0".
bool CacheConfig::HasName(const char* other) const { return name == (other ? other : ""); }

String CacheConfig::SettingsText() const {
  String text = name + " {\n";
  text += "\troot = ";
  text += root;
  text += "\n";
  text += String::format("\tmem-size = %d\n", memSize);
  text += String::format("\tfs-size = %d\n", fsSize);
  text += hashing ? "\thashing = yes\n" : "\thashing = no\n";
  text += String::format("\tlifetime = %d\n", lifetime);
  text += String::format("\tcheck-expiration = %d\n", checkExpiration / 1000);
  text += String::format("\tdatum-memory-limit = %d\n", datumMemoryLimit);
  text += String::format("\tdatum-disk-limit = %d\n", datumDiskLimit);
  text += String::format("\tmax-key-length = %d\n", maxKeyLength);
  if (keyMemSize > 0)
    text += String::format("\tkey-mem-size = %d\n", keyMemSize);
  else
    text += String::format("\tkey-mem-size = %d (mem-size)\n", memSize);
  text += "\tstat-file = ";
  text += statFile;
  text += "\n";
  text += String::format("\tstat-interval = %d\n", statInterval);
  text += state.load() == Active ? "\tcaching = yes\n" : "\tcaching = no\n";
  text += "}";
  return text;
}

void CacheConfig::DumpSettings() const { Dprintf(D_GENERAL, "%s\n", SettingsText().c_str()); }

namespace {

// A path not beginning with "/" (an empty one included) is put under home.
void make_absolute(String& path, const char* home) {
  // The length test comes first so that path[0] is read only when there is a character.
  if (path.length() > 0 && path[0] == '/') return;
  String absolute = home ? home : "";
  // The slash is added even if home ends in one: "/srv/" and "data" give "/srv//data". A null home
  // gives "/data".
  absolute += "/";
  absolute += path;
  path = absolute;
}

}  // namespace

void CacheConfig::MakePathsAbsolute(const char* home) {
  if (!tranLog.empty()) make_absolute(tranLog, home);
  make_absolute(root, home);
  // No stat-file: a file of the cache's own under home (home itself is a directory,
  // which no statistics line can be appended to).
  if (statFile.empty()) statFile = name + ".stats";
  make_absolute(statFile, home);
  make_absolute(syncRoot, home);
}

}  // namespace corvane

// Fuzz target: a configuration file's text through the scanner and the parser, into
// a target that keeps what the parser set (manager settings and caches), then the
// settings block of every cache the parse made, as the daemon logs it at start-up.
//
// The scanner alone is run as well, to its end, with the states the parser pushes
// for names, paths and hosts chosen from the input, so that its value rules are
// reached without a grammatical prefix.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cache/CacheConfig.h"
#include "config/ConfigTarget.h"
#include "config/Parser.h"
#include "config/Scanner.h"
#include "fuzz/FuzzSupport.h"

using namespace corvane;

namespace {

class KeepingTarget : public ConfigTarget {
 public:
  void set_log_size(int v) override { logSize = v; }
  void set_logging(int v) override { logging = v; }
  void set_wrap_log(int v) override { wrapLog = v; }
  void set_trace_flags(int v) override { traceFlags = v; }
  void set_log_file(const char* v) override { logFile = v; }
  void set_port(int v) override { portNumber = v; }
  void set_home(const char* v) override { homeDir = v; }
  void set_connection_timeout(int v) override { connectionTimeout = v; }
  void set_sync_interval(int v) override { syncInterval = v; }
  void set_named_pipe(const char* v) override { namedPipe = v; }
  void set_remote_admin(int v) override { remoteAdmin = v; }
  int log_size() const override { return logSize; }
  int wrap_log() const override { return wrapLog; }
  int trace_flags() const override { return traceFlags; }
  const char* log_file() const override { return logFile.c_str(); }
  int port() const override { return portNumber; }
  const char* home() const override { return homeDir.c_str(); }
  const char* named_pipe() const override { return namedPipe.c_str(); }
  const char* config_file_name() const override { return "fuzz.conf"; }
  int force_start() const override { return 0; }
  void set_host_name(const char*) override {}
  void set_local_host(HostRecord*) override {}
  CacheConfig* new_cache(const char* name) override { return new CacheConfig(name, portNumber); }
  CacheConfig* new_cache(const char* name, CacheConfig* base) override {
    return new CacheConfig(name, *base);
  }
  CacheConfig* find_cache(const char* name) override {
    auto it = caches.find(name);
    return it == caches.end() ? nullptr : it->second.get();
  }
  void add_cache(CacheConfig* cache) override { caches[cache->name.c_str()].reset(cache); }
  int cache_count() override { return static_cast<int>(caches.size()); }
  void for_each_cache(const std::function<void(CacheConfig&)>& fn) override {
    for (auto& entry : caches) fn(*entry.second);
  }
  void exit(int) override {}

  int logSize = 64000, logging = 0, wrapLog = 1, traceFlags = 3, portNumber = 7175;
  int connectionTimeout = 30, syncInterval = 60000, remoteAdmin = 0;
  std::string logFile, homeDir = "/fuzz-home", namedPipe = "zilk_corvane";
  std::map<std::string, std::unique_ptr<CacheConfig>> caches;
};

void scan_alone(const std::string& text, uint8_t states) {
  Scanner scanner(text);
  TokenValue value;
  // Bounded: every token consumes input or ends the scan; the bound only guards the
  // target against a scanner that stops advancing.
  for (size_t i = 0; i <= 2 * text.size() + 8; ++i) {
    if (i % 7 == 0) {
      static const ScanState kValueStates[] = {SCAN_ID, SCAN_DIR, SCAN_MACHINE, SCAN_BODY};
      scanner.push_state(kValueStates[(states >> (i % 8)) & 3]);
    }
    if (scanner.next(&value) == 0) return;
    if (i % 7 == 3) scanner.pop_state();
  }
  die("the scanner did not reach the end of its input");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_quiet_logger();
  install_offline_resolver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  KeepingTarget target;
  parse_configuration(target, text);
  target.for_each_cache([&](CacheConfig& cache) {
    cache.MakePathsAbsolute(target.home());
    cache.DumpSettings();
  });
  scan_alone(text, size > 0 ? data[0] : 0);
  return 0;
}

// Fuzz target: one client connection's bytes, served as the daemon serves a TCP
// connection, against real caches.
//
// The input is what a client sends (record-marked XDR records, starting with the
// connection-level commands: CacheInit binds a session and the session commands
// follow). It is read by the daemon's own connection reader (StreamTransAction) with
// the daemon's own command tables — Corvane's connection registry and each cache's
// session registry — over a memory stream, so everything but the socket is the
// daemon's code. Replies are dropped.
//
// Two caches: "web" (memory and disk items, dependencies, a transaction log) and
// "plain" (memory only, no dependencies). Administration is allowed (remote-admin),
// except what would end the process or reach the network: CacheExit is answered as a
// refused command would be, and ApiSynchronize (which connects to the host the request
// names) is answered "refused". Every log line is formatted and dropped. After each
// input the caches are emptied and made active again, and the settings a command may
// have changed are put back, so an input's outcome does not depend on earlier ones.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cache/Cache.h"
#include "config/Parser.h"
#include "daemon/CommandHandlers.h"
#include "daemon/Corvane.h"
#include "daemon/TransAction.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/MemoryEndpoint.h"
#include "protocol/CommandTable.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"
#include "util/Domain.h"

using namespace corvane;

namespace {

// The peer of the fuzzed connection: a fixed host record (the reverse lookup of a
// real peer is not what is fuzzed here).
class MemoryPeer : public Peer {
 public:
  MemoryPeer(SocketStream* stream, HostRecord* host) : Peer(stream), host_(host) {}
  HostRecord* host() override { return host_; }

 private:
  HostRecord* host_;
};

// CacheExit stops every session and ends the process; here it ends the connection.
int exit_refused(RecordStream&, HostRecord*, void*) { return 0; }

// ApiSynchronize: the request is read and answered as refused (2), as the daemon
// answers a request it does not accept.
int synchronize_refused(RecordStream& s, HostRecord*, void*) {
  s.set_decode();
  s.skip_record();
  return send_int_record(s, 2) ? 1 : 0;
}

struct FuzzDaemon {
  Corvane corvane;
  CommandTable connection{CommandTableSize};
  HostRecord* host = nullptr;
  std::string dir;
  int traceFlags = 0;

  FuzzDaemon() {
    dir = make_temp_dir("corvane-fuzz-session");
    std::string config =
        "cache-manager {\n"
        "  home = " +
        dir +
        "\n"
        "  remote-admin = yes\n"
        "}\n"
        "web {\n"
        "  root = " +
        dir +
        "/web\n"
        "  mem-size = 64K\n"
        "  fs-size = 256K\n"
        "  datum-memory-limit = 2K\n"
        "  datum-disk-limit = 64K\n"
        "  hashing = yes\n"
        "  lifetime = 1H\n"
        "  tran-log = " +
        dir +
        "/web.tran\n"
        "  tran-log-size = 64K\n"
        "  wrap-tran-log = yes\n"
        "  stat-file = " +
        dir +
        "/web.stat\n"
        "}\n"
        "plain {\n"
        "  root = " +
        dir +
        "/plain\n"
        "  mem-size = 32K\n"
        "  datum-memory-limit = 8K\n"
        "}\n";
    ::mkdir((dir + "/web").c_str(), 0700);
    ::mkdir((dir + "/plain").c_str(), 0700);
    if (!parse_configuration(corvane, config)) die("the fuzz configuration does not parse");
    bool ok = true;
    corvane.for_each_cache([&](CacheConfig& config_of) {
      Cache& cache = static_cast<Cache&>(config_of);
      cache.checkExpiration = 0;  // no expiration thread: nothing runs between inputs
      if (cache.Initialize() != Started) ok = false;
      cache.SetActive();
      cache.Commands().add(SessionCmd::ApiSynchronize, "ApiSynchronize", &synchronize_refused);
    });
    if (!ok) die("a fuzz cache does not start");
    register_connection_commands(connection);
    connection.add(ConnectionCmd::CacheExit, "CacheExit", &exit_refused);
    {
      ExclusiveLock hold(host_table_lock());
      host = corvane.new_host();
      host->name = "fuzz-client";
    }
    traceFlags = corvane.trace_flags_now();
  }

  void reset() {
    corvane.for_each_cache([](CacheConfig& config_of) {
      Cache& cache = static_cast<Cache&>(config_of);
      cache.StopStatistics();
      cache.Clear();
      cache.GetStatistics(true);
      cache.SetActive();
      cache.TransactionLog()->remove_flags(Cache::TranLogMask);
    });
    corvane.remove_trace_flags(~0);
    corvane.add_trace_flags(traceFlags);
    global_logger()->set_mask(~0);
  }
};

FuzzDaemon& fuzz_daemon() {
  static FuzzDaemon* d = new FuzzDaemon;  // lives for the whole run, as the daemon does
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_quiet_logger();
  install_offline_resolver();
  fuzz_daemon();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDaemon& d = fuzz_daemon();
  auto* peer = new MemoryPeer(new MemoryStream(data, size), d.host);
  auto* reader = new StreamTransAction(peer, &d.connection, &d.corvane);
  reader->run();
  delete reader;  // and the peer with its stream
  d.reset();
  return 0;
}

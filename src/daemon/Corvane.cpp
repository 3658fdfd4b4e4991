// The cache manager object: command line, configuration target, cache table, host
// records and peers. Start-up, backups and shutdown are in CorvaneStartup.cpp.
#include "daemon/Corvane.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

#include "config/Configure.h"
#include "daemon/CommandHandlers.h"
#include "daemon/TransAction.h"
#include "protocol/CommandTable.h"
#include "protocol/CorvaneCmds.h"
#include "protocol/Wire.h"
#include "transport/NetStream.h"
#include "transport/RecordStream.h"
#include "util/Dprintf.h"

namespace {

std::atomic<Corvane*> g_corvane{nullptr};

// A TCP peer. Its host is identified from the remote address on the session's
// thread when first asked (a slow resolver must not hold up the listener, and it
// holds up no other connection: see identify_client). An address without reverse
// resolution gets a record named by its dotted form, so such clients are served
// rather than dropped. The peer holds its client record for the session's life.
class InetPeer : public Peer {
 public:
  explicit InetPeer(InetStream* stream) : Peer(stream), address_(stream->address()) {}

  HostRecord* host() override {
    if (host_.get() == nullptr) host_ = identify_client(address_.sin_addr.s_addr);
    return host_.get();
  }

 private:
  InetAddress address_;
  ClientHost host_;
};

}  // namespace

Corvane* current_corvane() { return g_corvane.load(std::memory_order_acquire); }

Corvane::Corvane() : localName_(default_local_name()) {
  g_corvane.store(this, std::memory_order_release);
  set_command_host(this);
  set_host_factory(this);
}

Corvane::~Corvane() {
  Corvane* self = this;
  g_corvane.compare_exchange_strong(self, nullptr);
  clear_command_host(this);
  set_host_factory(nullptr);
  backups_.discard();  // the queued items before the caches they belong to
  for (Cache* c : caches_in_order()) delete c;
  cacheTable_.destroy();
  delete intervalTimer_;
  delete command_table_;
}

// ---- Command line ------------------------------------------------------------------

void Corvane::parse_args(int argc, char** argv) {
  set_global_logger(nullptr);
  foreground_ = 0;
  if (argc <= 1) usage();
  while (argc > 1) {
    String arg = argv[1];
    --argc;
    ++argv;
    if (arg == "-c") {
      configFile_ = argc > 1 ? argv[1] : "";
      --argc;
      ++argv;
    } else if (arg == "-f") {
      forceStart_ = 1;
    } else if (arg == "-fg") {
      foreground_ = 1;
    } else if (arg == "-p") {
      const char* text = argc > 1 ? argv[1] : "";
      --argc;
      ++argv;
      if (text != nullptr && *text != '\0') port_ = atoi(text);
    } else if (arg == "-parser") {
      parserDebug_ = 1;
    }
  }
  intervalTimer_ = new Timer;
  command_table_ = new CommandTable(CommandTableSize);
  register_connection_commands(*command_table_);
}

void Corvane::usage() {
  Dprintf(D_GENERAL, "corvaned -c config-file\n");
  Dprintf(D_GENERAL, "          [-p port]                   (default 7175)\n");
  Dprintf(D_GENERAL, "          [-f] (force start)          (default \"don't\")\n");
  Dprintf(D_GENERAL, "          [-fg] (start in foreground) (default \"background\")\n");
  exit(1);
}

void Corvane::configure() {
  set_parser_trace(parserDebug_);
  configure_daemon(*this);
}

void Corvane::prepare() {}

void Corvane::exit(int status) { end_process(status); }

void Corvane::set_connection_timeout(int seconds) {
  // 0 is "none"; a negative value is no time-out anyone asks for: keep the default.
  connectionTimeout_ = seconds < 0 ? DefaultConnectionTimeout : seconds;
}

void Corvane::set_sync_interval(int milliseconds) {
  // A period that is not positive would make the drain spin; keep the default.
  syncInterval_ = milliseconds > 0 ? milliseconds : DefaultSyncInterval;
}

// ---- Peers and hosts ---------------------------------------------------------------

Peer* Corvane::new_inet_peer(SocketStream* endpoint) {
  return new InetPeer(static_cast<InetStream*>(endpoint));
}

Peer* Corvane::new_local_peer(SocketStream* endpoint) {
  return new HostPeer(endpoint, localHost_);
}

HostRecord* Corvane::identify_peer(RecordStream&, Peer* peer) { return peer->host(); }

HostRecord* Corvane::new_host() { return new HostRecord; }

int Corvane::connection_timeout() { return connectionTimeout_; }

void Corvane::session_done() {}

void Corvane::spare_1() {}
void Corvane::spare_2() {}
void Corvane::spare_3() {}
void Corvane::spare_4() {}

// ---- Trace flags -------------------------------------------------------------------

void Corvane::add_trace_flags(int bits) {
  traceFlags_.fetch_or(bits, std::memory_order_relaxed);
  global_logger()->add_flags(bits);
}

void Corvane::remove_trace_flags(int bits) {
  traceFlags_.fetch_and(~bits, std::memory_order_relaxed);
  global_logger()->remove_flags(bits);
}

// ---- Cache table -------------------------------------------------------------------

Cache* Corvane::find_cache(const char* name) {
  String key(name);
  ExclusiveLock hold(cacheTableLock_);
  return cacheCursor_.find(key);
}

CacheConfig* Corvane::new_cache(const char* name) { return new SyncCache(name, port_); }

CacheConfig* Corvane::new_cache(const char* name, CacheConfig* base) {
  return new SyncCache(name, *static_cast<Cache*>(base));
}

void Corvane::add_cache(CacheConfig* config) {
  Cache* cache = static_cast<Cache*>(config);
  cache->SetOwner(this);
  {
    ExclusiveLock hold(cacheTableLock_);
    if (cacheCursor_.find(cache->name) == nullptr && cacheCursor_.insert(cache) == 0) return;
  }
  delete cache;  // a duplicate (the parser checks first) or no memory for the index
}

int Corvane::cache_count() {
  ExclusiveLock hold(cacheTableLock_);
  return cacheTable_.count();
}

void Corvane::for_each_cache(const std::function<void(CacheConfig&)>& fn) {
  for (Cache* c : caches_in_order()) fn(*c);
}

std::vector<Cache*> Corvane::caches_in_order() {
  std::vector<Cache*> all;
  ExclusiveLock hold(cacheTableLock_);
  for (Cache* c = cacheCursor_.first(); c != nullptr; c = cacheCursor_.next()) all.push_back(c);
  return all;
}

void Corvane::remove_cache(Cache* cache) {
  ExclusiveLock hold(cacheTableLock_);
  if (cacheCursor_.find(cache->name) == cache) cacheCursor_.removeAtCursor();
}

// ---- Cache upcalls -----------------------------------------------------------------

namespace {
// The synchronization commands of a session: the request and the exchange are the
// replication layer's.
// ApiSynchronize makes the daemon connect to the host and port the request names and
// pull that peer's content into the cache, so it is administration: from another
// host (without "remote-admin") it is answered 2, the reply of an invalid request,
// and the session goes on.
class ApiSynchronizeCmd : public CorvaneCommand {
 public:
  using CorvaneCommand::CorvaneCommand;
  int execute() override {
    if (!administration_allowed(stream_, "ApiSynchronize", number_)) {
      stream_.set_decode();
      stream_.skip_record();
      return send_int_record(stream_, 2) ? 1 : 0;
    }
    return api_synchronize(stream_, session_ ? session_->cache() : nullptr);
  }
};
class HandleSynchronizeCmd : public CorvaneCommand {
 public:
  using CorvaneCommand::CorvaneCommand;
  int execute() override {
    return handle_synchronize(stream_, session_ ? session_->cache() : nullptr);
  }
};
}  // namespace

void Corvane::register_commands(Cache&, CommandTable& table) {
  register_session_commands(table);
  table.add(21, "ApiSynchronize", &run_command<ApiSynchronizeCmd>);
  table.add(23, "HandleSynchronize", &run_command<HandleSynchronizeCmd>);
}

// Corvane: the cache manager daemon object.
//
// Corvane derives from the server framework (Daemon) and adds what is particular to
// the cache manager: the command line, the configuration step, the table of caches,
// the connection-level (administration) command table, the start-up of the caches,
// the backup queue (BackupQueue) with the thread that drains it, and the shutdown.
// It implements the configuration reader's target (ConfigTarget), the cache
// engine's upcalls (CacheOwner), the commands' upcalls (CommandHost) and the host
// table's record factory (HostFactory).
//
// Exactly one Corvane exists; it lives until the process ends. current_corvane()
// reaches it from code that has no reference (sessions, administration commands).
//
// Locks (all Semaphores, count 1):
//   cacheTableLock  guards the cache table; held alone or before a cache's locks.
//   The backup queue has its own lock, taken alone (see daemon/BackupQueue.h).
//   CacheExit takes the session-creation lock (Daemon::lock) before the
//   session-list lock (protocol/CorvaneCmds.h) and keeps it (the process ends);
//   CacheDeactivate holds it only while it marks the cache inactive, never while
//   it waits for sessions. A session's wait for an item lock is bounded by the
//   connection time-out and ended by either stopper (CacheSession::interrupt).
// The trace flags are one atomic word shared with the logger's mask.
//
// Thread safety: parse_args, configure and run execute on the daemon's main thread
// before any listener exists; afterwards the cache table is read under its lock.
//
// Stopping: the shutdown command and the stop signals (SIGTERM, SIGINT: see
// daemon/Signals.h) run one path, shut_down(): the service manager is told
// "STOPPING=1", the listeners close (the local socket's file goes), every session is
// stopped with its "Shutdown" line, and terminate() ends the caches and the process.
// A stop signal during start-up is kept and acted on once the caches are started.
#pragma once

#include <atomic>
#include <vector>

#include "btree/BTrees.h"
#include "cache/Cache.h"
#include "cache/CacheOwner.h"
#include "config/ConfigTarget.h"
#include "daemon/BackupQueue.h"
#include "daemon/Daemon.h"
#include "protocol/CommandHost.h"
#include "replication/SyncCache.h"
#include "threads/Timer.h"
#include "util/Domain.h"
#include "util/String.h"

namespace corvane {

struct CacheTableTraits {
  using Record = Cache;
  using Key = String;
  static int compare(const Cache* cache, const String& key) { return cache->name.compare(key); }
  static uint64_t rank(const String& key) { return BTreeRank::text(key.c_str()); }
  static uint64_t rank(const Cache* cache) { return BTreeRank::text(cache->name.c_str()); }
};
using CacheTable = BTree<CacheTableTraits>;
using CacheTableCursor = BTreeCursor<CacheTableTraits>;

// Defaults for the settings the configuration may leave out.
inline constexpr int DefaultConnectionTimeout = 30;  // seconds: the framework's own
inline constexpr int DefaultSyncInterval = 60000;    // milliseconds
inline constexpr int DefaultSocketMode = 0600;       // the local socket: its owner only

// The port a "-p" value names. Returns true with *port set for 0 to 65535 written in
// decimal digits, true with *port unchanged for an empty value (as without -p), and
// false with *error the message for anything else (a value above 65535 gives the
// configuration's "Number out of range" form).
bool parse_port_option(const char* text, int* port, String* error);

class Corvane : public Daemon,
                public ConfigTarget,
                public CacheOwner,
                public CommandHost,
                public HostFactory,
                public SyncDaemon {
 public:
  Corvane();
  ~Corvane() override;

  // ---- Daemon operations --------------------------------------------------------
  Peer* new_inet_peer(SocketStream* endpoint) override;
  Peer* new_local_peer(SocketStream* endpoint) override;
  // Cache start-up: initializes every cache, drops those that fail (exit 1 when
  // none is left), starts the listeners and, when some cache has sync-type disk,
  // the periodic backup thread.
  void run() override;
  // Ends the process with the status, without a message.
  void exit(int status) override;
  void parse_args(int argc, char** argv) override;
  void configure() override;
  void prepare() override;
  // The four usage lines (flag 1), then exit(1).
  void usage() override;
  HostRecord* identify_peer(RecordStream& stream, Peer* peer) override;
  HostRecord* new_host() override;
  int connection_timeout() override;
  void session_done() override;

  // Six operations of Corvane's own: four spare slots that keep the operation order
  // and are never called, then the periodic loop (wait the sync interval, drain the
  // backup queue, for ever) and the drain.
  virtual void spare_1();
  virtual void spare_2();
  virtual void spare_3();
  virtual void spare_4();
  virtual void periodic_loop();
  virtual void drain_backups();

  // ---- The daemon's own interface -----------------------------------------------

  // The cache of that name (taken under the cache-table lock), or null.
  Cache* find_cache(const char* name) override;
  // OR the bits into (clear them from) the trace flags and the logger's mask.
  void add_trace_flags(int bits);
  void remove_trace_flags(int bits);
  int trace_flags_now() const override { return traceFlags_.load(std::memory_order_relaxed); }
  // Whether administration commands are accepted from hosts other than this one.
  bool remote_admin() const override { return remoteAdmin_; }
  // The connection time-out: a session waits no longer for an item another session
  // holds than for its client.
  int item_wait_seconds() const override { return connectionTimeout_; }

  // The end of a deferred start (result: the synchronization's outcome, or null
  // when it failed with error).
  void deferred_init_done(Cache* cache, const void* result, int error) override;
  // The TCP port this daemon serves: the bound one, or before the listener is up the
  // configured one (0: not known yet).
  int serving_port() override { return inet_port() != 0 ? inet_port() : port_; }
  // Deactivates every cache, waits for their statistics threads, shuts down and
  // exits with status 0. Called by the shutdown command once every session ended.
  [[noreturn]] void terminate();
  // The shutdown of the command and of the stop signals (see the top of this file);
  // number is the stopping thread's, for the sessions' "Shutdown" lines. Only the
  // first caller stops the daemon; a later one waits for the process to end.
  [[noreturn]] void shut_down(int number);
  // A stop signal (SIGTERM or SIGINT) taken by the signal thread: logs it and starts
  // shut_down on a thread of its own, or, during start-up, leaves the stop to
  // startup_finished. Returns at once.
  void stop_signal(int signal_number);
  // SIGHUP: the log file is closed and opened again under its name (after logrotate
  // moved it away), with one log line; nothing else changes.
  void reopen_log();
  // A line of the signal thread: to the log once configure() has installed it, before
  // that straight to standard error (where the log then goes), so that the signal
  // thread never touches the logger while the main thread installs it.
  void signal_log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Called on the main thread once run() has started the caches and the listeners:
  // runs a stop that a signal asked for meanwhile, or counts start-up as done for
  // the readiness message.
  void startup_finished();
  // The manager's settings block ("cache-manager {" ... "}"), as configure() logs it.
  String settings_text() const;

  HostRecord* local_host() const { return localHost_; }
  const String& host_name() const { return hostName_; }
  int started() const { return backups_.started(); }
  // The end of start-up: from now on backup operations are queued.
  void mark_started() { backups_.start(); }
  int sync_interval() const { return syncInterval_; }
  int parser_debug() const { return parserDebug_; }
  // Entries waiting in the backup queue.
  int backup_queue_length() { return backups_.length(); }

  // ---- ConfigTarget -------------------------------------------------------------
  void set_log_size(int bytes) override { logSize_ = bytes; }
  void set_logging(int on) override { logging_ = on; }
  void set_wrap_log(int on) override { wrapLog_ = on; }
  void set_trace_flags(int bits) override { traceFlags_.store(bits, std::memory_order_relaxed); }
  void set_log_file(const char* path) override { logFile_ = path; }
  void set_port(int port) override {
    port_ = port;
    portFromFile_ = true;
  }
  void set_home(const char* path) override { home_ = path; }
  // Seconds; 0 for none; a negative value keeps DefaultConnectionTimeout.
  void set_connection_timeout(int seconds) override;
  void set_sync_interval(int milliseconds) override;
  void set_named_pipe(const char* name) override { localName_ = name; }
  void set_remote_admin(int on) override { remoteAdmin_ = on != 0; }
  void set_listen_address(const char* text) override { listenAddress_ = text; }
  void set_max_connections(int count) override { maxConnections_ = count; }
  void set_max_connections_per_address(int count) override { maxPerAddress_ = count; }
  void set_socket_mode(int mode) override { socketMode_ = mode; }
  void set_socket_group(const char* name) override { socketGroup_ = name; }
  const String& listen_address_text() const { return listenAddress_; }
  int max_connections() const { return maxConnections_; }
  int max_connections_per_address() const { return maxPerAddress_; }
  int socket_mode() const { return socketMode_; }
  const String& socket_group() const { return socketGroup_; }
  int log_size() const override { return logSize_; }
  int wrap_log() const override { return wrapLog_; }
  int trace_flags() const override { return traceFlags_.load(std::memory_order_relaxed); }
  const char* log_file() const override { return logFile_.c_str(); }
  int port() const override { return port_; }
  const char* home() const override { return home_.c_str(); }
  const char* named_pipe() const override { return localName_.c_str(); }
  const char* config_file_name() const override { return configFile_.c_str(); }
  int force_start() const override { return forceStart_; }
  void set_host_name(const char* name) override { hostName_ = name; }
  void set_local_host(HostRecord* host) override { localHost_ = host; }
  CacheConfig* new_cache(const char* name) override;
  CacheConfig* new_cache(const char* name, CacheConfig* base) override;
  void add_cache(CacheConfig* cache) override;
  int cache_count() override;
  void for_each_cache(const std::function<void(CacheConfig&)>& fn) override;

  // ---- CacheOwner ---------------------------------------------------------------
  // Queues a backup write or purge of the item (only once the daemon has started).
  void queue_backup(CacheItem* item, int op) override;
  // The session commands of every cache.
  void register_commands(Cache& cache, CommandTable& table) override;
  int write_backup(CacheItem* item) override { return write_backup_file(*item); }

 private:
  // Cache table walk under no lock (main thread during start-up).
  std::vector<Cache*> caches_in_order();
  void remove_cache(Cache* cache);
  // The listeners' settings after the parse: resolves listen-address and
  // socket-group and hands them, the limits and the mode to the framework. Logs and
  // exits 1 on a name that does not resolve.
  void apply_listener_settings();
  // Logs which of "-p" and "port =" gave the port.
  void log_port_source();

  // Fields, in declaration order.
  int logSize_ = 64000;
  int logging_ = 0;
  int wrapLog_ = 1;
  std::atomic<int> traceFlags_{3};
  String logFile_;
  String hostName_;
  Semaphore cacheTableLock_{1, 0};
  CacheTable cacheTable_ GUARDED_BY(cacheTableLock_){64};
  CacheTableCursor cacheCursor_ GUARDED_BY(cacheTableLock_){cacheTable_};
  BackupQueue backups_;
  HostRecord* localHost_ = nullptr;
  int port_ = 7175;
  String home_{"."};
  int connectionTimeout_ = DefaultConnectionTimeout;
  int syncInterval_ = DefaultSyncInterval;
  Timer* intervalTimer_ = nullptr;  // owned; created by parse_args
  String configFile_;
  int forceStart_ = 0;
  String localName_;
  String serviceName_{"zilk_corvaned"};
  // Not among the configured fields of the design: the parser trace switch and
  // the remote administration setting.
  int parserDebug_ = 0;
  bool remoteAdmin_ = false;
  // The listeners' settings (configuration; constant once the listeners run).
  String listenAddress_;  // empty: every interface
  int maxConnections_ = ConnectionLimits::DefaultMaxTotal;
  int maxPerAddress_ = ConnectionLimits::DefaultMaxPerAddress;
  int socketMode_ = DefaultSocketMode;
  String socketGroup_;  // empty: the daemon's own group
  // Where the port came from: "-p" (its value, -1 when not given) and the file.
  int portOption_ = -1;
  bool portFromFile_ = false;
  // Start-up and stop (see the top of this file).
  enum Lifecycle { Starting, Running, StopPending };
  std::atomic<int> lifecycle_{Starting};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> logReady_{false};  // set once configure() installed the log
};

// The one daemon object (null before it is built).
Corvane* current_corvane();

}  // namespace corvane

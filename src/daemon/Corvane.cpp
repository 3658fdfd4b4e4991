// The cache manager object: command line, configuration target, cache table, host
// records and peers. Start-up, backups and shutdown are in CorvaneStartup.cpp.
#include "daemon/Corvane.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "config/Configure.h"
#include "daemon/CommandHandlers.h"
#include "daemon/ServiceNotify.h"
#include "daemon/TransAction.h"
#include "protocol/CommandTable.h"
#include "protocol/CorvaneCmds.h"
#include "protocol/Wire.h"
#include "transport/NetStream.h"
#include "transport/RecordStream.h"
#include "util/Dprintf.h"

namespace corvane {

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

// CacheInit and CachePage on a connection admitted for administration only (beyond
// a connection limit): the connection ends unanswered; the limit's episode has been
// logged when it was accepted.
int refuse_beyond_limit(RecordStream&, HostRecord*, void*) { return 0; }

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif

}  // namespace

Corvane* current_corvane() { return g_corvane.load(std::memory_order_acquire); }

bool parse_port_option(const char* text, int* port, String* error) {
  if (text == nullptr || *text == '\0') return true;
  long value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (value <= 65535) value = value * 10 + (*p - '0');
  if (*p != '\0' || p == text) {
    *error = String::format(
        "Invalid port \"%s\" after -p: a port is a number from 0 to 65535 (0: any free port).\n",
        text);
    return false;
  }
  if (value > 65535) {
    *error = String::format(
        "Number out of range (%s) after -p: a port is a number from 0 to 65535 (0: any free "
        "port).\n",
        text);
    return false;
  }
  *port = static_cast<int>(value);
  return true;
}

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
  delete admin_table_;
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
      String error;
      if (!parse_port_option(text, &port_, &error)) {
        Dprintf(D_GENERAL, "%s", error.c_str());
        exit(1);
        return;  // only a test's exit returns
      }
      if (text != nullptr && *text != '\0') portOption_ = port_;
    } else if (arg == "-parser") {
      parserDebug_ = 1;
    } else if (arg == "-standard-only") {
      set_one_call_offered(false);
    } else if (arg == "-v" || arg == "--version") {
      // Needs no configuration: nothing else has been done yet.
      std::printf("corvaned %s\n", CORVANE_VERSION);
      exit(0);
      return;
    } else {
      Dprintf(D_GENERAL,
              "Unknown option \"%s\" ignored (options: -c file, -p port, -f, -fg, -parser, "
              "-standard-only, -v).\n",
              arg.c_str());
    }
  }
  intervalTimer_ = new Timer;
  command_table_ = new CommandTable(CommandTableSize);
  register_connection_commands(*command_table_);
  // Connections beyond a limit from this machine: administration only.
  admin_table_ = new CommandTable(CommandTableSize);
  admin_table_->add(ConnectionCmd::CacheInit, "CacheInit", &refuse_beyond_limit);
  if (one_call_offered()) add_version_command(*admin_table_);
  add_admin_commands(*admin_table_);
  admin_table_->add(ConnectionCmd::CachePage, "CachePage", &refuse_beyond_limit);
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
  if (!configure_daemon(*this)) return;  // only a test's exit returns
  logReady_.store(true, std::memory_order_release);
  log_port_source();
  apply_listener_settings();
  Dprintf(D_GENERAL, "%s\n", settings_text().c_str());
}

void Corvane::log_port_source() {
  if (portFromFile_ && portOption_ >= 0)
    Dprintf(D_GENERAL, "Port %d from \"port =\" in the configuration file; it overrides -p %d.\n",
            port_, portOption_);
  else if (portFromFile_)
    Dprintf(D_GENERAL, "Port %d from \"port =\" in the configuration file.\n", port_);
  else if (portOption_ >= 0)
    Dprintf(D_GENERAL, "Port %d from -p.\n", port_);
  else
    Dprintf(D_GENERAL, "Port %d (the default).\n", port_);
}

namespace {

// A configuration error found after the parse: on the log and, since the daemon
// stops at once, on standard error as well.
void settings_error(const String& line) {
  Dprintf(D_GENERAL, "%s", line.c_str());
  if (global_logger()->printer() != nullptr && *global_logger()->printer()->file_name() != '\0')
    std::fputs(line.c_str(), stderr);
}

// The IPv4 address of an address text or a host name (network order); false when it
// has none.
bool resolve_listen_address(const char* text, uint32_t* address) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) == 1) {
    *address = a.s_addr;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

// Whether this process may give a file to the group: it is root, or the group is its
// own or one of its supplementary groups.
bool may_use_group(gid_t group) {
  if (geteuid() == 0 || getegid() == group) return true;
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == group) return true;
  return false;
}

}  // namespace

void Corvane::apply_listener_settings() {
  uint32_t address = 0;  // INADDR_ANY
  if (!listenAddress_.empty() && !resolve_listen_address(listenAddress_.c_str(), &address)) {
    settings_error(String::format(
        "Cannot use listen-address %s: it is not an IPv4 address and does not resolve to one.\n",
        listenAddress_.c_str()));
    exit(1);
    return;
  }
  int gid = -1;
  if (!socketGroup_.empty()) {
    struct group g {};
    struct group* found = nullptr;
    char buffer[16384];
    if (getgrnam_r(socketGroup_.c_str(), &g, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr) {
      settings_error(String::format("Cannot use socket-group %s: there is no such group.\n",
                                    socketGroup_.c_str()));
      exit(1);
      return;
    }
    if (!may_use_group(found->gr_gid)) {
      settings_error(
          String::format("Cannot use socket-group %s: this daemon's user is not a member of it.\n",
                         socketGroup_.c_str()));
      exit(1);
      return;
    }
    gid = static_cast<int>(found->gr_gid);
  }
  set_listen_ip(address);
  set_local_access(socketMode_, gid);
  limits().configure(maxConnections_, maxPerAddress_);
}

String Corvane::settings_text() const {
  String text = "cache-manager {\n";
  text += String::format("\tport = %d\n", port_);
  text += "\tlisten-address = ";
  text += listenAddress_.empty() ? String("(every interface)") : listenAddress_;
  text += "\n";
  text += String::format("\tmax-connections = %d\n", maxConnections_);
  text += String::format("\tmax-connections-per-address = %d\n", maxPerAddress_);
  text += "\tnamed-pipe = ";
  text += localName_;
  text += "\n";
  text += String::format("\tsocket-mode = %04o\n", static_cast<unsigned>(socketMode_));
  text += "\tsocket-group = ";
  text += socketGroup_.empty() ? String("(the daemon's)") : socketGroup_;
  text += "\n";
  text += String::format("\tconnection-timeout = %d\n", connectionTimeout_);
  text += String::format("\tsync-interval = %d\n", syncInterval_ / 1000);
  text += remoteAdmin_ ? "\tremote-admin = yes\n" : "\tremote-admin = no\n";
  text += "}";
  return text;
}

// ---- Stopping ----------------------------------------------------------------------

namespace {

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

void stop_thread(void* daemon) {
  static_cast<Corvane*>(daemon)->shut_down(current_thread()->number());
}

}  // namespace

void Corvane::shut_down(int number) {
  if (stopping_.exchange(true)) {
    // Another stop is under way; it ends the process.
    Signal forever;
    for (;;) forever.wait();
  }
  service_notifier().send("STOPPING=1");
  lock();  // never released: the process ends
  stop_listening();
  stop_all_sessions(number);
  // terminate() waits for every statistics thread's closing line, also of one a
  // session's stop has already stopped.
  terminate();
}

void Corvane::signal_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (logReady_.load(std::memory_order_acquire)) {
    global_logger()->vprintf(D_GENERAL, format, args);
  } else {
    // The logger's line form, without the logger.
    char line[1024];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    int n = std::snprintf(line, sizeof line, "%d/%d %02d:%02d:%02d ", local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (n > 0 && n < static_cast<int>(sizeof line))
      n += std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
    if (n > static_cast<int>(sizeof line) - 1) n = static_cast<int>(sizeof line) - 1;
    if (n > 0 && ::write(2, line, static_cast<size_t>(n)) < 0) {
      // Nowhere else to say it.
    }
  }
  va_end(args);
}

void Corvane::stop_signal(int signal_number) {
  const char* name = signal_name(signal_number);
  int expected = Starting;
  if (lifecycle_.compare_exchange_strong(expected, StopPending)) {
    signal_log("Received %s during start-up: shutting down once the caches are started.\n", name);
    return;
  }
  if (expected == StopPending || stopping_.load()) {
    signal_log("Received %s: already shutting down.\n", name);
    return;
  }
  signal_log("Received %s: shutting down.\n", name);
  if (start_thread(&stop_thread, this, 0, 4) < 0) {
    signal_log("Cannot start the shutdown thread, errno = %d: shutting down here.\n", errno);
    shut_down(current_thread()->number());
  }
}

void Corvane::startup_finished() {
  int expected = Starting;
  if (!lifecycle_.compare_exchange_strong(expected, Running)) {
    lifecycle_.store(Running);
    shut_down(current_thread()->number());  // a stop signal came during start-up
  }
  startup_done();
}

void Corvane::reopen_log() {
  if (!logReady_.load(std::memory_order_acquire)) {
    signal_log("Received SIGHUP during start-up: the log is not open yet.\n");
    return;
  }
  Printer* printer = global_logger()->printer();
  const char* name = printer != nullptr ? printer->file_name() : "";
  if (*name == '\0') {
    Dprintf(D_GENERAL, "Received SIGHUP: the log goes to standard error, nothing to reopen.\n");
    return;
  }
  int rc;
  int err;
  {
    // Every line is written under the line lock: none is written meanwhile.
    std::lock_guard<std::mutex> hold(printer->line_lock());
    rc = printer->open("a+");
    err = errno;
  }
  if (rc == 0)
    Dprintf(D_GENERAL, "Received SIGHUP: log file %s reopened.\n", name);
  else
    Dprintf(D_GENERAL, "Received SIGHUP: cannot reopen log file %s, errno = %d.\n", name, err);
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

Peer* Corvane::new_local_peer(SocketStream* endpoint) { return new HostPeer(endpoint, localHost_); }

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

}  // namespace corvane

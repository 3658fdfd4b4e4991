// Administration commands at connection level (each the last command of its
// connection, result 0) and the query commands of a session.
//
// Administration is accepted from this machine only — the local socket and TCP
// clients on a loopback address — unless the manager setting "remote-admin" allows
// other hosts. A refused command is logged with the peer's address and its
// connection is ended at once.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cache/Cache.h"
#include "cache/TranLog.h"
#include "daemon/CommandHandlers.h"
#include "daemon/Corvane.h"
#include "daemon/Latency.h"
#include "protocol/CommandTable.h"
#include "protocol/CorvaneCmds.h"
#include "protocol/StatusWire.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"
#include "util/Dprintf.h"

namespace corvane {

namespace {

class AdminCommand : public CorvaneCommand {
 public:
  AdminCommand(RecordStream& stream, HostRecord* host, CacheSession* session, const char* what)
      : CorvaneCommand(stream, host, session), what_(what) {}

  // Refused: the connection is ended at once (the handler then returns 0).
  int refused() override {
    if (administration_allowed(stream_, what_, number_)) return 0;
    if (ConnectionEndpoint* e = dynamic_cast<ConnectionEndpoint*>(stream_.endpoint()))
      e->interrupt();
    return 1;
  }

 protected:
  Corvane* daemon() const { return current_corvane(); }
  // Only the pointer is kept, so the text must outlive the command; ADMIN_CLASS passes string
  // literals.
  const char* what_;
};

#define ADMIN_CLASS(Name, what)                                                            \
  class Name : public AdminCommand {                                                       \
   public:                                                                                 \
    Name(RecordStream& s, HostRecord* h, CacheSession* c) : AdminCommand(s, h, c, what) {} \
    int execute() override;                                                                \
  };

ADMIN_CLASS(ExitCmd, "CacheExit")
ADMIN_CLASS(ActivateCmd, "CacheActivate")
ADMIN_CLASS(DeactivateCmd, "CacheDeactivate")
ADMIN_CLASS(LogFlagsCmd, "CacheLogFlags")
ADMIN_CLASS(StatisticsCmd, "CacheStatistics")
ADMIN_CLASS(TranloggingCmd, "CacheTranlogging")
ADMIN_CLASS(QueryCmd, "CacheQuery")
ADMIN_CLASS(DaemonStatusCmd, "CacheDaemonStatus")

// Reads one counted-string name and finishes the record.
bool read_name(RecordStream& s, String& name) {
  s.set_decode();
  // The rest of the record is skipped only after the name was read; on failure the callers give up
  // without a reply.
  return get_name(s, name) && s.skip_record();
}

// Stops every listed session, with the session-list lock held. Idle sessions first:
// a session whose command waits (say, for an item another listed session has open
// for writing) is waited for only once the others have been stopped and so have
// given their handles back. A busy session is interrupted before the wait: its
// connection ends, so a command blocked on a silent client fails at once, and an
// open waiting for an item lock gives up (two busy sessions may each wait for an
// item the other holds), instead of holding the session-list lock until a time-out
// (or for ever).
// `line` writes the per-session log line. Each stopped session leaves `done` once
// it has ended.
template <class Line>
void stop_sessions(std::vector<CacheSession*>& sessions, Completion* done, Line line)
    REQUIRES(CacheSession::list_lock()) {
  std::vector<CacheSession*> busy;
  for (CacheSession* s : sessions) {
    line(s);
    if (!s->stop(done, 0)) busy.push_back(s);
  }
  for (CacheSession* s : busy) {
    s->interrupt();
    s->stop(done, -1);
  }
}

}  // namespace

void stop_all_sessions(int number) {
  Completion done;
  {
    ExclusiveLock hold(CacheSession::list_lock());
    std::vector<CacheSession*> all;
    for (CacheSession* s = CacheSession::list_head(); s != nullptr; s = s->list_next())
      all.push_back(s);
    stop_sessions(all, &done, [number](CacheSession* s) {
      SESSION_LOG(D_ADMIN, 'N', "Shutdown", number, s->cache()->name.c_str(), "\n");
    });
  }
  done.wait();
}

namespace {

// The shutdown shared with the stop signals (Corvane::shut_down).
int ExitCmd::execute() { daemon()->shut_down(number_); }

int ActivateCmd::execute() {
  String name;
  if (!read_name(stream_, name)) {
    SESSION_LOG(D_ADMIN, 'N', "Activate", number_, " ", " failed - cannot receive cache.\n");
    return 0;
  }
  Cache* c = daemon()->find_cache(name.c_str());
  if (c != nullptr) {
    c->SetActive();
    tran_event(c, "cacheadm_activate");
    SESSION_LOG(D_ADMIN, 'N', "Activate", number_, name.c_str(), " ok.\n");
  } else {
    SESSION_LOG(D_ADMIN, 'N', "Activate", number_, name.c_str(), " failed - cache not found.\n");
  }
  send_int_record(stream_, 1);
  return 0;
}

int DeactivateCmd::execute() {
  String name;
  if (!read_name(stream_, name)) {
    SESSION_LOG(D_ADMIN, 'N', "Deactivate", number_, " ", " Cannog receive cache id\n");
    return 0;
  }
  const char* cn = name.c_str();
  Corvane* d = daemon();
  Cache* cache = d->find_cache(cn);
  // The cache stops taking sessions first, once the session set-ups under way are
  // done; the session-creation lock is held for that step only, so the listeners go
  // on serving (other caches, administration) while the bound sessions are stopped.
  d->lock();
  SESSION_LOG(D_ADMIN, 'N', "Deactivate", number_, cn, " Deactivate starts\n");
  if (cache != nullptr) cache->Deactivate(nullptr);
  d->unlock();
  Completion done;
  {
    ExclusiveLock hold(CacheSession::list_lock());
    std::vector<CacheSession*> bound;
    for (CacheSession* s = CacheSession::list_head(); s != nullptr; s = s->list_next())
      if (s->cache()->name == name) bound.push_back(s);
    stop_sessions(bound, &done, [this, cn](CacheSession*) {
      SESSION_LOG(D_ADMIN, 'N', "Deactivate", number_, cn, " Shutting down connection\n");
    });
  }
  done.wait();
  if (cache != nullptr) {
    SESSION_LOG(D_ADMIN, 'N', "Deactivate", number_, cn, " ok\n");
    tran_event(cache, "cacheadm_deactivate");
  }
  send_int_record(stream_, 1);
  if (cache != nullptr) {
    SESSION_LOG(D_ADMIN, 'N', "Deactivate", number_, cn, " Clearing items from cache\n");
    cache->Clear();
  }
  return 0;
}

int StatisticsCmd::execute() {
  String name;
  int on = 0, interval = 0;
  stream_.set_decode();
  if (!get_name(stream_, name) || !stream_.put_get_int(on) || !stream_.put_get_int(interval) ||
      !stream_.skip_record()) {
    SESSION_LOG(D_ADMIN, 'N', "Statistics", number_, " ", " failed - cannot receive cache id\n");
    return 0;
  }
  Cache* c = daemon()->find_cache(name.c_str());
  if (c == nullptr) return 0;
  if (on != 0 && interval < 0) {
    // A period below zero means nothing; the cache keeps its interval and state.
    SESSION_LOG(D_GENERAL, 'N', "Statistics", number_, name.c_str(),
                " Statistics gathering not activated: negative interval %d\n", interval);
    return 0;
  }
  if (on != 0) {
    String with =
        interval != 0 ? String::format(" with new interval %d seconds", interval / 1000) : String();
    SESSION_LOG(D_ADMIN, 'N', "Statistics", number_, name.c_str(),
                " Statistics gathering activated%s\n", with.c_str());
    c->StartStatistics(interval);
    tran_event(c, "cacheadm_stat_activate");
  } else {
    SESSION_LOG(D_ADMIN, 'N', "Statistics", number_, name.c_str(),
                " Statistics gathering deactivated\n");
    c->StopStatistics();
    tran_event(c, "cacheadm_stat_deactivate");
  }
  return 0;
}

int TranloggingCmd::execute() {
  String name;
  int on = 0;
  int reply = 1;
  stream_.set_decode();
  if (!get_name(stream_, name) || !stream_.put_get_int(on) || !stream_.skip_record()) {
    SESSION_LOG(D_ADMIN, 'N', "Tranlogging", number_, " ",
                " failed - cannot receive parameters id\n");
    reply = 0;
  } else if (Cache* c = daemon()->find_cache(name.c_str())) {
    const char* cn = name.c_str();
    Logger* log = c->TransactionLog();
    bool has_log = !c->tranLog.empty() && log != nullptr;
    if (on != 0) {
      if (has_log) {
        SESSION_LOG(D_ADMIN, 'N', "Tranlogging", number_, cn, " Transaction logging activated\n");
        log->add_flags(Cache::TranLogMask);
        tran_event(c, "cacheadm_tranlogging_activate");
      } else {
        SESSION_LOG(D_ADMIN, 'N', "Tranlogging", number_, cn,
                    " Transaction logging cannot be activated: no log file\n");
        reply = 0;
      }
    } else {
      SESSION_LOG(D_ADMIN, 'N', "Tranlogging", number_, cn, " Transaction logging deactivated\n");
      if (has_log) {
        tran_event(c, "cacheadm_tranlogging_deactivate");
        log->remove_flags(Cache::TranLogMask);
      }
    }
  } else {
    reply = 0;
  }
  send_int_record(stream_, reply);
  return 0;
}

int LogFlagsCmd::execute() {
  int set = 0, clear = 0;
  stream_.set_decode();
  if (!stream_.put_get_int(set) || !stream_.put_get_int(clear) || !stream_.skip_record()) {
    SESSION_LOG(D_ADMIN, 'N', "Logflags", number_, " ",
                " failed - cannot read flags from stream.\n");
    return 0;
  }
  SESSION_LOG(D_ADMIN, 'N', "Logflags", number_, " ", " ok.\n");
  if (set != 0) daemon()->add_trace_flags(set);
  if (clear != 0) daemon()->remove_trace_flags(clear);
  return 0;
}

int QueryCmd::execute() {
  SESSION_LOG(D_ADMIN, 'N', "Statistics", number_, "", " Performing query.\n");
  String name;
  stream_.set_decode();
  if (!get_name(stream_, name)) return 0;
  // Clients that want the details say so with an int after the name; the others'
  // records end there, and the read fails without waiting for more.
  int details = 0;
  if (!stream_.put_get_int(details)) details = 0;
  if (!stream_.skip_record()) return 0;
  CacheStatus status;
  CacheQueryDetails more;
  more.traceFlags = daemon()->trace_flags_now();
  if (Cache* c = daemon()->find_cache(name.c_str())) {
    more.memSize = c->memSize;
    more.fsSize = c->fsSize;
    more.datumMemoryLimit = c->datumMemoryLimit;
    more.datumDiskLimit = c->datumDiskLimit;
    status.found = 1;
    status.state = c->State();
    status.sessions = Read(c->Counters().sessions);
    status.statisticsRunning = c->StatisticsRunning() ? 1 : 0;
    status.statisticsInterval = c->StatisticsInterval();
    status.hashing = c->HasHashing() ? 1 : 0;
    status.memoryUsed = c->MemoryUsed();
    status.diskUsed = c->DiskUsed();
    status.memoryItems = c->MemoryItems();
    status.diskItems = c->DiskItems();
    tran_event(c, "cacheadm_query");
  }
  stream_.set_encode();
  if (status.xdr(stream_) && (details != CacheQueryWithDetails || more.xdr(stream_)))
    stream_.end_of_record(true);
  return 0;
}

// ---- The daemon status ------------------------------------------------------------

const char* state_word(int state) {
  switch (state) {
    case Active: return "active";
    case Pending: return "pending";
    case Inactive: return "inactive";
    default: return "uninitialized";
  }
}

const char* sync_word(int type) {
  switch (type) {
    case SyncCold: return "cold";
    case SyncDisk: return "disk";
    case SyncWarm: return "warm";
    case SyncHot: return "hot";
    default: return "unknown";
  }
}

// A command's name for the status: "CacheReadData" -> "read_data".
std::string kind_word(const String& name) {
  std::string n(name.c_str());
  if (n.compare(0, 5, "Cache") == 0 && n.size() > 5) n = n.substr(5);
  std::string out;
  for (char ch : n) {
    if (std::isupper(static_cast<unsigned char>(ch)) != 0) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else {
      out += ch;
    }
  }
  return out;
}

// The process's resident memory in bytes (/proc/self/statm), or -1 when it cannot
// be read.
int64_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long long size = 0, resident = 0;
  int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  long page = sysconf(_SC_PAGESIZE);
  if (got != 2 || page <= 0) return -1;
  return static_cast<int64_t>(resident) * page;
}

StatusSection cache_section(Cache& c) {
  StatusSection s;
  const CacheCounters& k = c.Counters();
  s.add("name", std::string(c.name.c_str()))
      .add("state", std::string(state_word(c.State())))
      .add("sessions", Read(k.sessions))
      .add("hashing", c.HasHashing() ? 1 : 0)
      .add("mem_size_bytes", c.memSize)
      .add("fs_size_bytes", c.fsSize)
      .add("datum_memory_limit_bytes", c.datumMemoryLimit)
      .add("datum_disk_limit_bytes", c.datumDiskLimit)
      .add("lifetime_seconds", c.lifetime)
      .add("sync_type", std::string(sync_word(c.syncType)))
      .add("statistics", c.StatisticsRunning() ? 1 : 0)
      .add("memory_used_bytes", c.MemoryUsed())
      .add("disk_used_bytes", c.DiskUsed())
      .add("memory_items", c.MemoryItems())
      .add("disk_items", c.DiskItems())
      .add("max_key_length_bytes", c.maxKeyLength)
      .add("key_mem_size_bytes", c.KeyBudget())
      .add("key_name_used_bytes", static_cast<int64_t>(c.KeyNameBytes()))
      .add("reads", Read(k.reads))
      .add("writes", Read(k.writes))
      .add("closes", Read(k.closes))
      .add("read_opens", Read(k.readOpens))
      .add("read_hits", Read(k.readHits))
      .add("write_opens", Read(k.writeOpens))
      .add("write_hits", Read(k.writeHits))
      .add("query_write_opens", Read(k.queryWriteOpens))
      .add("query_write_hits", Read(k.queryWriteHits))
      .add("session_inits", Read(k.inits))
      .add("session_terms", Read(k.terms))
      .add("purges", Read(k.purges));
  return s;
}

StatusSection latency_section(int code, int kind, const std::string& word) {
  LatencySummary l = command_latency().summary(kind);
  StatusSection s;
  s.add("code", code)
      .add("command", word)
      .add("count", static_cast<int64_t>(l.count))
      .add("sum_us", static_cast<int64_t>(l.sum))
      .add("p50_us", static_cast<int64_t>(l.p50))
      .add("p99_us", static_cast<int64_t>(l.p99))
      .add("p999_us", static_cast<int64_t>(l.p999))
      .add("max_us", static_cast<int64_t>(l.max));
  return s;
}

// Every kind a session command has, named after the command (every cache has the
// same session commands); an open splits into reading and writing.
void add_latency(Cache* any, std::vector<StatusSection>& out) {
  if (any == nullptr) return;
  CommandTable& t = any->Commands();
  for (int code = 1; code < LatencyCodes && code < t.size(); ++code) {
    if (!t.has(code)) continue;
    if (code == SessionCmd::CacheOpenData) {
      out.push_back(latency_section(code, code, "open_read"));
      out.push_back(latency_section(code, LatencyOpenWrite, "open_write"));
    } else {
      out.push_back(latency_section(code, code, kind_word(t.name(code))));
    }
  }
}

// The daemon's figures, every cache's and the latency of the session commands.
// Reads only atomics and the cache table (under its lock, for the list).
int DaemonStatusCmd::execute() {
  stream_.set_decode();
  int flags = 0;
  if (!stream_.put_get_int(flags)) flags = 0;  // a request without flags
  if (!stream_.skip_record()) return 0;
  SESSION_LOG(D_ADMIN, 'N', "Status", number_, "", " Daemon status.\n");
  Corvane* d = daemon();
  DaemonStatusReply reply;
  std::vector<Cache*> caches;
  d->for_each_cache([&caches](CacheConfig& c) { caches.push_back(static_cast<Cache*>(&c)); });
  int64_t sessions = 0;
  for (Cache* c : caches) {
    reply.caches.push_back(cache_section(*c));
    sessions += Read(c->Counters().sessions);
  }
  const DaemonFigures& f = daemon_figures();
  reply.daemon.add("version", std::string(CORVANE_VERSION))
      .add("pid", static_cast<int64_t>(getpid()))
      .add("start_time_seconds", f.start_time)
      .add("uptime_ms", static_cast<int64_t>((monotonic_us() - f.start_us) / 1000))
      .add("connections_open", f.connections_open.load(std::memory_order_relaxed))
      .add("connections_served", f.connections_served.load(std::memory_order_relaxed))
      .add("sessions", sessions)
      .add("caches", static_cast<int64_t>(caches.size()))
      .add("port", d->inet_port())
      .add("trace_flags", d->trace_flags_now());
  if (int64_t rss = resident_bytes(); rss >= 0) reply.daemon.add("resident_memory_bytes", rss);
  add_latency(caches.empty() ? nullptr : caches.front(), reply.latency);
  if ((flags & StatusResetLatency) != 0) command_latency().reset();
  stream_.set_encode();
  if (reply.xdr(stream_)) stream_.end_of_record(true);
  return 0;
}

// ---- Session queries ---------------------------------------------------------------

class QueryUrlCmd : public CorvaneCommand {
 public:
  using CorvaneCommand::CorvaneCommand;
  int execute() override {
    Cache* c = session_->cache();
    const char* cn = c->name.c_str();
    SESSION_LOG(D_ADMIN, 'N', "QueryUrl", number_, cn, "\n");
    ByteString key;
    stream_.set_decode();
    if (!put_get_ByteString(stream_, key) || !stream_.skip_record()) {
      SESSION_LOG(D_GENERAL, 'N', "QueryUrl", number_, cn, " Cannot receive parameters. errno=%d\n",
                  errno);
      tran_failed(c, "CacheQueryUrl");
      return 0;
    }
    tran_key(c, "CacheQueryUrl", key.data(), key.length());
    CorvaneToken token(key.data(), key.length());
    std::unique_ptr<ItemInfo> info = c->QueryKey(token);
    stream_.set_encode();
    int found = info != nullptr ? 1 : 0;
    if (stream_.put_get_int(found) && (info == nullptr || info->xdr(stream_)))
      stream_.end_of_record(true);
    return 1;
  }
};

class QueryAllCmd : public CorvaneCommand {
 public:
  using CorvaneCommand::CorvaneCommand;
  int execute() override {
    Cache* c = session_->cache();
    stream_.set_decode();
    stream_.skip_record();
    SESSION_LOG(D_ADMIN, 'N', "QueryAll", number_, c->name.c_str(), "\n");
    tran_event(c, "CacheQueryAll");
    std::vector<ItemInfo> list;
    c->QueryAll(list);
    stream_.set_encode();
    int n = static_cast<int>(list.size());
    bool ok = stream_.put_get_int(n);
    for (size_t i = 0; ok && i < list.size(); ++i) ok = list[i].xdr(stream_);
    if (ok) stream_.end_of_record(true);
    return 1;
  }
};

class GetStatsCmd : public CorvaneCommand {
 public:
  using CorvaneCommand::CorvaneCommand;
  int execute() override {
    Cache* c = session_->cache();
    const char* cn = c->name.c_str();
    SESSION_LOG(D_STATISTICS, 'S', "GetStats", number_, cn, "\n");
    int reset = 0;
    stream_.set_decode();
    if (!stream_.put_get_int(reset) || !stream_.skip_record()) {
      SESSION_LOG(D_GENERAL, 'S', "GetStats", number_, cn, " Cannot receive parameters. errno=%d\n",
                  errno);
      tran_failed(c, "CacheGetStats");
      return 0;
    }
    tran_event(c, "CacheGetStats");
    CacheStats stats = c->GetStatistics(reset != 0);
    stream_.set_encode();
    if (put_get_CacheStats(stream_, stats)) stream_.end_of_record(true);
    return 1;
  }
};

}  // namespace

void add_admin_commands(CommandTable& t) {
  t.add(ConnectionCmd::CacheExit, "CacheExit", &run_command<ExitCmd>);
  t.add(ConnectionCmd::CacheActivate, "CacheActivate", &run_command<ActivateCmd>);
  t.add(ConnectionCmd::CacheDeactivate, "CacheDeactivate", &run_command<DeactivateCmd>);
  t.add(ConnectionCmd::CacheLogFlags, "CacheLogFlags", &run_command<LogFlagsCmd>);
  t.add(ConnectionCmd::CacheStatistics, "CacheStatistics", &run_command<StatisticsCmd>);
  t.add(ConnectionCmd::CacheTranlogging, "CacheTranlogging", &run_command<TranloggingCmd>);
  t.add(ConnectionCmd::CacheQuery, "CacheQuery", &run_command<QueryCmd>);
  t.add(DaemonStatusCommand, "CacheDaemonStatus", &run_command<DaemonStatusCmd>);
}

void add_query_commands(CommandTable& t) {
  t.add(SessionCmd::CacheQueryAll, "CacheQueryAll", &run_command<QueryAllCmd>);
  t.add(SessionCmd::CacheQueryUrl, "CacheQueryUrl", &run_command<QueryUrlCmd>);
  t.add(SessionCmd::CacheGetStats, "CacheGetStats", &run_command<GetStatsCmd>);
}

}  // namespace corvane

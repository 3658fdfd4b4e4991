// corvanectl's administration subcommands: shutdown, activate, deactivate, query,
// statistics, tranlog and trace, through the library's administration calls
// (corvane/admin.h). Each is the only command of its own connection.
//
// The daemon answers activate and deactivate with 1 whether the cache exists or not,
// and statistics not at all, so these first ask CacheQuery whether the cache exists
// and report "no such cache" themselves. Commands without a reply half-close the
// connection and wait until the daemon closes its side: the command has then been
// carried out when corvanectl exits.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CtlCommands.h"
#include "corvane/admin.h"
#include "transport/NetStream.h"
#include "util/Domain.h"
#include "util/String.h"

namespace corvane {

namespace {

// Runs one administration call on a connection of its own (the call releases the
// handle). Returns ExitOk with *reply set to the call's result (when reply is given),
// or the exit status of a reported failure.
template <class Call>
int admin_exchange(const Ctl& ctl, Call call, int* reply) {
  int status = ExitOk;
  CacheHandle* h = ctl.connect_admin(&status);
  if (h == nullptr) return status;
  int r = call(h);
  if (r >= 0) {
    if (reply != nullptr) *reply = r;
    return ExitOk;
  }
  int err = errno;
  if (err == EPIPE) {
    return ctl.fail(ExitFailed, "cannot send the command to corvaned at " + ctl.where() + ": " +
                                    std::strerror(err));
  }
  return ctl.no_answer(err, ExitRefused,
                       "corvaned at " + ctl.where() +
                           " closed the connection without an answer: it takes administration "
                           "from this machine only, unless its cache-manager stanza says "
                           "remote-admin = yes");
}

// Asks whether cache exists; ExitOk when it does, else the reported status.
int require_cache(const Ctl& ctl, const std::string& cache, int figures[10]) {
  int status = ExitOk;
  if (!ctl.query(cache, figures, &status)) return status;
  if (figures[0] != 1) return ctl.fail(ExitNotFound, "no such cache: " + cache);
  return ExitOk;
}

Json query_json(const std::string& cache, const int f[10]) {
  Json j = Json::object();
  j.set("cache", Json::text(cache))
      .set("state", Json::text(cache_state_name(f[1])))
      .set("sessions", Json::number(f[2]))
      .set("statistics", Json::boolean(f[3] != 0))
      .set("statistics_interval", Json::number(f[4] / 1000))
      .set("dependencies", Json::boolean(f[5] != 0))
      .set("memory_used", Json::number(f[6]))
      .set("disk_used", Json::number(f[7]))
      .set("memory_items", Json::number(f[8]))
      .set("disk_items", Json::number(f[9]));
  return j;
}

int on_off(const std::string& word, bool* on) {
  if (word == "on") return *on = true, 1;
  if (word == "off") return *on = false, 1;
  return 0;
}

}  // namespace

// True when the daemon still accepts connections where options point (checked
// quietly, unlike the library's connect).
static bool daemon_answers(const CtlOptions& o) {
  if (o.host.empty() || is_local_host(o.host.c_str())) {
    UnixStream* u = UnixStream::create(SOCK_STREAM, 0);
    String name = o.socket.empty() ? default_local_name() : String(o.socket.c_str());
    bool up = u != nullptr && u->connect_to(name.c_str()) == 0;
    delete u;
    return up;
  }
  InetStream* t = InetStream::create(SOCK_STREAM, 0);
  bool up = t != nullptr && t->connect_to(o.host.c_str(), nullptr, o.port) == 0;
  delete t;
  return up;
}

int cmd_shutdown(Ctl& ctl, Args& args) {
  if (!args.done()) return args.usage_error();
  if (int s = admin_exchange(ctl, CacheShutdown, nullptr); s != ExitOk) return s;
  // The connection closes when the process ends, but also when the daemon refuses
  // the command; only a refused connection afterwards shows the daemon is gone. The
  // daemon closes the connection a little before its listeners go, so keep asking
  // (every 20 ms) for as long as a reply may take.
  const CtlOptions& o = ctl.options();
  int tries = o.timeout > 0 ? o.timeout * 50 : 30 * 50;
  bool up = daemon_answers(o);
  for (int i = 0; up && i < tries; ++i) {
    usleep(20000);
    up = daemon_answers(o);
  }
  if (up) {
    return ctl.fail(ExitRefused, "the cache manager is still running (shutdown refused?)");
  }
  return ctl.result(Json::object().set("shutdown", Json::boolean(true)));
}

// activate / deactivate
static int switch_cache(Ctl& ctl, Args& args, int (*call)(CacheHandle*, const char*),
                        const char* done) {
  std::string cache;
  if (!args.positional(cache) || !args.done()) return args.usage_error();
  int f[10];
  if (int s = require_cache(ctl, cache, f); s != ExitOk) return s;
  int reply = 0;
  auto send = [&](CacheHandle* h) { return call(h, cache.c_str()); };
  if (int s = admin_exchange(ctl, send, &reply); s != ExitOk) return s;
  if (reply != 1) return ctl.fail(ExitRefused, "the cache manager refused the command");
  return ctl.result(Json::object().set("cache", Json::text(cache)).set(done, Json::boolean(true)));
}

int cmd_activate(Ctl& ctl, Args& args) {
  return switch_cache(ctl, args, CacheActivate, "activated");
}

int cmd_deactivate(Ctl& ctl, Args& args) {
  return switch_cache(ctl, args, CacheDeactivate, "deactivated");
}

int cmd_query(Ctl& ctl, Args& args) {
  std::string cache;
  if (!args.positional(cache) || !args.done()) return args.usage_error();
  int f[10];
  if (int s = require_cache(ctl, cache, f); s != ExitOk) return s;
  return ctl.result(query_json(cache, f));
}

int cmd_statistics(Ctl& ctl, Args& args) {
  std::string cache, word, interval_text;
  bool has_interval = args.option("--interval", interval_text);
  if (!args.positional(cache) || !args.positional(word) || !args.done()) {
    return args.usage_error();
  }
  bool on = false;
  if (!on_off(word, &on)) return args.usage_error("expected on or off, not \"" + word + "\"");
  long long seconds = 0;
  if (has_interval && (!on || !parse_int(interval_text, 1, INT32_MAX / 1000, &seconds))) {
    return args.usage_error(on ? "--interval takes a number of seconds from 1 to 2147483"
                               : "--interval goes with on");
  }
  int f[10];
  if (int s = require_cache(ctl, cache, f); s != ExitOk) return s;
  auto send = [&](CacheHandle* h) {
    return CacheSetStatistics(h, cache.c_str(), on ? 1 : 0, static_cast<int>(seconds * 1000));
  };
  if (int s = admin_exchange(ctl, send, nullptr); s != ExitOk) return s;
  // The command has no reply: whether gathering started is asked afterwards. It
  // does not when the daemon cannot open the cache's statistics file.
  if (on && (seconds > 0 || f[4] > 0)) {
    int now[10];
    if (int s = require_cache(ctl, cache, now); s != ExitOk) return s;
    if (now[3] == 0)
      return ctl.fail(ExitRefused, "statistics gathering of cache " + cache +
                                       " did not start: the daemon cannot open its statistics "
                                       "file (its log says which file and why)");
  }
  Json j = Json::object();
  j.set("cache", Json::text(cache)).set("statistics", Json::boolean(on));
  if (on) j.set("interval", Json::number(seconds > 0 ? seconds : f[4] / 1000));
  if (on && seconds == 0 && f[4] <= 0) {
    std::fprintf(stderr,
                 "corvanectl: warning: cache %s has no statistics interval; "
                 "nothing is gathered until one is given with --interval\n",
                 cache.c_str());
  }
  return ctl.result(j);
}

int cmd_tranlog(Ctl& ctl, Args& args) {
  std::string cache, word;
  if (!args.positional(cache) || !args.positional(word) || !args.done()) {
    return args.usage_error();
  }
  bool on = false;
  if (!on_off(word, &on)) return args.usage_error("expected on or off, not \"" + word + "\"");
  int f[10];
  if (int s = require_cache(ctl, cache, f); s != ExitOk) return s;
  int reply = 0;
  auto send = [&](CacheHandle* h) { return CacheSetTranlog(h, cache.c_str(), on ? 1 : 0); };
  if (int s = admin_exchange(ctl, send, &reply); s != ExitOk) return s;
  if (reply != 1) {
    return ctl.fail(ExitRefused, "cache " + cache + " has no transaction-log file");
  }
  return ctl.result(
      Json::object().set("cache", Json::text(cache)).set("tranlog", Json::boolean(on)));
}

// The daemon's trace flags now: the number and the names of its single-bit flags.
static int show_trace_flags(const Ctl& ctl) {
  int f[10];
  Ctl::QueryDetails details;
  int status = ExitOk;
  if (!ctl.query("", f, &status, &details)) return status;
  if (!details.known) {
    return ctl.fail(ExitFailed, "corvaned at " + ctl.where() +
                                    " does not tell its trace flags (it is older than this "
                                    "corvanectl)");
  }
  Json names = Json::array();
  unsigned named = 0;
  for (const TraceFlagInfo& t : kTraceFlags) {
    unsigned bit = static_cast<unsigned>(t.value);
    if (t.value <= 0 || (bit & (bit - 1)) != 0) continue;  // one bit each
    if ((static_cast<unsigned>(details.traceFlags) & bit) == 0) continue;
    names.push(Json::text(t.name));
    named |= bit;
  }
  unsigned rest = static_cast<unsigned>(details.traceFlags) & ~named;
  if (rest != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", rest);
    names.push(Json::text(hex));
  }
  return ctl.result(
      Json::object().set("flags", Json::number(details.traceFlags)).set("names", names));
}

int cmd_trace(Ctl& ctl, Args& args) {
  if (args.flag("--list")) {
    if (!args.done()) return args.usage_error();
    Json j = Json::object();
    for (const TraceFlagInfo& f : kTraceFlags)
      if (f.configurable) j.set(f.name, Json::number(f.value));
    return ctl.result(j);
  }
  std::string set_text, clear_text;
  bool has_set = args.option("--set", set_text);
  bool has_clear = args.option("--clear", clear_text);
  if (!args.done()) return args.usage_error();
  if (!has_set && !has_clear) return show_trace_flags(ctl);
  int set = 0, clear = 0;
  if (has_set && !parse_trace_flags(set_text, &set)) {
    return args.usage_error("unknown trace flag in \"" + set_text + "\" (see trace --list)");
  }
  if (has_clear && !parse_trace_flags(clear_text, &clear)) {
    return args.usage_error("unknown trace flag in \"" + clear_text + "\" (see trace --list)");
  }
  // The daemon answers nothing to this command, also when it refuses administration
  // from this peer; a query (of no cache) first shows whether it would be accepted.
  int f[10];
  int status = ExitOk;
  if (!ctl.query("", f, &status)) return status;
  auto send = [&](CacheHandle* h) { return CacheSetTraceFlags(h, set, clear); };
  if (int s = admin_exchange(ctl, send, nullptr); s != ExitOk) return s;
  return ctl.result(Json::object().set("set", Json::number(set)).set("clear", Json::number(clear)));
}

}  // namespace corvane

// corvanectl's connections, reporting and trace-flag names.
#include "Ctl.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "client/CacheAPI.h"
#include "corvane/admin.h"
#include "transport/NetStream.h"
#include "util/Domain.h"
#include "util/String.h"

namespace corvane {

int Ctl::result(const Json& value) const {
  if (options_.json) {
    std::printf("%s\n", value.dump().c_str());
  } else {
    value.print_human(stdout);
  }
  std::fflush(stdout);
  return ExitOk;
}

int Ctl::fail(int status, const std::string& message) const {
  std::string text;  // line by line: the line ends stay
  // The <= gives an empty message one pass and keeps a trailing line end. For "a\nb" the first
  // pass takes "a" and sets at to 2; the second adds the line end and "b", and at becomes 4, past
  // the size of 3.
  for (size_t at = 0; at <= message.size();) {
    size_t end = message.find('\n', at);
    if (end == std::string::npos) end = message.size();
    if (at > 0) text += '\n';
    text += json_printable(message.substr(at, end - at));
    at = end + 1;
  }
  // The text goes to standard error in either mode; with JSON the same escaped text is also put in
  // an object on standard output. Returning status lets callers report and return in one
  // statement.
  std::fprintf(stderr, "corvanectl: %s\n", text.c_str());
  if (options_.json) {
    Json j = Json::object();
    j.set("error", Json::text(text)).set("exit", Json::number(status));
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
  }
  return status;
}

namespace {

// The pointer borrows from o.socket, so it is good only while the options live unchanged.
const char* pipe_name(const CtlOptions& o) { return o.socket.empty() ? nullptr : o.socket.c_str(); }

bool uses_local_socket(const CtlOptions& o) {
  return o.host.empty() || is_local_host(o.host.c_str());
}

// The one line for a connection that could not be made.
std::string connect_failure_text(const CtlOptions& o, const ConnectFailure& f) {
  std::string where = f.local ? "the local socket " + std::string(f.endpoint.c_str())
                              : std::string(f.endpoint.c_str());
  std::string text = "cannot connect to corvaned at " + where + ": ";
  // A name that did not resolve has its own wording, and f.error is not consulted for it.
  if (f.unresolved) return text + "the host name " + o.host + " does not resolve";
  text += std::strerror(f.error);
  if (f.error == ECONNREFUSED || f.error == ENOENT) {
    text += " (is corvaned running? scripts/run.sh starts it";
    if (f.local && o.socket.empty()) text += "; -s names another socket, -p a TCP port";
    text += ")";
  } else if (f.error == EACCES || f.error == EPERM) {
    text += " (this user may not use it)";
  }
  return text;
}

}  // namespace

std::string Ctl::where() const {
  if (!uses_local_socket(options_)) return options_.host + ":" + std::to_string(options_.port);
  String name = options_.socket.empty() ? default_local_name() : String(options_.socket.c_str());
  char path[256];
  // If no path can be built for the name, the message falls back to the bare name.
  if (local_socket_path(name.c_str(), path, sizeof path) != 0)
    return "the local socket " + std::string(name.c_str());
  return std::string("the local socket ") + path;
}

// Only ETIMEDOUT is told apart; any other error gets the caller's closed_status and
// closed_message. The caller must save errno straight after the failed call and pass it in, as
// later library calls may change it.
int Ctl::no_answer(int error, int closed_status, const std::string& closed_message) const {
  if (error == ETIMEDOUT) {
    std::string wait =
        std::to_string(options_.timeout) + (options_.timeout == 1 ? " second" : " seconds");
    return fail(ExitFailed, "corvaned at " + where() + " did not answer within " + wait +
                                " (is it busy or hung? -t SECONDS waits longer)");
  }
  return fail(closed_status, closed_message);
}

// *status is written only on failure, so callers set it to ExitOk beforehand.
CacheHandle* Ctl::connect_admin(int* status) const {
  ConnectFailure failure;
  CacheHandle* h = CacheConnectQuiet(options_.host.c_str(), options_.port, pipe_name(options_),
                                     nullptr, options_.timeout, &failure);
  if (h == nullptr) *status = fail(ExitNoConnect, connect_failure_text(options_, failure));
  return h;
}

void Ctl::release_admin(CacheHandle* handle) {
  if (handle != nullptr) CacheRelease(handle);
}

// Fails in two ways that callers must tell apart: no connection, where failure describes the
// endpoint, or a broken exchange, where failure->endpoint stays empty and only *error counts.
// figures and details are filled in only on success.
bool Ctl::exchange_query(const std::string& cache, int figures[10], QueryDetails* details,
                         int* error, ConnectFailure* failure) const {
  CacheHandle* h = CacheConnectQuiet(options_.host.c_str(), options_.port, pipe_name(options_),
                                     nullptr, options_.timeout, failure);
  if (h == nullptr) {
    *error = failure->error;
    return false;
  }
  CacheQueryReply q;
  if (CacheQuery(h, cache.c_str(), details != nullptr ? 1 : 0, &q) != 0) {
    *error = errno;
    return false;
  }
  if (details != nullptr) {
    details->known = q.detailsKnown != 0;
    details->traceFlags = q.traceFlags;
    details->memSize = q.memSize;
    details->fsSize = q.fsSize;
    details->datumMemoryLimit = q.datumMemoryLimit;
    details->datumDiskLimit = q.datumDiskLimit;
  }
  // The order is a contract with callers, which index by number: 0 is the found flag, 1 the state,
  // 3 whether statistics run and 4 their interval in milliseconds.
  int v[10] = {q.found,        q.state,      q.sessions, q.statisticsRunning, q.statisticsInterval,
               q.dependencies, q.memoryUsed, q.diskUsed, q.memoryItems,       q.diskItems};
  std::memcpy(figures, v, sizeof v);
  return true;
}

bool Ctl::query(const std::string& cache, int figures[10], int* status,
                QueryDetails* details) const {
  int err = 0;
  ConnectFailure failure;
  if (exchange_query(cache, figures, details, &err, &failure)) return true;
  // A named endpoint means the connection itself failed; otherwise it was made and the exchange on
  // it broke.
  if (!failure.endpoint.empty()) {
    *status = fail(ExitNoConnect, connect_failure_text(options_, failure));
    return false;
  }
  *status = no_answer(err, ExitRefused,
                      "corvaned at " + where() +
                          " closed the connection without an answer: it takes administration "
                          "from this machine only, unless its cache-manager stanza says "
                          "remote-admin = yes");
  return false;
}

// Asks the daemon again on a new connection, after the refusal, and works the reason out from the
// figures. The checks run from general to specific: no usable details, inactive cache, per-item
// limits, and finally lack of room.
std::string Ctl::refused_item(const std::string& cache, long long size) const {
  const std::string gone = "; any item stored before under this key is gone";
  const std::string bytes = std::to_string(size) + " bytes";
  int f[10];
  QueryDetails d;
  int err = 0;
  ConnectFailure failure;
  if (!exchange_query(cache, f, &d, &err, &failure) || !d.known || f[0] != 1) {
    return "cache " + cache + " refused the item of " + bytes +
           " (larger than its per-item limits datum-memory-limit and datum-disk-limit, no "
           "room, or the cache is inactive)" +
           gone;
  }
  if (f[1] == 2) return "cache " + cache + " is inactive" + gone;
  // Both limits are exclusive: with a limit of 1000, an item of 999 bytes fits and one of 1000
  // does not. A limit of 0 means that side takes nothing.
  const bool memoryTakes = d.datumMemoryLimit != 0 && size < d.datumMemoryLimit;
  const bool diskTakes = d.datumDiskLimit > 0 && size < d.datumDiskLimit;
  const std::string memoryLimit =
      "datum-memory-limit = " + std::to_string(d.datumMemoryLimit) + " bytes";
  const std::string diskLimit = "datum-disk-limit = " + std::to_string(d.datumDiskLimit) + " bytes";
  // Neither memory nor disk takes an item of this size, so the limits explain the refusal. The
  // branches choose the wording by which side is switched off: both, disk only, memory only, or
  // none.
  if (!memoryTakes && !diskTakes) {
    std::string keeps;
    if (d.datumMemoryLimit == 0 && d.datumDiskLimit <= 0) {
      keeps = "keeps no items (datum-memory-limit = 0, datum-disk-limit = " +
              std::to_string(d.datumDiskLimit) + ")";
    } else if (d.datumDiskLimit <= 0) {
      keeps = "keeps items smaller than " + memoryLimit +
              ", in memory only (datum-disk-limit = " + std::to_string(d.datumDiskLimit) +
              " keeps none on disk)";
    } else if (d.datumMemoryLimit == 0) {
      keeps = "keeps items smaller than " + diskLimit + ", on disk only";
    } else {
      keeps = "keeps items smaller than " + memoryLimit + " in memory or smaller than " +
              diskLimit + " on disk";
    }
    return "cache " + cache + " " + keeps + "; this item has " + bytes + gone;
  }
  // At least one side accepts this size by its limit, which leaves the space budgets as the
  // explanation.
  return "cache " + cache + " has no room for " + bytes +
         " within mem-size = " + std::to_string(d.memSize) +
         " and fs-size = " + std::to_string(d.fsSize) + " bytes, even after purging older items" +
         gone;
}

// Connects with its own handle and binds a second, non-owning handle over the same
// stream: a failed connect and a refused bind are then told apart.
bool Ctl::bind(const std::string& cache, Session& session, int* status) const {
  session = Session{};
  ConnectFailure failure;
  CacheHandle* conn = CacheConnectQuiet(options_.host.c_str(), options_.port, pipe_name(options_),
                                        cache.c_str(), options_.timeout, &failure);
  if (conn == nullptr) {
    *status = fail(ExitNoConnect, connect_failure_text(options_, failure));
    return false;
  }
  // Cleared so that a value left by an earlier call cannot be taken for the reason of a failed
  // bind.
  errno = 0;
  CacheHandle* h = CacheInitStream(conn->stream, cache.c_str());
  int err = errno;
  if (h != nullptr) {
    // Both handles are handed over together: conn owns the stream that handle uses, so conn must
    // be released last.
    session.conn = conn;
    session.handle = h;
    return true;
  }
  // err was saved first, because releasing the connection may change errno.
  CacheRelease(conn);
  if (err == 2) {
    *status = fail(ExitNotFound, "no such cache: " + cache);
  } else if (err == ETIMEDOUT) {
    *status = no_answer(err, ExitFailed, "");
  } else if (err == 19) {
    *status = fail(ExitRefused, "cache " + cache + " is inactive");
  } else {
    // Pending, or the exchange broke: the query tells which.
    int f[10];
    // Receives the status of the extra query and is then dropped; this function sets its own. f is
    // read only when query returned true.
    int qs = 0;
    if (query(cache, f, &qs) && f[0] == 1 && f[1] == 1) {
      *status = fail(ExitRefused, "cache " + cache + " is pending (still starting)");
    } else {
      *status = fail(ExitFailed, "cannot bind to cache " + cache + ": corvaned at " + where() +
                                     " closed the connection");
    }
  }
  return false;
}

// The handle goes first because its closing exchange still needs the stream that conn owns.
// Resetting the session makes a second call do nothing.
void Ctl::end_session(Session& session) {
  if (session.handle != nullptr) CacheExit(session.handle);  // CacheTerm, end code; freed
  if (session.conn != nullptr) CacheRelease(session.conn);
  session = Session{};
}

// Uses CacheRelease on the handle where end_session uses CacheExit, so nothing more is sent on a
// broken stream. With handle_released set the handle is skipped, which prevents a double free.
void Ctl::abandon_session(Session& session, bool handle_released) {
  // The session handle does not own the stream: releasing it only frees it.
  if (session.handle != nullptr && !handle_released) CacheRelease(session.handle);
  if (session.conn != nullptr) CacheRelease(session.conn);
  session = Session{};
}

// Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8. Trailing characters,
// as in "12s", make it fail. errno is cleared first so that only this conversion's overflow is
// seen. *value is left alone on failure.
bool parse_int(const std::string& text, long long lo, long long hi, long long* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

// Splits the text into words and adds up their values. Each word is looked up as a flag name first
// and read as a number only if no name matches. *value is written only on success.
bool parse_trace_flags(const std::string& text, int* value) {
  // Summed in 64 bits and cut to 32 at the end, so 0xffffffff is stored as -1. The values are
  // added, not or-ed: "1,1" gives 2.
  long long sum = 0;
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    size_t j = text.find_first_of(",+ ", i);
    if (j == std::string::npos) j = text.size();
    std::string word = text.substr(i, j - i);
    i = j + 1;
    // Neighbouring separators, as in "D_READ, D_WRITE", produce empty words. A text of separators
    // alone leaves any false and is rejected.
    if (word.empty()) continue;
    any = true;
    long long n = 0;
    bool found = false;
    for (const TraceFlagInfo& f : kTraceFlags) {
      if (!f.configurable) continue;
      // The D_ prefix may be left out: "read" matches D_READ through f.name + 2. A word that has
      // the prefix must match the full name.
      if (strcasecmp(f.name, word.c_str()) == 0 ||
          (strncasecmp(word.c_str(), "D_", 2) != 0 && strcasecmp(f.name + 2, word.c_str()) == 0)) {
        n = f.value;
        found = true;
        break;
      }
    }
    // The range spans signed and unsigned 32-bit values, so a mask can be written as -1 or as
    // 0xffffffff.
    if (!found && !parse_int(word, INT32_MIN, UINT32_MAX, &n)) return false;
    sum += n;
  }
  if (!any) return false;
  *value = static_cast<int>(static_cast<uint32_t>(sum));
  return true;
}

// bind and refused_item test states 1 and 2 as plain numbers, so these cases must stay in step
// with them.
const char* cache_state_name(int state) {
  switch (state) {
    case 0: return "active";
    case 1: return "pending";
    case 2: return "inactive";
    case 3: return "uninitialized";
    default: return "unknown";
  }
}

}  // namespace corvane

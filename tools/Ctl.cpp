// corvanectl's connections, reporting and trace-flag names.
#include "Ctl.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "client/CacheAPI.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"
#include "util/String.h"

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
  std::fprintf(stderr, "corvanectl: %s\n", message.c_str());
  if (options_.json) {
    Json j = Json::object();
    j.set("error", Json::text(message)).set("exit", Json::number(status));
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
  }
  return status;
}

namespace {

const char* pipe_name(const CtlOptions& o) { return o.socket.empty() ? nullptr : o.socket.c_str(); }

std::string where(const CtlOptions& o) {
  if (is_local_host(o.host.c_str()) || o.host.empty()) {
    return "the local socket" + (o.socket.empty() ? std::string() : " \"" + o.socket + "\"");
  }
  return o.host + ":" + std::to_string(o.port);
}

}  // namespace

CacheHandle* Ctl::connect_admin(int* status) const {
  CacheHandle* h = CacheConnect(options_.host.c_str(), options_.port, pipe_name(options_),
                                options_.timeout);
  if (h == nullptr) {
    *status = fail(ExitNoConnect, "cannot connect to the cache manager at " + where(options_) +
                                      ": " + std::strerror(errno));
  }
  return h;
}

void Ctl::release_admin(CacheHandle* handle) {
  if (handle != nullptr) CacheRelease(handle);
}

bool Ctl::query(const std::string& cache, int figures[10], int* status) const {
  CacheHandle* h = connect_admin(status);
  if (h == nullptr) return false;
  RecordStream& s = *h->stream;
  s.set_encode();
  int code = ConnectionCmd::CacheQuery;
  String name(cache.c_str());
  bool ok = s.put_get_int(code) && s.put_get_String(name) && s.end_of_record(true);
  CacheStatus st;
  if (ok) {
    s.set_decode();
    ok = st.xdr(s);
    s.skip_record();
  }
  int err = errno;
  release_admin(h);
  if (!ok) {
    *status = fail(err == ETIMEDOUT ? ExitFailed : ExitRefused,
                   err == ETIMEDOUT ? "the cache manager did not answer in time"
                                    : "the cache manager closed the connection without an "
                                      "answer (administration refused?)");
    return false;
  }
  int v[10] = {st.found, st.state, st.sessions, st.statisticsRunning, st.statisticsInterval,
               st.hashing, st.memoryUsed, st.diskUsed, st.memoryItems, st.diskItems};
  std::memcpy(figures, v, sizeof v);
  return true;
}

// Connects with its own handle and binds a second, non-owning handle over the same
// stream: a failed connect and a refused bind are then told apart.
bool Ctl::bind(const std::string& cache, Session& session, int* status) const {
  session = Session{};
  CacheHandle* conn = CacheConnectNamed(options_.host.c_str(), options_.port,
                                        pipe_name(options_), cache.c_str(), options_.timeout);
  if (conn == nullptr) {
    *status = fail(ExitNoConnect, "cannot connect to the cache manager at " + where(options_) +
                                      ": " + std::strerror(errno));
    return false;
  }
  errno = 0;
  CacheHandle* h = CacheInitStream(conn->stream, cache.c_str());
  int err = errno;
  if (h != nullptr) {
    session.conn = conn;
    session.handle = h;
    return true;
  }
  CacheRelease(conn);
  if (err == 2) {
    *status = fail(ExitNotFound, "no such cache: " + cache);
  } else if (err == 19) {
    *status = fail(ExitRefused, "cache " + cache + " is inactive");
  } else {
    // Pending, or the exchange broke: the query tells which.
    int f[10];
    int qs = 0;
    if (query(cache, f, &qs) && f[0] == 1 && f[1] == 1) {
      *status = fail(ExitRefused, "cache " + cache + " is pending (still starting)");
    } else {
      *status = fail(ExitFailed, "cannot bind to cache " + cache + ": the exchange failed");
    }
  }
  return false;
}

void Ctl::end_session(Session& session) {
  if (session.handle != nullptr) CacheExit(session.handle);  // CacheTerm, end code; freed
  if (session.conn != nullptr) CacheRelease(session.conn);
  session = Session{};
}

void Ctl::abandon_session(Session& session, bool handle_released) {
  // The session handle does not own the stream: releasing it only frees it.
  if (session.handle != nullptr && !handle_released) CacheRelease(session.handle);
  if (session.conn != nullptr) CacheRelease(session.conn);
  session = Session{};
}

bool parse_int(const std::string& text, long long lo, long long hi, long long* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

bool parse_trace_flags(const std::string& text, int* value) {
  long long sum = 0;
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    size_t j = text.find_first_of(",+ ", i);
    if (j == std::string::npos) j = text.size();
    std::string word = text.substr(i, j - i);
    i = j + 1;
    if (word.empty()) continue;
    any = true;
    long long n = 0;
    bool found = false;
    for (const TraceFlagInfo& f : kTraceFlags) {
      if (!f.configurable) continue;
      if (strcasecmp(f.name, word.c_str()) == 0 ||
          (strncasecmp(word.c_str(), "D_", 2) != 0 && strcasecmp(f.name + 2, word.c_str()) == 0)) {
        n = f.value;
        found = true;
        break;
      }
    }
    if (!found && !parse_int(word, INT32_MIN, UINT32_MAX, &n)) return false;
    sum += n;
  }
  if (!any) return false;
  *value = static_cast<int>(static_cast<uint32_t>(sum));
  return true;
}

const char* cache_state_name(int state) {
  switch (state) {
    case 0: return "active";
    case 1: return "pending";
    case 2: return "inactive";
    case 3: return "uninitialized";
    default: return "unknown";
  }
}

// Administration calls (corvane/admin.h): one connection-level command per handle,
// then the handle is released.
//
// A command the daemon answers reads one int record. A command it does not answer
// half-closes the connection and reads until the daemon closes its side: the daemon
// reads the command before it sees the end of stream, so the command has been carried
// out (or refused) when the read ends without a time-out.
#include "corvane/admin.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "client/CacheAPI.h"
#include "protocol/Wire.h"
#include "transport/NetStream.h"
#include "transport/RecordStream.h"
#include "util/String.h"

using namespace corvane;

namespace {

// What one administration exchange sends after its code.
struct AdminRequest {
  int code = 0;
  const char* cache = nullptr;  // sent first as a counted string when set
  int ints[2] = {0, 0};         // then the first count of these
  int count = 0;
  bool reply = false;  // the daemon answers one int record
};

// errno of an exchange whose answer did not come: ETIMEDOUT stays, anything else is
// the daemon closing the connection.
int answer_error(int e) { return e == ETIMEDOUT ? e : ECONNRESET; }

// Runs one command on handle and releases it: 0 (with *reply for a command that has
// one) or -1 with errno.
int admin_exchange(CacheHandle* handle, const AdminRequest& req, int* reply) {
  if (handle == nullptr || handle->stream == nullptr) {
    CacheRelease(handle);
    errno = EINVAL;
    return -1;
  }
  RecordStream& s = *handle->stream;
  s.set_encode();
  int code = req.code;
  bool ok = s.put_get_int(code);
  if (ok && req.cache != nullptr) {
    String name(req.cache);
    ok = s.put_get_String(name);
  }
  for (int i = 0; i < req.count; ++i) {
    int value = req.ints[i];
    ok = ok && s.put_get_int(value);
  }
  if (!ok || !s.end_of_record(true)) {
    CacheRelease(handle);
    errno = EPIPE;
    return -1;
  }
  int e = 0;
  if (req.reply) {
    errno = 0;
    ok = receive_int_record(s, *reply);
    e = answer_error(errno);
  } else {
    // A local endpoint's shutdown does nothing (it has no half-close of its own), so
    // the descriptor is half-closed directly.
    int fd = handle->endpoint != nullptr ? handle->endpoint->descriptor() : -1;
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
    int ignored = 0;
    s.set_decode();
    errno = 0;
    ok = !receive_int_record(s, ignored) && errno != ETIMEDOUT;
    e = errno == ETIMEDOUT ? ETIMEDOUT : ECONNRESET;
  }
  CacheRelease(handle);
  if (ok) {
    errno = 0;
    return 0;
  }
  errno = e;
  return -1;
}

int reply_or_failure(CacheHandle* handle, const AdminRequest& req) {
  int reply = 0;
  return admin_exchange(handle, req, &reply) == 0 ? reply : -1;
}

}  // namespace

int CacheShutdown(CacheHandle* handle) {
  AdminRequest req;
  req.code = ConnectionCmd::CacheExit;
  return admin_exchange(handle, req, nullptr);
}

int CacheActivate(CacheHandle* handle, const char* cacheName) {
  AdminRequest req;
  req.code = ConnectionCmd::CacheActivate;
  req.cache = cacheName != nullptr ? cacheName : "";
  req.reply = true;
  return reply_or_failure(handle, req);
}

int CacheDeactivate(CacheHandle* handle, const char* cacheName) {
  AdminRequest req;
  req.code = ConnectionCmd::CacheDeactivate;
  req.cache = cacheName != nullptr ? cacheName : "";
  req.reply = true;
  return reply_or_failure(handle, req);
}

int CacheSetTraceFlags(CacheHandle* handle, int set, int clear) {
  AdminRequest req;
  req.code = ConnectionCmd::CacheLogFlags;
  req.ints[0] = set;
  req.ints[1] = clear;
  req.count = 2;
  return admin_exchange(handle, req, nullptr);
}

int CacheSetStatistics(CacheHandle* handle, const char* cacheName, int on, int intervalMs) {
  AdminRequest req;
  req.code = ConnectionCmd::CacheStatistics;
  req.cache = cacheName != nullptr ? cacheName : "";
  req.ints[0] = on != 0 ? 1 : 0;
  req.ints[1] = intervalMs > 0 ? intervalMs : 0;
  req.count = 2;
  return admin_exchange(handle, req, nullptr);
}

int CacheSetTranlog(CacheHandle* handle, const char* cacheName, int on) {
  AdminRequest req;
  req.code = ConnectionCmd::CacheTranlogging;
  req.cache = cacheName != nullptr ? cacheName : "";
  req.ints[0] = on != 0 ? 1 : 0;
  req.count = 1;
  req.reply = true;
  return reply_or_failure(handle, req);
}

int CacheQuery(CacheHandle* handle, const char* cacheName, int details, CacheQueryReply* reply) {
  CacheQueryReply out;
  std::memset(&out, 0, sizeof out);
  if (reply != nullptr) *reply = out;
  if (handle == nullptr || handle->stream == nullptr || reply == nullptr) {
    CacheRelease(handle);
    errno = EINVAL;
    return -1;
  }
  RecordStream& s = *handle->stream;
  s.set_encode();
  int code = ConnectionCmd::CacheQuery;
  int withDetails = CacheQueryWithDetails;
  String name(cacheName != nullptr ? cacheName : "");
  if (!s.put_get_int(code) || !s.put_get_String(name) ||
      (details != 0 && !s.put_get_int(withDetails)) || !s.end_of_record(true)) {
    CacheRelease(handle);
    errno = EPIPE;
    return -1;
  }
  CacheStatus st;
  s.set_decode();
  errno = 0;
  if (!st.xdr(s)) {
    int e = answer_error(errno);
    CacheRelease(handle);
    errno = e;
    return -1;
  }
  if (details != 0) {
    // A daemon that does not know the request sends the status alone.
    CacheQueryDetails d;
    if (d.xdr(s)) {
      out.detailsKnown = 1;
      out.traceFlags = d.traceFlags;
      out.memSize = d.memSize;
      out.fsSize = d.fsSize;
      out.datumMemoryLimit = d.datumMemoryLimit;
      out.datumDiskLimit = d.datumDiskLimit;
    }
  }
  s.skip_record();
  CacheRelease(handle);
  out.found = st.found;
  out.state = st.state;
  out.sessions = st.sessions;
  out.statisticsRunning = st.statisticsRunning;
  out.statisticsInterval = st.statisticsInterval;
  out.dependencies = st.hashing;
  out.memoryUsed = st.memoryUsed;
  out.diskUsed = st.diskUsed;
  out.memoryItems = st.memoryItems;
  out.diskItems = st.diskItems;
  *reply = out;
  errno = 0;
  return 0;
}

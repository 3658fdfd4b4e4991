// Connections and handles: reaching the daemon (local endpoint or TCP), binding a
// handle to a cache, switching caches, ending the session; and the calls that send
// one session request and decode its reply (dependencies, queries, statistics).
#include "client/CacheAPI.h"
#include "client/ClientMessage.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "client/CorvaneQueue.h"
#include "protocol/Wire.h"
#include "transport/NetStream.h"
#include "transport/RecordStream.h"
#include "util/Domain.h"

using namespace corvane;

namespace {

// errno values of the bind statuses.
constexpr int kNoSuchCache = 2;
constexpr int kCacheInactive = 19;

// A null or empty host counts as local, so connect_endpoint then uses the pipe name and ignores
// the port.
bool names_this_machine(const char* host) {
  return host == nullptr || *host == '\0' || is_local_host(host) != 0;
}

// Connects to the daemon's local socket or over TCP. On failure: the message of the
// library on standard error, or (with failure given) no message and *failure filled.
SocketStream* connect_endpoint(const char* host, int port, const String& pipeName,
                               ConnectFailure* failure) {
  if (names_this_machine(host)) {
    UnixStream* local = UnixStream::create(1, 0);
    if (local == nullptr) {
      if (failure != nullptr) {
        failure->local = true;
        failure->endpoint = pipeName;
        failure->error = errno;
      }
      return nullptr;
    }
    if (local->connect_to(pipeName.c_str()) != 0) {
      int e = errno;
      if (failure == nullptr) {
        client_message("Cannot connect to pipe \"%s\", errno = %d\n", pipeName.c_str(), e);
      } else {
        char path[256];
        failure->local = true;
        failure->endpoint =
            local_socket_path(pipeName.c_str(), path, sizeof path) == 0 ? String(path) : pipeName;
        failure->error = e;
      }
      delete local;
      errno = e;
      return nullptr;
    }
    return local;
  }
  InetStream* inet = InetStream::create(1, 0);
  if (inet == nullptr) {
    if (failure != nullptr) {
      failure->endpoint = String::format("%s:%d", host, port);
      failure->error = errno;
    }
    return nullptr;
  }
  if (inet->connect_to(host, nullptr, port) != 0) {
    int e = errno;
    if (failure == nullptr) {
      client_message("Cannot connect to host \"%s\", errno = %d\n", host, e);
    } else {
      failure->local = false;
      failure->endpoint = String::format("%s:%d", host, port);
      failure->error = e;
      // The stream reports a name the resolver does not know as an unreachable host;
      // ask the resolver once more to tell the two apart.
      if (e == EHOSTUNREACH && !is_inet_address(host)) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* answer = nullptr;
        if (::getaddrinfo(host, nullptr, &hints, &answer) != 0)
          failure->unresolved = true;
        else
          ::freeaddrinfo(answer);
      }
    }
    delete inet;
    errno = e;
    return nullptr;
  }
  return inet;
}

// Sends the session request begun by the caller's items; on failure writes the
// message (format with one %d for errno) and, when release is set, releases the handle
// and sets errno to EPIPE, which tells the caller the handle is gone.
bool end_request(CacheHandle*& handle, bool itemsPut, const char* failure, bool release) {
  if (itemsPut && handle->stream->end_of_record(true)) return true;
  int e = errno;
  client_message(failure, e);
  if (release) {
    CacheRelease(handle);
    handle = nullptr;
    e = EPIPE;
  }
  errno = e;
  return false;
}

// errno of a reply that did not arrive: never EPIPE (which says a request could not be
// sent), and never 0 (a closed connection reads as end of file, which sets nothing).
int reply_error(int e) { return e == 0 || e == EPIPE ? ECONNRESET : e; }

// Reads a one-int reply and finishes its record (errno 0); on failure writes the
// message and sets errno as reply_error says.
bool int_reply(CacheHandle* handle, int& value, const char* failure) {
  errno = 0;
  if (receive_int_record(*handle->stream, value)) {
    errno = 0;
    return true;
  }
  int e = reply_error(errno);
  client_message(failure, e);
  errno = e;
  value = 0;
  return false;
}

// Binds the handle to its cache name. When a session is open, a CacheTerm record
// that ends it goes out in the same write (on a handle that was never bound, code 1
// would be taken as CacheInit). True when bound; otherwise the handle has been
// released (errno tells why, see CacheInit).
bool bind(CacheHandle* handle, bool isSwitch) {
  RecordStream& s = *handle->stream;
  // The old state is remembered before the flag is cleared. The handle counts as unbound until the
  // new bind is confirmed.
  bool termFirst = handle->bound;
  handle->bound = false;
  s.set_encode();
  int term = SessionCmd::CacheTerm;
  int code = ConnectionCmd::CacheInit;
  String name = handle->cacheName;
  int status = InitFailed;
  // The term record is ended without a flush and the init record with one, which is what puts both
  // into a single write. Each step runs only if the one before it succeeded, so a failure stops
  // the sequence and no reply is awaited.
  bool sent = (!termFirst || (s.put_get_int(term) && s.end_of_record(false))) &&
              s.put_get_int(code) && s.put_get_String(name) && s.end_of_record(true);
  int reply = 0;
  // status stays InitFailed when the send or the receive fails, so a broken exchange takes the
  // same path as a refusal by the daemon.
  if (sent && receive_int_record(s, reply)) status = reply;
  // These two refusals arrive over a working connection, so the end code is sent before the handle
  // is released. After a failed exchange nothing more is sent.
  if (status == InitNoCache || status == InitInactive) send_int_record(s, ConnectionCmd::End);
  if (status == InitBound || status == InitBoundHashing) {
    handle->status = status;
    handle->bound = true;
    errno = 0;
    return true;
  }
  // The release keeps errno, so on a first bind a transport failure still shows through to the
  // caller. The two refusals overwrite it with their own values, and any other failed switch
  // reports 0. These assignments therefore have to follow the release.
  CacheRelease(handle);
  if (status == InitNoCache) {
    errno = kNoSuchCache;
  } else if (status == InitInactive) {
    errno = kCacheInactive;
  } else if (isSwitch) {
    errno = 0;
  }
  return false;
}

}  // namespace

// ---- Connection and handles ------------------------------------------------------

namespace {

CacheHandle* connect_named(const char* host, int port, const char* pipeName, const char* cacheName,
                           int timeout, ConnectFailure* failure) {
  String name = pipeName != nullptr ? String(pipeName) : default_local_name();
  SocketStream* endpoint = connect_endpoint(host, port, name, failure);
  if (endpoint == nullptr) return nullptr;
  CacheHandle* handle = new CacheHandle;
  handle->host = host;
  handle->cacheName = cacheName;
  handle->pipeName = name;
  handle->port = port;
  handle->endpoint = endpoint;
  handle->stream = new RecordStream(endpoint, timeout > 0 ? timeout : 0);
  handle->status = 0;
  handle->ownsStream = true;
  return handle;
}

}  // namespace

CacheHandle* CacheConnectNamed(const char* host, int port, const char* pipeName,
                               const char* cacheName, int timeout) {
  return connect_named(host, port, pipeName, cacheName, timeout, nullptr);
}

CacheHandle* CacheConnectQuiet(const char* host, int port, const char* pipeName,
                               const char* cacheName, int timeout, ConnectFailure* failure) {
  ConnectFailure ignored;
  return connect_named(host, port, pipeName, cacheName, timeout,
                       failure != nullptr ? failure : &ignored);
}

void CacheRelease(CacheHandle* handle) {
  if (handle == nullptr) return;
  // Failure paths call this before returning, so errno is carried across the shutdown and the
  // deletes for the application to read.
  int e = errno;
  // A stream supplied through CacheInitStream belongs to its caller and stays open; only the
  // handle is deleted then. For an owned connection the record stream goes before the endpoint it
  // was built on.
  if (handle->ownsStream) {
    if (handle->endpoint != nullptr) handle->endpoint->shutdown(SHUT_RDWR);
    delete handle->stream;
    delete handle->endpoint;
  }
  delete handle;
  errno = e;
}

// Connects without choosing a cache: nothing is sent, and the handle stays unbound until
// CacheSwitch binds it.
CacheHandle* CacheConnect(const char* host, int port, const char* pipeName, int timeout) {
  return CacheConnectNamed(host, port, pipeName, nullptr, timeout);
}

CacheHandle* CacheInit(const char* host, int port, const char* pipeName, const char* cacheName,
                       int timeout) {
  CacheHandle* handle = CacheConnectNamed(host, port, pipeName, cacheName, timeout);
  if (handle == nullptr) return nullptr;
  // When bind fails it has already released the handle, so the pointer must not be returned or
  // released again.
  return bind(handle, false) ? handle : nullptr;
}

CacheHandle* CacheInit(const char* host, int port, const char* cacheName, int timeout) {
  return CacheInit(host, port, nullptr, cacheName, timeout);
}

// The stream remains the caller's even when the bind fails. On failure only the handle is
// destroyed, and the caller still has to dispose of the stream.
CacheHandle* CacheInitStream(RecordStream* stream, const char* cacheName) {
  if (stream == nullptr) return nullptr;
  CacheHandle* handle = new CacheHandle;
  handle->cacheName = cacheName;
  handle->stream = stream;
  handle->ownsStream = false;
  return bind(handle, false) ? handle : nullptr;
}

// The name is stored first because bind reads it from the handle. A failed switch releases the
// handle, so the caller must replace its pointer with the result and not fall back to the old
// cache.
CacheHandle* CacheSwitch(CacheHandle* handle, const char* cacheName) {
  if (handle == nullptr) return nullptr;
  handle->cacheName = cacheName;
  return bind(handle, true) ? handle : nullptr;
}

void CacheExit(CacheHandle* handle) {
  if (handle == nullptr) return;
  RecordStream& s = *handle->stream;
  s.set_encode();
  int term = SessionCmd::CacheTerm;
  int end = ConnectionCmd::End;
  // Both records leave in one write; a connection already gone fails quietly. A handle
  // that was never bound has no session to end: at connection level code 1 would be
  // taken as CacheInit, so it sends the end code alone.
  bool termed = !handle->bound || (s.put_get_int(term) && s.end_of_record(false));
  // This flush also carries the term record buffered just before it. The handle is released
  // whether or not the send worked.
  if (termed && s.put_get_int(end)) s.end_of_record(true);
  CacheRelease(handle);
}

// Gives -1 for a null handle, 0 for one that is connected but not yet bound, and otherwise the
// status of the last successful bind.
int CacheHandleStatus(CacheHandle* handle) { return handle == nullptr ? -1 : handle->status; }

// ---- Dependencies ----------------------------------------------------------------

namespace {

// Shared by adding and deleting a dependency. The result is the daemon's reply, or 0 for a null
// handle, a failed send or a failed reply. A failed send also releases the handle, while a failed
// reply leaves it in place.
int dependency_call(CacheHandle* handle, int code, const void* key, int keyLength,
                    const char* record, const char* sendFailure, const char* ackFailure) {
  if (handle == nullptr) return 0;
  RecordStream& s = *handle->stream;
  s.set_encode();
  String name = record;
  bool put = s.put_get_int(code) && put_bytes(s, key, keyLength) && s.put_get_String(name);
  if (!end_request(handle, put, sendFailure, true)) return 0;
  int reply = 0;
  int_reply(handle, reply, ackFailure);
  return reply;
}

}  // namespace

int CacheAddDependency(CacheHandle* handle, const void* key, int keyLength, const char* record) {
  return dependency_call(handle, SessionCmd::CacheAddDependency, key, keyLength, record,
                         "Cannot send CacheAddDependency command to cache manager.  errno = %d\n",
                         "CacheAddDependency: Cannot receive ack from cache manager. errno = %d\n");
}

int CacheDeleteDependency(CacheHandle* handle, const void* key, int keyLength, const char* record) {
  return dependency_call(
      handle, SessionCmd::CacheDeleteDependency, key, keyLength, record,
      "Cannot send CacheDeleteDependency command to cache manager.  errno = %d\n",
      "CacheDeleteDependency: Cannot receive ack from cache manager. errno = %d\n");
}

CacheTokenList* CacheInvalidateRecord(CacheHandle* handle, const char* record, int purge) {
  if (handle == nullptr) return nullptr;
  RecordStream& s = *handle->stream;
  s.set_encode();
  int code = SessionCmd::CacheInvalidateRecord;
  String name = record;
  bool put = s.put_get_int(code) && s.put_get_String(name) && s.put_get_int(purge);
  if (!end_request(handle, put,
                   "Cannot send CacheInvalidateRecord command to cache manager.  errno = %d\n",
                   true)) {
    return nullptr;
  }
  ByteStringList keys;
  s.set_decode();
  errno = 0;
  bool ok = put_get_ByteStringList(s, keys);
  int e = errno;  // of the failed read, before skipping the rest of the record
  ok = s.skip_record() && ok;
  if (!ok) {
    e = reply_error(e);
    client_message(
        "CacheInvalidateRecord: Cannot receive response from cache manager. errno = %d\n", e);
    errno = e;
    return nullptr;
  }
  errno = 0;
  if (keys.count() <= 0) return nullptr;
  CacheTokenList* list = CacheNewTokenList(keys.count());
  CacheTokenListRewind(list);
  for (const ByteString& k : keys) CacheTokenListAdd(list, new ClientToken(k.data(), k.length()));
  return list;
}

CacheTokenList* CacheInvalidateKeys(CacheHandle* handle, const char* record) {
  return CacheInvalidateRecord(handle, record, 1);
}

CacheTokenList* CacheQueryDependentKeys(CacheHandle* handle, const char* record) {
  return CacheInvalidateRecord(handle, record, 0);
}

int CacheClear(CacheHandle* handle) {
  if (handle == nullptr) return 0;
  RecordStream& s = *handle->stream;
  s.set_encode();
  int code = SessionCmd::CacheClear;
  bool put = s.put_get_int(code);
  if (!end_request(handle, put, "Cannot send Clear command to cache manager.  errno = %d\n",
                   true)) {
    return 0;
  }
  int reply = 0;
  int_reply(handle, reply, "CacheClear: Cannot receive ack from cache manager. errno = %d\n");
  return reply;
}

// ---- Queries and statistics ------------------------------------------------------

ClientItemInfo* CacheQueryKey(CacheHandle* handle, const void* key, int keyLength) {
  if (handle == nullptr) {
    client_message("CacheQueryKey invalid handle (not open)\n");
    return nullptr;
  }
  RecordStream& s = *handle->stream;
  s.set_encode();
  int code = SessionCmd::CacheQueryUrl;
  bool put = s.put_get_int(code) && put_bytes(s, key, keyLength);
  if (!end_request(handle, put,
                   "CacheQueryKey: Cannot send command to cache manager.  errno = %d\n", false)) {
    return nullptr;
  }
  s.set_decode();
  int found = 0;
  ClientItemInfo* info = nullptr;
  errno = 0;
  bool ok = s.put_get_int(found);
  if (ok && found == 1) {
    info = new ClientItemInfo;
    if (!info->xdr(s)) {
      delete info;
      info = nullptr;
      ok = false;
    }
  }
  // errno of the failed read (ETIMEDOUT for a reply that did not come in time), not
  // what skipping the rest of the record on a closed connection leaves; 0 for an item
  // that is not there.
  int e = ok ? 0 : reply_error(errno);
  s.skip_record();
  errno = e;
  return info;
}

CacheTokenList* CacheQueryAll(CacheHandle* handle) {
  if (handle == nullptr) return nullptr;
  RecordStream& s = *handle->stream;
  s.set_encode();
  int code = SessionCmd::CacheQueryAll;
  bool put = s.put_get_int(code);
  if (!end_request(handle, put,
                   "Cannot send CacheQueryAllCmdDef command to cache manager.  errno = %d\n",
                   false)) {
    return nullptr;
  }
  s.set_decode();
  int n = 0;
  errno = 0;
  if (!s.put_get_int(n)) {
    int e = reply_error(errno);
    client_message("CacheQueryAll: Cannot receive item_count from cache manager. errno = %d\n", e);
    errno = e;
    return nullptr;
  }
  if (n <= 0) {
    s.skip_record();
    return nullptr;
  }
  CacheTokenList* list = CacheNewTokenList(n);
  for (int i = 0; i < n; ++i) {
    ClientItemInfo* info = new ClientItemInfo;
    if (!info->xdr(s)) {  // the rest of the record cannot be read in step
      delete info;
      break;
    }
    CacheTokenListAdd(list, info);
  }
  s.skip_record();
  return list;
}

CacheStats* CacheGetStats(CacheHandle* handle, int reset) {
  if (handle == nullptr) {
    client_message("CacheGetStats invalid handle (not open)\n");
    return nullptr;
  }
  RecordStream& s = *handle->stream;
  s.set_encode();
  int code = SessionCmd::CacheGetStats;
  bool put = s.put_get_int(code) && s.put_get_int(reset);
  if (!end_request(handle, put,
                   "CacheGetStats: Cannot send command to cache manager.  errno = %d\n", false)) {
    return nullptr;
  }
  s.set_decode();
  CacheStats* stats = new CacheStats;
  errno = 0;
  if (!put_get_CacheStats(s, *stats)) {
    int e = reply_error(errno);
    client_message("CacheGetStats: Cannot receive response from cache manager.  errno = %d\n", e);
    delete stats;
    s.skip_record();
    errno = e;
    return nullptr;
  }
  s.skip_record();
  return stats;
}

// Null is accepted, as with delete, so a failed CacheGetStats needs no separate test.
void CacheFreeStats(CacheStats* stats) { delete stats; }

// Returns 1 once the request has been sent and 0 for a null handle or a failed send. A failed send
// prints no message and leaves the handle in place.
int CacheSynchronize(CacheHandle* handle, const char* site, int port, int mode, int content,
                     int type) {
  if (handle == nullptr) return 0;
  RecordStream& s = *handle->stream;
  s.set_encode();
  int code = SessionCmd::ApiSynchronize;
  String name = site;
  if (!s.put_get_int(code) || !s.put_get_String(name) || !s.put_get_int(port) ||
      !s.put_get_int(mode) || !s.put_get_int(content) || !s.put_get_int(type) ||
      !s.end_of_record(true)) {
    return 0;
  }
  int reply = 0;
  // The reply is read to keep the stream in step for the next request; its value does not affect
  // the result.
  receive_int_record(s, reply);
  return 1;
}

// The client library's connection handle and the internal calls shared by its files.
// The public interface is corvane/corvane.h; this header adds what the library's own
// files (and the daemon, when it talks to a peer) need to see.
#pragma once

#include "corvane/corvane.h"
#include "util/String.h"

namespace corvane {
class SocketStream;
}

// One connection bound to one cache. Used by one thread at a time.
struct CacheHandle {
  corvane::String host;       // the host name the caller gave
  corvane::String pipeName;   // local endpoint name used to reach a daemon on this machine
  corvane::String cacheName;  // the cache the handle is (to be) bound to
  int port = 0;               // the TCP port the caller gave
  int oneCall = 0;     // the daemon offers the one-round-trip commands: 1 yes, -1 no, 0 not asked
  int status = 0;      // 1: the bound cache keeps dependencies, 0: not
  bool bound = false;  // a session is open (CacheTerm ends it); clear after CacheConnect
  bool ownsStream = false;  // releasing the handle closes the connection
  corvane::RecordStream* stream = nullptr;
  corvane::SocketStream* endpoint = nullptr;  // owned with the stream when ownsStream is set
};

// Connects as CacheConnect does and names the cache the handle is for (not bound yet).
CacheHandle* CacheConnectNamed(const char* host, int port, const char* pipeName,
                               const char* cacheName, int timeout);

// Why a connection could not be made, for a caller that reports it in its own words.
struct ConnectFailure {
  bool local = false;        // the local socket was tried (else TCP)
  corvane::String endpoint;  // the local socket's path, or "host:port"
  bool unresolved = false;   // TCP: the host name does not resolve
  int error = 0;             // errno of the failed attempt
};
// CacheConnectNamed without the message on standard error: on failure returns null
// with errno set and *failure filled in.
CacheHandle* CacheConnectQuiet(const char* host, int port, const char* pipeName,
                               const char* cacheName, int timeout, ConnectFailure* failure);
// Releases a handle: when it owns its connection, shuts the endpoint down and deletes
// the record stream and the endpoint; then deletes the handle. Keeps errno.
void CacheRelease(CacheHandle* handle);

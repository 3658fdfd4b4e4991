// What the configuration reader needs from the daemon.
//
// The parser and the configuration step live below the daemon and must not
// include it; the daemon object implements this interface instead. The parser
// stores the manager settings through the setters and builds one cache per
// cache stanza through the cache factory; the configuration step reads the
// settings back, installs the log and resolves the local host.
//
// Ownership: `new_cache` returns a new object that the caller owns until it
// passes it to `add_cache` (then the target owns it) or deletes it (a duplicate
// stanza, a stanza cut short by a syntax error).
//
// Thread safety: called only on the daemon's main thread during start-up.
#pragma once

#include <functional>

namespace corvane {

class CacheConfig;
class HostRecord;

class ConfigTarget {
 public:
  virtual ~ConfigTarget() = default;

  // Manager settings. Values arrive already converted: sizes in bytes, the
  // connection timeout in seconds, the sync interval in milliseconds. The trace
  // flags are stored as given (the parser computes the sum or the reset).
  virtual void set_log_size(int bytes) = 0;
  virtual void set_logging(int on) = 0;
  virtual void set_wrap_log(int on) = 0;
  virtual void set_trace_flags(int bits) = 0;
  virtual void set_log_file(const char* path) = 0;
  virtual void set_port(int port) = 0;
  virtual void set_home(const char* path) = 0;
  virtual void set_connection_timeout(int seconds) = 0;
  virtual void set_sync_interval(int milliseconds) = 0;
  virtual void set_named_pipe(const char* name) = 0;
  // "remote-admin": administration commands accepted from other hosts (1/0).
  virtual void set_remote_admin(int /*on*/) {}
  // The listeners' settings, checked by the parser for their ranges: the TCP
  // listening address as written (an IPv4 address or a host name, resolved by the
  // daemon), the connection limits, and the local socket's mode (permission bits)
  // and group name.
  virtual void set_listen_address(const char* /*text*/) {}
  virtual void set_max_connections(int /*count*/) {}
  virtual void set_max_connections_per_address(int /*count*/) {}
  virtual void set_socket_mode(int /*mode*/) {}
  virtual void set_socket_group(const char* /*name*/) {}

  virtual int log_size() const = 0;
  virtual int wrap_log() const = 0;
  virtual int trace_flags() const = 0;
  virtual const char* log_file() const = 0;
  virtual int port() const = 0;  // also the default sync-port of a new cache
  virtual const char* home() const = 0;
  virtual const char* named_pipe() const = 0;  // the local endpoint name

  // Command-line settings read by the configuration step.
  virtual const char* config_file_name() const = 0;
  virtual int force_start() const = 0;

  // Set by the configuration step: the fully qualified local host name and the
  // host-table record of this machine.
  virtual void set_host_name(const char* name) = 0;
  virtual void set_local_host(HostRecord* host) = 0;

  // Cache factory. A cache with the default settings, or one whose settings are
  // copied from `base` (a cache returned by find_cache). Returns the settings
  // part of a new `Cache`; never null.
  virtual CacheConfig* new_cache(const char* name) = 0;
  virtual CacheConfig* new_cache(const char* name, CacheConfig* base) = 0;
  // The registered cache of that name, or null. Does not transfer ownership.
  virtual CacheConfig* find_cache(const char* name) = 0;
  // Registers a cache in the cache table; the target takes ownership. The caller
  // has checked that no cache of that name is registered.
  virtual void add_cache(CacheConfig* cache) = 0;
  virtual int cache_count() = 0;
  // Calls fn on every registered cache, in cache-table order.
  virtual void for_each_cache(const std::function<void(CacheConfig&)>& fn) = 0;

  // Ends the process with the status (the daemon's exit never returns; a test
  // target may return, and the caller then stops what it was doing).
  virtual void exit(int status) = 0;
};

}  // namespace corvane

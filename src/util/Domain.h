// Host names: the local machine's names, and the process-wide host table that
// caches what the resolver said about every host met, one HostRecord per host,
// reachable by each of its names and each of its IPv4 addresses.
//
// Invariants: entries are never removed and records live until the process ends,
// so a HostRecord pointer stays valid for ever. Every name in the name index and
// every address in the address index points to exactly one record.
//
// Locking: the host table is guarded by host_table_lock() (a Semaphore with count
// 1). lookup_name, lookup_address, find_name and find_address expect the caller to
// hold it (REQUIRES); lookup_host takes it itself. The resolver
// (getaddrinfo/getnameinfo) is thread-safe; a slow resolver holds the lock for as
// long as it takes.
//
// The records are made through a HostFactory, which the daemon installs so its own
// host records (with their peer queues) are the ones created.
#pragma once

#include <cstddef>
#include <cstdint>

#include "threads/Thread.h"
#include "util/String.h"

// True when text is a numeric IPv4 address as inet_addr reads it: one to four
// dot-separated parts, each decimal, octal (leading 0) or hexadecimal (leading 0x
// or 0X); no empty part; every part before a dot at most 255; the last part at most
// 16777215 after one dot, below 65536 after two, below 256 after three; nothing
// after it. Null is not an address.
bool is_inet_address(const char* text);
// Converts such a text to an address in network byte order; false when it is not one.
bool inet_address_value(const char* text, uint32_t* address);

// ---- Local names ----------------------------------------------------------------

// The short host name: the system host name cut at its first '.' and lowercased.
// On failure of gethostname logs "gethostname failed, errno = %d\n" and returns the
// empty name (computed again next time). Thread-safe; computed once.
String local_host_name();
// The part of the system host name after its first '.', lowercased; empty when the
// name has no dot. Thread-safe.
String local_domain();
// qualify(local_host_name()) when the short name is not empty, else empty.
String full_host_name();
// A name with a '.' unchanged; otherwise name + "." + local_domain(). Names are
// handled up to 511 characters (longer ones are cut).
String qualify(const char* name);
// 0 when the names denote the same host: when either has no '.', their parts before
// the first '.' are compared, otherwise the whole names; exact, case-sensitive.
// Non-zero otherwise. Null is taken as the empty name.
int same_host(const char* a, const char* b);
// 1 when name is "localhost" or "loopback", or same_host says it equals
// "localhost", "loopback" or full_host_name(); otherwise 0.
int is_local_host(const char* name);

// Tests only: replaces the source of the system host name (gethostname's form:
// 0 on success, -1 with errno) and forgets the computed local names. Null restores
// gethostname. Not thread-safe against concurrent readers of the local names.
void set_host_name_source(int (*source)(char* buffer, size_t size));

// ---- Host records -----------------------------------------------------------------

// The host-table lock (count 1).
Semaphore& host_table_lock();

// One host as the resolver described it. Made only through the installed
// HostFactory. The arrays are null-terminated and point into the table's indexes;
// all fields are guarded by host_table_lock() once the record is in the table
// (a record is filled with the lock held, before it is).
class HostRecord {
 public:
  HostRecord();
  HostRecord(const HostRecord&) = delete;
  HostRecord& operator=(const HostRecord&) = delete;
  virtual ~HostRecord();
  // Called after the record was filled from a resolver answer; does nothing here.
  virtual void resolved() REQUIRES(host_table_lock());

  // Canonical host name, lowercase.
  String name GUARDED_BY(host_table_lock());
  // Free for the owner's use (empty here).
  String user_name GUARDED_BY(host_table_lock());
  String user_domain GUARDED_BY(host_table_lock());
  // The name as stored in the name index.
  const char* canonical GUARDED_BY(host_table_lock()) = nullptr;
  // Alias names in the name index.
  const char** aliases GUARDED_BY(host_table_lock()) = nullptr;
  int16_t address_type GUARDED_BY(host_table_lock()) = 0;    // 2 (AF_INET) for IPv4
  int16_t address_length GUARDED_BY(host_table_lock()) = 0;  // 4
  // Addresses (network order) in the index.
  const uint32_t** addresses GUARDED_BY(host_table_lock()) = nullptr;

  // Opaque slot for the owner of the record (the daemon's peer queues per port);
  // the host table never touches it.
  void* peer_queues GUARDED_BY(host_table_lock()) = nullptr;
};

// Creates host records; the daemon implements it. Thread-safety: called with
// host_table_lock() held.
class HostFactory {
 public:
  virtual ~HostFactory() = default;
  // A new, empty record owned by the host table from then on.
  virtual HostRecord* new_host() REQUIRES(host_table_lock()) = 0;
};

// Installs the factory (null restores the default, which makes plain HostRecords).
// Call before any lookup; the factory must outlive the table's use.
void set_host_factory(HostFactory* factory);

// ---- The host table -------------------------------------------------------------

// The record of name (lowercased). Asks the resolver when the name is not known;
// on failure logs "Cannot gethostbyname %s\n" (flag 1) once and gives the name a
// record of its own without addresses. Never null. Caller holds the lock.
HostRecord* lookup_name(const char* name) REQUIRES(host_table_lock());
// The record of (family, address in network order), asking the resolver (reverse
// lookup) when not known; null when the address does not resolve. Caller holds the
// lock.
HostRecord* lookup_address(int family, uint32_t address) REQUIRES(host_table_lock());
// Takes the lock; a dotted address goes to lookup_address(2, ...), any other text
// to lookup_name. Null only for an address without reverse resolution.
HostRecord* lookup_host(const char* text);
// Index lookups without the resolver; null when absent. Caller holds the lock.
HostRecord* find_name(const char* name) REQUIRES(host_table_lock());
HostRecord* find_address(int family, uint32_t address) REQUIRES(host_table_lock());

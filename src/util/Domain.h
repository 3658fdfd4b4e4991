// Host names: the local machine's names, and the process-wide host table that
// caches what the resolver said about every host met, one HostRecord per host,
// reachable by each of its names and each of its IPv4 addresses.
//
// Invariants: entries are never removed and the table's records live until the
// process ends, so a pointer to one stays valid for ever. Every name in the name
// index and every address in the address index points to exactly one record.
//
//
// Clients are not hosts of the table: identify_client gives the host of a TCP
// client a record of its own (unless its address belongs to a host of the table),
// kept in a separate table of at most kClientHostLimit records, least recently used
// dropped first. A dropped record lives on while a ClientHost holds it. So a stream
// of new client addresses costs a bounded amount of memory.
//
// Locking: the host table and the client table are guarded by host_table_lock() (a
// Semaphore with count 1). find_name and find_address expect the caller to hold it
// (REQUIRES); lookup_host and identify_client take it themselves, only around the
// work on the tables: the resolver (getaddrinfo/getnameinfo, or the one installed by
// set_resolver) runs without it, so a slow answer for one host holds up no other
// lookup. Two lookups of one new name may both ask the resolver; the second to come
// back finds the first one's record and uses it.
//
// The records are made through a HostFactory, which the daemon installs so its own
// host records (with their peer queues) are the ones created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "threads/Thread.h"
#include "util/String.h"

namespace corvane {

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

// ---- The resolver ---------------------------------------------------------------

// What the resolver said about one host.
struct HostAnswer {
  String canonical;
  std::vector<String> aliases;
  std::vector<uint32_t> addresses;  // IPv4, network byte order
};
// A resolver by name and by address: true with the answer filled in, false when the
// name or the address does not resolve. Called with no lock held, from any thread.
using NameResolver = bool (*)(const char* name, HostAnswer& answer);
using AddressResolver = bool (*)(uint32_t address, HostAnswer& answer);
// Replaces the resolver (tests, fuzzing); null restores the system's (getaddrinfo,
// getnameinfo with a name required). Safe against concurrent lookups, which use the
// old or the new one.
void set_resolver(NameResolver by_name, AddressResolver by_address);

// True when address (IPv4, network order) is this machine: any loopback address
// (127.0.0.0/8), the unspecified address 0.0.0.0, or an address of one of its
// network interfaces. Thread-safe.
bool is_local_address(uint32_t address);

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

// The record of a host named by text. A dotted address is looked up by address
// (a reverse lookup when the table does not know it; null when the address does not
// resolve). Any other text is looked up by name, lowercased (the resolver is asked
// when the name is not known; on failure "Cannot gethostbyname %s\n" is logged with
// flag 1, once, and the name gets a record of its own without addresses). Never null
// for a name. Takes the lock itself; the resolver runs without it. Thread-safe.
HostRecord* lookup_host(const char* text) EXCLUDES(host_table_lock());
// Index lookups without the resolver; null when absent. Caller holds the lock.
HostRecord* find_name(const char* name) REQUIRES(host_table_lock());
HostRecord* find_address(int family, uint32_t address) REQUIRES(host_table_lock());

// ---- Clients ----------------------------------------------------------------------

// Most client records kept at once (least recently identified dropped first).
inline constexpr int kClientHostLimit = 1024;

// The host record of one client connection, held for as long as the holder keeps
// it (a client record dropped from the client table meanwhile lives on until then).
// Movable, not copyable; used by one thread at a time.
class ClientHost {
 public:
  ClientHost() = default;
  // The record (null for an empty holder). Its fields are read under the lock.
  HostRecord* get() const { return record_; }

 private:
  friend ClientHost identify_client(uint32_t address);
  HostRecord* record_ = nullptr;
  std::shared_ptr<HostRecord> held_;  // client records; null for a host of the table
};

// The host of a TCP client at `address` (IPv4, network order): the host table's
// record when the address belongs to a host of the table, otherwise a client record
// named by the address's reverse resolution, or by its dotted form when it has none.
// Never empty. Takes the lock itself; the resolver runs without it. Thread-safe.
ClientHost identify_client(uint32_t address) EXCLUDES(host_table_lock());
// Client records in the client table now. Thread-safe.
int client_host_count() EXCLUDES(host_table_lock());

}  // namespace corvane

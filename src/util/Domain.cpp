// Local host names and the process-wide host table.
//
// The table is three ordered indexes and the host-table lock, made on first use
// and never destroyed (records and entries live until the process ends):
//   name index     (record, owned lowercase name)   by strcmp order of the name
//   address index  (record, address, family)        by family, then address
//   record index   buckets of records by the first component of their name, used
//                  only so that one host never gets two entries there.
// Beside them, the client table: records of TCP clients by address, most recently
// identified first, at most kClientHostLimit of them; each record is shared with the
// ClientHost holders and deleted with the last of them.
// The functions of the table expect the host-table lock held; the public lookups
// take it around their table work only, never around the resolver.
#include "util/Domain.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <list>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "btree/BTrees.h"
#include "threads/Thread.h"
#include "util/Dprintf.h"

namespace corvane {

namespace {

// Buffers that hold a name are declared one byte larger than this, so the terminating NUL fits.
constexpr size_t kNameMax = 511;  // names are handled up to this many characters

// Keys must pass through here both when stored and when looked up, because the name index compares
// bytes exactly. Null gives the empty string. Names that differ only after their 511th character
// end up as the same key.
String lowercase(const char* text) {
  if (text == nullptr) return String();
  size_t n = std::strlen(text);
  if (n > kNameMax) n = kNameMax;
  char buffer[kNameMax + 1];
  // tolower is defined only for EOF and unsigned char values, hence the cast of a possibly
  // negative char.
  for (size_t i = 0; i < n; ++i)
    buffer[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  buffer[n] = '\0';
  return String(buffer, n);
}

// ---- Numeric addresses --------------------------------------------------------

// Parses one part at *p (decimal, octal with a leading 0, hex with 0x); false when
// the part is empty, malformed or above 32 bits.
bool parse_part(const char*& p, uint64_t& value) {
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  const char* start = p;
  value = 0;
  for (;; ++p) {
    int digit;
    char c = *p;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    if (digit >= base) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > 0xffffffffu) return false;
  }
  return p != start;
}

// Collects one to four parts, then packs them. Each part before the last fills one byte from the
// top, and the last part fills all the bytes that remain. The output is written only on success.
bool parse_inet(const char* text, uint32_t* out) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t parts[4];
  int count = 0;
  const char* p = text;
  for (;;) {
    // The count is tested first, so a fifth part is refused before anything is written past the
    // end of parts.
    if (count == 4 || !parse_part(p, parts[count])) return false;
    ++count;
    if (*p == '\0') break;
    if (*p != '.') return false;
    ++p;
  }
  for (int i = 0; i + 1 < count; ++i)
    if (parts[i] > 255) return false;
  // Indexed by the number of parts less one: the more bytes the earlier parts take, the fewer are
  // left for the last.
  static const uint64_t kLastLimit[4] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
  uint64_t last = parts[count - 1];
  if (last > kLastLimit[count - 1]) return false;
  uint32_t value = static_cast<uint32_t>(last);
  // For "127.1" the last part gives 1 and the first is shifted by 24, making 0x7f000001, which is
  // 127.0.0.1.
  for (int i = 0; i + 1 < count; ++i) value |= static_cast<uint32_t>(parts[i] << (24 - 8 * i));
  if (out != nullptr) *out = htonl(value);
  return true;
}

// ---- Local names ----------------------------------------------------------------

int system_host_name(char* buffer, size_t size) { return ::gethostname(buffer, size); }

struct LocalNames {
  Mutex compute;  // serializes the first computation
  std::atomic<bool> ready{false};
  // Written under compute before ready is set, read without it once ready is.
  String short_name;
  String domain;
  String full;
  int (*source)(char*, size_t) GUARDED_BY(compute) = &system_host_name;
};

LocalNames& local_names() {
  static LocalNames* names = new LocalNames;
  return *names;
}

// Fills the local names once; on a failing source leaves them empty and unset.
LocalNames& computed_names() {
  LocalNames& names = local_names();
  if (names.ready.load(std::memory_order_acquire)) return names;
  LockGuard guard(names.compute);
  if (names.ready.load(std::memory_order_relaxed)) return names;
  char buffer[kNameMax + 1];
  if (names.source(buffer, sizeof buffer) != 0) {
    Dprintf(D_GENERAL, "gethostname failed, errno = %d\n", errno);
    return names;
  }
  buffer[kNameMax] = '\0';
  String lower = lowercase(buffer);
  size_t dot = lower.find('.');
  names.short_name = dot == String::npos ? lower : lower.substr(0, dot);
  names.domain = dot == String::npos ? String() : lower.substr(dot + 1);
  names.full = names.short_name.empty() ? String() : names.short_name + "." + names.domain;
  names.ready.store(true, std::memory_order_release);
  return names;
}

// Length of the part of s before its first '.'.
size_t short_length(const char* s) { return std::strcspn(s, "."); }

// ---- The host table -------------------------------------------------------------

struct NameEntry {
  HostRecord* record;
  // Records point straight into this buffer through canonical and aliases, so it must neither move
  // nor be freed while they are in use.
  char* name;  // owned, lowercase
};

struct AddressKey {
  int family;
  uint32_t address;  // network byte order
};

struct AddressEntry {
  HostRecord* record;
  // HostRecord::addresses holds pointers to this field, so an entry in the index must stay where
  // it is.
  uint32_t address;  // network byte order
  int family;
};

// short_name is the key the tree is ordered by and must not change once the bucket is inserted.
struct RecordBucket {
  String short_name;
  std::vector<HostRecord*> records;
};

struct NameTraits {
  using Record = NameEntry;
  using Key = const char*;
  static int compare(const NameEntry* record, const char* const& key) {
    return std::strcmp(record->name, key);
  }
  static uint64_t rank(const char* const& key) { return BTreeRank::text(key); }
  static uint64_t rank(const NameEntry* record) { return BTreeRank::text(record->name); }
};

uint64_t address_rank(int family, uint32_t address) {
  return (static_cast<uint64_t>(static_cast<uint16_t>(family)) << 32) | ntohl(address);
}

struct AddressTraits {
  using Record = AddressEntry;
  using Key = AddressKey;
  static int compare(const AddressEntry* record, const AddressKey& key) {
    uint64_t a = address_rank(record->family, record->address);
    uint64_t b = address_rank(key.family, key.address);
    return a < b ? -1 : a > b ? 1 : 0;
  }
  static uint64_t rank(const AddressKey& key) { return address_rank(key.family, key.address); }
  static uint64_t rank(const AddressEntry* record) {
    return address_rank(record->family, record->address);
  }
  // compare works on the same packed numbers as rank, so equal ranks always mean equal keys here.
  static constexpr bool exactRank = true;
};

struct RecordTraits {
  using Record = RecordBucket;
  using Key = String;
  static int compare(const RecordBucket* record, const String& key) {
    return record->short_name.compare(key);
  }
};

class DefaultFactory : public HostFactory {
 public:
  HostRecord* new_host() override { return new HostRecord; }
};

// One client record and the address its address array points to.
struct ClientEntry {
  uint32_t address;  // network byte order
  std::shared_ptr<HostRecord> record;
};
using ClientList = std::list<ClientEntry>;

// The system's resolver: getaddrinfo and getnameinfo.
bool system_resolve_name(const char* name, HostAnswer& answer);
bool system_resolve_address(uint32_t address, HostAnswer& answer);

struct HostTable {
  Semaphore lock{1, 0};  // reached as host_table_lock()
  BTree<NameTraits> names GUARDED_BY(host_table_lock()){64};
  BTree<AddressTraits> addresses GUARDED_BY(host_table_lock()){64};
  BTree<RecordTraits> records GUARDED_BY(host_table_lock()){64};
  // Client records, most recently identified first, and the same by address.
  ClientList clients GUARDED_BY(host_table_lock());
  std::unordered_map<uint32_t, ClientList::iterator> client_index GUARDED_BY(host_table_lock());
  DefaultFactory default_factory;
  std::atomic<HostFactory*> factory{&default_factory};
  std::atomic<NameResolver> by_name{&system_resolve_name};
  std::atomic<AddressResolver> by_address{&system_resolve_address};
};

// Made at first use and never destroyed: records outlive every user.
HostTable& table() {
  // Initialization of a function-local static is thread-safe, so concurrent first callers get the
  // same table.
  static HostTable* t = new HostTable;
  return *t;
}

HostRecord* new_record() REQUIRES(host_table_lock()) {
  return table().factory.load(std::memory_order_acquire)->new_host();
}

NameEntry* find_name_entry(const char* lower) REQUIRES(host_table_lock()) {
  BTreeCursor<NameTraits> cursor(table().names);
  return cursor.find(lower);
}

NameEntry* add_name_entry(const String& lower, HostRecord* record) REQUIRES(host_table_lock()) {
  BTreeCursor<NameTraits> cursor(table().names);
  const char* key = lower.c_str();
  if (NameEntry* found = cursor.find(key)) {
    found->record = record;
    return found;
  }
  auto* entry = new NameEntry{record, new char[lower.length() + 1]};
  std::memcpy(entry->name, lower.c_str(), lower.length() + 1);
  if (cursor.insert(entry) != 0) {
    delete[] entry->name;
    delete entry;
    return nullptr;
  }
  return entry;
}

AddressEntry* find_address_entry(int family, uint32_t address) REQUIRES(host_table_lock()) {
  BTreeCursor<AddressTraits> cursor(table().addresses);
  return cursor.find(AddressKey{family, address});
}

AddressEntry* add_address_entry(int family, uint32_t address, HostRecord* record)
    REQUIRES(host_table_lock()) {
  BTreeCursor<AddressTraits> cursor(table().addresses);
  if (AddressEntry* found = cursor.find(AddressKey{family, address})) {
    found->record = record;
    return found;
  }
  auto* entry = new AddressEntry{record, address, family};
  if (cursor.insert(entry) != 0) {
    delete entry;
    return nullptr;
  }
  return entry;
}

// 0 when record name r and name n match component by component as far as both
// go; -1 otherwise. Not an ordering: only used to recognise the same host.
int match_record_name(const char* r, const char* n) {
  // "web1" matches "web1.example.com" because the loop ends when the shorter name runs out, while
  // "web1.a.com" and "web1.b.com" differ at the second component. An empty name matches
  // everything.
  if (std::strcmp(r, n) == 0) return 0;
  while (*r != '\0' && *n != '\0') {
    size_t lr = short_length(r), ln = short_length(n);
    if (lr != ln || std::memcmp(r, n, lr) != 0) return -1;
    r += lr;
    n += ln;
    if (*r == '.') ++r;
    if (*n == '.') ++n;
  }
  return 0;
}

void add_to_record_index(HostRecord* record) REQUIRES(host_table_lock()) {
  String first(record->name.c_str(), short_length(record->name.c_str()));
  BTreeCursor<RecordTraits> cursor(table().records);
  RecordBucket* bucket = cursor.find(first);
  if (bucket == nullptr) {
    bucket = new RecordBucket{first, {}};
    if (cursor.insert(bucket) != 0) {
      delete bucket;
      return;
    }
  }
  for (HostRecord* known : bucket->records)
    if (match_record_name(known->name.c_str(), record->name.c_str()) == 0) return;
  bucket->records.push_back(record);
}

bool system_resolve_name(const char* name, HostAnswer& answer) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  answer.canonical = result->ai_canonname != nullptr ? result->ai_canonname : name;
  for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    uint32_t ip = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    for (uint32_t known : answer.addresses) seen = seen || known == ip;
    if (!seen) answer.addresses.push_back(ip);
  }
  ::freeaddrinfo(result);
  return true;
}

bool system_resolve_address(uint32_t address, HostAnswer& answer) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0)
    return false;
  answer.canonical = host;
  answer.addresses.push_back(address);
  return true;
}

// Points the record's alias (or address) array at fresh index entries.
void set_aliases(HostRecord* record, const std::vector<String>& aliases)
    REQUIRES(host_table_lock()) {
  auto** array = new const char*[aliases.size() + 1];
  size_t n = 0;
  for (const String& alias : aliases)
    if (NameEntry* entry = add_name_entry(alias, record)) array[n++] = entry->name;
  array[n] = nullptr;
  delete[] record->aliases;
  record->aliases = array;
}

void set_addresses(HostRecord* record, const std::vector<uint32_t>& addresses)
    REQUIRES(host_table_lock()) {
  auto** array = new const uint32_t*[addresses.size() + 1];
  size_t n = 0;
  for (uint32_t ip : addresses)
    if (AddressEntry* entry = add_address_entry(record->address_type, ip, record))
      array[n++] = &entry->address;
  array[n] = nullptr;
  delete[] record->addresses;
  record->addresses = array;
}

// The installed resolver; called with no lock held.
bool resolve_name(const char* name, HostAnswer& answer) EXCLUDES(host_table_lock()) {
  return table().by_name.load(std::memory_order_acquire)(name, answer);
}
bool resolve_address(uint32_t address, HostAnswer& answer) EXCLUDES(host_table_lock()) {
  return table().by_address.load(std::memory_order_acquire)(address, answer);
}

HostRecord* build_record(HostAnswer& answer) REQUIRES(host_table_lock()) {
  for (uint32_t ip : answer.addresses)
    if (AddressEntry* known = find_address_entry(AF_INET, ip)) return known->record;
  String canonical = lowercase(answer.canonical.c_str());
  for (String& alias : answer.aliases) alias = lowercase(alias.c_str());
  HostRecord* record = nullptr;
  if (NameEntry* entry = find_name_entry(canonical.c_str())) record = entry->record;
  for (const String& alias : answer.aliases)
    if (NameEntry* entry = find_name_entry(alias.c_str())) record = entry->record;
  if (record == nullptr) record = new_record();
  record->address_type = AF_INET;
  record->address_length = 4;
  if (!answer.addresses.empty()) set_addresses(record, answer.addresses);
  if (NameEntry* entry = add_name_entry(canonical, record)) {
    record->canonical = entry->name;
    record->name = entry->name;
  }
  if (!answer.aliases.empty()) set_aliases(record, answer.aliases);
  add_to_record_index(record);
  record->resolved();
  return record;
}

// True when lower is this machine's own name (short or qualified).
bool names_this_machine(const String& lower) {
  String full = computed_names().full;
  return !full.empty() && same_host(lower.c_str(), full.c_str()) == 0;
}

// A machine whose own name does not resolve is common (a container, a laptop off
// its network) and harmless for clients: one notice per process, saying so, instead
// of a failure line at every start and every lookup of a variant of the name.
void notice_unresolved_own_name(const char* name) {
  static std::atomic<bool> noticed{false};
  if (noticed.exchange(true, std::memory_order_relaxed)) return;
  Dprintf(D_GENERAL,
          "Notice: this machine's name %s does not resolve (Cannot gethostbyname %s). Clients "
          "of the local socket and of TCP are served as usual; only a peer or sync-site that "
          "names this machine by that name is not found (add the name to /etc/hosts to "
          "resolve it).\n",
          name, name);
}

}  // namespace

// ---- Public interface -----------------------------------------------------------

bool is_inet_address(const char* text) { return parse_inet(text, nullptr); }

bool inet_address_value(const char* text, uint32_t* address) { return parse_inet(text, address); }

String local_host_name() { return computed_names().short_name; }
String local_domain() { return computed_names().domain; }
String full_host_name() { return computed_names().full; }

// With the domain "example.com", "web1" becomes "web1.example.com". Null counts as the empty name
// and gives a dot followed by the domain.
String qualify(const char* name) {
  String cut = name == nullptr ? String() : String(name, std::min(std::strlen(name), kNameMax));
  if (cut.find('.') != String::npos) return cut;
  return cut + "." + local_domain();
}

// Not transitive: "web1" matches both "web1.a.com" and "web1.b.com", yet those two differ from
// each other. It therefore cannot serve as a sort order or a key comparison.
int same_host(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  if (std::strchr(a, '.') == nullptr || std::strchr(b, '.') == nullptr) {
    size_t la = short_length(a), lb = short_length(b);
    if (la != lb) return la < lb ? -1 : 1;
    return std::memcmp(a, b, la);
  }
  return std::strcmp(a, b);
}

int is_local_host(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  if (std::strcmp(name, "localhost") == 0 || std::strcmp(name, "loopback") == 0) return 1;
  // The constants have no dot, so only the first component counts and "localhost.localdomain" is
  // local too.
  if (same_host(name, "localhost") == 0 || same_host(name, "loopback") == 0) return 1;
  String full = full_host_name();
  // Without the check for empty, a name such as ".example" would match when the host name is
  // unavailable, as both first components are empty.
  return !full.empty() && same_host(name, full.c_str()) == 0 ? 1 : 0;
}

bool is_local_address(uint32_t address) {
  uint32_t host_order = ntohl(address);
  if ((host_order >> 24) == 127 || host_order == 0) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next)
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET)
      found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == address;
  ::freeifaddrs(list);
  return found;
}

void set_host_name_source(int (*source)(char* buffer, size_t size)) {
  LocalNames& names = local_names();
  LockGuard guard(names.compute);
  names.source = source != nullptr ? source : &system_host_name;
  names.ready.store(false, std::memory_order_release);
  names.short_name.clear();
  names.domain.clear();
  names.full.clear();
}

HostRecord::HostRecord() = default;
// Frees the arrays only; the names and addresses they point to belong to the index entries.
HostRecord::~HostRecord() {
  delete[] aliases;
  delete[] addresses;
}
void HostRecord::resolved() {}

void set_host_factory(HostFactory* factory) {
  HostTable& t = table();
  t.factory.store(factory != nullptr ? factory : &t.default_factory, std::memory_order_release);
}

Semaphore& host_table_lock() { return table().lock; }

namespace {

// lookup_host by name: the table first, the resolver without the lock, then the
// table again (another thread may have added the name meanwhile).
HostRecord* lookup_by_name(const char* name) EXCLUDES(host_table_lock()) {
  String lower = lowercase(name);
  {
    ExclusiveLock hold(host_table_lock());
    if (NameEntry* entry = find_name_entry(lower.c_str())) return entry->record;
  }
  HostAnswer answer;
  bool resolved = resolve_name(lower.c_str(), answer);
  ExclusiveLock hold(host_table_lock());
  HostRecord* record = nullptr;
  if (resolved) {
    record = build_record(answer);
  } else if (names_this_machine(lower)) {
    notice_unresolved_own_name(name != nullptr ? name : "");
  } else {
    if (NameEntry* entry = find_name_entry(lower.c_str())) return entry->record;
    Dprintf(D_GENERAL, "Cannot gethostbyname %s\n", name != nullptr ? name : "");
  }
  if (NameEntry* entry = find_name_entry(lower.c_str())) return entry->record;
  bool fresh = record == nullptr;
  if (fresh) record = new_record();
  NameEntry* entry = add_name_entry(lower, record);
  if (fresh && entry != nullptr) {
    record->canonical = entry->name;
    record->name = entry->name;
  }
  return record;
}

HostRecord* lookup_by_address(uint32_t address) EXCLUDES(host_table_lock()) {
  {
    ExclusiveLock hold(host_table_lock());
    if (AddressEntry* entry = find_address_entry(AF_INET, address)) return entry->record;
  }
  HostAnswer answer;
  if (!resolve_address(address, answer)) return nullptr;
  ExclusiveLock hold(host_table_lock());
  return build_record(answer);
}

// The host of a client address already known: a host of the table, or a client
// record (which becomes the most recently identified).
bool find_client(uint32_t address, HostRecord*& record, std::shared_ptr<HostRecord>& held)
    REQUIRES(host_table_lock()) {
  HostTable& t = table();
  if (AddressEntry* entry = find_address_entry(AF_INET, address)) {
    record = entry->record;
    return true;
  }
  auto found = t.client_index.find(address);
  if (found == t.client_index.end()) return false;
  t.clients.splice(t.clients.begin(), t.clients, found->second);
  held = found->second->record;
  record = held.get();
  return true;
}

// A new client record named `name` (lowercase) for address, first in the client
// table; the least recently identified records beyond the limit leave the table.
HostRecord* add_client(uint32_t address, const String& name, bool resolved,
                       std::shared_ptr<HostRecord>& held) REQUIRES(host_table_lock()) {
  HostTable& t = table();
  HostRecord* record = new_record();
  if (record == nullptr) record = new HostRecord;
  auto* stored = new uint32_t(address);
  held = std::shared_ptr<HostRecord>(record, [stored](HostRecord* r) {
    delete r;
    delete stored;
  });
  record->name = name;
  record->canonical = record->name.c_str();
  record->address_type = AF_INET;
  record->address_length = 4;
  record->addresses = new const uint32_t* [2] { stored, nullptr };
  if (resolved) record->resolved();
  t.clients.push_front(ClientEntry{address, held});
  t.client_index[address] = t.clients.begin();
  while (t.clients.size() > static_cast<size_t>(kClientHostLimit)) {
    t.client_index.erase(t.clients.back().address);
    t.clients.pop_back();  // the record goes with its last holder
  }
  return record;
}

}  // namespace

void set_resolver(NameResolver by_name, AddressResolver by_address) {
  HostTable& t = table();
  t.by_name.store(by_name != nullptr ? by_name : &system_resolve_name, std::memory_order_release);
  t.by_address.store(by_address != nullptr ? by_address : &system_resolve_address,
                     std::memory_order_release);
}

HostRecord* lookup_host(const char* text) {
  uint32_t address = 0;
  if (inet_address_value(text, &address)) return lookup_by_address(address);
  return lookup_by_name(text);
}

ClientHost identify_client(uint32_t address) {
  ClientHost client;
  {
    ExclusiveLock hold(host_table_lock());
    if (find_client(address, client.record_, client.held_)) return client;
  }
  HostAnswer answer;
  bool resolved = resolve_address(address, answer) && !answer.canonical.empty();
  String name;
  if (resolved) {
    name = lowercase(answer.canonical.c_str());
  } else {
    char text[INET_ADDRSTRLEN] = "";
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    name = text;
  }
  ExclusiveLock hold(host_table_lock());
  if (find_client(address, client.record_, client.held_)) return client;
  client.record_ = add_client(address, name, resolved, client.held_);
  return client;
}

int client_host_count() {
  ExclusiveLock hold(host_table_lock());
  return static_cast<int>(table().clients.size());
}

HostRecord* find_name(const char* name) {
  // Uses the same lowercasing and cut as lookup_name, so the key matches what was stored.
  String lower = lowercase(name);
  NameEntry* entry = find_name_entry(lower.c_str());
  return entry != nullptr ? entry->record : nullptr;
}

HostRecord* find_address(int family, uint32_t address) {
  AddressEntry* entry = find_address_entry(family, address);
  return entry != nullptr ? entry->record : nullptr;
}

}  // namespace corvane

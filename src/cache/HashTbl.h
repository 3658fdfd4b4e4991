// DependencyTable: which items depend on which named records.
//
// A record is a text name chosen by clients; an item may depend on any number of
// records and a record may have any number of dependent items. Each tie between an
// item and a record is one DepLink that sits in two lists at once: the item's list
// of record names (newest first, singly linked from CacheItem::DepsSlot) and the
// record's list of dependent items (newest first, doubly linked, so that purging an
// item unlinks each of its ties at once). A RecordEntry exists only while it has at
// least one dependent; entries live in 100 buckets chosen by RecordBucket and are
// never rehashed.
//
// Invariant: an item is among a record's dependents exactly when that record is in
// the item's list, and a record occurs at most once in an item's list. The table's
// item pointers are not counted references: every purge detaches its item first.
//
// Ownership: the table owns its entries and links; it never owns items.
// Thread safety: none of its own; the owning cache's indexLock guards the table and
// every item's list (RecordBucket is a pure function).
#pragma once

#include <atomic>

#include "util/String.h"

namespace corvane {

class CacheItem;
struct RecordEntry;

// One tie between an item and a record it depends on.
struct DepLink {
  CacheItem* item;
  RecordEntry* record;
  DepLink* nextName;  // next (older) name of the same item
  DepLink* prevDep;   // previous (newer) dependent of the same record
  DepLink* nextDep;   // next (older) dependent of the same record
};

// One record with at least one dependent item.
struct RecordEntry {
  String name;                    // private copy of the record name
  int count = 0;                  // number of dependents
  DepLink* dependents = nullptr;  // newest first
  RecordEntry* next = nullptr;    // next entry of the same bucket
};

// The bucket of a record name: with m = 1 and sum = 0, for each byte b (unsigned)
// sum += m * b and m = (m * 256) % 100000, sum wrapping as an unsigned 32-bit value;
// the bucket is sum % 100.
int RecordBucket(const char* name);

class DependencyTable {
 public:
  static constexpr int Buckets = 100;

  DependencyTable();
  ~DependencyTable();  // destroys every entry and link left
  DependencyTable(const DependencyTable&) = delete;
  DependencyTable& operator=(const DependencyTable&) = delete;

  // The entry of `name` in `bucket` (RecordBucket(name)), or null.
  RecordEntry* Find(const char* name, int bucket) const;

  // Ties item to record `name`: false (nothing changes) when the tie exists already
  // or the item has no name list (it was made before the cache had hashing).
  bool Add(CacheItem& item, const char* name);
  // Unties item from record `name`: false when there was no such tie. An entry left
  // without dependents is destroyed.
  bool Remove(CacheItem& item, const char* name);
  // Unties item from every record except `except` (may be null), destroying entries
  // left without dependents, and empties the item's list. The link to `except`, if
  // any, is left in that record's dependents (the caller drops it).
  void Detach(CacheItem& item, const RecordEntry* except);
  // Unlinks `entry` from its bucket and destroys it with its remaining links (their
  // items must already have dropped them from their own lists).
  void DestroyEntry(RecordEntry* entry);

  // Number of entries (for tests and statistics).
  int EntryCount() const { return entries_; }
  // Bytes of the record names the entries hold (each name once, however many
  // items depend on it). Changed with the entries; read without the lock.
  long long NameBytes() const { return nameBytes_.load(std::memory_order_relaxed); }

 private:
  void UnlinkDependent(DepLink* link);  // from its record; destroys an emptied entry
  // One writer at a time (the cache's indexLock): a plain load and store.
  void AddNameBytes(long long n) {
    nameBytes_.store(nameBytes_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  RecordEntry* buckets_[Buckets];
  int entries_ = 0;
  std::atomic<long long> nameBytes_{0};
};

}  // namespace corvane

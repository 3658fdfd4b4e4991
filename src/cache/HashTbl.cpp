/*
 * Keeps the ties between cache items and named records consistent from both ends. Add finds the
 * record through its hash bucket, creating the entry on first use, while Remove and Detach start
 * from the item's own list. Both of these hand a tie to UnlinkDependent, which takes it off the
 * record's side and passes an entry whose count reaches zero to DestroyEntry.
 */
#include "cache/HashTbl.h"

#include <cstdint>
#include <cstring>

#include "cache/CacheItem.h"

namespace corvane {

// Null is read as an empty string. For "ab" the sum is 97 * 1 + 98 * 256 = 25185, so the bucket is
// 85.
int RecordBucket(const char* name) {
  uint32_t sum = 0;
  uint32_t m = 1;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name ? name : ""); *p; ++p) {
    sum += m * *p;
    m = (m * 256) % 100000;
  }
  return static_cast<int>(sum % 100);
}

DependencyTable::DependencyTable() {
  for (RecordEntry*& head : buckets_) head = nullptr;
}

DependencyTable::~DependencyTable() {
  for (RecordEntry*& head : buckets_) {
    while (RecordEntry* entry = head) {
      head = entry->next;
      for (DepLink* link = entry->dependents; link;) {
        DepLink* next = link->nextDep;
        delete link;
        link = next;
      }
      delete entry;
    }
  }
}

RecordEntry* DependencyTable::Find(const char* name, int bucket) const {
  for (RecordEntry* entry = buckets_[bucket]; entry; entry = entry->next)
    if (entry->name == name) return entry;
  return nullptr;
}

bool DependencyTable::Add(CacheItem& item, const char* name) {
  DepLink** names = item.DepsSlot();
  if (!names) return false;
  // Checking for a duplicate before touching the buckets means a refused call never leaves behind
  // an entry without dependents.
  for (DepLink* link = *names; link; link = link->nextName)
    if (link->record->name == name) return false;
  int bucket = RecordBucket(name);
  RecordEntry* entry = Find(name, bucket);
  if (!entry) {
    entry = new RecordEntry;
    entry->name = name;
    entry->next = buckets_[bucket];
    buckets_[bucket] = entry;
    ++entries_;
    AddNameBytes(static_cast<long long>(entry->name.length()));
  }
  DepLink* link = new DepLink{&item, entry, *names, nullptr, entry->dependents};
  if (entry->dependents) entry->dependents->prevDep = link;
  entry->dependents = link;
  ++entry->count;
  *names = link;
  return true;
}

// The caller must already have taken the link off the item's list, since only the record's side is
// repaired here. The link is freed, and perhaps its entry too, so neither may be used afterwards.
void DependencyTable::UnlinkDependent(DepLink* link) {
  RecordEntry* entry = link->record;
  if (link->prevDep)
    link->prevDep->nextDep = link->nextDep;
  else
    entry->dependents = link->nextDep;
  if (link->nextDep) link->nextDep->prevDep = link->prevDep;
  delete link;
  if (--entry->count == 0) DestroyEntry(entry);
}

bool DependencyTable::Remove(CacheItem& item, const char* name) {
  DepLink** names = item.DepsSlot();
  if (!names) return false;
  for (DepLink** at = names; *at; at = &(*at)->nextName) {
    DepLink* link = *at;
    if (link->record->name == name) {
      *at = link->nextName;
      UnlinkDependent(link);
      return true;
    }
  }
  return false;
}

void DependencyTable::Detach(CacheItem& item, const RecordEntry* except) {
  DepLink** names = item.DepsSlot();
  if (!names) return;
  DepLink* link = *names;
  *names = nullptr;
  while (link) {
    // Saved first because UnlinkDependent deletes the link.
    DepLink* next = link->nextName;
    if (link->record != except) UnlinkDependent(link);
    link = next;
  }
}

void DependencyTable::DestroyEntry(RecordEntry* entry) {
  int bucket = RecordBucket(entry->name.c_str());
  for (RecordEntry** at = &buckets_[bucket]; *at; at = &(*at)->next) {
    if (*at == entry) {
      *at = entry->next;
      break;
    }
  }
  for (DepLink* link = entry->dependents; link;) {
    DepLink* next = link->nextDep;
    delete link;
    link = next;
  }
  // Takes back exactly what Add counted, while the entry's name still exists.
  AddNameBytes(-static_cast<long long>(entry->name.length()));
  delete entry;
  --entries_;
}

}  // namespace corvane

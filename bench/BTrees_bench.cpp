// The ordered index against std::map: find, insert and remove of int keys and
// of 16-byte ByteString keys (the cache's key order), at 10^4 and 10^6 records.
// Records live outside both containers; the map holds key -> record pointer as
// the tree holds record pointers, so both do the same job.
//
//   Find*:   look up every record once, in random order.
//   Insert*: insert every record, in random order, into an empty container.
//   Remove*: remove every record, in random order, from a full container.
//   Load/*:  insert 10^6 int records into an empty tree in random order, in
//            ascending order, and ascending in 32 ranges at once (the ranges
//            taking turns at random, as sessions storing ranges of their own);
//            node_bytes_per_record is what the tree's nodes then take.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "btree/BTrees.h"
#include "util/ByteString.h"

using namespace corvane;

namespace {

// Each benchmark takes a cached Data set, fills a BTree or a std::map from its buildOrder, then
// looks up or removes by its useOrder. The traits give the tree its comparison and ranks, while
// the map orders by the key type itself. Both containers hold only pointers to the records, so a
// Data set must outlive every container built from it, which the static caches ensure.
struct IntRecord {
  int key;
};

struct IntTraits {
  using Record = IntRecord;
  using Key = int;
  static int compare(const IntRecord* r, const int& key) {
    return r->key < key ? -1 : r->key > key;
  }
  static uint64_t rank(const int& key) { return BTreeRank::integer(key); }
  static uint64_t rank(const IntRecord* r) { return BTreeRank::integer(r->key); }
  static constexpr bool exactRank = true;
};

struct KeyRecord {
  ByteString key;
};

struct KeyTraits {
  using Record = KeyRecord;
  using Key = ByteString;
  static int compare(const KeyRecord* r, const ByteString& key) { return r->key.compare(key); }
  // The rank holds the length and the first seven bytes: two 16-byte keys that differ only from
  // the eighth byte on tie, and compare decides. That is why these traits do not claim an exact
  // rank.
  static uint64_t rank(const ByteString& key) { return BTreeRank::bytes(key.data(), key.length()); }
  static uint64_t rank(const KeyRecord* r) { return rank(r->key); }
};

// N distinct records and two random orders of them (one to build, one to use).
template <class Record>
struct Data {
  std::vector<Record> records;
  // Both orders point into records, which must not grow or be copied elsewhere once they are
  // filled.
  std::vector<const Record*> buildOrder;
  std::vector<const Record*> useOrder;
};

// The fixed seed repeats the same sequence in each run, but all data sets draw from this one
// engine, so their contents also depend on which is built first.
std::mt19937_64& rng() {
  static std::mt19937_64 engine(7175);
  return engine;
}

template <class Record>
void shuffleOrders(Data<Record>& d) {
  for (const Record& r : d.records) d.buildOrder.push_back(&r);
  d.useOrder = d.buildOrder;
  std::shuffle(d.buildOrder.begin(), d.buildOrder.end(), rng());
  std::shuffle(d.useOrder.begin(), d.useOrder.end(), rng());
}

// Builds the set for n on first use and keeps it until the process ends, so repeated calls of a
// benchmark reuse it. The returned reference stays valid as the map grows because the set is on
// the heap.
const Data<IntRecord>& intData(int n) {
  static std::map<int, std::unique_ptr<Data<IntRecord>>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<Data<IntRecord>>();
    // Distinct keys spread over the int range.
    std::vector<int> keys(n);
    // Multiplying by an odd number modulo 2^32 maps distinct indexes to distinct keys: 0 gives 0,
    // 1 gives -1640531535, 2 gives 1013904226.
    for (int i = 0; i < n; ++i) keys[i] = static_cast<int>(uint32_t(i) * 2654435761u);
    for (int k : keys) slot->records.push_back({k});
    shuffleOrders(*slot);
  }
  return *slot;
}

const Data<KeyRecord>& keyData(int n) {
  static std::map<int, std::unique_ptr<Data<KeyRecord>>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<Data<KeyRecord>>();
    slot->records.reserve(n);
    // 16-byte keys: a random 8-byte prefix and the distinct index.
    for (int i = 0; i < n; ++i) {
      unsigned char bytes[16];
      uint64_t high = rng()();
      // The odd multiplier keeps the low halves distinct modulo 2^64, so keys differ even if two
      // random prefixes coincide.
      uint64_t low = uint64_t(i) * 0x9E3779B97F4A7C15ull;
      for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(high >> (8 * b));
      for (int b = 0; b < 8; ++b) bytes[8 + b] = static_cast<unsigned char>(low >> (8 * b));
      slot->records.push_back({ByteString(bytes, 16)});
    }
    shuffleOrders(*slot);
  }
  return *slot;
}

// An insertion uses the position left by a find that missed, and then uses it up, so every record
// needs its own find first. A duplicate key would be found, and its insertion refused.
template <class Traits>
void fillTree(BTree<Traits>& tree, const Data<typename Traits::Record>& d) {
  BTreeCursor<Traits> cursor(tree);
  for (auto* r : d.buildOrder) {
    cursor.find(r->key);
    cursor.insert(const_cast<typename Traits::Record*>(r));
  }
}

template <class Map, class Record>
void fillMap(Map& map, const Data<Record>& d) {
  for (auto* r : d.buildOrder) map.emplace(r->key, r);
}

// The keys to look up, contiguous, so that reading the query costs the same
// for both containers.
template <class Record>
auto queriesOf(const Data<Record>& d) {
  std::vector<decltype(Record::key)> keys;
  keys.reserve(d.useOrder.size());
  for (auto* r : d.useOrder) keys.push_back(r->key);
  return keys;
}

// --- find ----------------------------------------------------------------------

template <class Traits, const Data<typename Traits::Record>& (*make)(int)>
void BM_TreeFind(benchmark::State& state) {
  const auto& d = make(static_cast<int>(state.range(0)));
  // At most 64 entries fit in a node; a full one splits into halves of 32 before taking the new
  // entry.
  BTree<Traits> tree(64);
  fillTree(tree, d);
  BTreeCursor<Traits> cursor(tree);
  auto queries = queriesOf(d);
  size_t i = 0;
  for (auto _ : state) {
    auto* r = cursor.find(queries[i]);
    benchmark::DoNotOptimize(r);
    // Wraps around because the library picks the iteration count, which can exceed the number of
    // queries.
    if (++i == queries.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Key, class Record, const Data<Record>& (*make)(int)>
void BM_MapFind(benchmark::State& state) {
  const auto& d = make(static_cast<int>(state.range(0)));
  std::map<Key, const Record*> map;
  fillMap(map, d);
  auto queries = queriesOf(d);
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(queries[i]);
    benchmark::DoNotOptimize(it);
    if (++i == queries.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// --- insert --------------------------------------------------------------------

template <class Traits, const Data<typename Traits::Record>& (*make)(int)>
void BM_TreeInsert(benchmark::State& state) {
  const auto& d = make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    BTree<Traits> tree(64);
    // The timed work is a find plus an insert per record, matching emplace, which also searches
    // before it links a node.
    fillTree(tree, d);
    benchmark::DoNotOptimize(tree.count());
    state.PauseTiming();
    // Frees the nodes off the clock; the destructor, which runs after timing resumes, then finds
    // an empty tree.
    tree.destroy();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * d.records.size());
}

template <class Key, class Record, const Data<Record>& (*make)(int)>
void BM_MapInsert(benchmark::State& state) {
  const auto& d = make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::map<Key, const Record*> map;
    fillMap(map, d);
    benchmark::DoNotOptimize(map.size());
    state.PauseTiming();
    // Cleared while paused for the same reason as the tree: the timed destructor has no nodes left
    // to free.
    map.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * d.records.size());
}

// --- remove --------------------------------------------------------------------

template <class Traits, const Data<typename Traits::Record>& (*make)(int)>
void BM_TreeRemove(benchmark::State& state) {
  const auto& d = make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    BTree<Traits> tree(64);
    fillTree(tree, d);
    BTreeCursor<Traits> cursor(tree);
    state.ResumeTiming();
    for (auto* r : d.useOrder) {
      // Removal needs a cursor standing on a record and leaves it standing on none, so each one
      // starts with a find. The find also brings the cursor up to date with the tree the last
      // removal changed.
      cursor.find(r->key);
      cursor.removeAtCursor();
    }
    benchmark::DoNotOptimize(tree.count());
  }
  state.SetItemsProcessed(state.iterations() * d.records.size());
}

template <class Key, class Record, const Data<Record>& (*make)(int)>
void BM_MapRemove(benchmark::State& state) {
  const auto& d = make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::map<Key, const Record*> map;
    fillMap(map, d);
    state.ResumeTiming();
    for (auto* r : d.useOrder) map.erase(r->key);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * d.records.size());
}

// --- load orders and the bytes the nodes take ------------------------------------

enum LoadOrder { Random = 0, Ascending = 1, Ranges = 2 };

const std::vector<IntRecord*>& loadOrder(int order) {
  static std::map<int, std::vector<IntRecord*>> orders;
  static std::vector<IntRecord> records;
  constexpr int n = 1000000, ranges = 32;
  if (records.empty()) {
    for (int i = 0; i < n; ++i) records.push_back({i});
  }
  auto& slot = orders[order];
  if (slot.empty()) {
    if (order == Ranges) {
      std::vector<int> next(ranges), open;
      for (int r = 0; r < ranges; ++r) next[r] = r * (n / ranges), open.push_back(r);
      while (!open.empty()) {
        size_t at = rng()() % open.size();
        int r = open[at];
        slot.push_back(&records[next[r]]);
        if (++next[r] == (r + 1) * (n / ranges)) {
          open[at] = open.back();
          open.pop_back();
        }
      }
    } else {
      for (IntRecord& r : records) slot.push_back(&r);
      if (order == Random) std::shuffle(slot.begin(), slot.end(), rng());
    }
  }
  return slot;
}

void BM_TreeLoad(benchmark::State& state) {
  const auto& order = loadOrder(static_cast<int>(state.range(0)));
  double bytes = 0;
  for (auto _ : state) {
    BTree<IntTraits> tree(64);
    BTreeCursor<IntTraits> cursor(tree);
    for (IntRecord* r : order) {
      cursor.find(r->key);
      cursor.insert(r);
    }
    state.PauseTiming();
    struct Sum {
      int height;
      int order;
      double bytes;
    } sum{tree.height(), tree.order(), 0};
    tree.base().walk(
        [](const BTreeNodeView& v, void* c) {
          Sum& s = *static_cast<Sum*>(c);
          // A node's block: a 16-byte header, ranks and records, and child
          // pointers above the leaves (the root entry is counted as one).
          if (v.level > 0) s.bytes += 16 + s.order * (v.level < s.height ? 24 : 16);
        },
        &sum);
    bytes = sum.bytes / static_cast<double>(order.size());
    tree.destroy();
    state.ResumeTiming();
  }
  state.counters["node_bytes_per_record"] = bytes;
  state.SetItemsProcessed(state.iterations() * order.size());
}

#define SIZES Arg(10000)->Arg(1000000)

BENCHMARK(BM_TreeFind<IntTraits, intData>)->Name("Find/Int/BTree")->SIZES;
BENCHMARK(BM_MapFind<int, IntRecord, intData>)->Name("Find/Int/map")->SIZES;
BENCHMARK(BM_TreeFind<KeyTraits, keyData>)->Name("Find/ByteString/BTree")->SIZES;
BENCHMARK(BM_MapFind<ByteString, KeyRecord, keyData>)->Name("Find/ByteString/map")->SIZES;

BENCHMARK(BM_TreeInsert<IntTraits, intData>)
    ->Name("Insert/Int/BTree")
    ->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert<int, IntRecord, intData>)
    ->Name("Insert/Int/map")
    ->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeInsert<KeyTraits, keyData>)
    ->Name("Insert/ByteString/BTree")
    ->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert<ByteString, KeyRecord, keyData>)
    ->Name("Insert/ByteString/map")
    ->SIZES->Unit(benchmark::kMillisecond);

BENCHMARK(BM_TreeRemove<IntTraits, intData>)
    ->Name("Remove/Int/BTree")
    ->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapRemove<int, IntRecord, intData>)
    ->Name("Remove/Int/map")
    ->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeRemove<KeyTraits, keyData>)
    ->Name("Remove/ByteString/BTree")
    ->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapRemove<ByteString, KeyRecord, keyData>)
    ->Name("Remove/ByteString/map")
    ->SIZES->Unit(benchmark::kMillisecond);

BENCHMARK(BM_TreeLoad)
    ->Name("Load/Int/BTree")
    ->ArgName("order")
    ->Arg(Random)
    ->Arg(Ascending)
    ->Arg(Ranges)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

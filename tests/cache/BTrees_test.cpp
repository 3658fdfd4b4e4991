// The ordered index against std::map, with a structural checker run after every
// change of the randomized sequences, and the edge cases of splits, separators,
// folding and cursor misuse.
#include "btree/BTrees.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "support/FailingNodeAllocation.h"
#include "util/ByteString.h"

using namespace corvane;

namespace {

// --- records and traits ----------------------------------------------------

struct IntRecord {
  int key;
};

int compareInt(const IntRecord* r, const int& key) { return r->key < key ? -1 : r->key > key; }

struct IntExact {
  using Record = IntRecord;
  using Key = int;
  static int compare(const IntRecord* r, const int& key) { return compareInt(r, key); }
  static uint64_t rank(const int& key) { return BTreeRank::integer(key); }
  static uint64_t rank(const IntRecord* r) { return BTreeRank::integer(r->key); }
  static constexpr bool exactRank = true;
};

// Ranks shared by runs of 8 keys: finds must resolve ties by the comparison.
struct IntCoarse {
  using Record = IntRecord;
  using Key = int;
  static int compare(const IntRecord* r, const int& key) { return compareInt(r, key); }
  static uint64_t rank(const int& key) { return BTreeRank::integer(key >> 3); }
  static uint64_t rank(const IntRecord* r) { return BTreeRank::integer(r->key >> 3); }
};

struct IntPlain {
  using Record = IntRecord;
  using Key = int;
  static int compare(const IntRecord* r, const int& key) { return compareInt(r, key); }
};

struct KeyRecord {
  ByteString key;
};

struct BytesKey {
  using Record = KeyRecord;
  using Key = ByteString;
  static int compare(const KeyRecord* r, const ByteString& key) { return r->key.compare(key); }
  static uint64_t rank(const ByteString& key) { return BTreeRank::bytes(key.data(), key.length()); }
  static uint64_t rank(const KeyRecord* r) { return rank(r->key); }
};

// --- structural checker ----------------------------------------------------

template <class Traits>
struct Shape {
  int height = 0;
  std::vector<std::vector<int>> counts;  // per level, node entry counts in walk order
  std::vector<const typename Traits::Record*> leaves;
  std::string fault;
};

// Walks the tree and checks what the walk can see: node sizes, separators equal
// to the first record below them, ranks equal to their records' ranks. Leaf
// records are collected for the caller to compare with its model.
template <class Traits>
Shape<Traits> inspect(const BTree<Traits>& tree) {
  using Record = typename Traits::Record;
  Shape<Traits> shape;
  shape.height = tree.height();
  shape.counts.resize(tree.height() < 0 ? 0 : tree.height() + 1);
  struct Ctx {
    Shape<Traits>* shape;
    const BTree<Traits>* tree;
  } ctx{&shape, &tree};
  tree.base().walk(
      [](const BTreeNodeView& v, void* c) {
        Ctx& x = *static_cast<Ctx*>(c);
        Shape<Traits>& s = *x.shape;
        auto fail = [&](const std::string& what) {
          if (s.fault.empty()) s.fault = "level " + std::to_string(v.level) + ": " + what;
        };
        s.counts[v.level].push_back(v.count);
        int cap = v.level == 0 ? 1 : x.tree->order();
        if (v.count < 1 || v.count > cap) fail("entry count " + std::to_string(v.count));
        if (v.level == 1 && v.count < 2) fail("top node of one entry");
        if (v.level > 0 && (v.separator != v.records[0] || v.separatorRank != v.ranks[0])) {
          fail("separator is not the first record of its child");
        }
        for (int i = 0; i < v.count; ++i) {
          if (v.ranks[i] != BTree<Traits>::rankOf(static_cast<const Record*>(v.records[i]))) {
            fail("rank out of date");
          }
          if (v.level == s.height) s.leaves.push_back(static_cast<const Record*>(v.records[i]));
        }
      },
      &ctx);
  if (static_cast<int>(shape.leaves.size()) != tree.count()) shape.fault = "record count";
  return shape;
}

// Checks the tree against the model: structure, then the leaves and first/next
// give exactly the model's records in order.
template <class Traits, class Model>
void expectMatches(BTree<Traits>& tree, const Model& model) {
  Shape<Traits> shape = inspect(tree);
  ASSERT_EQ(shape.fault, "");
  ASSERT_EQ(tree.count(), static_cast<int>(model.size()));
  ASSERT_EQ(shape.leaves.size(), model.size());
  size_t i = 0;
  for (const auto& entry : model) {
    if (shape.leaves[i] != entry.second) FAIL() << "leaf " << i << " out of order";
    ++i;
  }
  BTreeCursor<Traits> cursor(tree);
  i = 0;
  for (auto* r = cursor.first(); r != nullptr; r = cursor.next()) {
    if (i >= shape.leaves.size() || r != shape.leaves[i]) FAIL() << "next gave record " << i;
    ++i;
  }
  ASSERT_EQ(i, model.size());
}

// A deterministic generator that does not depend on the library's distributions.
struct Rng {
  std::mt19937 engine;
  explicit Rng(uint32_t seed) : engine(seed) {}
  int below(int n) { return static_cast<int>(engine() % static_cast<uint32_t>(n)); }
};

// --- randomized sequences against std::map ----------------------------------

// Grows the tree to about `peak` records and shrinks it to empty, `rounds`
// times, with finds, failed inserts and removals, and short next() walks from
// found and missing keys, checking the structure after every change.
template <class Traits>
void runRandomized(int order, uint32_t seed, int keySpace, int peak, int rounds) {
  BTree<Traits> tree(order);
  BTreeCursor<Traits> cursor(tree);
  std::deque<IntRecord> pool;
  std::map<int, IntRecord*> model;
  Rng rng(seed);
  // Small trees are checked after every change, large ones now and then.
  int changes = 0;
  auto check = [&] {
    ++changes;
    if (model.size() < 256 || changes % 64 == 0) expectMatches(tree, model);
  };
  for (int round = 0; round < rounds; ++round) {
    for (int growing = 1; growing >= 0; --growing) {
      int steps = 0;
      while (growing ? static_cast<int>(model.size()) < peak : !model.empty()) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + " step " +
                     std::to_string(steps));
        ++steps;
        int key = rng.below(keySpace) - keySpace / 2;
        int op = rng.below(10);
        auto it = model.find(key);
        IntRecord* found = cursor.find(key);
        ASSERT_EQ(found, it == model.end() ? nullptr : it->second);
        // Shrinking still inserts now and then at its start.
        bool insertNow = growing ? op < 6 : op == 0 && steps < peak;
        if (op == 9) {
          // Walk a few records on from the cursor.
          auto succ = it == model.end() ? model.upper_bound(key) : std::next(it);
          for (int k = 0; k < 5; ++k, ++succ) {
            IntRecord* r = cursor.next();
            ASSERT_EQ(r, succ == model.end() ? nullptr : succ->second);
            if (r == nullptr) break;
          }
        } else if (insertNow) {
          if (found != nullptr) {
            pool.push_back({key});
            ASSERT_EQ(cursor.insert(&pool.back()), -1) << "duplicate accepted";
          } else {
            pool.push_back({key});
            ASSERT_EQ(cursor.insert(&pool.back()), 0);
            model[key] = &pool.back();
            ASSERT_NO_FATAL_FAILURE(check());
          }
        } else if (found != nullptr) {
          ASSERT_EQ(cursor.removeAtCursor(), 0);
          model.erase(it);
          ASSERT_NO_FATAL_FAILURE(check());
        } else {
          ASSERT_EQ(cursor.removeAtCursor(), -1) << "removed at an insertion point";
        }
        if (!growing && rng.below(8) == 0 && !model.empty()) {
          // Remove through first(), as a clear does.
          ASSERT_EQ(cursor.first(), model.begin()->second);
          ASSERT_EQ(cursor.removeAtCursor(), 0);
          model.erase(model.begin());
          ASSERT_NO_FATAL_FAILURE(check());
        }
      }
    }
    ASSERT_EQ(tree.height(), -1);
    ASSERT_EQ(cursor.first(), nullptr);
  }
}

struct RandomCase {
  const char* name;
  int order;
  uint32_t seed;
  int keySpace;
  int peak;
  int rounds;
};

const RandomCase kRandomCases[] = {
    {"order3", 3, 12, 600, 250, 3},      {"order4", 4, 13, 1000, 400, 3},
    {"order5", 5, 14, 1000, 400, 2},     {"order8", 8, 15, 3000, 900, 2},
    {"order64", 64, 16, 20000, 3000, 1}, {"order128", 128, 17, 40000, 4000, 1},
};

class BTreeRandomized : public ::testing::TestWithParam<RandomCase> {};

TEST_P(BTreeRandomized, ExactRanksMatchMap) {
  const RandomCase& c = GetParam();
  runRandomized<IntExact>(c.order, c.seed, c.keySpace, c.peak, c.rounds);
}

TEST_P(BTreeRandomized, SharedRanksMatchMap) {
  const RandomCase& c = GetParam();
  runRandomized<IntCoarse>(c.order, c.seed + 100, c.keySpace, c.peak, c.rounds);
}

TEST_P(BTreeRandomized, ComparisonOnlyMatchesMap) {
  const RandomCase& c = GetParam();
  runRandomized<IntPlain>(c.order, c.seed + 200, c.keySpace, c.peak, c.rounds);
}

INSTANTIATE_TEST_SUITE_P(Orders, BTreeRandomized, ::testing::ValuesIn(kRandomCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Byte-string keys in key order: lengths 0 to 300 (ranks saturate at 255), many
// sharing long prefixes so that ranks tie and the comparison decides.
TEST(BTreeByteKeys, KeyOrderMatchesMap) {
  BTree<BytesKey> tree(5);
  BTreeCursor<BytesKey> cursor(tree);
  std::deque<KeyRecord> pool;
  std::map<ByteString, KeyRecord*> model;
  Rng rng(21);
  auto makeKey = [&] {
    static const int kLengths[] = {0, 1, 3, 7, 8, 16, 16, 16, 254, 255, 256, 300};
    int length = kLengths[rng.below(12)];
    std::string bytes(length, 'k');
    for (int i = length - 1; i >= 0 && i >= length - 2; --i) {
      bytes[i] = static_cast<char>(rng.below(3) == 0 ? 0xF0 + rng.below(4) : rng.below(4));
    }
    return ByteString(bytes.data(), length);
  };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    ByteString key = makeKey();
    auto it = model.find(key);
    KeyRecord* found = cursor.find(key);
    ASSERT_EQ(found, it == model.end() ? nullptr : it->second);
    if (found == nullptr && rng.below(3) != 0) {
      pool.push_back({key});
      ASSERT_EQ(cursor.insert(&pool.back()), 0);
      model[key] = &pool.back();
    } else if (found != nullptr && rng.below(3) == 0) {
      ASSERT_EQ(cursor.removeAtCursor(), 0);
      model.erase(it);
    } else {
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(expectMatches(tree, model));
  }
  EXPECT_GT(model.size(), 100u);
}

// --- shapes ------------------------------------------------------------------

struct IntTree {
  explicit IntTree(int order) : tree(order), cursor(tree) {}
  // Inserts keys in the order given; every one must be new.
  void insert(std::initializer_list<int> keys) {
    for (int k : keys) add(k);
  }
  void add(int k) {
    pool.push_back({k});
    ASSERT_EQ(cursor.find(k), nullptr);
    ASSERT_EQ(cursor.insert(&pool.back()), 0);
    model[k] = &pool.back();
  }
  void addRange(int from, int to) {
    for (int k = from; k < to; ++k) add(k);
  }
  void remove(int k) {
    ASSERT_NE(cursor.find(k), nullptr);
    ASSERT_EQ(cursor.removeAtCursor(), 0);
    model.erase(k);
  }
  Shape<IntExact> shape() { return inspect(tree); }

  BTree<IntExact> tree;
  BTreeCursor<IntExact> cursor;
  std::deque<IntRecord> pool;
  std::map<int, IntRecord*> model;
};

struct SplitCase {
  int order;
  int ascending;                         // records 0..ascending-1 inserted in order
  std::vector<std::vector<int>> counts;  // expected entry counts per level
};

TEST(BTreeShape, AscendingInsertsLeaveFullNodesAndStartANewOne) {
  const SplitCase cases[] = {
      {64, 64, {{1}, {64}}},
      {64, 65, {{1}, {2}, {64, 1}}},
      {128, 129, {{1}, {2}, {128, 1}}},
      {5, 6, {{1}, {2}, {5, 1}}},
      {4, 7, {{1}, {2}, {4, 3}}},
      {4, 17, {{1}, {2}, {4, 1}, {4, 4, 4, 4, 1}}},  // the top node split at its end too
      {3, 13, {{1}, {2}, {3, 2}, {3, 3, 3, 3, 1}}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order) + ", " + std::to_string(c.ascending));
    IntTree t(c.order);
    ASSERT_NO_FATAL_FAILURE(t.addRange(0, c.ascending));
    Shape<IntExact> s = t.shape();
    ASSERT_EQ(s.fault, "");
    EXPECT_EQ(s.counts, c.counts);
    EXPECT_EQ(t.tree.height(), static_cast<int>(c.counts.size()) - 1);
    ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
  }
}

// A split for an entry anywhere but past the node's end or in a run keeps
// order - order/2 entries; the new record joins the kept half when its position
// (the entry it goes after) lies there. Past the end, it starts the new node
// alone; in a run, it ends the node.
TEST(BTreeShape, SplitPutsTheNewRecordInTheHalfItsPositionFallsIn) {
  struct Case {
    std::initializer_list<int> keys;
    std::vector<int> leaves;
  };
  const Case cases[] = {
      {{0, 2, 4, 6, -1}, {3, 2}},  // position 0
      {{0, 2, 4, 6, 1}, {3, 2}},   // position 1
      {{0, 2, 4, 6, 3}, {3, 2}},   // position 2, the last kept entry
      {{0, 2, 4, 6, 5}, {2, 3}},   // position 3, the node's last entry goes after it
      {{0, 2, 4, 6, 7}, {4, 1}},   // position 4, past the end
      // Position 3 again, as the third insertion in a row each right after the
      // one before: the run ends the node, the entry behind it moves.
      {{10, 0, 1, 2, 3}, {4, 1}},
      {{0, 1, 2, 10, 3}, {2, 3}},  // the same keys, no run at position 3
  };
  for (const Case& c : cases) {
    IntTree t(4);
    ASSERT_NO_FATAL_FAILURE(t.insert(c.keys));
    Shape<IntExact> s = t.shape();
    ASSERT_EQ(s.fault, "");
    EXPECT_EQ(s.counts, (std::vector<std::vector<int>>{{1}, {2}, c.leaves})) << *(c.keys.end() - 1);
    ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
  }
}

// Loads that ascend, alone or in many ranges at once (sessions each storing a
// range of their own), leave the leaves full: every leaf but the last of each
// range is full, and no record is lost or out of order. Random inserts still
// split in the middle (the randomized cases above check their structure).
TEST(BTreeShape, AscendingRangesLeaveFullLeaves) {
  struct Case {
    int order;
    int ranges;  // interleaved ascending ranges, one record of each in turn
    int perRange;
    double minFill;  // least mean leaf fill, entries / order
  };
  const Case cases[] = {
      {64, 1, 20000, 0.99},
      {64, 32, 2000, 0.9},  // splits in the middle leave about 0.54
      {16, 7, 3000, 0.9},
      {5, 3, 500, 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order) + ", " + std::to_string(c.ranges) + " ranges");
    IntTree t(c.order);
    const int stride = c.perRange * 2;  // ranges apart, with room between them
    // The ranges advance in a random interleaving, as sessions do.
    Rng rng(static_cast<uint32_t>(c.order * 1000 + c.ranges));
    std::vector<int> next(c.ranges, 0), open;
    for (int r = 0; r < c.ranges; ++r) open.push_back(r);
    while (!open.empty()) {
      int at = rng.below(static_cast<int>(open.size()));
      int r = open[at];
      ASSERT_NO_FATAL_FAILURE(t.add(r * stride + next[r]));
      if (++next[r] == c.perRange) {
        open[at] = open.back();
        open.pop_back();
      }
    }
    ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
    for (int r = 0; r < c.ranges; ++r) {
      for (int k : {r * stride, r * stride + c.perRange / 2, r * stride + c.perRange - 1}) {
        ASSERT_NE(t.cursor.find(k), nullptr) << k;
        EXPECT_EQ(t.cursor.find(k)->key, k);
      }
    }
    Shape<IntExact> s = t.shape();
    const std::vector<int>& leaves = s.counts.back();
    double fill = double(t.tree.count()) / (double(leaves.size()) * c.order);
    EXPECT_GE(fill, c.minFill) << leaves.size() << " leaves";
    int notFull = 0;
    for (int n : leaves) notFull += n < c.order;
    // Each range ends in a leaf of its own; only the first leaves, where the
    // ranges began side by side, were split in the middle.
    EXPECT_LE(notFull, c.ranges == 1 ? 1 : 3 * c.ranges) << leaves.size() << " leaves";
  }
}

TEST(BTreeShape, OrdersBelowThreeAreRaisedToThree) {
  for (int order : {-1, 0, 1, 2}) EXPECT_EQ(BTree<IntExact>(order).order(), 3);
  EXPECT_EQ(BTree<IntExact>().order(), 64);
}

TEST(BTreeShape, OneRecordLivesInTheRootEntry) {
  IntTree t(64);
  EXPECT_EQ(t.tree.height(), -1);
  ASSERT_NO_FATAL_FAILURE(t.add(5));
  EXPECT_EQ(t.tree.height(), 0);
  EXPECT_EQ(t.cursor.next(), nullptr) << "a stale cursor must not walk";
  EXPECT_EQ(t.cursor.find(5), t.model[5]);
  EXPECT_EQ(t.cursor.next(), nullptr);
  // A miss before the only record: next gives that record.
  EXPECT_EQ(t.cursor.find(1), nullptr);
  EXPECT_EQ(t.cursor.next(), t.model[5]);
  for (int k : {1, 9}) {  // before and after the root record
    ASSERT_NO_FATAL_FAILURE(t.add(k));
    ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
    ASSERT_NO_FATAL_FAILURE(t.remove(k));
  }
}

TEST(BTreeShape, RemovingTheOnlyRecordEmptiesTheTree) {
  IntTree t(64);
  ASSERT_NO_FATAL_FAILURE(t.add(1));
  ASSERT_NO_FATAL_FAILURE(t.remove(1));
  EXPECT_EQ(t.tree.height(), -1);
  EXPECT_EQ(t.tree.count(), 0);
  EXPECT_EQ(t.cursor.first(), nullptr);
  EXPECT_EQ(t.cursor.removeAtCursor(), -1);
  ASSERT_NO_FATAL_FAILURE(t.add(2));  // the emptied tree takes records again
  ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
}

TEST(BTreeShape, RemovingTheFirstRecordOfALeafUpdatesItsAncestors) {
  IntTree t(4);
  ASSERT_NO_FATAL_FAILURE(t.addRange(0, 40));  // height 3 at order 4
  ASSERT_GE(t.tree.height(), 3);
  // The first record of each leaf heads some subtree: remove every leaf's first
  // record and find its successor, which became that leaf's first.
  Shape<IntExact> s = t.shape();
  std::vector<int> heads;
  size_t at = 0;
  for (int n : s.counts.back()) {
    if (n > 1) heads.push_back(s.leaves[at]->key);
    at += n;
  }
  for (int head : heads) {
    SCOPED_TRACE("head " + std::to_string(head));
    ASSERT_NO_FATAL_FAILURE(t.remove(head));
    ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
    EXPECT_EQ(t.cursor.find(head + 1), t.model[head + 1]);
    EXPECT_EQ(t.cursor.find(head), nullptr);
  }
}

TEST(BTreeShape, InsertingASmallerKeyFirstUpdatesEveryAncestor) {
  IntTree t(4);
  ASSERT_NO_FATAL_FAILURE(t.addRange(10, 50));
  ASSERT_NO_FATAL_FAILURE(t.insert({5, 0, -3}));
  ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
  EXPECT_EQ(t.cursor.first(), t.model[-3]);
  EXPECT_EQ(t.cursor.find(-3), t.model[-3]);
}

TEST(BTreeShape, EmptiedLeavesAreFreedAndTheTopFoldsIntoTheRootEntry) {
  IntTree t(4);
  ASSERT_NO_FATAL_FAILURE(t.addRange(0, 100));
  int tall = t.tree.height();
  // Remove from the middle outwards, so whole subtrees empty.
  for (int k = 20; k < 90; ++k) ASSERT_NO_FATAL_FAILURE(t.remove(k));
  ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
  for (int k = 0; k < 20; ++k) ASSERT_NO_FATAL_FAILURE(t.remove(k));
  ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
  for (int k = 90; k < 99; ++k) ASSERT_NO_FATAL_FAILURE(t.remove(k));
  EXPECT_LT(t.tree.height(), tall);
  EXPECT_EQ(t.tree.height(), 0) << "one record left: it is the root entry";
  ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
}

// --- the cursor ----------------------------------------------------------------

TEST(BTreeCursor, RefusesOperationsItIsNotPositionedFor) {
  IntTree t(4);
  IntRecord extra{1000};
  EXPECT_EQ(t.cursor.insert(&extra), -1) << "insert without a find";
  ASSERT_NO_FATAL_FAILURE(t.addRange(0, 30));
  EXPECT_EQ(t.cursor.insert(&extra), -1) << "insert twice after one find";
  ASSERT_NE(t.cursor.find(7), nullptr);
  EXPECT_EQ(t.cursor.insert(&extra), -1) << "insert at a record that was found";
  EXPECT_EQ(t.cursor.find(1000), nullptr);
  EXPECT_EQ(t.cursor.removeAtCursor(), -1) << "remove at an insertion point";
  ASSERT_NE(t.cursor.first(), nullptr);
  EXPECT_EQ(t.cursor.insert(&extra), -1) << "insert after first";
  ASSERT_NE(t.cursor.find(3), nullptr);
  ASSERT_EQ(t.cursor.removeAtCursor(), 0);
  t.model.erase(3);
  EXPECT_EQ(t.cursor.removeAtCursor(), -1) << "remove twice after one find";
  EXPECT_EQ(t.cursor.next(), nullptr) << "next after a removal";
  ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
}

TEST(BTreeCursor, IsStaleAfterAnotherCursorChangesTheTree) {
  IntTree t(4);
  ASSERT_NO_FATAL_FAILURE(t.addRange(0, 30));
  BTreeCursor<IntExact> other(t.tree);
  ASSERT_EQ(other.find(12), t.model[12]);
  IntRecord extra{100};
  ASSERT_EQ(other.find(100), nullptr);
  ASSERT_NO_FATAL_FAILURE(t.remove(29));  // same height, different nodes
  EXPECT_EQ(other.insert(&extra), -1);
  ASSERT_EQ(other.find(12), t.model[12]);
  ASSERT_NO_FATAL_FAILURE(t.add(200));
  EXPECT_EQ(other.removeAtCursor(), -1);
  EXPECT_EQ(other.next(), nullptr);
  ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
}

TEST(BTreeCursor, NextAfterAMissStartsAtTheSuccessor) {
  IntTree t(4);
  for (int k = 0; k < 60; k += 2) ASSERT_NO_FATAL_FAILURE(t.add(k));
  for (int probe : {-5, 1, 13, 27, 57, 59, 100}) {
    SCOPED_TRACE("probe " + std::to_string(probe));
    ASSERT_EQ(t.cursor.find(probe), nullptr);
    auto succ = t.model.upper_bound(probe);
    EXPECT_EQ(t.cursor.next(), succ == t.model.end() ? nullptr : succ->second);
  }
}

TEST(BTreeCursor, SeveralCursorsReadOneTreeIndependently) {
  IntTree t(4);
  ASSERT_NO_FATAL_FAILURE(t.addRange(0, 50));
  BTreeCursor<IntExact> a(t.tree), b(t.tree);
  ASSERT_EQ(a.find(10), t.model[10]);
  ASSERT_EQ(b.first(), t.model[0]);
  for (int k = 1; k < 5; ++k) {
    EXPECT_EQ(a.next(), t.model[10 + k]);
    EXPECT_EQ(b.next(), t.model[k]);
  }
}

TEST(BTreeCursor, FindWithAnotherComparison) {
  IntTree t(4);
  ASSERT_NO_FATAL_FAILURE(t.addRange(0, 40));
  // A comparison on another key type that agrees with the order.
  auto byTenth = [](const IntRecord* r, const double& key) {
    double v = r->key / 10.0;
    return v < key ? -1 : v > key ? 1 : 0;
  };
  EXPECT_EQ(t.cursor.find(2.5, byTenth), t.model[25]);
  EXPECT_EQ(t.cursor.find(2.55, byTenth), nullptr);
  EXPECT_EQ(t.cursor.next(), t.model[26]);
  // The position it leaves serves insert as any miss does.
  IntRecord between{-1};
  ASSERT_EQ(t.cursor.find(-0.1, byTenth), nullptr);
  ASSERT_EQ(t.cursor.insert(&between), 0);
  t.model[-1] = &between;
  ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
}

// --- allocation failure ----------------------------------------------------

// An insertion that splits every level up to the root needs one node per level
// and one more for the new top; whichever allocation fails, the tree is left as
// it was, and the same insertion succeeds later.
TEST(BTreeFailure, FailedNodeAllocationLeavesTheTreeUnchanged) {
  IntTree t(4);
  // Ascending inserts fill the rightmost node of every level now and then.
  int n = 0;
  while (true) {
    Shape<IntExact> s = t.shape();
    bool spineFull = s.counts.size() >= 4;
    for (size_t level = 1; spineFull && level < s.counts.size(); ++level) {
      spineFull = s.counts[level].back() == 4;
    }
    if (spineFull) break;
    ASSERT_NO_FATAL_FAILURE(t.add(n++));
    ASSERT_LT(n, 5000);
  }
  int height = t.tree.height();
  for (int failAt = 0; failAt <= height; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
    IntRecord probe{n};
    ASSERT_EQ(t.cursor.find(n), nullptr);
    failNodeAllocationAfter = failAt;
    int rc = t.cursor.insert(&probe);
    failNodeAllocationAfter = -1;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(t.tree.height(), height);
    ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
  }
  ASSERT_NO_FATAL_FAILURE(t.add(n));
  EXPECT_EQ(t.tree.height(), height + 1);
  ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
}

// --- replacement -------------------------------------------------------------

// A record replaced by another of the same key takes its place wherever the tree
// holds it (its leaf and, for the first record of a node, the separators above),
// without allocating: it works while every allocation fails.
TEST(BTreeReplace, EveryRecordIsReplacedInPlaceWithoutAllocating) {
  for (int n : {1, 2, 40}) {  // the root entry only; one top node; height 3 at order 4
    SCOPED_TRACE(std::to_string(n) + " records");
    IntTree t(4);
    ASSERT_NO_FATAL_FAILURE(t.addRange(0, n));
    int height = t.tree.height();
    std::deque<IntRecord> twins;
    failNodeAllocationAfter = 0;
    for (int k = 0; k < n; ++k) {
      twins.push_back({k});
      ASSERT_EQ(t.cursor.find(k), t.model[k]);
      EXPECT_EQ(t.cursor.replaceAtCursor(&twins.back()), 0) << k;
      t.model[k] = &twins.back();
    }
    failNodeAllocationAfter = -1;
    EXPECT_EQ(t.tree.height(), height);
    ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
    for (int k = 0; k < n; ++k) EXPECT_EQ(t.cursor.find(k), t.model[k]) << k;
  }
}

TEST(BTreeReplace, RefusesACursorOnNoRecordAndARecordOfAnotherKey) {
  IntTree t(4);
  IntRecord seven{7};
  EXPECT_EQ(t.cursor.replaceAtCursor(&seven), -1) << "empty tree";
  ASSERT_NO_FATAL_FAILURE(t.addRange(0, 30));
  EXPECT_EQ(t.cursor.find(100), nullptr);
  EXPECT_EQ(t.cursor.replaceAtCursor(&seven), -1) << "at an insertion point";
  ASSERT_NE(t.cursor.find(3), nullptr);
  EXPECT_EQ(t.cursor.replaceAtCursor(&seven), -1) << "a record of another key";
  BTreeCursor<IntExact> other(t.tree);
  ASSERT_EQ(other.find(7), t.model[7]);
  ASSERT_NO_FATAL_FAILURE(t.remove(29));
  EXPECT_EQ(other.replaceAtCursor(&seven), -1) << "a cursor the tree changed under";
  ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
}

TEST(BTreeFailure, DestroyFreesNodesAndLeavesRecords) {
  IntTree t(3);
  ASSERT_NO_FATAL_FAILURE(t.addRange(0, 200));
  t.tree.destroy();
  EXPECT_EQ(t.tree.count(), 0);
  EXPECT_EQ(t.tree.height(), -1);
  EXPECT_EQ(t.cursor.first(), nullptr);
  EXPECT_EQ(t.pool[17].key, 17);
  t.model.clear();
  ASSERT_NO_FATAL_FAILURE(t.addRange(0, 10));
  ASSERT_NO_FATAL_FAILURE(expectMatches(t.tree, t.model));
}

// --- ranks -------------------------------------------------------------------

TEST(BTreeRank, RanksNeverContradictKeyOrder) {
  // Pairs in key order; the rank of the first must not exceed the second's.
  std::vector<std::string> keys = {"",
                                   std::string(1, '\0'),
                                   "a",
                                   std::string(1, '\xff'),
                                   "ab",
                                   "abcdefg",
                                   "abcdefh",
                                   "abcdefgX",
                                   "abcdefgY",
                                   "abcdefh\x01",
                                   std::string(254, '\xff'),
                                   std::string(255, 'a'),
                                   std::string(255, 'b'),
                                   std::string(256, '\0'),
                                   std::string(1000, 'z')};
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    const std::string& a = keys[i];
    const std::string& b = keys[i + 1];
    ASSERT_LT(compare_keys(a.data(), int(a.size()), b.data(), int(b.size())), 0) << i;
    EXPECT_LE(BTreeRank::bytes(a.data(), int(a.size())), BTreeRank::bytes(b.data(), int(b.size())))
        << i;
  }
  const char* texts[] = {"",          "a",        "a\x01", "ab",      "abcdefgh",
                         "abcdefghi", "abcdefgi", "b",     "\xc3\xa9"};
  for (size_t i = 0; i + 1 < std::size(texts); ++i) {
    EXPECT_LE(BTreeRank::text(texts[i]), BTreeRank::text(texts[i + 1])) << i;
  }
  EXPECT_EQ(BTreeRank::text(nullptr), BTreeRank::text(""));
  EXPECT_LT(BTreeRank::integer(INT64_MIN), BTreeRank::integer(-1));
  EXPECT_LT(BTreeRank::integer(-1), BTreeRank::integer(0));
  EXPECT_LT(BTreeRank::integer(0), BTreeRank::integer(INT64_MAX));
}

}  // namespace

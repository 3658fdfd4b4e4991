// The ordered index: a B-tree of record pointers with a cursor.
//
// One container serves every keyed table of the system (each cache's key index,
// the daemon's cache table, the host tables, the armed timers). A tree holds
// pointers to records it does not own, sorted by a comparison with unique keys.
// Nodes hold up to `order` entries (at least 3: with 2, every split leaves
// nodes of one entry and the tree degenerates into a list). A full node splits when an entry is
// added to it, at every level alike, into itself and a new right sibling:
//   - an entry that would be the node's last starts the sibling alone, and the node stays full;
//   - an entry that continues a run (the third or later insertion into the node in a row, each
//     right after the one before) ends the node, and the entries behind it move to the sibling;
//   - any other entry makes the node keep order - order/2 entries and move the last order/2 to
//     the sibling, the entry joining the half its position falls in.
// So ascending inserts, and inserts ascending in many ranges at once (each range growing in
// front of the next one's first records), leave full nodes, and random inserts split in the
// middle. Each node keeps the position and run length of its latest insertions for this.
// Removal never merges or
// rebalances: a node is freed only when it empties, and a top node left with one entry is folded
// into the root entry. Every entry of an interior node (and the root entry) carries the first
// record of the subtree below it.
//
// All access goes through a cursor: find positions it, insert, removeAtCursor and
// replaceAtCursor work at its position, first and next walk the records in order.
// After any insert or removal (through any cursor) every cursor must be positioned
// again by find or first; a cursor that was not fails (-1 or null) rather than
// touching nodes that may have moved. A replacement moves no node.
//
// Keys. A tree is typed by a traits class:
//
//   struct ItemKeyTraits {
//     using Record = CacheItem;
//     using Key = ByteString;
//     // < 0 when the record sorts before the key, 0 when equal, > 0 after.
//     static int compare(const CacheItem* record, const ByteString& key);
//     // Optional, and recommended for large trees: an order-preserving 64-bit
//     // summary of a key (a < b implies rank(a) <= rank(b)), for the key and
//     // for a record's key. Finds then search arrays of ranks held in the
//     // nodes and call compare only on equal ranks.
//     static uint64_t rank(const ByteString& key);
//     static uint64_t rank(const CacheItem* record);
//     // Optional: true when equal ranks mean equal keys (integers); compare is
//     // then never called by find.
//     static constexpr bool exactRank = false;
//   };
//
// BTreeRank provides ranks for the key types in use. The structural code is not
// a template: it lives in BTrees.cpp and handles records as void pointers.
//
// Failure: an operation on a cursor that is not positioned for it, and a node
// allocation that fails, return -1 or null and leave the tree unchanged. Only
// insert allocates; removal and replacement cannot fail for want of memory.
//
// Thread safety: none inside. Users hold their own lock around every use. A
// cursor serves one thread at a time; several cursors may find/first/next on one
// tree at once while nobody changes it (these never write to the tree).
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

// Order-preserving ranks for common key types.
struct BTreeRank {
  // Key order of counted byte strings: shorter keys first, equal lengths by
  // their unsigned bytes. Keeps the length (up to 254) and the first 7 bytes.
  static uint64_t bytes(const void* data, int length);
  // NUL-terminated text in strcmp order (unsigned bytes): the first 8 bytes.
  static uint64_t text(const char* s);
  // Signed integers in numeric order; exact.
  static uint64_t integer(int64_t value) {
    return static_cast<uint64_t>(value) ^ (uint64_t{1} << 63);
  }
};

// compare(context, record, key) -> < 0, 0, > 0 as record sorts before, equal to,
// or after the key.
using BTreeCompare = int (*)(const void* context, const void* record, const void* key);

// One node as seen by BTreeBase::walk, for diagnostics and tests. Level 0 is the
// root entry (count 1); leaves are at level height.
struct BTreeNodeView {
  int level;
  int count;
  void* const* records;    // count records, in order
  const uint64_t* ranks;   // their ranks (0 when the tree keeps no ranks)
  const void* separator;   // the parent entry's record (null for level 0)
  uint64_t separatorRank;  // the parent entry's rank
};

struct BTreeNode;
class BTreeCursorBase;

// The untyped tree. Use BTree<Traits> below.
class BTreeBase {
 public:
  BTreeBase(int order, BTreeCompare compare, bool ranked, bool exactRank);
  ~BTreeBase();
  BTreeBase(const BTreeBase&) = delete;
  BTreeBase& operator=(const BTreeBase&) = delete;

  // Frees every node; the records are not touched. The tree is then empty.
  void destroy();

  int order() const { return order_; }
  int height() const { return height_; }  // -1 empty, 0 one record in the root entry
  int count() const { return count_; }

  // Calls visit(view, context) for every node, parents before children.
  void walk(void (*visit)(const BTreeNodeView& view, void* context), void* context) const;

 private:
  friend class BTreeCursorBase;

  // Constant after construction.
  int order_;
  BTreeCompare compare_;
  bool ranked_;
  bool exactRank_;
  // Changed only by insert, removeAtCursor and destroy.
  int height_ = -1;
  int count_ = 0;
  uint64_t version_ = 1;       // bumped by every change; cursors compare it
  BTreeNode* root_ = nullptr;  // the root entry, a node of one entry; null until first insert
};

// The untyped cursor. Use BTreeCursor<Traits> below.
class BTreeCursorBase {
 public:
  explicit BTreeCursorBase(BTreeBase& tree);
  ~BTreeCursorBase();
  BTreeCursorBase(const BTreeCursorBase&) = delete;
  BTreeCursorBase& operator=(const BTreeCursorBase&) = delete;

  // Positions the cursor on the record equal to key and returns it, or on the
  // place where key would be inserted and returns null. With a null compare the
  // tree's own comparison is used (and rank, when the tree keeps ranks).
  void* find(const void* key, uint64_t rank, BTreeCompare compare, const void* context);
  // Inserts record (whose rank is given) at the place a find of its key that
  // returned null left; -1 when the cursor is not so positioned or a node cannot
  // be allocated.
  int insert(void* record, uint64_t rank);
  // Removes the record the cursor is on (after a find that found it, or first or
  // next); -1 otherwise.
  int removeAtCursor();
  // Puts record (whose key equals that of the record the cursor is on, and whose
  // rank is given) in that record's place; -1 when the cursor is on no record or
  // the ranks differ. Allocates nothing and moves no node.
  int replaceAtCursor(void* record, uint64_t rank);
  void* first();
  // The record after the cursor's position; null at the end or when the cursor
  // is not positioned.
  void* next();

  BTreeBase& tree() const { return *tree_; }

 private:
  struct Level {
    BTreeNode* node;
    int pos;  // 1-based entry; 0 means before the first entry
  };
  static constexpr int kInlineLevels = 12;

  bool current() const { return version_ == tree_->version_ && height_ == tree_->height_; }
  bool reserve(int levels);
  int searchNode(const BTreeNode* node, const void* key, uint64_t rank, BTreeCompare compare,
                 const void* context, bool useRank, bool* equal) const;
  void descendFirst(int level);
  void updateSeparators(int level);
  void insertAt(int level, int index, uint64_t rank, void* record, BTreeNode* child,
                BTreeNode** spare);
  void removeAt(int level, int index);

  BTreeBase* tree_;
  uint64_t version_ = 0;   // the tree's version when last positioned
  int height_ = -2;        // the tree's height when last positioned
  bool missed_ = false;    // positioned by a find that found nothing
  bool onRecord_ = false;  // positioned on an existing record
  int capacity_ = kInlineLevels;
  Level* path_;  // levels 0..height_; inline_ or heap
  Level inline_[kInlineLevels];
};

template <class Traits>
class BTreeCursor;

// A tree of Traits::Record pointers ordered by Traits::compare. Not copyable.
template <class Traits>
class BTree {
 public:
  using Record = typename Traits::Record;
  using Key = typename Traits::Key;

  explicit BTree(int order = 64) : base_(order, &compareKey, kRanked, kExact) {}

  // Frees every node; the records are not touched.
  void destroy() { base_.destroy(); }
  int order() const { return base_.order(); }
  int height() const { return base_.height(); }
  int count() const { return base_.count(); }
  bool empty() const { return base_.count() == 0; }
  const BTreeBase& base() const { return base_; }

  static uint64_t rankOf(const Record* record) {
    if constexpr (kRanked)
      return Traits::rank(record);
    else
      return 0;
  }
  static uint64_t rankOf(const Key& key) {
    if constexpr (kRanked)
      return Traits::rank(key);
    else
      return 0;
  }

 private:
  friend class BTreeCursor<Traits>;
  static constexpr bool kRanked = requires(const Key& k, const Record* r) {
    {Traits::rank(k)};
    {Traits::rank(r)};
  };
  static constexpr bool kExact = [] {
    if constexpr (requires { Traits::exactRank; })
      return kRanked && Traits::exactRank;
    else
      return false;
  }();
  static int compareKey(const void*, const void* record, const void* key) {
    return Traits::compare(static_cast<const Record*>(record), *static_cast<const Key*>(key));
  }

  BTreeBase base_;
};

// A position in a BTree<Traits>. Not copyable.
template <class Traits>
class BTreeCursor {
 public:
  using Record = typename Traits::Record;
  using Key = typename Traits::Key;

  explicit BTreeCursor(BTree<Traits>& tree) : tree_(&tree), base_(tree.base_) {}

  // The record equal to key, or null with the cursor at key's insertion point.
  Record* find(const Key& key) {
    return static_cast<Record*>(base_.find(&key, tree_->rankOf(key), nullptr, nullptr));
  }
  // The same with another comparison: cmp(const Record*, const K&) -> int, which
  // must agree with the tree's order (or be a coarser matching of it).
  template <class K, class Cmp>
  Record* find(const K& key, const Cmp& cmp) {
    return static_cast<Record*>(base_.find(&key, 0, &callCompare<K, Cmp>, &cmp));
  }
  // Inserts record where the last find (of its key, which found nothing) left
  // the cursor. 0, or -1 when not so positioned or out of memory.
  int insert(Record* record) { return base_.insert(record, tree_->rankOf(record)); }
  // Removes the record the cursor is on. 0, or -1 when it is on none.
  int removeAtCursor() { return base_.removeAtCursor(); }
  // Puts record, whose key equals that of the record the cursor is on, in its
  // place. 0, or -1 when the cursor is on no record. Cannot fail for memory.
  int replaceAtCursor(Record* record) {
    return base_.replaceAtCursor(record, tree_->rankOf(record));
  }
  // The smallest record, or null for an empty tree.
  Record* first() { return static_cast<Record*>(base_.first()); }
  // The record after the cursor's position, or null at the end.
  Record* next() { return static_cast<Record*>(base_.next()); }

  BTree<Traits>& tree() const { return *tree_; }

 private:
  template <class K, class Cmp>
  static int callCompare(const void* context, const void* record, const void* key) {
    return (*static_cast<const Cmp*>(context))(static_cast<const Record*>(record),
                                               *static_cast<const K*>(key));
  }

  BTree<Traits>* tree_;
  BTreeCursorBase base_;
};

}  // namespace corvane

// The B-tree's structural code, shared by every BTree<Traits>.
//
// Layout: a node is one heap block: a header (entry count, capacity,
// and the insertion hint, or the spare-chain link while the node is a spare), then `capacity`
// ranks, `capacity` record pointers and, for interior nodes only, `capacity` child pointers. Finds
// on a ranked tree search the contiguous rank array and touch records only on equal ranks.
//
// The root entry is a node of capacity one, so that separator updates, splits
// and removals run the same way up to the top: inserting into the full root
// entry grows a new top node; emptying it empties the tree. Level L of a cursor's
// path holds a node of level L (level 0: the root entry) and a 1-based position.
//
// An insertion that splits allocates every node it will need before it changes
// anything, so a failed allocation leaves the tree as it was.
#include "btree/BTrees.h"

#include <cstring>
#include <new>

namespace corvane {

struct BTreeNode {
  // Where this node's insertions went of late: an insertion that splits a full
  // node and lands right after the node's previous ones continues a run
  // (sessions storing ascending ranges), and the split then falls at that point.
  struct Hint {
    int last;  // 0-based index of the latest insertion, -1 when unknown
    int run;   // insertions in a row, each right after the one before, ending at last
  };
  int n;    // entries in use, 1..cap (0 only in an empty tree's root)
  int cap;  // entries the block has room for
  union {
    Hint hint;        // a node of the tree
    BTreeNode* link;  // a spare: chains the spare nodes of one insertion
  };

  uint64_t* ranks() { return reinterpret_cast<uint64_t*>(this + 1); }
  void** records() { return reinterpret_cast<void**>(ranks() + cap); }
  BTreeNode** children() { return reinterpret_cast<BTreeNode**>(records() + cap); }
  const uint64_t* ranks() const { return reinterpret_cast<const uint64_t*>(this + 1); }
  void* const* records() const { return reinterpret_cast<void* const*>(ranks() + cap); }
  BTreeNode* const* children() const {
    return reinterpret_cast<BTreeNode* const*>(records() + cap);
  }
};
static_assert(sizeof(BTreeNode) == 16, "the rank array starts 16 bytes into a node");

namespace {

// Nodes take malloc's own alignment: a larger one costs a padding fragment per
// node that malloc cannot hand out again (about 40 bytes), and finds are no
// faster for it.
constexpr std::align_val_t kNodeAlign{16};
// Insertions in a row, each right after the one before, that make a run: random
// insertions come so rarely in such a row that their splits stay in the middle.
constexpr int kRunSplit = 3;

BTreeNode* allocNode(int cap, bool interior) {
  size_t size = sizeof(BTreeNode) + size_t(cap) * (interior ? 24 : 16);
  void* block = ::operator new(size, kNodeAlign, std::nothrow);
  if (block == nullptr) return nullptr;
  BTreeNode* node = static_cast<BTreeNode*>(block);
  node->n = 0;
  node->cap = cap;
  node->link = nullptr;
  return node;
}

void freeNode(BTreeNode* node) { ::operator delete(node, kNodeAlign); }

void freeChain(BTreeNode* chain) {
  while (chain != nullptr) {
    BTreeNode* next = chain->link;
    freeNode(chain);
    chain = next;
  }
}

// Frees the subtree below node, whose level is level in a tree of the given height.
void freeSubtree(BTreeNode* node, int level, int height) {
  if (level < height) {
    for (int i = 0; i < node->n; ++i) freeSubtree(node->children()[i], level + 1, height);
  }
  freeNode(node);
}

// The number of ranks below x (the index of the first rank >= x), branch-free.
inline int lowerBound(const uint64_t* ranks, int n, uint64_t x) {
  if (n == 0) return 0;
  const uint64_t* base = ranks;
  while (n > 1) {
    int half = n / 2;
    base = base[half] < x ? base + half : base;
    n -= half;
  }
  return int(base - ranks) + (*base < x);
}

// The index of the first rank > x, from start.
inline int upperBound(const uint64_t* ranks, int start, int n, uint64_t x) {
  int low = start, high = n;
  while (low < high) {
    int mid = (low + high) / 2;
    if (ranks[mid] <= x)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// Starts loading the header and rank array of a node about to be searched: the
// lines of one binary search then arrive together instead of one after another.
inline void prefetchRanks(const BTreeNode* node, int bytes) {
  const char* p = reinterpret_cast<const char*>(node);
  for (int offset = 0; offset < bytes; offset += 64) __builtin_prefetch(p + offset);
  __builtin_prefetch(p + bytes - 1);  // the last line, when the node starts within one
}

void insertInto(BTreeNode* node, int index, uint64_t rank, void* record, BTreeNode* child,
                bool interior) {
  int tail = node->n - index;
  std::memmove(node->ranks() + index + 1, node->ranks() + index, tail * sizeof(uint64_t));
  std::memmove(node->records() + index + 1, node->records() + index, tail * sizeof(void*));
  node->ranks()[index] = rank;
  node->records()[index] = record;
  if (interior) {
    std::memmove(node->children() + index + 1, node->children() + index, tail * sizeof(BTreeNode*));
    node->children()[index] = child;
  }
  ++node->n;
  BTreeNode::Hint& hint = node->hint;
  hint.run = index == hint.last + 1 && hint.last >= 0 ? hint.run + 1 : 1;
  hint.last = index;
}

void removeFrom(BTreeNode* node, int index, bool interior) {
  int tail = node->n - index - 1;
  std::memmove(node->ranks() + index, node->ranks() + index + 1, tail * sizeof(uint64_t));
  std::memmove(node->records() + index, node->records() + index + 1, tail * sizeof(void*));
  if (interior) {
    std::memmove(node->children() + index, node->children() + index + 1, tail * sizeof(BTreeNode*));
  }
  --node->n;
  // The hint may now be one entry off: a run it misses starts again.
}

// Moves entries [from, n) of node to the empty node to.
void moveTail(BTreeNode* node, int from, BTreeNode* to, bool interior) {
  int count = node->n - from;
  std::memcpy(to->ranks(), node->ranks() + from, count * sizeof(uint64_t));
  std::memcpy(to->records(), node->records() + from, count * sizeof(void*));
  if (interior) std::memcpy(to->children(), node->children() + from, count * sizeof(BTreeNode*));
  to->n = count;
  node->n = from;
  to->hint = {-1, 0};
  if (node->hint.last >= from) node->hint = {-1, 0};
}

BTreeNode* takeSpare(BTreeNode** spare) {
  BTreeNode* node = *spare;
  *spare = node->link;
  node->hint = {-1, 0};
  return node;
}

void walkNode(const BTreeNode* node, int level, int height, const void* separator,
              uint64_t separatorRank, void (*visit)(const BTreeNodeView&, void*), void* context) {
  BTreeNodeView view{level, node->n, node->records(), node->ranks(), separator, separatorRank};
  visit(view, context);
  if (level == height) return;
  for (int i = 0; i < node->n; ++i) {
    walkNode(node->children()[i], level + 1, height, node->records()[i], node->ranks()[i], visit,
             context);
  }
}

}  // namespace

// --- ranks ---------------------------------------------------------------

uint64_t BTreeRank::bytes(const void* data, int length) {
  // Keys of 255 bytes or more share one rank: their order then comes from the
  // comparison alone, which keeps the rank order-preserving.
  if (length >= 255) return uint64_t{255} << 56;
  if (length < 0) length = 0;
  uint64_t rank = uint64_t(length) << 56;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  int prefix = length < 7 ? length : 7;
  for (int i = 0; i < prefix; ++i) rank |= uint64_t(bytes[i]) << (48 - 8 * i);
  return rank;
}

uint64_t BTreeRank::text(const char* s) {
  uint64_t rank = 0;
  if (s == nullptr) return rank;
  for (int i = 0; i < 8 && s[i] != '\0'; ++i) {
    rank |= uint64_t(static_cast<unsigned char>(s[i])) << (56 - 8 * i);
  }
  return rank;
}

// --- the tree ------------------------------------------------------------

BTreeBase::BTreeBase(int order, BTreeCompare compare, bool ranked, bool exactRank)
    : order_(order < 3 ? 3 : order),
      compare_(compare),
      ranked_(ranked),
      exactRank_(ranked && exactRank) {}

BTreeBase::~BTreeBase() { destroy(); }

void BTreeBase::destroy() {
  if (root_ != nullptr) {
    if (height_ >= 1) freeSubtree(root_->children()[0], 1, height_);
    freeNode(root_);
    root_ = nullptr;
  }
  height_ = -1;
  count_ = 0;
  ++version_;
}

void BTreeBase::walk(void (*visit)(const BTreeNodeView&, void*), void* context) const {
  if (height_ < 0) return;
  walkNode(root_, 0, height_, nullptr, 0, visit, context);
}

// --- the cursor ----------------------------------------------------------

BTreeCursorBase::BTreeCursorBase(BTreeBase& tree) : tree_(&tree), path_(inline_) {}

BTreeCursorBase::~BTreeCursorBase() {
  if (path_ != inline_) delete[] path_;
}

bool BTreeCursorBase::reserve(int levels) {
  if (levels <= capacity_) return true;
  Level* path = new (std::nothrow) Level[levels + 4];
  if (path == nullptr) return false;
  if (path_ != inline_) delete[] path_;
  path_ = path;
  capacity_ = levels + 4;
  return true;
}

// The 1-based position of the last entry of node that does not sort after key
// (0 when all do); *equal tells whether that entry equals key. On a ranked
// search only entries of equal rank are compared.
int BTreeCursorBase::searchNode(const BTreeNode* node, const void* key, uint64_t rank,
                                BTreeCompare compare, const void* context, bool useRank,
                                bool* equal) const {
  int n = node->n;
  int low = 1, high = n;
  if (useRank) {
    const uint64_t* ranks = node->ranks();
    int lo = lowerBound(ranks, n, rank);
    bool tie = lo < n && ranks[lo] == rank;
    if (!tie || tree_->exactRank_) {
      *equal = tie;
      return tie ? lo + 1 : lo;
    }
    low = lo + 1;
    high = upperBound(ranks, lo + 1, n, rank);
  }
  // Binary search by the comparison over entries low..high (1-based).
  void* const* records = node->records();
  int probe = low - 1;
  bool before = true;
  while (low <= high) {
    int mid = (low + high + 1) / 2;
    int c = compare(context, records[mid - 1], key);
    probe = mid;
    if (c == 0) {
      *equal = true;
      return mid;
    }
    before = c < 0;
    if (before)
      low = mid + 1;
    else
      high = mid - 1;
  }
  *equal = false;
  return before ? probe : probe - 1;
}

void* BTreeCursorBase::find(const void* key, uint64_t rank, BTreeCompare compare,
                            const void* context) {
  bool useRank = compare == nullptr && tree_->ranked_;
  if (compare == nullptr) {
    compare = tree_->compare_;
    context = nullptr;
  }
  int h = tree_->height_;
  version_ = tree_->version_;
  height_ = h;
  onRecord_ = false;
  missed_ = false;
  if (h < 0) {
    missed_ = true;  // an empty tree: the insertion makes the root entry
    return nullptr;
  }
  if (!reserve(h + 1)) {
    height_ = -2;
    return nullptr;
  }
  BTreeNode* root = tree_->root_;
  bool equal = false;
  if (h == 0) {
    int pos = searchNode(root, key, rank, compare, context, useRank, &equal);
    path_[0] = {root, pos};
    onRecord_ = equal;
    missed_ = !equal;
    return equal ? root->records()[0] : nullptr;
  }
  path_[0] = {root, 1};
  BTreeNode* node = root->children()[0];
  int rankBytes = useRank ? int(sizeof(BTreeNode)) + tree_->order_ * int(sizeof(uint64_t)) : 0;
  for (int level = 1; level < h; ++level) {
    int pos = searchNode(node, key, rank, compare, context, useRank, &equal);
    if (pos == 0) pos = 1;
    path_[level] = {node, pos};
    if (equal) {
      // The key is the first record of this entry's subtree.
      descendFirst(level + 1);
      onRecord_ = true;
      return path_[h].node->records()[0];
    }
    node = node->children()[pos - 1];
    prefetchRanks(node, rankBytes);
  }
  int pos = searchNode(node, key, rank, compare, context, useRank, &equal);
  path_[h] = {node, pos};
  onRecord_ = equal;
  missed_ = !equal;
  return equal ? node->records()[pos - 1] : nullptr;
}

void BTreeCursorBase::descendFirst(int level) {
  for (int l = level; l <= height_; ++l) {
    const Level& up = path_[l - 1];
    path_[l] = {up.node->children()[up.pos - 1], 1};
  }
}

void* BTreeCursorBase::first() {
  int h = tree_->height_;
  version_ = tree_->version_;
  height_ = h;
  onRecord_ = false;
  missed_ = false;
  if (h < 0) return nullptr;
  if (!reserve(h + 1)) {
    height_ = -2;
    return nullptr;
  }
  path_[0] = {tree_->root_, 1};
  descendFirst(1);
  onRecord_ = true;
  return path_[h].node->records()[0];
}

void* BTreeCursorBase::next() {
  if (!current() || height_ < 0) return nullptr;
  missed_ = false;
  for (int level = height_; level >= 0; --level) {
    Level& at = path_[level];
    if (at.pos < at.node->n) {
      ++at.pos;
      descendFirst(level + 1);
      onRecord_ = true;
      const Level& leaf = path_[height_];
      return leaf.node->records()[leaf.pos - 1];
    }
  }
  onRecord_ = false;
  return nullptr;
}

// Writes the first entry of the node at level into its parent's entry, and on up
// while the entry written is the first of its own node.
void BTreeCursorBase::updateSeparators(int level) {
  BTreeNode* node = path_[level].node;
  for (int l = level - 1; l >= 0; --l) {
    BTreeNode* parent = path_[l].node;
    int index = path_[l].pos - 1;
    parent->ranks()[index] = node->ranks()[0];
    parent->records()[index] = node->records()[0];
    if (index != 0) break;
    node = parent;
  }
}

int BTreeCursorBase::insert(void* record, uint64_t rank) {
  if (!current() || !missed_) return -1;
  BTreeBase& tree = *tree_;
  if (tree.height_ < 0) {
    if (tree.root_ == nullptr) {
      tree.root_ = allocNode(1, true);
      if (tree.root_ == nullptr) return -1;
    }
    BTreeNode* root = tree.root_;
    root->n = 1;
    root->ranks()[0] = rank;
    root->records()[0] = record;
    root->children()[0] = nullptr;
    tree.height_ = 0;
  } else {
    // Every full node from the leaf up splits; when all do, the root grows.
    int h = height_;
    int level = h;
    while (level >= 1 && path_[level].node->n == tree.order_) --level;
    BTreeNode* spare = nullptr;
    BTreeNode** tail = &spare;
    int needed = h - level + (level == 0 ? 1 : 0);
    for (int i = 0; i < needed; ++i) {
      int l = h - i;  // the level whose split (or, at 0, growth) uses this node
      bool interior = l > 0 ? l < h : h > 0;
      BTreeNode* node = allocNode(tree.order_, interior);
      if (node == nullptr) {
        freeChain(spare);
        return -1;
      }
      *tail = node;
      tail = &node->link;
    }
    insertAt(h, path_[h].pos, rank, record, nullptr, &spare);
  }
  ++tree.count_;
  ++tree.version_;
  missed_ = false;
  return 0;
}

// Inserts an entry at index (0-based) of the node at level, splitting full nodes
// with the spares allocated by insert.
void BTreeCursorBase::insertAt(int level, int index, uint64_t rank, void* record, BTreeNode* child,
                               BTreeNode** spare) {
  BTreeBase& tree = *tree_;
  int h = height_;
  if (level == 0) {
    // The root entry is full: a new top node takes it and the new entry.
    BTreeNode* root = tree.root_;
    bool interior = h > 0;
    BTreeNode* top = takeSpare(spare);
    insertInto(top, 0, root->ranks()[0], root->records()[0], root->children()[0], interior);
    insertInto(top, index, rank, record, child, interior);
    root->ranks()[0] = top->ranks()[0];
    root->records()[0] = top->records()[0];
    root->children()[0] = top;
    ++tree.height_;
    return;
  }
  BTreeNode* node = path_[level].node;
  bool interior = level < h;
  if (node->n < tree.order_) {
    insertInto(node, index, rank, record, child, interior);
    if (index == 0) updateSeparators(level);
    return;
  }
  BTreeNode* sibling = takeSpare(spare);
  const BTreeNode::Hint& hint = node->hint;
  if (index == node->n) {
    // An entry past the end of a full node starts the new right sibling and the
    // node stays full: ascending loads leave full nodes behind them.
    insertInto(sibling, 0, rank, record, child, interior);
  } else if (hint.last >= 0 && index == hint.last + 1 && hint.run + 1 >= kRunSplit) {
    // A run of insertions ascending at this point (a range loaded in front of
    // the next range's first records): the entries behind the point move to the
    // sibling and the node ends with the new entry, so the run goes on at its
    // end and then past it, filling nodes, instead of leaving half-full ones.
    moveTail(node, index, sibling, interior);
    insertInto(node, index, rank, record, child, interior);
  } else {
    int keep = tree.order_ - tree.order_ / 2;
    moveTail(node, keep, sibling, interior);
    if (index <= keep) {
      insertInto(node, index, rank, record, child, interior);
      if (index == 0) updateSeparators(level);
    } else {
      insertInto(sibling, index - keep, rank, record, child, interior);
    }
  }
  insertAt(level - 1, path_[level - 1].pos, sibling->ranks()[0], sibling->records()[0], sibling,
           spare);
}

int BTreeCursorBase::removeAtCursor() {
  BTreeBase& tree = *tree_;
  if (!current() || !onRecord_ || tree.count_ == 0) return -1;
  removeAt(height_, path_[height_].pos - 1);
  // A top node of one entry folds into the root entry.
  BTreeNode* root = tree.root_;
  while (tree.height_ >= 1) {
    BTreeNode* top = root->children()[0];
    if (top->n != 1) break;
    root->ranks()[0] = top->ranks()[0];
    root->records()[0] = top->records()[0];
    root->children()[0] = tree.height_ >= 2 ? top->children()[0] : nullptr;
    freeNode(top);
    --tree.height_;
  }
  --tree.count_;
  ++tree.version_;
  onRecord_ = false;
  return 0;
}

int BTreeCursorBase::replaceAtCursor(void* record, uint64_t rank) {
  BTreeBase& tree = *tree_;
  if (!current() || !onRecord_ || tree.count_ == 0) return -1;
  int h = height_;
  BTreeNode* leaf = path_[h].node;
  int index = path_[h].pos - 1;
  if (tree.ranked_ && leaf->ranks()[index] != rank) return -1;
  leaf->records()[index] = record;
  // The first record of a node is also its separator above.
  if (index == 0) updateSeparators(h);
  return 0;
}

// Removes entry index (0-based) of the node at level; a node left empty is freed
// and its own entry removed from its parent.
void BTreeCursorBase::removeAt(int level, int index) {
  BTreeBase& tree = *tree_;
  if (level == 0) {
    tree.root_->n = 0;
    tree.root_->children()[0] = nullptr;
    tree.height_ = -1;
    return;
  }
  BTreeNode* node = path_[level].node;
  removeFrom(node, index, level < height_);
  if (node->n == 0) {
    freeNode(node);
    removeAt(level - 1, path_[level - 1].pos - 1);
  } else if (index == 0) {
    updateSeparators(level);
  }
}

}  // namespace corvane

// Sparse map from a 32-bit number to a pointer.
//
// Four levels of 256-slot blocks indexed by the bytes of the number, most
// significant byte first. A block is allocated zeroed when first needed and is
// kept until the table itself is destroyed, so a lookup never allocates and a
// slot's address never moves. The table does not own the values it holds.
//
// No lock inside: the owner guards every call (the thread registry with its
// mutex, a host's peer queues with that host's lock).
#pragma once

#include <cstdint>
#include <new>

namespace corvane {

template <typename T>
class SparseIdTable {
 public:
  SparseIdTable() = default;
  SparseIdTable(const SparseIdTable&) = delete;
  SparseIdTable& operator=(const SparseIdTable&) = delete;
  ~SparseIdTable() { free_block(&root_, 0); }

  // The value stored under id, or nullptr.
  T* find(uint32_t id) const {
    const Block* block = &root_;
    for (int level = 0; level < 3; ++level) {
      block = static_cast<const Block*>(block->slots[byte_of(id, level)]);
      if (block == nullptr) return nullptr;
    }
    return static_cast<T*>(block->slots[byte_of(id, 3)]);
  }

  // Stores value under id (nullptr clears the slot). Returns false, changing
  // nothing, when a block cannot be allocated.
  bool set(uint32_t id, T* value) {
    Block* block = &root_;
    for (int level = 0; level < 3; ++level) {
      void*& slot = block->slots[byte_of(id, level)];
      if (slot == nullptr) {
        if (value == nullptr) return true;  // nothing to clear
        slot = new (std::nothrow) Block();
        if (slot == nullptr) return false;
      }
      block = static_cast<Block*>(slot);
    }
    block->slots[byte_of(id, 3)] = value;
    return true;
  }

  // Clears the slot of id and returns what it held (or nullptr).
  T* remove(uint32_t id) {
    T* old = find(id);
    if (old != nullptr) set(id, nullptr);
    return old;
  }

  // Calls f(id, value) for every stored value in ascending order of id.
  template <typename F>
  void for_each(F&& f) const {
    visit(&root_, 0, 0, f);
  }

 private:
  struct Block {
    void* slots[256] = {};
  };

  static unsigned byte_of(uint32_t id, int level) { return (id >> (24 - 8 * level)) & 0xffu; }

  template <typename F>
  static void visit(const Block* block, int level, uint32_t prefix, F& f) {
    for (unsigned i = 0; i < 256; ++i) {
      void* slot = block->slots[i];
      if (slot == nullptr) continue;
      uint32_t id = (prefix << 8) | i;
      if (level == 3) {
        f(id, static_cast<T*>(slot));
      } else {
        visit(static_cast<const Block*>(slot), level + 1, id, f);
      }
    }
  }

  static void free_block(Block* block, int level) {
    if (level == 3) return;
    for (void* slot : block->slots) {
      if (slot == nullptr) continue;
      Block* child = static_cast<Block*>(slot);
      free_block(child, level + 1);
      delete child;
    }
  }

  Block root_;
};

}  // namespace corvane

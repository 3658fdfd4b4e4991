// SparseIdTable: four levels of byte-indexed blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "threads/SparseIdTable.h"

using namespace corvane;

namespace {

TEST(SparseIdTableTest, KeepsValuesApartByEveryByte) {
  SparseIdTable<int> table;
  // Ids that differ in exactly one byte each, plus both ends of the range.
  const uint32_t ids[] = {0u,         1u,          0x100u,      0x10000u,
                          0x1000000u, 0x01010101u, 0xffffffffu, 0x80000000u};
  int values[8];
  for (int i = 0; i < 8; ++i) {
    values[i] = i;
    ASSERT_TRUE(table.set(ids[i], &values[i]));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(table.find(ids[i]), &values[i]) << std::hex << ids[i];
  EXPECT_EQ(table.find(2u), nullptr);
  EXPECT_EQ(table.find(0x01010100u), nullptr);
  EXPECT_EQ(table.find(0xfffffffeu), nullptr);
}

TEST(SparseIdTableTest, RemoveClearsOnlyItsSlot) {
  SparseIdTable<int> table;
  int a = 1, b = 2;
  table.set(42, &a);
  table.set(43, &b);
  EXPECT_EQ(table.remove(42), &a);
  EXPECT_EQ(table.remove(42), nullptr);
  EXPECT_EQ(table.find(42), nullptr);
  EXPECT_EQ(table.find(43), &b);
  EXPECT_EQ(table.remove(0x7f000001u), nullptr);  // never-allocated path
  // Storing null still reports success, so true from set() does not mean that find() will return a
  // value.
  EXPECT_TRUE(table.set(0x7f000001u, nullptr));
}

TEST(SparseIdTableTest, ForEachVisitsInAscendingIdOrder) {
  SparseIdTable<int> table;
  int v[4] = {0, 1, 2, 3};
  // Inserted out of order, with the non-zero byte in a different position each time, so the sorted
  // result has to come from the walk itself.
  table.set(0xff000000u, &v[3]);
  table.set(7u, &v[0]);
  table.set(0x00010000u, &v[2]);
  table.set(0x00000100u, &v[1]);
  std::vector<std::pair<uint32_t, int*>> seen;
  table.for_each([&](uint32_t id, int* value) { seen.emplace_back(id, value); });
  std::vector<std::pair<uint32_t, int*>> want = {
      {7u, &v[0]}, {0x100u, &v[1]}, {0x10000u, &v[2]}, {0xff000000u, &v[3]}};
  EXPECT_EQ(seen, want);
}

}  // namespace

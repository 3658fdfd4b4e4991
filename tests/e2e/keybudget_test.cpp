// Keys and record names against their budget in the real corvaned: a cache of
// mem-size 1MB takes 300 one-byte items under half-megabyte keys, or as many long
// record names, and holds no more key and name bytes than its key-mem-size (by
// default its mem-size), purging the least recently used items for room; the data
// gauges count data bytes only; keys and names longer than max-key-length are
// refused with CacheTooLong.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

constexpr int kTooLong = 5;  // CacheTooLong

// A text of exactly `length` bytes that starts with the number i (distinct for each i).
std::string long_text(int i, size_t length, char fill) {
  std::string s = std::to_string(i) + "-";
  s.resize(length, fill);
  return s;
}

constexpr size_t kHalfMegabyte = 512 * 1024;
constexpr int kCount = 300;

class KeyBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resident set is measured: a sanitizer build keeps a small quarantine of
    // freed memory only (other builds ignore the setting).
    d_.set_env("ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=16");
    ASSERT_TRUE(d_.start(d_.memory_cache("web", true) +
                         d_.memory_cache("short", true, "  max-key-length = 4K\n")))
        << d_.log();
    ASSERT_TRUE(c_.connect_tcp(d_.port()));
    s_ = std::make_unique<RawSession>(c_);
  }
  void TearDown() override { EXPECT_EQ(0, d_.stop()); }

  // Keys of the cache (QueryAll) and their total length.
  size_t held_keys(std::vector<std::string>& keys) {
    EXPECT_TRUE(s_->query_all(keys));
    size_t bytes = 0;
    for (const std::string& k : keys) bytes += k.size();
    return bytes;
  }

  TestDaemon d_;
  RawClient c_;
  std::unique_ptr<RawSession> s_;
};

TEST_F(KeyBudgetTest, LongKeysStayWithinTheBudget) {
  ASSERT_EQ(1, s_->init("web"));
  long before = rss_kb(d_.pid());
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(s_->put(long_text(i, kHalfMegabyte, 'k'), "x")) << "item " << i;
  long grown = rss_kb(d_.pid()) - before;
  std::vector<std::string> keys;
  size_t bytes = held_keys(keys);
  EXPECT_LE(bytes, size_t{1} << 20);
  ASSERT_FALSE(keys.empty());
  // The most recent item stays; the oldest went for room.
  std::string got;
  EXPECT_TRUE(s_->get(long_text(kCount - 1, kHalfMegabyte, 'k'), got));
  EXPECT_EQ("x", got);
  EXPECT_FALSE(s_->get(long_text(0, kHalfMegabyte, 'k'), got));
  // 300 half-megabyte keys are 150 MB; the daemon keeps at most a megabyte of them.
  EXPECT_LT(grown, 64 * 1024) << "resident set grew by " << grown << " KB";
  // The data gauges count data bytes: one per item held.
  std::vector<int> status = admin_query(d_.port(), "web");
  ASSERT_EQ(10u, status.size());
  EXPECT_EQ(static_cast<int>(keys.size()), status[6]);  // memory bytes used
  EXPECT_EQ(static_cast<int>(keys.size()), status[8]);  // items in memory
}

TEST_F(KeyBudgetTest, RecordNamesStayWithinTheBudget) {
  ASSERT_EQ(1, s_->init("web"));
  long before = rss_kb(d_.pid());
  // One long name on each of 300 items: older items (and their names) go for room.
  for (int i = 0; i < kCount; ++i) {
    std::string key = "item" + std::to_string(i);
    ASSERT_TRUE(s_->put(key, "x"));
    ASSERT_EQ(2, s_->add_dependency(key, long_text(i, kHalfMegabyte / 2, 'r'))) << "item " << i;
  }
  std::vector<std::string> keys;
  held_keys(keys);
  EXPECT_LE(keys.size(), 4u);  // 256 KB names in a 1 MB budget
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ("item" + std::to_string(kCount - 1), keys.back());
  // 300 long names on one item: those beyond the budget are refused (the only room
  // would be the item's own).
  ASSERT_TRUE(s_->put("one", "x"));
  int added = 0, refused = 0;
  for (int i = 0; i < kCount; ++i) {
    int r = s_->add_dependency("one", long_text(i, kHalfMegabyte / 2, 'n'));
    if (r == 2)
      ++added;
    else if (r == kTooLong)
      ++refused;
    else
      ADD_FAILURE() << "name " << i << ": result " << r;
  }
  EXPECT_GE(added, 1);
  EXPECT_LE(added, 4);
  EXPECT_EQ(kCount, added + refused);
  std::string got;
  EXPECT_TRUE(s_->get("one", got));
  // 600 quarter-megabyte names are 150 MB.
  long grown = rss_kb(d_.pid()) - before;
  EXPECT_LT(grown, 64 * 1024) << "resident set grew by " << grown << " KB";
}

TEST_F(KeyBudgetTest, KeysAndNamesLongerThanTheSettingAreRefused) {
  ASSERT_EQ(1, s_->init("short"));
  const std::string longest(4096, 'a'), longer(4097, 'a');
  RecordReader::Token t;
  ASSERT_TRUE(s_->open(longer, wire::WO, 1, t));
  EXPECT_EQ(kTooLong, t.result);
  ASSERT_TRUE(s_->open(longer, wire::RO, 0, t));
  EXPECT_EQ(kTooLong, t.result);
  ASSERT_TRUE(s_->put(longest, "x"));
  EXPECT_EQ(kTooLong, s_->add_dependency(longest, longer));
  EXPECT_EQ(2, s_->add_dependency(longest, longest));
  std::string got;
  EXPECT_TRUE(s_->get(longest, got));
  EXPECT_EQ("x", got);
  EXPECT_TRUE(d_.log_has("max-key-length = 4096")) << d_.log();
}

}  // namespace

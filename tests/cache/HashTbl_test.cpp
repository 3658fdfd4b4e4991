// Dependencies: the record hash, ties, invalidation order and detaching.
#include "cache/HashTbl.h"

#include "CacheFixture.h"

using namespace corvane;

namespace {

// Expected buckets worked out by hand and by a separate script from the rule: for
// each byte b (unsigned), sum += m * b, then m = m * 256 % 100000, with m starting at
// 1 and the sum a wrapping 32-bit value; the bucket is sum % 100.
TEST(RecordBucketTest, FollowsTheWeightedByteSum) {
  struct Case {
    std::string name;
    int bucket;
  } cases[] = {
      {"", 0},
      {"a", 97},                       // sum 97
      {"ab", 85},                      // 97 + 256 * 98 = 25185
      {"abc", 49},                     // 25185 + 65536 * 99 = 6513249
      {"abcd", 49},                    // m = 77216: 6513249 + 77216 * 100 = 14234849
      {"abcde", 45},                   // 21031745
      {"page", 68},                    // 14573968
      {"/index.html", 51},             // 36630351
      {"\x80", 28},                    // 128: bytes are unsigned (signed would give 68)
      {"\xff\xff", 35},                // 65535
      {std::string(400, '\xff'), 79},  // the sum wraps (75 if it did not)
  };
  for (const Case& c : cases) EXPECT_EQ(RecordBucket(c.name.c_str()), c.bucket) << c.name;
  EXPECT_EQ(RecordBucket(nullptr), 0);
}

// The name grows by one byte per pass, so prefixes of 1 to 64 high bytes are hashed. The sum
// cannot reach 2^31 here (at most 64 * 99999 * 191, about 1.2 billion), so a negative bucket could
// come only from reading bytes as signed, not from wrapping.
TEST(RecordBucketTest, HighBytesStayInRange) {
  std::string name;
  for (int i = 0; i < 64; ++i) {
    // The values run from 0x80 to 0xBF and skip zero, which would end the C string early.
    name += static_cast<char>(0x80 + i);
    int b = RecordBucket(name.c_str());
    EXPECT_GE(b, 0);
    EXPECT_LT(b, 100);
  }
}

// The settings are made before the cache starts, so each test calls Start() itself and can still
// change them first, as WithoutHashing does.
class DependencyTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    cache_->hashing = 1;
    cache_->tranLog = (dir_ + "/tran.log").c_str();
    cache_->tranLogging = 1;
  }
  // Ties the item to a record and returns the cache's result code. The key travels as pointer and
  // length, the record as a C string.
  int Add(const std::string& key, const char* record) {
    return cache_->AddDependency(key.data(), static_cast<int>(key.size()), record);
  }
  // Returns the dependent keys in the order the cache lists them. With purge false the items and
  // their ties stay, so the tests use that form to look at a record without changing it.
  std::vector<std::string> Invalidate(const char* record, bool purge) {
    ByteStringList list = cache_->InvalidateRecord(record, purge);
    std::vector<std::string> keys;
    for (const ByteString& k : list) keys.emplace_back(k.data(), static_cast<size_t>(k.length()));
    return keys;
  }
  // Lists the records an item is tied to, latest tie first. An empty result means either that
  // there is no such item or that it has no ties.
  std::vector<std::string> Names(const std::string& key) {
    std::unique_ptr<ItemInfo> info = cache_->QueryKey(Token(key, CacheNone));
    std::vector<std::string> names;
    if (info)
      for (const ByteString& n : info->dependencies) names.emplace_back(n.data());
    return names;
  }
};

TEST_F(DependencyTest, WithoutHashing) {
  cache_->hashing = 0;
  Start();
  Put("k", "v");
  EXPECT_EQ(Add("k", "r"), CacheNoHashing);
  EXPECT_TRUE(Invalidate("r", true).empty());
  // The call is logged even though hashing is off and nothing can be found. The operation name is
  // padded to 35 columns and followed by a space, hence 15 blanks after its 21 letters.
  EXPECT_NE(ReadFile(dir_ + "/tran.log").find("CacheInvalidateRecord               r\n"),
            std::string::npos);
}

TEST_F(DependencyTest, AddTwiceTiesOnce) {
  Start();
  Put("k", "v");
  EXPECT_EQ(Add("k", "r"), CacheFound);
  // Repeating a tie counts as success but must not add a second entry; otherwise "k" would be
  // listed twice below. A tie for an absent item gives CacheNo instead.
  EXPECT_EQ(Add("k", "r"), CacheFound);
  EXPECT_EQ(Add("missing", "r"), CacheNo);
  EXPECT_EQ(Invalidate("r", false), std::vector<std::string>{"k"});
  EXPECT_EQ(Names("k"), std::vector<std::string>{"r"});
}

TEST_F(DependencyTest, InvalidationPurgesNewestFirstAndRemovesTheRecord) {
  Start();
  for (const char* k : {"k1", "k2", "k3"}) {
    Put(k, "v");
    Add(k, "rec");
  }
  EXPECT_EQ(Invalidate("rec", false), (std::vector<std::string>{"k3", "k2", "k1"}));
  // The first call was a plain query, so all three items are still there and the purging call must
  // return the same list again.
  EXPECT_EQ(Keys().size(), 3u);
  EXPECT_EQ(Invalidate("rec", true), (std::vector<std::string>{"k3", "k2", "k1"}));
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(cache_->GetStatistics(false).purges, 3);
  EXPECT_TRUE(Invalidate("rec", true).empty());
  std::string log = ReadFile(dir_ + "/tran.log");
  // The query and the purge are logged under different names. The purge writes a line for each
  // item it removes and one for the record itself; these searches do not check their order.
  EXPECT_NE(log.find("CacheQueryDependentKeys             rec\n"), std::string::npos);
  EXPECT_NE(log.find("CacheInvalidateRecord               rec k3 0\n"), std::string::npos);
  EXPECT_NE(log.find("CacheInvalidateRecord               rec k1 0\n"), std::string::npos);
  EXPECT_NE(log.find("CacheInvalidateRecord               rec\n"), std::string::npos);
  EXPECT_EQ(cache_->MemoryUsed(), 0);
}

TEST_F(DependencyTest, InvalidationDetachesFromOtherRecords) {
  Start();
  Put("x", "1");
  Put("y", "2");
  Add("x", "A");
  Add("x", "B");
  Add("y", "B");
  EXPECT_EQ(Names("x"), (std::vector<std::string>{"B", "A"}));
  // Purging "x" through A must also take it off B's list. If it stayed there, B would still refer
  // to a purged item and the next query would return "x" beside "y".
  EXPECT_EQ(Invalidate("A", true), std::vector<std::string>{"x"});
  EXPECT_EQ(Invalidate("B", false), std::vector<std::string>{"y"});
  Invalidate("B", true);
  EXPECT_TRUE(Invalidate("B", false).empty());
}

// Every other way of purging an item also unties it.
TEST_F(DependencyTest, EveryPurgeUntiesTheItem) {
  // Small enough for the "room" case: 50 bytes of "k" and 90 of "other" make 140, over the limit
  // of 100, so "k" has to go.
  cache_->memSize = 100;
  Start();
  struct Case {
    const char* what;
    std::function<void()> purge;
  } cases[] = {
      {"PurgeKey", [&] { cache_->PurgeKey(Token("k", CacheNone)); }},
      {"Clear", [&] { cache_->Clear(); }},
      {"replacement", [&] { Put("k", "again"); }},
      {"room", [&] { Put("other", std::string(90, 'o')); }},
      {"expiration",
       [&] {
         clock_.advance(601);
         cache_->Expire();
       }},
  };
  for (Case& c : cases) {
    // The cases share one cache, so what the previous one left, such as the 90 byte "other", is
    // dropped first.
    cache_->Clear();
    Put("k", std::string(50, 'k'));
    // Without this tie the empty list expected below would prove nothing.
    ASSERT_EQ(Add("k", "r"), CacheFound) << c.what;
    c.purge();
    EXPECT_TRUE(Invalidate("r", false).empty()) << c.what;
  }
}

TEST_F(DependencyTest, DeleteDependencyUnties) {
  Start();
  Put("k", "v");
  Add("k", "r1");
  Add("k", "r2");
  cache_->DeleteDependency("k", 1, "r1");
  // Neither an unknown record nor, on the next line, an unknown key may disturb the ties that
  // exist: "r2" must survive both calls.
  cache_->DeleteDependency("k", 1, "nothing");
  cache_->DeleteDependency("zz", 2, "r2");
  EXPECT_TRUE(Invalidate("r1", false).empty());
  EXPECT_EQ(Names("k"), std::vector<std::string>{"r2"});
}

TEST_F(DependencyTest, ManyDependentsOfManyRecords) {
  cache_->memSize = 1 << 20;
  Start();
  for (int i = 0; i < 200; ++i) {
    std::string k = "key" + std::to_string(i);
    Put(k, "v");
    Add(k, "all");
    Add(k, ("mod" + std::to_string(i % 7)).c_str());
  }
  // i % 7 is 3 for 3, 10, ... 199, which is (199 - 3) / 7 + 1 = 29 items. They leave "all" as
  // well, so 200 - 29 = 171 remain there.
  EXPECT_EQ(Invalidate("mod3", true).size(), 29u);
  EXPECT_EQ(Invalidate("all", false).size(), 171u);
  EXPECT_EQ(Invalidate("all", true).size(), 171u);
  // Purging through "all" must have emptied the other records too, although none but "mod3" was
  // invalidated by name.
  for (int m = 0; m < 7; ++m)
    EXPECT_TRUE(Invalidate(("mod" + std::to_string(m)).c_str(), false).empty());
  EXPECT_TRUE(cache_->CheckInvariants());
}

TEST_F(DependencyTest, DerivedCacheHasItsOwnTable) {
  Start();
  Cache derived("derived", *cache_);
  std::string dir2 = MakeTempDir();
  derived.root = (dir2 + "/").c_str();
  derived.tranLog = "";
  ASSERT_EQ(derived.Initialize(), Started);
  // Hashing was set on the parent alone, so the derived cache has taken it over. The setting is
  // shared, but the ties are not: "r" is known to the parent and must be unknown here.
  EXPECT_TRUE(derived.HasHashing());
  Put("k", "v");
  Add("k", "r");
  EXPECT_TRUE(derived.InvalidateRecord("r", false).empty());
  std::filesystem::remove_all(dir2);
}

}  // namespace

// The cache object: key order, open dispositions and their counters, purge,
// clear, queries, space accounting and purge for room, expiration.
#include "cache/Cache.h"

#include "CacheFixture.h"

using namespace corvane;

namespace {

// Exercises a single-threaded cache through opens, writes, closes, purges and sweeps, and checks
// results, counters and gauges after each step. Put and Get run a whole open, copy and close,
// while tests that need the state in between call OpenItem and CloseItem themselves. Limits are
// set before Start, and time moves only when a test moves clock_, which begins at 1000000, so ages
// are exact. Space is reserved at open from the announced length, corrected at close, and given
// back when the last holder lets go. CheckInvariants closes many tests to catch an index, list or
// gauge that disagrees.
TEST_F(CacheTest, KeysSortShorterFirstThenUnsignedBytes) {
  Start();
  // 0x80 is 128 as an unsigned byte but -128 as a signed char, so a signed comparison would put it
  // before 0x7f. Length is compared first, which is why "b" precedes "aa".
  const std::string hi("\x80", 1), lo("\x7f", 1);
  for (const std::string& k : {std::string("aa"), std::string("b"), hi, lo, std::string("ab")})
    ASSERT_EQ(Put(k, "x"), CacheFound);
  std::vector<std::string> expected = {"b", lo, hi, "aa", "ab"};
  EXPECT_EQ(Keys(), expected);
  EXPECT_TRUE(cache_->CheckInvariants());
}

TEST_F(CacheTest, EmptyCacheQueriesAndClearChangeNothing) {
  Start();
  EXPECT_TRUE(Keys().empty());
  cache_->Clear();
  CacheStats s = cache_->GetStatistics(false);
  // A clear counts the items it removes, so an empty cache adds no purges.
  EXPECT_EQ(s.purges, 0);
  EXPECT_EQ(cache_->QueryKey(Token("nope", CacheRO)), nullptr);
}

TEST_F(CacheTest, ReadOfMissingKey) {
  cache_->tranLog = (dir_ + "/tran.log").c_str();
  // The path alone writes no open lines; this switch must be on too.
  cache_->tranLogging = 1;
  Start();
  int result = -1;
  EXPECT_EQ(Get("missing", &result), "<none>");
  EXPECT_EQ(result, CacheNo);
  CacheStats s = cache_->GetStatistics(false);
  EXPECT_EQ(s.readOnlyOpens, 1);
  EXPECT_EQ(s.readOnlyHits, 0);
  std::string log = ReadFile(dir_ + "/tran.log");
  // The line of a miss ends right after the key, while a hit adds the item's size.
  EXPECT_NE(log.find("CacheOpen_RO                        missing\n"), std::string::npos) << log;
}

TEST_F(CacheTest, WriteReplacesItemAndCountsPurgeAndSequence) {
  Start();
  ASSERT_EQ(Put("k", "old"), CacheFound);
  // Read after the first write, so the single step expected below belongs to the replacement
  // alone.
  int seq = Read(cache_->Counters().itemSequence);
  ASSERT_EQ(Put("k", "newer"), CacheFound);
  CacheStats s = cache_->GetStatistics(false);
  EXPECT_EQ(s.writeOpens, 2);
  EXPECT_EQ(s.writeHits, 1);
  EXPECT_EQ(s.purges, 1);
  EXPECT_EQ(Read(cache_->Counters().itemSequence), seq + 1);
  EXPECT_EQ(Get("k"), "newer");
  // The 3 bytes of "old" are back and only the 5 of "newer" count. The replacement shows up as
  // both a write hit and a purge.
  EXPECT_EQ(cache_->MemoryUsed(), 5);
  EXPECT_EQ(cache_->MemoryItems(), 1);
}

TEST_F(CacheTest, WriteOfSizeZeroGetsNoStoreAndRemovesOldItem) {
  Start();
  ASSERT_EQ(Put("k", "old"), CacheFound);
  // The third argument is the announced size. Zero gets no item, yet the old one is already
  // removed by then, so a refused write still ends in a miss and not in stale data.
  EXPECT_EQ(Put("k", "", 0), CacheNo);
  int result = -1;
  Get("k", &result);
  EXPECT_EQ(result, CacheNo);
  EXPECT_EQ(cache_->MemoryUsed(), 0);
  EXPECT_EQ(cache_->MemoryItems(), 0);
}

TEST_F(CacheTest, EmptyWriteRemovesTheItemAtClose) {
  Start();
  CorvaneToken t = Token("k", CacheWO, 500);
  ItemHandle* h = cache_->OpenItem(t);
  ASSERT_NE(h, nullptr);
  // The announced 500 bytes are reserved at open, before a byte is written. Closing with nothing
  // written drops the item instead of keeping an empty one, and returns all 500.
  EXPECT_EQ(cache_->MemoryUsed(), 500);
  cache_->CloseItem(h);
  int result = -1;
  Get("k", &result);
  EXPECT_EQ(result, CacheNo);
  EXPECT_EQ(cache_->MemoryUsed(), 0);
  EXPECT_EQ(cache_->MemoryItems(), 0);
  EXPECT_TRUE(cache_->CheckInvariants());
}

TEST_F(CacheTest, QueryWriteOfExistingItemReportsWithoutOpening) {
  Start();
  ASSERT_EQ(Put("a", "12345"), CacheFound);
  ASSERT_EQ(Put("b", "x"), CacheFound);
  clock_.advance(10);
  CorvaneToken t = Token("a", CacheWOQ);
  EXPECT_EQ(cache_->OpenItem(t), nullptr);
  EXPECT_EQ(t.result, CacheFound);
  EXPECT_EQ(t.disposition, CacheWOQ);
  EXPECT_EQ(t.length, 5);
  // The token reports the open before this one (1000000), while the item itself is stamped with
  // the query's time, 1000010.
  EXPECT_EQ(t.lastOpened, 1000000);
  CacheStats s = cache_->GetStatistics(false);
  EXPECT_EQ(s.queryWriteOpens, 1);
  EXPECT_EQ(s.queryWriteHits, 1);
  // "a" moved to the newest end with lastOpen now: a sweep with lifetime 5 four
  // seconds later keeps it and removes the older "b".
  cache_->lifetime = 5;
  // The clock is now 1000014: "a" was last opened 4 s ago, within the lifetime of 5, and "b" 14 s
  // ago.
  clock_.advance(4);
  cache_->Expire();
  EXPECT_EQ(Keys(), std::vector<std::string>{"a"});
}

TEST_F(CacheTest, QueryWriteOfMissingKeyActsAsWrite) {
  Start();
  CorvaneToken t = Token("a", CacheWOQ, 3);
  ItemHandle* h = cache_->OpenItem(t);
  ASSERT_NE(h, nullptr);
  // The disposition is rewritten to tell the caller that it now holds a write and must fill and
  // close the item. The counters still record the request as a query-write.
  EXPECT_EQ(t.disposition, CacheWO);
  EXPECT_EQ(t.result, CacheFound);
  h->copy_in("abc", 3);
  cache_->CloseItem(h);
  EXPECT_EQ(Get("a"), "abc");
  CacheStats s = cache_->GetStatistics(false);
  EXPECT_EQ(s.queryWriteOpens, 1);
  EXPECT_EQ(s.writeOpens, 0);
}

TEST_F(CacheTest, InvalidDispositionsAreRefusedUntouched) {
  Start();
  for (int disposition : {int{CacheNone}, int{CacheDispMax}, -1, 17}) {
    CorvaneToken t = Token("a", disposition);
    // A marker value: finding it unchanged proves that the refusal leaves the token's result
    // alone, so a caller can't read an answer from it.
    t.result = CacheLocked;
    EXPECT_EQ(cache_->OpenItem(t), nullptr);
    EXPECT_EQ(t.result, CacheLocked);
  }
  CacheStats s = cache_->GetStatistics(false);
  EXPECT_EQ(s.readOnlyOpens + s.writeOpens + s.queryWriteOpens, 0);
}

TEST_F(CacheTest, PurgeWhileOpenKeepsHandleAndSpaceUntilClose) {
  Start();
  ASSERT_EQ(Put("k", "payload"), CacheFound);
  CorvaneToken t = Token("k", CacheRO);
  ItemHandle* h = cache_->OpenItem(t);
  ASSERT_NE(h, nullptr);
  // The purge takes the item out of the index at once, so queries miss it, but the open handle
  // still holds a reference. Its 7 bytes stay readable and stay counted until CloseItem drops that
  // reference.
  cache_->PurgeKey(Token("k", CacheNone));
  EXPECT_EQ(cache_->QueryKey(Token("k", CacheNone)), nullptr);
  EXPECT_EQ(cache_->GetStatistics(false).purges, 1);
  EXPECT_EQ(cache_->MemoryUsed(), 7);
  char buf[16] = {};
  EXPECT_EQ(h->copy_out(buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf), "payload");
  cache_->CloseItem(h);
  EXPECT_EQ(cache_->MemoryUsed(), 0);
  EXPECT_EQ(cache_->MemoryItems(), 0);
}

TEST_F(CacheTest, WriteShrinksToBytesWritten) {
  LogCapture log(2048);
  Start();
  ASSERT_EQ(Put("other", "0123456789"), CacheFound);
  int before = cache_->MemoryUsed();
  CorvaneToken t = Token("k", CacheWO, 500);
  ItemHandle* h = cache_->OpenItem(t);
  ASSERT_NE(h, nullptr);
  std::string data(200, 'z');
  EXPECT_EQ(h->copy_in(data.data(), 200), 200);
  int used = cache_->MemoryUsed();
  // With 10 bytes held by "other", the gauge goes to 510 at open. Close gives back the 300 bytes
  // not written and leaves 210, the figures the log line must show.
  EXPECT_EQ(used, before + 500);
  cache_->CloseItem(h);
  EXPECT_EQ(cache_->MemoryUsed(), before + 200);
  auto lines = log->Matching("ReallocMemory");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Reduce by 300 from " + std::to_string(used) + ".  New size " +
                          std::to_string(used - 300) + ".\n"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(cache_->CheckInvariants());
}

TEST_F(CacheTest, WriteBeyondAnnouncedSizeStoresOnlyTheSize) {
  Start();
  CorvaneToken t = Token("k", CacheWO, 4);
  ItemHandle* h = cache_->OpenItem(t);
  ASSERT_NE(h, nullptr);
  // copy_in returns how many bytes it took: 4 of the 6 fit, and the next call finds no room and
  // takes 0. Callers that must not lose data have to check it.
  EXPECT_EQ(h->copy_in("abcdef", 6), 4);
  EXPECT_EQ(h->copy_in("gh", 2), 0);
  cache_->CloseItem(h);
  EXPECT_EQ(Get("k"), "abcd");
}

// Item size against datum-memory-limit: strictly smaller items stay in memory.
TEST_F(CacheTest, DatumMemoryLimitBoundary) {
  // Far more than the four items need, so datumMemoryLimit is the only thing that can refuse one.
  // With no disk budget to fall back on, sizes 100 and 101 end as CacheNo.
  cache_->memSize = 10000;
  cache_->datumMemoryLimit = 100;
  Start();
  struct Case {
    int size;
    int result;
  } cases[] = {{99, CacheFound}, {100, CacheNo}, {101, CacheNo}, {1, CacheFound}};
  for (const Case& c : cases) {
    EXPECT_EQ(Put("k" + std::to_string(c.size), std::string(static_cast<size_t>(c.size), 'a')),
              c.result)
        << c.size;
  }
  EXPECT_EQ(cache_->MemoryItems(), 2);
  EXPECT_EQ(cache_->DiskItems(), 0);
}

TEST_F(CacheTest, DefaultsNeverCreateDiskFiles) {
  Start();  // fs-size 0, datum-disk-limit -1, mem-size 1024
  EXPECT_EQ(Put("big", std::string(2000, 'a')), CacheNo);
  EXPECT_EQ(cache_->DiskItems(), 0);
  // The directory must be entirely empty, so a lock file would fail this too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            0);
}

TEST_F(CacheTest, PurgeForRoomTakesOldestMemoryItemsAndSkipsDiskItems) {
  LogCapture log(2048);
  cache_->memSize = 1024;
  cache_->fsSize = 100000;
  cache_->datumDiskLimit = 100000;
  Start();
  ASSERT_EQ(Put("m1", std::string(300, 'a')), CacheFound);
  ASSERT_EQ(Put("d1", std::string(5000, 'd')), CacheFound);  // too big for memory: disk
  ASSERT_EQ(Put("m2", std::string(300, 'b')), CacheFound);
  ASSERT_EQ(Put("m3", std::string(324, 'c')), CacheFound);
  ASSERT_EQ(cache_->DiskItems(), 1);
  ASSERT_EQ(cache_->MemoryUsed(), 924);
  // Drops the lines of the earlier writes so that lines[0] is the one for m4.
  log->Clear();
  // 100 free; 500 needed: m1 (oldest) and m2 go, d1 stays.
  ASSERT_EQ(Put("m4", std::string(500, 'e')), CacheFound);
  std::vector<std::string> expected = {"d1", "m3", "m4"};
  EXPECT_EQ(Keys(), expected);
  // Purging m1 raises the free space from 100 to 400, still short of 500, and m2 raises it to 700.
  // What remains is 324 + 500 = 824. d1 is older than m2 but is passed over, since removing it
  // would free no memory.
  EXPECT_EQ(cache_->MemoryUsed(), 824);
  auto lines = log->Matching("AllocMem");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("(web       ) 500 requested, 500 returned, 2 items purged\n"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(Get("d1"), std::string(5000, 'd'));
  EXPECT_TRUE(cache_->CheckInvariants());
}

TEST_F(CacheTest, RequestLargerThanTheBudgetPurgesNothingAndGoesToDisk) {
  LogCapture log(2048);
  cache_->memSize = 1024;
  // Raised so that the 2000-byte item passes the size limit and reaches the memory allocation,
  // where the budget of 1024 refuses it.
  cache_->datumMemoryLimit = 1 << 20;
  cache_->fsSize = 100000;
  cache_->datumDiskLimit = 100000;
  Start();
  ASSERT_EQ(Put("m1", std::string(300, 'a')), CacheFound);
  ASSERT_EQ(Put("big", std::string(2000, 'b')), CacheFound);
  auto lines = log->Matching("AllocMem");
  ASSERT_EQ(lines.size(), 2u);
  // No purge could make room for 2000 bytes in 1024, so m1 must not be sacrificed for it. The 0
  // returned sends the item to disk.
  EXPECT_NE(lines[1].find("2000 requested, 0 returned, 0 items purged\n"), std::string::npos);
  EXPECT_EQ(cache_->DiskItems(), 1);
  EXPECT_EQ(cache_->MemoryItems(), 1);
  EXPECT_EQ(Get("big"), std::string(2000, 'b'));
}

TEST_F(CacheTest, NoRoomAnywhereGivesCacheNo) {
  cache_->memSize = 100;
  Start();
  ASSERT_EQ(Put("a", std::string(60, 'a')), CacheFound);
  // The announced size of 1 GB decides, not the single byte of data. The refusal must leave "a" in
  // place.
  int hugeResult = Put("huge", "x", 1 << 30);
  EXPECT_EQ(hugeResult, CacheNo);
  EXPECT_EQ(Get("a"), std::string(60, 'a'));
  EXPECT_EQ(cache_->MemoryUsed(), 60);
}

TEST_F(CacheTest, DiskItemsLiveInNamedFilesAndKeepTheirReservation) {
  cache_->fsSize = 10000;
  // Items must be strictly smaller than this limit to stay in memory, so 0 sends even small ones
  // to disk.
  cache_->datumMemoryLimit = 0;
  cache_->datumDiskLimit = 10000;
  Start();
  // Announces 500 bytes but writes 300, so the reservation has to shrink at close.
  ASSERT_EQ(Put("k", std::string(300, 'q'), 500), CacheFound);
  int seq = Read(cache_->Counters().itemSequence);
  // A disk item's file is named after the cache and the item's sequence number, which is how the
  // next start recognises leftovers.
  std::string file = dir_ + "/web" + std::to_string(seq);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 300u);
  EXPECT_EQ(cache_->DiskUsed(), 300);  // shrunk to the file's real size
  EXPECT_EQ(Get("k"), std::string(300, 'q'));
  cache_->PurgeKey(Token("k", CacheNone));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(cache_->DiskUsed(), 0);
  EXPECT_EQ(cache_->DiskItems(), 0);
}

TEST_F(CacheTest, DiskFileThatCannotBeOpenedGivesItsReservationBack) {
  cache_->fsSize = 10000;
  cache_->datumMemoryLimit = 0;
  cache_->datumDiskLimit = 10000;
  Start();
  // The next item's file name is taken by a directory, so it cannot be opened.
  std::filesystem::create_directory(dir_ + "/web" +
                                    std::to_string(Read(cache_->Counters().itemSequence) + 1));
  CorvaneToken t = Token("k", CacheWO, 400);
  // By the time the file fails to open, 400 bytes are reserved. The failed open must undo that and
  // leave no entry in the index, or later readers would find an item without data.
  EXPECT_EQ(cache_->OpenItem(t), nullptr);
  EXPECT_EQ(cache_->DiskUsed(), 0);
  EXPECT_EQ(cache_->DiskItems(), 0);
  EXPECT_EQ(cache_->ItemCount(), 0);
  EXPECT_TRUE(cache_->CheckInvariants());
}

TEST_F(CacheTest, ExpirationBoundaryWithInjectedClock) {
  LogCapture log(1024);
  Start();
  ASSERT_EQ(Put("stays", "1"), CacheFound);
  clock_.advance(1);
  ASSERT_EQ(Put("goes", "2"), CacheFound);
  // "goes" is newer but "stays" is read later, so it moves to the newest end.
  clock_.set(1000000 + 601);
  EXPECT_EQ(Get("stays"), "1");  // 601 s after creation: expired, still readable
  clock_.set(1000000 + 601 + 600);
  cache_->Expire();  // "goes": 1200 s; "stays": exactly 600 s
  EXPECT_EQ(Keys(), std::vector<std::string>{"stays"});
  // One second more makes "stays" 601 s old. An item expires when its age exceeds the lifetime,
  // not when it reaches it.
  clock_.advance(1);
  cache_->Expire();
  EXPECT_TRUE(Keys().empty());
  cache_->Expire();
  auto lines = log->Matching("Expiration");
  // Each of the three sweeps logs a line, including the last one, which finds nothing to delete.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("delete 1 objects\n"), std::string::npos);
  EXPECT_NE(lines[2].find("delete 0 objects\n"), std::string::npos);
}

TEST_F(CacheTest, OpenOfAnExpiredItemSaysExpiredAndStillOpens) {
  Start();
  ASSERT_EQ(Put("k", "v"), CacheFound);
  clock_.advance(700);
  int result = -1;
  EXPECT_EQ(Get("k", &result), "v");
  // The result is judged by the time of the previous open, 700 s ago against a lifetime of 600.
  // The same open then renews that time, which is why the second read reports CacheFound.
  EXPECT_EQ(result, CacheExpired);
  EXPECT_EQ(Get("k", &result), "v");  // just opened: fresh again
  EXPECT_EQ(result, CacheFound);
}

TEST_F(CacheTest, StatisticsCountersAndReset) {
  Start();
  Put("a", "1");
  Get("a");
  Get("zz");
  cache_->PurgeKey(Token("a", CacheNone));
  // Passing true returns the counts and then zeroes them.
  CacheStats s = cache_->GetStatistics(true);
  EXPECT_EQ(s.writeOpens, 1);
  EXPECT_EQ(s.readOnlyOpens, 2);
  EXPECT_EQ(s.readOnlyHits, 1);
  // One close for the write and one for the read that hit. The miss on "zz" counts as an open but
  // gives no handle, so there is nothing to close.
  EXPECT_EQ(s.closes, 2);
  EXPECT_EQ(s.purges, 1);
  CacheStats zero = cache_->GetStatistics(false);
  EXPECT_EQ(zero.writeOpens + zero.readOnlyOpens + zero.readOnlyHits + zero.closes + zero.purges,
            0);
}

TEST_F(CacheTest, QueryKeyDescribesTheItem) {
  Start();
  ASSERT_EQ(Put("k", "hello"), CacheFound);
  clock_.advance(30);
  std::unique_ptr<ItemInfo> info = cache_->QueryKey(Token("k", CacheNone));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->token.length, 5);
  EXPECT_EQ(info->token.created, 1000000);
  EXPECT_EQ(info->token.lastOpened, 1000000);
  // The expiry is worked out as if the item were opened now: 1000030 + 600 = 1000630. The query
  // itself is no open, so lastOpened stays at 1000000.
  EXPECT_EQ(info->token.expires, 1000000 + 30 + 600);
  EXPECT_EQ(info->token.result, CacheNo);
  EXPECT_EQ(info->token.disposition, CacheNone);
  EXPECT_EQ(info->dependencies.count(), 0);
}

TEST_F(CacheTest, InactiveConfiguredCacheStartsInactive) {
  cache_->state = Inactive;
  // An inactive start has a result of its own, so callers must not treat everything other than
  // Started as a failure.
  EXPECT_EQ(cache_->Initialize(), StartedInactive);
  EXPECT_TRUE(cache_->IsInactive());
}

TEST_F(CacheTest, TransactionLinesOfOpens) {
  cache_->tranLog = (dir_ + "/tran.log").c_str();
  cache_->tranLogging = 1;
  Start();
  Put("k", "abc");
  Get("k");
  CorvaneToken q = Token("k", CacheWOQ);
  // A query-write that hits returns no handle, so nothing needs closing.
  cache_->OpenItem(q);
  std::string log = ReadFile(dir_ + "/tran.log");
  // A write's line has no size after the key, whereas the read and the query-write below show the
  // 3 bytes of the item they found.
  EXPECT_NE(log.find("CacheOpen_WO                        k\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CacheOpen_RO                        k 3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CacheOpen_WOQ                       k 3\n"), std::string::npos) << log;
}

TEST_F(CacheTest, TransactionLoggingOffWritesNothing) {
  cache_->tranLog = (dir_ + "/tran.log").c_str();
  Start();
  Put("k", "abc");
  Get("k");
  EXPECT_EQ(ReadFile(dir_ + "/tran.log"), "");
}

// A read open that finds a disk item whose file has gone: no handle, and the
// open's transaction line carries the item's size, not the client's length.
TEST_F(CacheTest, ReadOfADiskItemWhoseFileIsGoneLogsTheItemsSize) {
  cache_->fsSize = 10000;
  cache_->datumMemoryLimit = 0;
  cache_->datumDiskLimit = 10000;
  cache_->tranLog = (dir_ + "/tran.log").c_str();
  cache_->tranLogging = 1;
  Start();
  ASSERT_EQ(Put("k", std::string(300, 'q')), CacheFound);
  std::filesystem::remove(dir_ + "/web" + std::to_string(Read(cache_->Counters().itemSequence)));
  CorvaneToken t = Token("k", CacheRO, 77);
  EXPECT_EQ(cache_->OpenItem(t), nullptr);
  // The result says CacheFound even though no handle came back, so a caller must test the handle
  // before using it.
  EXPECT_EQ(t.result, CacheFound);
  EXPECT_EQ(t.length, 300);
  std::string log = ReadFile(dir_ + "/tran.log");
  EXPECT_NE(log.find("CacheOpen_RO                        k 300\n"), std::string::npos) << log;
  EXPECT_EQ(cache_->DiskUsed(), 300);  // the item stays, and so does its space
  EXPECT_TRUE(cache_->CheckInvariants());
}

// A purge of an item that has already left the cache (a session still holds it)
// changes nothing: no reference is dropped, the LRU list and the counters stay.
TEST_F(CacheTest, PurgeOfAnItemNoLongerCurrentChangesNothing) {
  Start();
  ASSERT_EQ(Put("k", "old"), CacheFound);
  ASSERT_EQ(Put("other", "x"), CacheFound);
  CorvaneToken t = Token("k", CacheRO);
  ItemHandle* h = cache_->OpenItem(t);
  ASSERT_NE(h, nullptr);
  cache_->PurgeKey(Token("k", CacheNone));
  // The pointer stays valid because h still holds a reference; it must not be used after
  // CloseItem.
  CacheItem* gone = h->item();
  int refs = gone->References();
  int purges = Read(cache_->Counters().purges);
  // PurgeItem is called with the index lock already held, so the caller takes and releases it.
  cache_->IndexLock().p();
  cache_->PurgeItem(gone, nullptr);
  cache_->IndexLock().v();
  EXPECT_EQ(gone->References(), refs);
  EXPECT_EQ(Read(cache_->Counters().purges), purges);
  EXPECT_EQ(Keys(), std::vector<std::string>{"other"});
  EXPECT_TRUE(cache_->CheckInvariants());
  char buf[4] = {};
  EXPECT_EQ(h->copy_out(buf, 3), 3);
  EXPECT_EQ(std::string(buf), "old");
  cache_->CloseItem(h);
  // The one byte of "other" is left; the 3 bytes of "old" came back at the close, not at the
  // purge.
  EXPECT_EQ(cache_->MemoryUsed(), 1);
}

}  // namespace

// The key and record-name gauge: keys of the items held, each record name once
// however many items depend on it; purges, invalidations and clears give them back.
// A new key or name beyond key-mem-size purges the least recently used items.
TEST_F(CacheTest, KeyAndNameBytesAreCountedAndBounded) {
  cache_->hashing = 1;
  cache_->memSize = 1 << 20;
  // The gauge stood for by this budget counts key and name bytes, apart from the data bytes that
  // memSize bounds.
  cache_->keyMemSize = 40;
  Start();
  ASSERT_EQ(Put("aaaaaaaaaa", "1"), CacheFound);  // 10
  ASSERT_EQ(Put("bbbbbbbbbb", "2"), CacheFound);  // 20
  EXPECT_EQ(cache_->KeyNameBytes(), 20);
  EXPECT_EQ(cache_->MemoryUsed(), 2);  // data bytes only
  ASSERT_EQ(cache_->AddDependency("aaaaaaaaaa", 10, "rec"), CacheFound);
  ASSERT_EQ(cache_->AddDependency("bbbbbbbbbb", 10, "rec"), CacheFound);
  EXPECT_EQ(cache_->KeyNameBytes(), 23);  // "rec" once
  // 20 more bytes: the oldest item goes, its record stays with b.
  ASSERT_EQ(Put("cccccccccccccccccccc", "3"), CacheFound);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"bbbbbbbbbb", "cccccccccccccccccccc"}));
  // 23 + 20 = 43 is over the budget of 40, so "aaaaaaaaaa" goes and gives back 10, leaving 33.
  // "rec" is still counted because b depends on it.
  EXPECT_EQ(cache_->KeyNameBytes(), 33);
  EXPECT_TRUE(cache_->CheckInvariants());
  // A name that fits only once b is gone; c, the item it is for, is kept.
  ASSERT_EQ(cache_->AddDependency("cccccccccccccccccccc", 20, "nnnnnnnnnn"), CacheFound);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"cccccccccccccccccccc"}));
  // 33 + 10 = 43 is again too much. Purging b returns its 10 key bytes and the 3 of "rec", whose
  // last dependent it was: 20 + 10 = 30.
  EXPECT_EQ(cache_->KeyNameBytes(), 30);  // b's "rec" went with it
  // Beyond the budget with c's own bytes: refused, c stays.
  EXPECT_EQ(cache_->AddDependency("cccccccccccccccccccc", 20, "mmmmmmmmmmmm"), CacheTooLong);
  EXPECT_EQ(cache_->ItemCount(), 1);
  // A key longer than the whole budget: refused, nothing purged.
  CorvaneToken big = Token(std::string(41, 'z'), CacheWO, 1);
  EXPECT_EQ(cache_->OpenItem(big), nullptr);
  EXPECT_EQ(big.result, CacheTooLong);
  EXPECT_EQ(cache_->ItemCount(), 1);
  cache_->InvalidateRecord("nnnnnnnnnn", true);
  // Invalidating the record removes c, so its 20 key bytes and the 10 of the name are both given
  // back.
  EXPECT_EQ(cache_->KeyNameBytes(), 0);
  ASSERT_EQ(Put("dd", "4"), CacheFound);
  cache_->Clear();
  EXPECT_EQ(cache_->KeyNameBytes(), 0);
  EXPECT_TRUE(cache_->CheckInvariants());
}

TEST_F(CacheTest, KeysAndNamesLongerThanMaxKeyLengthAreRefused) {
  cache_->hashing = 1;
  // The limit is inclusive: 8 bytes pass and 9 are refused, for keys and record names alike.
  cache_->maxKeyLength = 8;
  Start();
  // The length is checked for reads as well as writes, so an overlong key reports CacheTooLong and
  // not a plain miss.
  for (int disposition : {CacheRO, CacheWO, CacheWOQ}) {
    CorvaneToken t = Token("123456789", disposition, 1);
    EXPECT_EQ(cache_->OpenItem(t), nullptr) << disposition;
    EXPECT_EQ(t.result, CacheTooLong) << disposition;
  }
  ASSERT_EQ(Put("12345678", "x"), CacheFound);
  EXPECT_EQ(cache_->AddDependency("12345678", 8, "123456789"), CacheTooLong);
  // The same 8 bytes serve as key and as record name without clashing.
  EXPECT_EQ(cache_->AddDependency("12345678", 8, "12345678"), CacheFound);
  EXPECT_EQ(cache_->ItemCount(), 1);
}

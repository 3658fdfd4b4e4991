// Backup files: the exact layout of one file, writing through the owner hook, and
// the restore of a disk-sync cache at start-up.
#include <fcntl.h>
#include <sys/stat.h>

#include "SyncFixture.h"
#include "replication/Backup.h"

using namespace corvane;

namespace {

// Checks the path of a cache item through its backup file and back. Items are put into a cache and
// written with write_backup_file, and the file is compared with bytes built by hand or left for a
// second cache that uses the same sync directory. That cache restores in Initialize, so its sync
// root has to be set before the call. Further cases write or damage files directly to see which
// ones are skipped and which make the start fail. The last tests cover data files on disk, which
// must outlive a start that fails after adopting them.
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

class BackupTest : public ::testing::Test {
 protected:
  std::unique_ptr<SyncCache> disk_cache(const std::string& name, const std::string& syncDir) {
    auto c = make_cache(dir, name, &owner, true, SyncDisk);
    // Replaces the sync root from make_cache, so that two cache objects can use one backup
    // directory in turn.
    c->syncRoot = syncDir.c_str();
    return c;
  }
  // Writes the backup of every item of cache.
  void back_up_all(Cache& cache) {
    // The items are collected first and written after the visit has ended. An ASSERT that fails
    // here leaves only this helper, and the calling test goes on.
    std::vector<CacheItem*> items;
    cache.VisitItems([](int) { return true; },
                     [&](CacheItem& item) {
                       items.push_back(&item);
                       return true;
                     });
    for (CacheItem* item : items) ASSERT_EQ(1, write_backup_file(*item));
  }
  TempDir dir;
  // The caches keep a pointer to it. They are locals of the test bodies and so are destroyed
  // before the fixture's members.
  TestOwner owner;
};

TEST_F(BackupTest, OneMemoryItemGivesTheExactRecord) {
  auto web = make_cache(dir, "web", &owner, true, SyncCold);
  ASSERT_EQ(Started, web->Initialize());
  ASSERT_TRUE(put_item(*web, "abc", "0123456789"));
  CacheItem* item = find_item(*web, "abc");
  ASSERT_NE(nullptr, item);
  ASSERT_EQ(1, write_backup_file(*item));
  // After the first int come an empty path (a lone 0), the data size 10, the key length 3, the
  // cache name with count and length, the item's number, the padded key and 0 dependencies. Key
  // and data have no length in front of them; theirs are the ones given earlier.
  std::string body = be32(1) + be32(0) + be32(10) + be32(3) + be32(3) + be32(3) +
                     std::string("web\0", 4) + be32(static_cast<uint32_t>(item->Sequence())) +
                     std::string("abc\0", 4) + be32(0) + "0123456789" + std::string(2, '\0');
  // The whole file is a single record: the high bit marks the last fragment and the rest is the
  // body size, here 52.
  std::string expected = be32(0x80000000u | static_cast<uint32_t>(body.size())) + body;
  std::string file = item->backup_name().c_str();
  EXPECT_EQ(expected, read_file(file));
  struct stat st;
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  // The finished backup leaves no temporary file beside it.
  EXPECT_FALSE(dir.exists("web-sync/backup_1.tmp"));
}

TEST_F(BackupTest, DependencyNamesAreWrittenAsCountedStrings) {
  auto web = make_cache(dir, "web", &owner, true, SyncCold);
  ASSERT_EQ(Started, web->Initialize());
  ASSERT_TRUE(put_item(*web, "k", "v"));
  ASSERT_EQ(CacheFound, web->AddDependency("k", 1, "r1"));
  CacheItem* item = find_item(*web, "k");
  ASSERT_EQ(1, write_backup_file(*item));
  std::string text = read_file(item->backup_name().c_str());
  std::string names = be32(1) + be32(2) + be32(2) + std::string("r1\0\0", 4);
  // One name with count 2 and length 2, padded to four bytes; the data "v" must follow at once.
  EXPECT_NE(std::string::npos, text.find(names + "v"));
}

// A failed write is reported, not queued again here: the retry is the drain's.
TEST_F(BackupTest, UnwritableSyncRootFailsWithoutQueueingTheWrite) {
  auto web = make_cache(dir, "web", &owner, true, SyncCold);
  ASSERT_EQ(Started, web->Initialize());
  ASSERT_TRUE(put_item(*web, "k", "v"));
  // Changed only after the start, so that Initialize succeeds and just the write meets the missing
  // directory.
  web->syncRoot = (dir.path() + "/missing/").c_str();
  EXPECT_EQ(0, write_backup_file(*find_item(*web, "k")));
  EXPECT_EQ(std::vector<int>{}, owner.backups());
}

TEST_F(BackupTest, RestoreBringsItemsDependenciesAndTheNextNumberBack) {
  std::string sync = dir.make_dir("shared-sync");
  {
    auto first = disk_cache("web", sync);
    ASSERT_EQ(Started, first->Initialize());
    // The counter holds the last number given, so the next item gets 4. The numbers come in the
    // order 4, 9, 7 to make the highest one neither the first nor the last written.
    first->Counters().itemSequence.store(3);
    ASSERT_TRUE(put_item(*first, "four", "4444"));  // 4
    first->Counters().itemSequence.store(8);
    ASSERT_TRUE(put_item(*first, "nine", "999999999"));  // 9
    first->Counters().itemSequence.store(6);
    ASSERT_TRUE(put_item(*first, "seven", "7777777"));  // 7
    ASSERT_EQ(CacheFound, first->AddDependency("nine", 4, "rec"));
    back_up_all(*first);
  }
  auto again = disk_cache("web", sync);
  ASSERT_EQ(Started, again->Initialize());
  EXPECT_EQ("4444", get_item(*again, "four"));
  EXPECT_EQ("999999999", get_item(*again, "nine"));
  EXPECT_EQ("7777777", get_item(*again, "seven"));
  EXPECT_EQ(std::vector<std::string>{"rec"}, deps_of(*again, "nine"));
  EXPECT_EQ(9, find_item(*again, "nine")->Sequence());
  ASSERT_TRUE(put_item(*again, "new", "n"));
  // The numbering goes on from the highest restored number, 9, and not from 7, the last one
  // written. Otherwise a new item could take a number whose backup file is still there.
  EXPECT_EQ(10, find_item(*again, "new")->Sequence());
  EXPECT_TRUE(again->CheckInvariants());
}

TEST_F(BackupTest, EmptySyncRootStartsWithNothing) {
  auto web = disk_cache("web", dir.make_dir("empty-sync"));
  ASSERT_EQ(Started, web->Initialize());
  EXPECT_EQ(0, web->ItemCount());
  ASSERT_TRUE(put_item(*web, "k", "v"));
  // With nothing restored the numbering begins at 1.
  EXPECT_EQ(1, find_item(*web, "k")->Sequence());
}

TEST_F(BackupTest, MissingSyncRootFailsTheStart) {
  auto web = disk_cache("web", dir.path() + "/none/");
  EXPECT_EQ(Failed, web->Initialize());
}

// Files the restore must not turn into items, and files it must refuse.
struct RestoreCase {
  const char* what;
  int kind;
  const char* cacheName;
  bool truncate;
  InitResult start;
  // Looked at only when the start succeeds.
  bool itemBack;
};

class RestoreCases : public BackupTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreCases, OnlyWhatCanBeServed) {
  const RestoreCase c = GetParam();
  std::string sync = dir.make_dir("sync");
  // The record is built by hand, since a cache would not write an unknown kind or another cache's
  // name into its own backup.
  BackupRecord rec;
  rec.kind = c.kind;
  // The test creates no file at this path, so the disk item has no data to serve.
  rec.path = c.kind == BackupKindDisk ? (dir.path() + "/web-root/web5").c_str() : "";
  rec.size = 3;
  rec.keyLength = 1;
  rec.cache = c.cacheName;
  rec.dumpId = 5;
  rec.key.assign("k", 1);
  std::string file = sync + "/backup_5";
  {
    FileStream* f = FileStream::open_write(file.c_str(), 0600);
    ASSERT_NE(nullptr, f);
    RecordStream rs(f, 0);
    rs.set_encode();
    ASSERT_TRUE(rec.xdr(rs));
    char data[3] = {'a', 'b', 'c'};
    // Data follows the record only for the memory kind; a disk item is described by its path
    // alone.
    if (c.kind == BackupKindMemory) { ASSERT_TRUE(rs.put_get_opaque(data, 3)); }
    ASSERT_TRUE(rs.end_of_record(true));
    delete f;
  }
  // 30 bytes end inside the cache name: 4 of header, 16 for the first four ints, 8 for the name's
  // count and length, and 2 of its letters.
  if (c.truncate) { ASSERT_EQ(0, ::truncate(file.c_str(), 30)); }
  // The name has no digits after the prefix, so the restore must pass it over; read as a backup,
  // its text would fail the start.
  dir.write("sync/backup_notes.txt", "not a backup");
  auto web = disk_cache("web", sync);
  EXPECT_EQ(c.start, web->Initialize()) << c.what;
  if (c.start == Started) {
    EXPECT_EQ(c.itemBack ? "abc" : "<none>", get_item(*web, "k")) << c.what;
    ASSERT_TRUE(put_item(*web, "n", "n"));
    // Number 5 counts as used even when its item was not restored, so the new item gets 6 and does
    // not share a number with the file.
    EXPECT_EQ(6, find_item(*web, "n")->Sequence()) << c.what;
  }
}

// A missing data file or another cache's name only loses the item and the start goes on. A record
// that cannot be read or has an unknown kind fails the whole start.
INSTANTIATE_TEST_SUITE_P(
    Files, RestoreCases,
    ::testing::Values(RestoreCase{"memory item", BackupKindMemory, "web", false, Started, true},
                      RestoreCase{"disk item", BackupKindDisk, "web", false, Started, false},
                      RestoreCase{"other cache", BackupKindMemory, "img", false, Started, false},
                      RestoreCase{"torn file", BackupKindMemory, "web", true, Failed, false},
                      RestoreCase{"unknown kind", 7, "web", false, Failed, false}));

TEST_F(BackupTest, TwoFilesOfOneKeyKeepTheNewerAndDropTheOlder) {
  std::string sync = dir.make_dir("dup-sync");
  {
    auto first = disk_cache("web", sync);
    ASSERT_EQ(Started, first->Initialize());
    ASSERT_TRUE(put_item(*first, "k", "old"));  // 1
    back_up_all(*first);
    ASSERT_TRUE(put_item(*first, "k", "new"));  // 2, replaces 1 (its file stays)
    back_up_all(*first);
  }
  ASSERT_TRUE(dir.exists("dup-sync/backup_1"));
  auto again = disk_cache("web", sync);
  ASSERT_EQ(Started, again->Initialize());
  // Both files hold key "k". Number 2 wins over number 1, and the restore deletes the losing file,
  // so the old value cannot return at a later start.
  EXPECT_EQ("new", get_item(*again, "k"));
  EXPECT_EQ(1, again->ItemCount());
  EXPECT_FALSE(dir.exists("dup-sync/backup_1"));
  EXPECT_TRUE(dir.exists("dup-sync/backup_2"));
}

// A disk-sync cache whose start fails after the restore adopted a disk item's data
// file is deleted with its items; the file stays for the next start, which serves
// the item again.
class NoFreeSpaceCache : public SyncCache {
 public:
  using SyncCache::SyncCache;
  // Reports a full disk, so the check against fsSize fails without a disk having to be filled.
  long long FreeDiskSpace(const char*) override { return 0; }
};

struct FailedStartCase {
  const char* what;
  bool corruptNewerBackup;  // the restore itself fails, on a later file
  bool noFreeSpace;         // the free-space check after the restore refuses the cache
};

class FailedStartKeepsAdoptedFiles : public BackupTest,
                                     public ::testing::WithParamInterface<FailedStartCase> {
 protected:
  // A disk-sync cache that stores its items on disk.
  template <class C = SyncCache>
  std::unique_ptr<SyncCache> disk_items_cache(const std::string& syncDir) {
    // C selects the class to build, so the same settings serve the normal cache and the one
    // without free space.
    std::unique_ptr<SyncCache> c = std::make_unique<C>("web");
    c->root = dir.make_dir("web-root").c_str();
    c->syncRoot = syncDir.c_str();
    c->memSize = 1 << 20;
    c->fsSize = 1 << 20;
    // No item may stay in memory, so even the seven bytes of the test go to a data file.
    c->datumMemoryLimit = 0;
    c->datumDiskLimit = 1 << 20;
    c->syncType = SyncDisk;
    c->checkExpiration = 0;
    c->SetOwner(&owner);
    return c;
  }
};

TEST_P(FailedStartKeepsAdoptedFiles, AndTheNextStartServesThem) {
  const FailedStartCase c = GetParam();
  std::string sync = dir.make_dir("sync");
  std::string dataFile;
  std::string data;
  {
    auto first = disk_items_cache(sync);
    ASSERT_EQ(Started, first->Initialize());
    ASSERT_TRUE(put_item(*first, "k", "on disk"));
    CacheItem* item = find_item(*first, "k");
    ASSERT_EQ(Disk, item->Store()->kind());
    dataFile = item->Store()->file_path()->c_str();
    back_up_all(*first);
    // Read while the first cache lives, because its destruction removes the file. The copy is used
    // to put the file back at the same path, which the backup refers to.
    data = read_file(dataFile);
    ASSERT_EQ("on disk", data);
  }
  // The first cache object took its file along; a daemon that ends leaves it.
  {
    FILE* f = fopen(dataFile.c_str(), "w");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(data.size(), fwrite(data.data(), 1, data.size(), f));
    fclose(f);
  }
  std::string corrupt = sync + "/backup_9";
  if (c.corruptNewerBackup) {
    dir.write("sync/backup_9", "not a record");
    // The first entry is the access time, where UTIME_NOW makes the seconds meaningless; the
    // second is the modification time, set below.
    struct timespec later[2] = {{0, UTIME_NOW}, {0, 0}};
    struct stat st;
    ASSERT_EQ(0, ::stat((sync + "/backup_1").c_str(), &st));
    later[1] = st.st_mtim;
    later[1].tv_sec += 10;  // restored after backup_1
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, corrupt.c_str(), later, 0));
  }
  {
    // The block ends the failed cache before the files are checked, since its destruction is the
    // moment when the adopted data file could be lost.
    auto failing =
        c.noFreeSpace ? disk_items_cache<NoFreeSpaceCache>(sync) : disk_items_cache(sync);
    ASSERT_EQ(Failed, failing->Initialize()) << c.what;
    // Without this the test could pass for the wrong reason: a data file that was never adopted
    // would survive as well.
    EXPECT_EQ(1, failing->ItemCount()) << c.what;  // backup_1 was adopted
  }
  EXPECT_EQ(data, read_file(dataFile)) << c.what;
  EXPECT_TRUE(dir.exists("sync/backup_1")) << c.what;
  ::unlink(corrupt.c_str());
  // The broken file had to go first, or this start would fail on it again. In the free-space case
  // there was none, and the unlink changes nothing.
  auto again = disk_items_cache(sync);
  ASSERT_EQ(Started, again->Initialize()) << c.what;
  EXPECT_EQ(data, get_item(*again, "k")) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStartKeepsAdoptedFiles,
    ::testing::Values(FailedStartCase{"a later backup file is torn", true, false},
                      FailedStartCase{"no free space for fs-size", false, true}),
    [](const ::testing::TestParamInfo<FailedStartCase>& p) {
      // Test names may hold only letters, digits and underscores, so the text in what cannot be
      // used.
      return p.param.corruptNewerBackup ? "TornLaterBackup" : "NoFreeSpace";
    });

TEST(BackupFileName, OnlyBackupAndDigits) {
  EXPECT_EQ(12, backup_file_id("backup_12"));
  EXPECT_EQ(-1, backup_file_id("backup_"));
  EXPECT_EQ(-1, backup_file_id("backup_12.tmp"));
  EXPECT_EQ(-1, backup_file_id("web12"));
  // The digits are well formed, but the number does not fit in a 32-bit int and must be refused
  // instead of wrapping to some other item's number.
  EXPECT_EQ(-1, backup_file_id("backup_99999999999"));
}

}  // namespace

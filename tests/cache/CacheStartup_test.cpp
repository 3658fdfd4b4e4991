// Start-up: root checks and clearing, free space, transaction log, the
// statistics file and thread.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "CacheFixture.h"

using namespace corvane;

namespace {

// Runs cache start-up on the directory dir_ and checks both the return value and what is left on
// disk and in the log. Most tests set public fields of the fixture's cache_ and then start it,
// since Initialize reads the root, the space budget and the log path from those fields; failing
// starts call Initialize directly and expect Failed. The statistics tests drive WriteStatistics by
// hand or start and stop its thread. The last tests fork a child process to see whether the root's
// lock is held from outside.
class StartupTest : public CacheTest {};

TEST_F(StartupTest, RootIsMadeAbsoluteAndGetsATrailingSlash) {
  std::filesystem::create_directory(dir_ + "/cache");
  cache_->root = "cache";
  // Has to run before Start: a root that is still relative makes Initialize fail, as the next test
  // shows.
  cache_->MakePathsAbsolute(dir_.c_str());
  Start();
  EXPECT_EQ(std::string(cache_->root.c_str()), dir_ + "/cache/");
  // A root that already ends in a slash must come back unchanged, without a second slash.
  String same = (dir_ + "/cache/").c_str();
  EXPECT_TRUE(cache_->CheckRoot(same));
  EXPECT_EQ(std::string(same.c_str()), dir_ + "/cache/");
}

TEST_F(StartupTest, RelativeOrMissingRootFails) {
  LogCapture log(1);
  struct Case {
    std::string root;
    const char* line;
  } cases[] = {
      {"./cache", "Cache root must be an absolute path name.\n"},
      {dir_ + "/missing", "Cannot access cache root file system("},
  };
  for (const Case& c : cases) {
    Cache cache("web");
    cache.root = c.root.c_str();
    log->Clear();
    EXPECT_EQ(cache.Initialize(), Failed) << c.root;
    EXPECT_EQ(log->Matching(c.line).size(), 1u) << c.root;
    // Holds for both cases, so the relative root logs two lines in one start: the complaint about
    // the path, then the access failure with the slash already added, "./cache/".
    EXPECT_EQ(log->Matching("Cannot access cache root file system(" + c.root + "/)").size(), 1u);
  }
}

TEST_F(StartupTest, ClearRootDeletesOnlyOldItemFiles) {
  LogCapture log(1);
  // An old item file is the cache name followed by digits alone: web17 and web3 match, while "web"
  // has no digits and "web1x" ends in a letter. The directory web5 made below matches by name but
  // must survive because it is not a regular file.
  for (const char* f : {"web17", "web3", "web", "web1x", "notes.txt"})
    std::ofstream(dir_ + "/" + f) << "old";
  std::filesystem::create_directory(dir_ + "/web5");
  Start();
  auto deleted = log->Matching("Deleting old entry");
  EXPECT_EQ(deleted.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/web17"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/web3"));
  for (const char* kept : {"web", "web1x", "notes.txt", "web5"})
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + kept)) << kept;
}

TEST_F(StartupTest, FreeSpaceAboveTheIntRangeSatisfiesAnyBudget) {
  EXPECT_GT(cache_->FreeDiskSpace(dir_.c_str()), 0);
  // This is the largest 32-bit int, so the comparison with the free space must be done in 64 bits.
  // With 3 GB free (3221225472), a value narrowed to int would turn negative and the start would
  // fail on a disk with ample room.
  cache_->fsSize = 0x7fffffff;
  // /tmp on a test machine may have less than 2 GB free; either answer must
  // match the real free space.
  bool enough = cache_->FreeDiskSpace(dir_.c_str()) >= 0x7fffffffLL;
  EXPECT_EQ(cache_->Initialize(), enough ? Started : Failed);
}

TEST_F(StartupTest, TooLittleFreeSpaceFailsTheStartWithBothFigures) {
  struct SmallDisk : Cache {
    using Cache::Cache;
    // Overrides the virtual query so that the result does not depend on the machine: 4000 free
    // against 4096 required is 96 bytes short.
    long long FreeDiskSpace(const char*) override { return 4000; }
  };
  LogCapture log(1);
  SmallDisk cache("web");
  cache.root = cache_->root;
  cache.fsSize = 4096;
  EXPECT_EQ(cache.Initialize(), Failed);
  EXPECT_EQ(log->Matching("Insufficient space for disk cache (4096 bytes required, 4000 "
                          "available) in " +
                          dir_ + "/\n")
                .size(),
            1u);
}

TEST_F(StartupTest, FreeSpaceOfAMissingPathIsZero) {
  LogCapture log(1);
  EXPECT_EQ(cache_->FreeDiskSpace("/nonexistent/corvane"), 0);
  EXPECT_EQ(log->Matching("cannot GetDiskFreeSpace(/nonexistent/corvane)").size(), 1u);
}

TEST_F(StartupTest, TransactionLogThatCannotBeOpenedFailsTheStart) {
  LogCapture log(1);
  cache_->tranLog = (dir_ + "/no/such/dir/tran.log").c_str();
  EXPECT_EQ(cache_->Initialize(), Failed);
  EXPECT_EQ(log->Matching("Cannot init cache transaction log. errno = ").size(), 1u);
}

TEST_F(StartupTest, TransactionLogTruncationLines) {
  LogCapture log(1);
  cache_->tranLog = (dir_ + "/tran.log").c_str();
  Start();
  EXPECT_EQ(log->Matching("Truncating cache transaction log at 64000 bytes.\n").size(), 1u);
  Cache plain("plain");
  plain.root = cache_->root;
  plain.tranLog = (dir_ + "/plain.log").c_str();
  // A wrap size of 0 selects the "disabled" line. The name "plain" also keeps this cache's root
  // clearing away from files that begin with "web".
  plain.wrapTranLog = 0;
  ASSERT_EQ(plain.Initialize(), Started);
  EXPECT_EQ(log->Matching("Cache transaction log truncation disabled.\n").size(), 1u);
}

TEST_F(StartupTest, StatisticsLines) {
  cache_->statFile = (dir_ + "/stats").c_str();
  cache_->statInterval = 60000;
  cache_->memSize = 2048;
  Start();  // the thread is started; it waits a minute before its first line
  // mktime reads these fields as local time: year 1900 + 126, month 6 counted from 0 (July), and
  // -1 lets the library decide on daylight saving. The expected text prints the year as the raw
  // 126.
  struct tm when = {};
  when.tm_year = 126;
  when.tm_mon = 6;
  when.tm_mday = 1;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 3;
  when.tm_isdst = -1;
  clock_.set(static_cast<long>(mktime(&when)));
  Put("a", "12345");
  Get("a");
  FILE* file = nullptr;
  // The first call opens the file and writes the opening line and a data line; the second reuses
  // the handle and adds a data line. The first shows 2 closes, 1 read open, 1 write open and 1
  // read hit, and the second shows zeros because writing a line reset them. The gauges stay: 5
  // bytes used, 2048 - 5 = 2043 free, 1 item.
  cache_->WriteStatistics(file);
  cache_->WriteStatistics(file);
  ASSERT_NE(file, nullptr);
  fclose(file);
  std::string text = ReadFile(dir_ + "/stats");
  EXPECT_EQ(text,
            "7/1/126 09:05:03 web Initialization: interval 60 seconds\n"
            "7/1 09:05:03 web 0 0 2 1 1 0 1 0 0 0 0 0 5 0 2043 0 1 0 0\n"
            "7/1 09:05:03 web 0 0 0 0 0 0 0 0 0 0 0 0 5 0 2043 0 1 0 0\n");
}

TEST_F(StartupTest, StatisticsFileThatCannotBeOpened) {
  LogCapture log(1);
  cache_->statFile = (dir_ + "/missing/stats").c_str();
  Start();
  Put("a", "1");
  FILE* file = nullptr;
  cache_->WriteStatistics(file);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(log->Matching("cannot open " + dir_ + "/missing/stats. errno = 2\n").size(), 1u);
  EXPECT_EQ(cache_->GetStatistics(false).writeOpens, 1);  // not reset
}

TEST_F(StartupTest, NoIntervalNoThread) {
  Start();
  EXPECT_FALSE(cache_->StatisticsRunning());
  // An argument of 0 means "use the interval already set". None is set here, so no thread starts;
  // in the next test the same call does start one, because 120000 was set before.
  cache_->StartStatistics(0);
  EXPECT_FALSE(cache_->StatisticsRunning());
}

TEST_F(StartupTest, DeactivateStopsTheStatisticsThreadAndLeavesTheCompletion) {
  cache_->statFile = (dir_ + "/stats").c_str();
  Start();
  cache_->StartStatistics(3600000);
  EXPECT_TRUE(cache_->StatisticsRunning());
  cache_->StartStatistics(120000);  // running: only the interval changes
  EXPECT_EQ(cache_->StatisticsInterval(), 120000);
  Completion done;
  // Both checks below hold as soon as Deactivate returns, whether or not the thread has ended.
  // Waiting on the completion is what proves the end.
  cache_->Deactivate(&done);
  EXPECT_TRUE(cache_->IsInactive());
  EXPECT_FALSE(cache_->StatisticsRunning());
  done.wait();  // waits until the thread ended
  // Start, stop and start again: the new run is a thread of its own.
  cache_->StartStatistics(0);
  EXPECT_TRUE(cache_->StatisticsRunning());
  cache_->StopStatistics();
  cache_->StartStatistics(0);
  EXPECT_TRUE(cache_->StatisticsRunning());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/stats"));  // no line was due
}

// The check is that reset() returns at all: a destructor that failed to wake the sleeping thread
// would hang here.
TEST_F(StartupTest, ExpirationThreadRunsAndStopsWithTheCache) {
  cache_->checkExpiration = 3600000;
  Start();
  Put("k", "v");
  cache_.reset();  // the destructor wakes and waits for the thread
  SUCCEED();
}

TEST_F(StartupTest, CommandTableAcceptsCodeZeroOnly) {
  Start();
  EXPECT_TRUE(cache_->IsValidCommand(0));
  for (int code : {1, 2, 23, 24, -1}) EXPECT_FALSE(cache_->IsValidCommand(code)) << code;
}

}  // namespace

namespace {

// 0 when another process can take the root's lock now, 1 when it is held.
int LockHeldForOtherProcesses(const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    // A new open gives the child its own file description, so its flock competes with the parent's
    // lock even though fork copied the parent's descriptors. Without O_CREAT, a missing lock file
    // also counts as held.
    int fd = open((dir + "/" + DirectoryLock::kFileName).c_str(), O_RDWR);
    // _exit skips the exit handlers and buffered output copied from the parent. LOCK_NB makes a
    // held lock fail at once instead of blocking the test.
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  // If fork or waitpid fails, -1 stays in status, WIFEXITED is false for it, and the function
  // returns -1, which matches neither expected answer.
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The caches of one process share a root (the default root is the home directory);
// the lock names this process, and goes with the last cache that holds it.
TEST_F(StartupTest, CachesOfOneProcessShareARootLock) {
  // A disk budget is needed for this test: with fs-size 0 the root stays empty, without even a
  // lock file.
  cache_->fsSize = 1 << 20;
  Start();
  Cache second("img");
  second.root = cache_->root;
  second.fsSize = 1 << 20;
  second.checkExpiration = 0;
  ASSERT_EQ(second.Initialize(), Started);
  std::ifstream file(dir_ + "/" + DirectoryLock::kFileName);
  int pid = 0;
  file >> pid;
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(LockHeldForOtherProcesses(dir_), 1);
  cache_.reset();
  EXPECT_EQ(LockHeldForOtherProcesses(dir_), 1) << "the second cache still holds it";
}

TEST_F(StartupTest, RootLockIsGivenBackWithTheLastCache) {
  cache_->fsSize = 1 << 20;
  Start();
  cache_.reset();
  EXPECT_EQ(LockHeldForOtherProcesses(dir_), 0);
}

}  // namespace

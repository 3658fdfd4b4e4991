// A log on a file system that fills up: the lines that cannot be written are
// dropped, the first is reported once on standard error, and once space returns
// the log says how many were lost and why before the next line.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/Harness.h"
#include "util/Dprintf.h"

using namespace corvane;

namespace {

// A directory whose file system can be filled and emptied again: a 64 KiB tmpfs
// (as root), or else a file-size limit on this process (then "full" is EFBIG).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir) : dir_(dir) {
    mounted_ = geteuid() == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount(dir_.c_str());
    if (limited_) setrlimit(RLIMIT_FSIZE, &saved_);
  }
  bool mounted() const { return mounted_; }
  // errno of a write that does not fit.
  int full_error() const { return mounted_ ? ENOSPC : EFBIG; }

  // No byte more fits in `log` (whose last page is full).
  bool fill(const std::string& log) {
    if (!mounted_) {
      struct stat st;
      if (stat(log.c_str(), &st) != 0 || getrlimit(RLIMIT_FSIZE, &saved_) != 0) return false;
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = saved_;
      limit.rlim_cur = static_cast<rlim_t>(st.st_size);
      limited_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
      return limited_;
    }
    int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    char block[4096];
    memset(block, 'f', sizeof block);
    for (int i = 0; i < 64; ++i)
      if (write(fd, block, sizeof block) < 0) break;  // bounded: 256 KiB > 64 KiB
    int error = errno;
    close(fd);
    return error == ENOSPC;
  }
  // Space returns.
  void empty() {
    if (mounted_) unlink((dir_ + "/filler").c_str());
    if (limited_) setrlimit(RLIMIT_FSIZE, &saved_);
    limited_ = false;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  bool limited_ = false;
  struct rlimit saved_ {};
};

// Standard error goes to a file for the object's life.
class CaptureStderr {
 public:
  explicit CaptureStderr(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CaptureStderr() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(LogFullDisk, DroppedLinesAreReportedOnceAndCountedWhenSpaceReturns) {
  TempDir tmp;
  std::string dir = tmp.make_dir("fs");
  SmallFileSystem fs(dir);
  if (!fs.mounted()) std::fprintf(stderr, "no tmpfs (not root): using a file-size limit\n");
  std::string path = dir + "/corvaned.log";
  Logger logger(new FilePrinter(path.c_str()), D_GENERAL);
  ASSERT_EQ(0, logger.printer()->open("a"));
  // One whole page (two lines: one line holds at most 4095 characters), so that the
  // next byte needs room the file system does not have.
  std::string first = std::string(4000, 'x') + "\n" + std::string(94, 'y') + "\n";
  ASSERT_GT(logger.printf(D_GENERAL | D_NO_STAMP, "%s\n", std::string(4000, 'x').c_str()), 0);
  ASSERT_GT(logger.printf(D_GENERAL | D_NO_STAMP, "%s\n", std::string(94, 'y').c_str()), 0);
  ASSERT_TRUE(fs.fill(path));

  std::string err_path = tmp.file("stderr.txt");
  {
    CaptureStderr capture(err_path);
    EXPECT_EQ(-1, logger.printf(D_GENERAL, "Cannot write backup object one\n"));
    EXPECT_EQ(-1, logger.printf(D_GENERAL, "Cannot write backup object two\n"));
  }
  std::string err = read_file(err_path);
  int error = fs.full_error();
  EXPECT_EQ(1, count_of(err, "Log " + path + ": cannot write (errno = " + std::to_string(error) +
                                 ": " + strerror(error) + "); log lines are dropped"))
      << err;
  EXPECT_NE(std::string::npos, err.find("Cannot write backup object one\n")) << err;
  EXPECT_EQ(std::string::npos, err.find("object two")) << "reported once: " << err;

  fs.empty();
  EXPECT_GT(logger.printf(D_GENERAL, "space again\n"), 0);
  std::string log = read_file(path);
  EXPECT_EQ(std::string::npos, log.find("backup object")) << "no torn line";
  ASSERT_TRUE(log.compare(0, first.size(), first) == 0) << log.substr(0, 40);
  // Then exactly two lines: the report, and the line that found space again.
  std::string rest = log.substr(first.size());
  std::string report =
      "%TLog lines dropped: 2 could not be written (errno = " + std::to_string(error) + ": " +
      strerror(error) + ")";
  EXPECT_EQ(1, count_lines(rest, report)) << rest;
  EXPECT_EQ(1, count_lines(rest, "%Tspace again")) << rest;
  EXPECT_EQ(2, count_of(rest, "\n")) << rest;
  EXPECT_LT(rest.find("Log lines dropped"), rest.find("space again")) << rest;
}

}  // namespace

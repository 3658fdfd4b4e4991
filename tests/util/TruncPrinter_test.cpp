#include "util/TruncPrinter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

using namespace corvane;

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class TruncPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-trunc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    log = dir / "corvane.log";
    old = dir / "corvane.log.old";
  }
  void TearDown() override { fs::remove_all(dir); }

  // A logger on a TruncPrinter of the given limit, opened "a+".
  Logger* make_logger(int limit) {
    printer = new TruncPrinter(log.c_str(), limit);
    EXPECT_EQ(printer->open("a+"), 0);
    return new Logger(printer, 3);
  }

  std::string saving() const { return "Saving log file to \"" + old.string() + "\"\n"; }

  fs::path dir, log, old;
  TruncPrinter* printer = nullptr;
};

}  // namespace

TEST_F(TruncPrinterTest, OpenCountsTheExistingFile) {
  write_file(log, std::string(50, 'e'));
  std::unique_ptr<Logger> logger(make_logger(1000));
  EXPECT_EQ(printer->written(), 50);
  logger->printf(2, "line\n");
  EXPECT_EQ(printer->written(), 55);
  EXPECT_EQ(read_file(log), std::string(50, 'e') + "line\n");
}

TEST_F(TruncPrinterTest, ExistingFileOverTheLimitRotatesAtTheFirstLine) {
  std::string earlier(64010, 'o');
  earlier += "\n";
  write_file(log, earlier);
  std::unique_ptr<Logger> logger(make_logger(64000));
  logger->printf(2, "first line\n");
  EXPECT_EQ(read_file(old), earlier + saving());
  EXPECT_EQ(read_file(log), "first line\n");
  EXPECT_EQ(printer->written(), 11);  // the saving line is not counted
}

// Lines of 10 bytes against a limit of 25: the limit is tested before each line, so
// the third line passes it and the fourth rotates.
TEST_F(TruncPrinterTest, RotatesOnceTheLimitIsReachedKeepingOneOldGeneration) {
  std::unique_ptr<Logger> logger(make_logger(25));
  auto line = [&](int i) { logger->printf(2, "line %04d\n", i); };
  for (int i = 1; i <= 3; ++i) line(i);
  EXPECT_EQ(printer->written(), 30);
  EXPECT_FALSE(fs::exists(old));
  line(4);
  EXPECT_EQ(read_file(old), "line 0001\nline 0002\nline 0003\n" + saving());
  EXPECT_EQ(read_file(log), "line 0004\n");
  for (int i = 5; i <= 7; ++i) line(i);
  // The second rotation replaces the first ".old": the former log is the ".old" now.
  EXPECT_EQ(read_file(old), "line 0004\nline 0005\nline 0006\n" + saving());
  EXPECT_EQ(read_file(log), "line 0007\n");
  EXPECT_EQ(printer->written(), 10);
}

TEST_F(TruncPrinterTest, FailedRenameDropsLinesUntilItSucceeds) {
  std::unique_ptr<Logger> logger(make_logger(5));
  logger->printf(2, "kept 1\n");
  // A non-empty directory named like the ".old" file: neither removed nor replaced.
  fs::create_directory(old);
  write_file(old / "blocker", "x");

  testing::internal::CaptureStderr();
  EXPECT_EQ(logger->printf(2, "dropped 2\n"), -1);
  EXPECT_EQ(logger->printf(2, "dropped 3\n"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  std::string message = "Cannot rename " + log.string() + " to " + old.string() +
                        ". Logging may be incomplete. errno = ";
  EXPECT_EQ(err.find(message), 0u) << err;
  EXPECT_NE(err.find(message, 1), std::string::npos) << "one message per dropped line";
  EXPECT_EQ(err.find("dropped"), std::string::npos) << "dropped lines go nowhere";
  EXPECT_FALSE(printer->is_open());
  EXPECT_EQ(read_file(log), "kept 1\n" + saving());

  fs::remove_all(old);
  EXPECT_EQ(logger->printf(2, "after 4\n"), 8);
  EXPECT_EQ(read_file(old), "kept 1\n" + saving());
  EXPECT_EQ(read_file(log), "after 4\n");
}

// Removing the log by hand must not silence it for good: with nothing left to rename,
// the rotation starts the file afresh.
TEST_F(TruncPrinterTest, LogRemovedUnderneathStartsAFreshFile) {
  write_file(old, "earlier generation\n");
  std::unique_ptr<Logger> logger(make_logger(5));
  logger->printf(2, "line 1\n");
  fs::remove(log);
  testing::internal::CaptureStderr();
  EXPECT_EQ(logger->printf(2, "line 2\n"), 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(log), "line 2\n");
  EXPECT_EQ(read_file(old), "earlier generation\n");  // nothing replaced it
  EXPECT_EQ(printer->written(), 7);
}

TEST_F(TruncPrinterTest, TimestampedLinesCountWithTheirPrefix) {
  std::unique_ptr<Logger> logger(make_logger(1000));
  logger->set_clock(+[]() -> time_t {
    struct tm t = {};
    t.tm_year = 124;
    t.tm_mon = 1;
    t.tm_mday = 3;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    t.tm_isdst = -1;
    return mktime(&t);
  });
  logger->printf(1, "started\n");
  EXPECT_EQ(read_file(log), "2/3 09:05:07 started\n");
  EXPECT_EQ(printer->written(), 21);
}

/*
 * Checks the path of a log line: the logger tests the flags against its mask, formats, stamps and
 * cuts the text in the line buffer, and has its printer write it. An in-memory printer stands in
 * for the output in tests of the logger itself, which read the collected lines back through a cast
 * of logger.printer(). The later tests take the same path to standard error, through the global
 * logger and into real files. A logger owns its printer, so a test deletes only one that
 * set_printer handed back. The global logger is process-wide state, so tests that replace it
 * finish with set_global_logger(nullptr).
 */
#include "util/Dprintf.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace corvane;

namespace fs = std::filesystem;

namespace {

// Keeps every written line in memory.
class MemoryPrinter : public Printer {
 public:
  // The counter is optional and must outlive the printer, because the destructor increments it.
  explicit MemoryPrinter(int* deleted = nullptr) : deleted_(deleted) {}
  ~MemoryPrinter() override {
    if (deleted_) ++*deleted_;
  }
  int open(const char*) override { return 0; }
  int write() override {
    // Copies the text out of the line buffer up to its terminating null, so stored lines survive
    // whatever is formatted into that buffer next.
    lines.emplace_back(line());
    return 0;
  }
  std::vector<std::string> lines;

 private:
  int* deleted_;
};

// Counts how often a line is formatted.
class CountingLogger : public Logger {
 public:
  using Logger::Logger;
  // Counts the call, then lets the base class do the real formatting. Since printf reaches this
  // override through the virtual call, a count of 0 proves that the mask test came first.
  void format(int flags, const char* fmt, va_list args) override {
    ++formatted;
    Logger::format(flags, fmt, args);
  }
  int formatted = 0;
};

// Turns local wall-clock fields into a time_t. Month is 1 to 12 here but 0 to 11 in struct tm, so
// February arrives as 2 and is stored as 1.
time_t local_time(int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value makes mktime work out daylight saving itself; a fixed 0 or 1 could shift the
  // hour in some time zones and break the expected prefixes.
  t.tm_isdst = -1;
  return mktime(&t);
}

// Fixed clocks for set_clock. This one has one-digit fields and dec25 has two-digit ones, which
// shows that month and day are not padded while the time is.
time_t feb3() { return local_time(2, 3, 9, 5, 7); }
time_t dec25() { return local_time(12, 25, 23, 59, 59); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/corvane-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  // Runs after the test body has returned, so loggers local to the body are already destroyed when
  // their directory goes.
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

}  // namespace

// One common bit is enough: 3 and 0x11 share 1, so the line is written, while 3 and 8 share
// nothing. Flags of 0 share no bit with any mask and are dropped.
TEST(Logger, WritesOnlyWhenFlagsMeetTheMask) {
  struct Case {
    int mask, flags;
    bool written;
  } cases[] = {
      {1, 1, true},    {1, 8, false}, {3, 8, false},      {3 | 8, 8, true},
      {3, 0x11, true}, {0, 1, false}, {0x20, 0x30, true}, {3, 0, false},
  };
  for (const Case& c : cases) {
    CountingLogger logger(new MemoryPrinter(), c.mask);
    logger.printf(c.flags, "message %d\n", 1);
    auto* printer = static_cast<MemoryPrinter*>(logger.printer());
    EXPECT_EQ(printer->lines.size(), c.written ? 1u : 0u) << c.mask << "/" << c.flags;
    // A masked-out message is not even formatted.
    EXPECT_EQ(logger.formatted, c.written ? 1 : 0) << c.mask << "/" << c.flags;
  }
}

// The mask goes from 3 to 11 when 8 is added, then to 2 when 8 and 1 are removed. Of the four
// messages only the second finds its bit set, hence one line.
TEST(Logger, AddAndRemoveFlagsChangeTheMask) {
  Logger logger(new MemoryPrinter(), 3);
  auto* printer = static_cast<MemoryPrinter*>(logger.printer());
  logger.printf(8, "framework\n");
  logger.add_flags(8);
  logger.printf(8, "framework\n");
  EXPECT_EQ(logger.mask(), 11);
  logger.remove_flags(8 | 1);
  logger.printf(8, "framework\n");
  logger.printf(1, "general\n");
  EXPECT_EQ(logger.mask(), 2);
  EXPECT_EQ(printer->lines.size(), 1u);
}

TEST(Logger, PrefixIsMonthDayAndTimeUnlessFlagTwo) {
  struct Case {
    Logger::Clock clock;
    int flags;
    const char* expected;
  } cases[] = {
      {feb3, 1, "2/3 09:05:07 hello 5\n"},
      {dec25, 1, "12/25 23:59:59 hello 5\n"},
      {feb3, 3, "hello 5\n"},  // flag 2 among others: no prefix
      {feb3, 2, "hello 5\n"},
      {feb3, 0x10002, "hello 5\n"},  // transaction-log lines
  };
  for (const Case& c : cases) {
    // Mask -1 has every bit set, so the flags of a case decide only about the prefix and not
    // whether the line is written.
    Logger logger(new MemoryPrinter(), -1);
    logger.set_clock(c.clock);
    int n = logger.printf(c.flags, "hello %d\n", 5);
    auto* printer = static_cast<MemoryPrinter*>(logger.printer());
    ASSERT_EQ(printer->lines.size(), 1u);
    EXPECT_EQ(printer->lines[0], c.expected);
    // The return value counts the prefix too: 13 characters of stamp and 8 of "hello 5\n" give 21.
    EXPECT_EQ(n, static_cast<int>(std::string(c.expected).size()));
  }
}

TEST(Logger, LongLinesAreCutToTheBuffer) {
  struct Case {
    size_t text;  // characters the caller formats, newline included
    bool newline;
    size_t length;  // length of the written line
  } cases[] = {
      {4095, true, 4095},  // fits exactly
      {4096, true, 4095},  // one too many: cut, still ends with a newline
      {10000, true, 4095},
      {10000, false, 4095},  // no newline asked for, none added
  };
  for (const Case& c : cases) {
    Logger logger(new MemoryPrinter(), -1);
    // The newline counts toward text, so the body is one shorter when there is one: 4096 means
    // 4095 letters and a newline. Cut to 4095, the line keeps 4094 letters and still ends with the
    // newline.
    std::string body(c.text - (c.newline ? 1 : 0), 'x');
    if (c.newline)
      logger.printf(2, "%s\n", body.c_str());
    else
      logger.printf(2, "%s", body.c_str());
    auto* printer = static_cast<MemoryPrinter*>(logger.printer());
    ASSERT_EQ(printer->lines.size(), 1u);
    const std::string& line = printer->lines[0];
    EXPECT_EQ(line.size(), c.length) << c.text;
    EXPECT_EQ(line.back() == '\n', c.newline) << c.text;
    EXPECT_EQ(line[0], 'x');
  }
  // The prefix counts toward the buffer too.
  Logger logger(new MemoryPrinter(), -1);
  logger.set_clock(feb3);
  logger.printf(1, "%s\n", std::string(5000, 'y').c_str());
  const std::string& line = static_cast<MemoryPrinter*>(logger.printer())->lines.at(0);
  // The stamp takes 13 characters and the newline 1, which leaves room for 4081 of the 5000
  // letters.
  EXPECT_EQ(line.size(), 4095u);
  EXPECT_EQ(line.rfind("2/3 09:05:07 yyy", 0), 0u);
  EXPECT_EQ(line.back(), '\n');
}

TEST(Logger, OwnsItsPrinterAndHandsBackTheOldOne) {
  int deleted = 0;
  {
    Logger logger(new MemoryPrinter(&deleted), 1);
    // set_printer passes ownership of the old printer to the caller without deleting it, so the
    // count stays 0 until the delete below. The new printer goes with the logger at the end of the
    // block, which makes 2.
    Printer* old = logger.set_printer(new MemoryPrinter(&deleted));
    EXPECT_EQ(deleted, 0);
    delete old;
    EXPECT_EQ(deleted, 1);
  }
  EXPECT_EQ(deleted, 2);

  // Without a printer even a message that passes the mask is dropped, and printf returns 0 rather
  // than an error.
  Logger silent(nullptr, -1);
  EXPECT_EQ(silent.printf(1, "nowhere\n"), 0);
}

// The letter sits in the low byte of the result and the flag's bits above it are kept, so 0x8000
// gives 0x804e, with 0x4e being 'N'. Combined flags, 0 and flags without a letter give '?'.
TEST(FlagLetter, MapsEachSingleFlag) {
  struct Case {
    int flag;
    char letter;
  } cases[] = {
      {0x1, 'A'},    {0x10, 'W'},    {0x20, 'R'},    {0x40, 'O'},   {0x80, 'C'},    {0x100, 'P'},
      {0x200, 'T'},  {0x400, 'M'},   {0x800, 'L'},   {0x1000, 'I'}, {0x2000, 'S'},  {0x4000, 'M'},
      {0x8000, 'N'}, {0x20000, 'G'}, {0x2, '?'},     {0x8, '?'},    {0x10000, '?'}, {3, '?'},
      {0x30, '?'},   {0, '?'},       {0x40000, '?'},
  };
  for (const Case& c : cases) {
    int value = flag_letter(c.flag);
    EXPECT_EQ(static_cast<char>(value & 0xff), c.letter) << std::hex << c.flag;
    EXPECT_EQ(value & ~0xff, c.flag & ~0xff) << std::hex << c.flag;  // high bits kept
  }
  char line[32];
  // %c converts its int argument to unsigned char, so the high bits vanish and the result can be
  // passed without a mask.
  snprintf(line, sizeof line, "[%c]", flag_letter(0x8000));
  EXPECT_STREQ(line, "[N]");
}

TEST(ConsolePrinter, WritesToStandardErrorAndHasNoFile) {
  ConsolePrinter console;
  EXPECT_EQ(console.open("r"), 0);
  EXPECT_STREQ(console.file_name(), "");
  EXPECT_EQ(console.control(7), -1);
  Logger logger(new ConsolePrinter(), 1);
  logger.set_clock(feb3);
  // Standard error is redirected from here until GetCapturedStderr, so the logged line has to fall
  // between the two calls.
  testing::internal::CaptureStderr();
  logger.printf(1, "to stderr %s\n", "now");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "2/3 09:05:07 to stderr now\n");
}

TEST(GlobalLogger, DefaultIsStandardErrorWithMaskOne) {
  // Drops whatever logger an earlier test left, so that the next use installs the default one.
  set_global_logger(nullptr);
  EXPECT_EQ(global_logger()->mask(), 1);
  testing::internal::CaptureStderr();
  Dprintf(1, "general %d\n", 1);
  Dprintf(8, "framework\n");
  Dprintf(0x20, "read\n");
  global_logger()->add_flags(8);
  Dprintf(8, "framework %s\n", "now shown");
  std::string err = testing::internal::GetCapturedStderr();
  // The default logger stamps with the real time, so the text is searched for instead of compared
  // whole.
  EXPECT_NE(err.find("general 1\n"), std::string::npos);
  EXPECT_EQ(err.find("read"), std::string::npos);
  // The line shown after add_flags continues with " now shown", so "framework" directly before a
  // newline could only come from the dropped message.
  EXPECT_EQ(err.find("framework\n"), std::string::npos);
  EXPECT_NE(err.find("framework now shown\n"), std::string::npos);
  set_global_logger(nullptr);  // a fresh default again
  EXPECT_EQ(global_logger()->mask(), 1);
}

TEST(GlobalLogger, ReplacedLoggerReceivesDprintf) {
  Logger* mine = new Logger(new MemoryPrinter(), 3);
  mine->set_clock(feb3);
  // The global slot takes over the logger, so the test must not delete it, and has to read its
  // printer before the slot is reset below.
  set_global_logger(mine);
  EXPECT_EQ(global_logger(), mine);
  // Flag 2 suppresses the stamp, so the 4 is just "x=1\n". The next message has no bit in common
  // with mask 3 and returns 0.
  EXPECT_EQ(Dprintf(2, "%s=%d\n", "x", 1), 4);
  EXPECT_EQ(Dprintf(8, "dropped\n"), 0);
  Dprintf(1, "stamped\n");
  auto* printer = static_cast<MemoryPrinter*>(mine->printer());
  EXPECT_EQ(printer->lines, (std::vector<std::string>{"x=1\n", "2/3 09:05:07 stamped\n"}));
  set_global_logger(nullptr);  // retires mine
}

using FilePrinterTest = TempDir;

TEST_F(FilePrinterTest, AppendsAndFlushesEveryLine) {
  fs::path log = dir / "log";
  { std::ofstream(log) << "earlier\n"; }
  Logger logger(new FilePrinter(log.c_str()), 3);
  ASSERT_EQ(logger.printer()->open("a+"), 0);
  EXPECT_STREQ(logger.printer()->file_name(), log.c_str());
  logger.printf(2, "one\n");
  EXPECT_EQ(read_file(log), "earlier\none\n");  // flushed, file still open
  logger.printf(2, "two\n");
  EXPECT_EQ(read_file(log), "earlier\none\ntwo\n");
}

// Nobody calls open here: the first write opens the file itself, and the second line lands after
// the first in the same file.
TEST_F(FilePrinterTest, WriteOpensAFileNeverOpened) {
  fs::path log = dir / "fresh";
  Logger logger(new FilePrinter(log.c_str()), 3);
  logger.printf(2, "first\n");
  logger.printf(2, "second\n");
  EXPECT_EQ(read_file(log), "first\nsecond\n");
}

TEST_F(FilePrinterTest, UnopenableFileFallsBackToStandardErrorUntilItOpens) {
  fs::path log = dir / "sub" / "log";
  // The typed pointer is kept for is_open(); the logger still owns the printer.
  auto* printer = new FilePrinter(log.c_str());
  Logger logger(printer, 3);
  EXPECT_EQ(printer->open("a+"), -1);
  // errno has to be read straight after the failed open, before another call can change it. The
  // parent directory is absent, hence ENOENT.
  EXPECT_EQ(errno, ENOENT);

  testing::internal::CaptureStderr();
  // The call reports -1 although the text is not lost: it follows the warning on standard error.
  EXPECT_EQ(logger.printf(2, "lost %d\n", 1), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Warning: Cannot open file " + log.string() + " for output. errno = 2\nlost 1\n");

  fs::create_directory(dir / "sub");  // the next line opens it again, same mode
  // Returns the 5 characters of "kept\n". The earlier line went to standard error only and is not
  // replayed into the file.
  EXPECT_EQ(logger.printf(2, "kept\n"), 5);
  EXPECT_TRUE(printer->is_open());
  EXPECT_EQ(read_file(log), "kept\n");
}

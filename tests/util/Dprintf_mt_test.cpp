// Lines logged from many threads at once stay whole: each line is formatted and
// written as one unit per printer, rotation included.
#include "util/Dprintf.h"
#include "util/TruncPrinter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;

namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 8;
constexpr int kLines = 400;

class ConcurrentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-mt-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Every thread logs kLines lines "T<t> L<i> <t repeated>\n" of varying lengths;
  // the mask is changed concurrently by another thread (a single-word store).
  static void log_from_threads(Logger& logger) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string fill(static_cast<size_t>(10 + (i * 7 + t) % 90), static_cast<char>('a' + t));
          logger.printf(2, "T%d L%d %s\n", t, i, fill.c_str());
        }
      });
    }
    threads.emplace_back([&logger] {
      for (int i = 0; i < kLines; ++i) {
        logger.add_flags(0x100);
        logger.remove_flags(0x100);
      }
    });
    for (auto& th : threads) th.join();
  }

  // Checks that every line of text is one whole line "T<t> L<i> <fill>", the fill
  // being one letter of thread t; counts the lines per thread.
  static void check_lines(const std::string& text, std::map<int, int>* per_thread) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Saving log file to", 0) == 0) continue;
      int t = -1, i = -1, used = 0;
      bool framed = std::sscanf(line.c_str(), "T%d L%d %n", &t, &i, &used) == 2 && used > 0 &&
                    t >= 0 && t < kThreads && i >= 0 && i < kLines;
      ASSERT_TRUE(framed) << "mixed line: " << line;
      std::string fill = line.substr(static_cast<size_t>(used));
      ASSERT_EQ(fill,
                std::string(static_cast<size_t>(10 + (i * 7 + t) % 90), static_cast<char>('a' + t)))
          << "mixed line: " << line;
      ++(*per_thread)[t];
    }
  }

  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir;
};

}  // namespace

// Runs first in its process (CTest runs every test in a process of its own): the
// global logger does not exist yet, and the racing first calls must agree on one.
TEST(GlobalLoggerRace, FirstDprintfFromManyThreadsInstallsOneDefaultLogger) {
  std::vector<std::thread> threads;
  std::vector<Logger*> seen(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&seen, t] {
      Dprintf(8, "masked out %d\n", t);
      seen[static_cast<size_t>(t)] = global_logger();
    });
  for (auto& th : threads) th.join();
  for (Logger* l : seen) EXPECT_EQ(l, seen[0]);
  EXPECT_EQ(seen[0]->mask(), 1);
}

// A logger replaced while other threads log through it must stay usable until they
// are done (under AddressSanitizer a deleted one shows as a use after free).
TEST(GlobalLoggerRace, ReplacingTheLoggerWhileOthersLogIsSafe) {
  struct Discard : Printer {
    int open(const char*) override { return 0; }
    int write() override { return 0; }
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&stop, t] {
      while (!stop.load()) Dprintf(1, "line from %d\n", t);
    });
  for (int i = 0; i < 200; ++i) set_global_logger(new Logger(new Discard, 1));
  stop = true;
  for (auto& th : threads) th.join();
  set_global_logger(nullptr);
}

TEST_F(ConcurrentLogTest, FilePrinterLinesNeverInterleave) {
  fs::path log = dir / "log";
  Logger logger(new FilePrinter(log.c_str()), 3);
  ASSERT_EQ(logger.printer()->open("a+"), 0);
  log_from_threads(logger);
  std::map<int, int> per_thread;
  check_lines(read_file(log), &per_thread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines) << t;
}

TEST_F(ConcurrentLogTest, TruncPrinterRotatesWithoutMixingLines) {
  fs::path log = dir / "log";
  auto* printer = new TruncPrinter(log.c_str(), 4000);
  Logger logger(printer, 3);
  ASSERT_EQ(printer->open("a+"), 0);
  log_from_threads(logger);
  std::map<int, int> per_thread;
  std::string current = read_file(log);
  check_lines(current, &per_thread);
  check_lines(read_file(log.string() + ".old"), &per_thread);
  // The counted size matches the file: no update of written was lost.
  EXPECT_EQ(printer->written(), static_cast<int>(current.size()));
}

TEST_F(ConcurrentLogTest, TruncPrinterWriteIsSafeWithoutALogger) {
  // Direct writes of a fixed line from several threads: the rotation lock alone
  // keeps written and the file consistent.
  fs::path log = dir / "log";
  TruncPrinter printer(log.c_str(), 1 << 30);
  ASSERT_EQ(printer.open("a"), 0);
  std::snprintf(printer.line(), Printer::kLineSize, "same line\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&printer] {
      for (int i = 0; i < kLines; ++i) printer.write();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(printer.written(), 10 * kThreads * kLines);
  EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(10 * kThreads * kLines));
}

/*
 * Checks the text of the transaction log by calling the tran_ functions on a cache whose logger
 * prints into a capture. Each expected line is compared from its end, and whatever stands before
 * it must be a time stamp and nothing else. The second test covers the cases where no line may
 * appear: logging switched off, or no cache given. The fixture must set the log mask first, since
 * the functions stay silent without it.
 */
#include "cache/TranLog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "CacheFixture.h"

using namespace corvane;

namespace {

// A constant clock keeps runs alike; the tests check the form of the stamp, not its value.
time_t fixed_time() { return 1700000000; }

// A cache whose transaction log goes to a capture, logging on.
struct TranLogFixture {
  // Both members are already initialized when this body runs, so the printer can be handed over
  // here. It stays readable for as long as the fixture lives.
  TranLogFixture() {
    Logger* log = cache.TransactionLog();
    log->set_printer(printer);  // the previous printer is none
    log->set_clock(&fixed_time);
    log->set_mask(Cache::TranLogMask);
  }
  Cache cache{"web"};
  CapturePrinter* printer = new CapturePrinter;  // owned by the cache's logger
};

// "M/D hh:mm:ss ": month and day of one or two digits, the rest of two.
bool is_stamp(const std::string& s) {
  size_t i = 0;
  // Takes the whole run of digits and then checks its length, so "123" fails where one or two are
  // allowed instead of leaving a digit behind.
  auto digits = [&](size_t lo, size_t hi) {
    size_t n = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++n;
    return n >= lo && n <= hi;
  };
  auto sep = [&](char c) { return i < s.size() && s[i++] == c; };
  // The order matters, since each part moves `i` past what it matched and && stops at the first
  // mismatch. "3/14 05:06:07 " passes; the final test on `i` refuses anything after the last
  // blank.
  return digits(1, 2) && sep('/') && digits(1, 2) && sep(' ') && digits(2, 2) && sep(':') &&
         digits(2, 2) && sep(':') && digits(2, 2) && sep(' ') && i == s.size();
}

// Fills with blanks on the right and never cuts: "CacheInit" gets 26 blanks to reach 35, and a
// longer text comes back unchanged.
std::string pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

TEST(TranLog, EachLineFormHasItsLayout) {
  const std::string key60(60, 'k');
  // Given with length 4, though the text ends at index 2. A printed key stops at its zero byte,
  // its length or 50 characters, whichever comes first.
  const char zeroKey[] = {'a', 'b', '\0', 'c'};
  struct Case {
    const char* what;
    std::function<void(Cache*)> write;
    std::string line;  // after the time stamp
  } cases[] = {
      {"event", [](Cache* c) { tran_event(c, "CacheClear"); }, pad("CacheClear", 35) + "\n"},
      {"end", [](Cache* c) { tran_end(c, "CacheTerm"); }, pad("CacheTerm", 35) + " \n"},
      {"bind", [](Cache* c) { tran_bind(c, true); }, pad("CacheInit", 35) + " 1\n"},
      {"refused bind", [](Cache* c) { tran_bind(c, false); }, pad("CacheInit", 35) + " 0\n"},
      {"key", [](Cache* c) { tran_key(c, "CacheQueryUrl", "u1", 2); },
       pad("CacheQueryUrl", 35) + " u1\n"},
      {"long key cut to 50", [&](Cache* c) { tran_key(c, "CacheOpen_WO", key60.data(), 60); },
       pad("CacheOpen_WO", 35) + " " + std::string(50, 'k') + "\n"},
      {"key up to its zero byte", [&](Cache* c) { tran_key(c, "CacheOpen_WO", zeroKey, 4); },
       pad("CacheOpen_WO", 35) + " ab\n"},
      {"shorter length than text", [](Cache* c) { tran_key(c, "CacheOpen_WO", "abcdef", 3); },
       pad("CacheOpen_WO", 35) + " abc\n"},
      {"null key", [](Cache* c) { tran_key(c, "CacheOpen_RO", nullptr, 0); },
       pad("CacheOpen_RO", 35) + " \n"},
      {"key and count", [](Cache* c) { tran_key_count(c, "CacheRead", "k", 1, 4096); },
       pad("CacheRead", 35) + " k 4096\n"},
      {"long key and count",
       [&](Cache* c) { tran_key_count(c, "CacheWrite", key60.data(), 60, -1); },
       pad("CacheWrite", 35) + " " + std::string(50, 'k') + " -1\n"},
      {"dependency", [](Cache* c) { tran_dependency(c, "CacheAddDependency", "k", 1, "rec"); },
       pad("CacheAddDependency", 35) + " k rec\n"},
      {"record", [](Cache* c) { tran_record(c, "CacheQueryDependentKeys", "rec"); },
       pad("CacheQueryDependentKeys", 35) + " rec\n"},
      {"empty record", [](Cache* c) { tran_record(c, "CacheInvalidateRecord", ""); },
       pad("CacheInvalidateRecord", 35) + " \n"},
      {"invalidated item", [](Cache* c) { tran_invalidated(c, "rec", "k", 1); },
       pad("CacheInvalidateRecord", 35) + " rec k 0\n"},
      {"failure", [](Cache* c) { tran_failed(c, "CacheRead"); },
       pad("Failed:", 10) + " " + pad("CacheRead", 35) + "\n"},
      {"invalidation failure", [](Cache* c) { tran_invalidate_failed(c); },
       pad("Failed:", 10) + " CacheInvalidateRecord or CacheQueryDependentKeys\n"},
  };
  for (const Case& c : cases) {
    // A new cache and capture for each case, so the one line found belongs to this case.
    TranLogFixture f;
    c.write(&f.cache);
    std::vector<std::string> lines = f.printer->Lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    const std::string& line = lines[0];
    // Guards the subtraction below: with a shorter line it would wrap around and substr would
    // throw.
    ASSERT_GE(line.size(), c.line.size()) << c.what;
    EXPECT_EQ(line.substr(line.size() - c.line.size()), c.line) << c.what;
    EXPECT_TRUE(is_stamp(line.substr(0, line.size() - c.line.size()))) << c.what << ": " << line;
  }
}

TEST(TranLog, NothingIsWrittenWhileLoggingIsOffOrWithoutACache) {
  TranLogFixture f;
  f.cache.TransactionLog()->remove_flags(Cache::TranLogMask);
  tran_event(&f.cache, "CacheClear");
  tran_key_count(&f.cache, "CacheRead", "k", 1, 1);
  tran_failed(&f.cache, "CacheRead");
  EXPECT_TRUE(f.printer->Lines().empty());
  // Must neither crash nor write.
  tran_event(nullptr, "CacheClear");  // a command without a bound cache
  tran_failed(nullptr, "CacheRead");
  f.cache.TransactionLog()->add_flags(Cache::TranLogMask);
  tran_event(&f.cache, "CacheClear");
  // One line in all shows that the five calls before wrote nothing, and that the capture was still
  // connected while the flags were off.
  EXPECT_EQ(f.printer->Lines().size(), 1u);
}

}  // namespace

// The session log line macro and the trace-flag table it draws its flags from.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "util/Dprintf.h"
#include "util/TraceFlags.h"

using namespace corvane;

namespace {

// Collects each written line as a string of its own, copied from the line buffer, so that lines
// can be compared after later ones are logged.
class MemoryPrinter : public Printer {
 public:
  int open(const char*) override { return 0; }
  int write() override {
    lines.emplace_back(line());
    return 0;
  }
  std::vector<std::string> lines;
};

// Installs a global logger with the mask (no time stamps: every line here carries
// D_NO_STAMP) for the life of the object.
struct GlobalCapture {
  // The default member initializer of printer runs before this body, so the logger receives a
  // finished printer.
  explicit GlobalCapture(int mask) { set_global_logger(new Logger(printer, mask)); }
  // The logger goes away here and the printer with it, so lines must be read while the object
  // lives.
  ~GlobalCapture() { set_global_logger(nullptr); }
  MemoryPrinter* printer = new MemoryPrinter;  // owned by the logger
};

// Always combined with a category flag: the masks used below lack D_NO_STAMP, so alone it would
// not get a line through. Without the stamp whole lines can be compared.
constexpr int kStampless = D_NO_STAMP;

// The operation name is padded to 11 columns, the number is right-aligned in 3 and the cache name
// is padded to 10. A longer name is not cut but pushes the rest to the right.
TEST(SessionLog, LinesHaveThePrefixColumns) {
  GlobalCapture capture(D_READ | D_ADMIN);
  SESSION_LOG(D_READ | kStampless, 'R', "Read", 7, "web", " key(%.*s) requested(%d)\n", 2, "k1",
              10);
  SESSION_LOG(D_ADMIN | kStampless, 'N', "QueryAll", 123, "web", "\n");
  SESSION_LOG(D_ADMIN | kStampless, 'N', "Tranlogging", -1, "a-long-cache-name", " ok.\n");
  ASSERT_EQ(capture.printer->lines.size(), 3u);
  EXPECT_EQ(capture.printer->lines[0],
            "Read       [R]: (  7) (web       ) key(k1) requested(10)\n");
  EXPECT_EQ(capture.printer->lines[1], "QueryAll   [N]: (123) (web       )\n");
  EXPECT_EQ(capture.printer->lines[2], "Tranlogging[N]: ( -1) (a-long-cache-name) ok.\n");
}

TEST(SessionLog, AMaskedOutLineEvaluatesNothing) {
  GlobalCapture capture(D_GENERAL);
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  // Both calls of count() are macro arguments; a plain function would evaluate them before it
  // could look at the mask.
  SESSION_LOG(D_READ, 'R', "Read", count(), "web", " %d\n", count());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.printer->lines.empty());
  SESSION_LOG(D_GENERAL | kStampless, 'A', "Read", count(), "web", " %d\n", count());
  // Once per argument: a macro that expanded one of them twice would give 3 or more.
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(capture.printer->lines.size(), 1u);
}

TEST(TraceFlags, TableRowsAgreeWithTheEnumerationAndTheLetters) {
  std::set<std::string> names;
  for (const TraceFlagInfo& f : kTraceFlags) {
    EXPECT_EQ(std::strncmp(f.name, "D_", 2), 0) << f.name;
    // insert reports false in second when the name is already in the set, which exposes a repeated
    // row.
    EXPECT_TRUE(names.insert(f.name).second) << "duplicate " << f.name;
    EXPECT_EQ(static_cast<char>(flag_letter(f.value) & 0xff), f.letter) << f.name;
  }
  // What the configuration accepts by name, with the values it has always had.
  struct Word {
    const char* name;
    // -7 is ~6, every bit except 2 and 4, so D_ALL does not switch D_NO_STAMP on.
    int value;
  } words[] = {{"D_NONE", 0},          {"D_ALL", -7},       {"D_FRAMEWORK", 8},   {"D_WRITE", 16},
               {"D_READ", 32},         {"D_OPEN", 64},      {"D_CLOSE", 128},     {"D_PURGE", 256},
               {"D_TRANSACTION", 512}, {"D_MANAGER", 1024}, {"D_ALLOCATE", 2048}, {"D_API", 4096},
               {"D_STATISTICS", 8192}, {"D_TIMING", 16384}, {"D_ADMIN", 32768}};
  // Advances only on configurable rows, so words must list them in table order.
  size_t i = 0;
  for (const TraceFlagInfo& f : kTraceFlags) {
    if (!f.configurable) continue;
    // Stops the test before words[i] would be read past its end.
    ASSERT_LT(i, std::size(words)) << "unexpected configurable " << f.name;
    EXPECT_STREQ(f.name, words[i].name);
    EXPECT_EQ(f.value, words[i].value) << f.name;
    ++i;
  }
  // Catches the opposite case, a word with no configurable row left for it.
  EXPECT_EQ(i, std::size(words));
  static_assert(D_GENERAL == 1 && D_NO_STAMP == 2 && D_TRANLOG == 0x10000 && D_PAGE == 0x20000);
}

}  // namespace

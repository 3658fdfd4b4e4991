// Configuration errors say what is wrong: the usual mistakes, each through the
// parser and through a real daemon start (the "syntax error on line N" line, then
// the line that names the offending text and what was expected), the duplicate
// stanza, and a cache that cannot start for want of its root.
#include "config/ConfigErrors.h"

#include <gtest/gtest.h>

#include <string>

#include "config/ConfigFixture.h"
#include "config/Parser.h"
#include "support/Harness.h"

using namespace corvane;

namespace {

struct Mistake {
  const char* name;
  const char* stanza;     // "manager" or "cache": where the statement stands
  const char* statement;  // one line
  const char* explanation;
};

// Manager statements stand on line 2, cache statements on line 5.
const Mistake kMistakes[] = {
    {"MisspeltKeyword", "cache", "mem-sise = 16MB",
     "line 5: found \"mem-sise\", expected a keyword or \"}\"; did you mean \"mem-size\"?"},
    {"SwappedLetters", "manager", "prot = 7190",
     "line 2: found \"prot\", expected a keyword or \"}\"; did you mean \"port\"?"},
    {"UnitApartFromItsNumber", "cache", "mem-size = 16 MB",
     "line 5: found \"MB\", expected the end of the line; the unit goes right after the number: "
     "16MB"},
    {"MegabytesApart", "cache", "mem-size = 16 M",
     "line 5: found \"M\", expected the end of the line; the unit goes right after the number: "
     "16MB"},
    {"LowercaseUnit", "cache", "mem-size = 16mb",
     "line 5: found \"16mb\", expected the end of the line; units are capital letters: 16MB"},
    {"GigabyteUnit", "cache", "fs-size = 1GB",
     "line 5: found \"1GB\", expected the end of the line; sizes take the unit B, K or MB: 1GB is "
     "1024MB"},
    {"TimeInWords", "cache", "lifetime = 1 hour",
     "line 5: found \"hour\", expected the end of the line; the unit goes right after the number: "
     "1H"},
    {"TimeWordAttached", "cache", "lifetime = 1hour",
     "line 5: found \"1hour\", expected the end of the line; the unit is one capital letter, S, M "
     "or H: 1H"},
    {"Days", "cache", "lifetime = 2 days",
     "line 5: found \"days\", expected the end of the line; times take the unit S, M or H: 48H"},
    {"TrueForABoolean", "cache", "hashing = true",
     "line 5: found \"true\", expected yes or no (or on, off)"},
    {"QuotedPath", "cache", "root = \"/tmp/x\"",
     "line 5: found '\"/tmp/x\"', expected the end of the line; values are written without "
     "quotes"},
    {"UnknownTraceFlag", "manager", "trace-flags = D_NOPE",
     "line 2: found \"D_NOPE\", expected a trace flag (D_READ, D_WRITE, ...) or a number"},
    {"MissingEquals", "cache", "mem-size 16M", "line 5: found \"16M\", expected \"=\""},
    {"MinutesForASize", "cache", "mem-size = 2M",
     "line 5: found \"2M\", expected a size (a number, or a number with B, K or MB right after "
     "it, as in 16MB); M alone is minutes; megabytes are MB: 2MB"},
    {"SizeForATime", "cache", "lifetime = 4K",
     "line 5: found \"4K\", expected a time (a number of seconds, or a number with S, M or H "
     "right after it, as in 1H); B, K and MB are units of size; a time takes S, M or H"},
    {"MissingValue", "cache", "mem-size =",
     "line 5: found the end of the line, expected a size (a number, or a number with B, K or MB "
     "right after it, as in 16MB)"},
};

std::string file_with(const Mistake& m) {
  if (std::string(m.stanza) == "manager")
    return std::string("cache-manager {\n") + m.statement + "\n}\n";
  return std::string("cache-manager {\n;\n}\nweb {\n") + m.statement + "\n}\n";
}

class ConfigMistake : public testing::TestWithParam<Mistake> {};

TEST_P(ConfigMistake, ParserNamesTheTextAndWhatWasExpected) {
  const Mistake& m = GetParam();
  FakeTarget target;
  std::string messages;
  testing::internal::CaptureStdout();  // the value states echo what they skip
  EXPECT_FALSE(parse_configuration(target, file_with(m), &messages));
  testing::internal::GetCapturedStdout();
  // The first line is kept as it always was; the explanation follows it. (A note
  // on characters dropped before a value may come before them.)
  size_t syntax = messages.find("syntax error on line ");
  ASSERT_NE(syntax, std::string::npos) << messages;
  size_t first = messages.find('\n', syntax);
  ASSERT_NE(first, std::string::npos) << messages;
  EXPECT_EQ(messages.substr(first + 1), std::string(m.explanation) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Mistakes, ConfigMistake, testing::ValuesIn(kMistakes),
                         [](const auto& test) { return std::string(test.param.name); });

// The same files refused by corvaned itself: exit status 1, and its standard error
// holds both lines, then "Cannot parse config file".
TEST(ConfigMistakeDaemon, DaemonLogsBothLines) {
  TempDir dir;
  for (const Mistake& m : kMistakes) {
    std::string path = dir.write(std::string(m.name) + ".conf", file_with(m));
    RunResult r = run_corvaned({"-c", path}, dir.path());
    EXPECT_EQ(r.status, 1) << m.name;
    size_t syntax = r.err.find("syntax error on line ");
    size_t explanation = r.err.find(std::string(m.explanation) + "\n");
    size_t cannot = r.err.find("Cannot parse config file " + path + ".\n");
    ASSERT_NE(syntax, std::string::npos) << m.name << ": " << r.err;
    ASSERT_NE(explanation, std::string::npos) << m.name << ": " << r.err;
    ASSERT_NE(cannot, std::string::npos) << m.name << ": " << r.err;
    EXPECT_LT(syntax, explanation) << r.err;
    EXPECT_LT(explanation, cannot) << r.err;
    // Each of the three on a line of its own (after the time stamp).
    EXPECT_EQ(1, count_lines(r.err, "%T" + std::string(m.explanation))) << r.err;
  }
}

// A duplicate stanza still lets the daemon start with the first copy, and says so.
TEST(ConfigMistakeDaemon, DuplicateStanzaIsIgnoredAndSaidSo) {
  TestDaemon d;
  std::string first = d.memory_cache("web");
  ASSERT_TRUE(d.start(first + "web {\n  mem-size = 2K\n}\n")) << d.log();
  // The configuration is read before the log file is opened: standard error.
  std::string log = d.stderr_text() + d.log();
  EXPECT_EQ(1, count_of(log, "Duplicate cache web. Not allowed.\n")) << log;
  EXPECT_EQ(1, count_of(log,
                        "cache web is defined twice: the second stanza is ignored, the first "
                        "(line "))
      << log;
  EXPECT_EQ(1, count_of(log, "Number of caches: 1\n")) << log;
  EXPECT_EQ(0, d.stop());
}

// A cache whose root does not exist: the daemon starts with the others; the line
// after "Deleting..." says that only the cache goes (no files) and how to mend it.
TEST(ConfigMistakeDaemon, MissingRootSaysWhatIsDeletedAndWhatToDo) {
  TestDaemon d;
  std::string ghost = d.dir().file("no-such-root") + "/";
  ASSERT_TRUE(d.start(d.memory_cache("web") + "ghost {\n  root = " + ghost + "\n}\n")) << d.log();
  std::string log = d.log();
  std::string deleting = "Cannot start cache ghost.  Deleting...\n";
  size_t at = log.find(deleting);
  ASSERT_NE(at, std::string::npos) << log;
  size_t next = log.find('\n', at + deleting.size());
  std::string line = log.substr(at + deleting.size(), next - at - deleting.size());
  EXPECT_NE(line.find("Cache ghost is removed from the cache table and not served; no files are "
                      "deleted"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("Its root " + ghost + " does not exist: create it (mkdir -p " + ghost +
                      ") or change \"root =\", then restart."),
            std::string::npos)
      << line;
  EXPECT_EQ(0, d.stop());
}

// A root that is not absolute (home relative too) is said so, not "create it".
TEST(ConfigMistakeDaemon, RelativeRootSaysSo) {
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("web") + "rel {\n  root = somewhere\n}\n", "  home = .\n"))
      << d.log();
  EXPECT_TRUE(d.log_has("Cannot start cache rel.  Deleting...\n")) << d.log();
  EXPECT_TRUE(
      d.log_has("Cache rel is removed from the cache table and not served; no files are "
                "deleted (the lines above say why it failed). Its root ./somewhere/ is "
                "not an absolute path: give it, or home in the cache-manager stanza, as "
                "one.\n"))
      << d.log();
  EXPECT_EQ(0, d.stop());
}

TEST(ConfigErrorWords, NearestKeyword) {
  const std::vector<std::string> keywords = {"port", "mem-size", "fs-size", "home", "all"};
  struct Case {
    const char* word;
    const char* nearest;
  } cases[] = {
      {"prot", "port"},
      {"Port", "port"},
      {"mem-sise", "mem-size"},
      {"memsize", "mem-size"},
      {"fs-sizes", "fs-size"},
      {"hme", "home"},
      {"ab", ""},
      {"frobnicate", ""},
      {"port", "port"},
  };
  for (const Case& c : cases) EXPECT_EQ(nearest_word(c.word, keywords), c.nearest) << c.word;
}

}  // namespace

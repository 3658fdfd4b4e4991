// The configuration parser: whole files accepted or refused with their
// messages and line numbers, the grammar's tables, and the -parser trace.
#include "config/Parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigFixture.h"
#include "config/Configure.h"
#include "config/Grammar.h"

using namespace corvane;

namespace {

// Feeds whole configuration texts to parse_configuration and checks the result on three sides:
// accepted or refused, the exact log text, and the settings and caches stored in a FakeTarget. The
// table of files covers messages and line numbers, while the Parser tests look at converted values
// and ignore the log. The Grammar test pins the rule numbers that the ParserTrace tests then
// expect in the trace output. The trace switch is shared by the whole process, so a test that
// turns it on must turn it off again.
const std::string kManager = "cache-manager {\n;\n}\n";

// Acceptance and messages are independent: a misplaced keyword, a duplicate cache or an unknown
// base is logged and skipped while the file is still accepted, whereas syntax and range errors
// refuse it.
struct FileCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  bool accepted;
  const char* log;  // everything logged, time stamps removed
  // Caches registered when parsing ends, also after a refusal: in
  // ErrorKeepsEarlierCachesDropsCurrent the closed stanza a counts and the broken stanza b does
  // not, which gives 1.
  int caches;
};

const FileCase kFiles[] = {
    {"Empty", "", false,
     "syntax error on line 1\n"
     "line 1: found the end of the file, expected the cache-manager stanza (\"cache-manager {\")\n",
     0},
    {"OnlyBlankLines", "\n\n# c\n", false,
     "syntax error on line 4\n"
     "line 4: found the end of the file, expected the cache-manager stanza (\"cache-manager {\")\n",
     0},
    {"MustBeginWithManager", "web {\n}\n", false,
     "syntax error on line 1\n"
     "line 1: found \"web\", expected the cache-manager stanza (\"cache-manager {\")\n",
     0},
    {"ManagerOnly", kManager, true, "", 0},
    {"ManagerWithoutTrailingNewline", "cache-manager {\n}", true, "", 0},
    {"BodyNeedsAStatementEnd", "cache-manager {}\n", false,
     "syntax error on line 1\nline 1: found \"}\", expected a keyword or the end of the line\n", 0},
    {"BraceAfterStatementOnOneLine", "cache-manager {\nport = 7175 }\n", false,
     "syntax error on line 2\nline 2: found \"}\", expected the end of the line\n", 0},
    {"SemicolonBeforeBrace", "cache-manager {\nport = 7175; }\n", true, "", 0},
    {"SeveralStatementsOnALine", "cache-manager {\nport = 1;; log-size = 2 ;\n}\n", true, "", 0},
    // The ";" made from a newline is counted on the next line; the explanation names
    // the line that ended.
    {"MissingValueNamesTheNextLine", "cache-manager {\nport =\n}\n", false,
     "syntax error on line 3\nline 2: found the end of the line, expected a number\n", 0},
    {"UnknownWordInBody", "cache-manager {\nPort = 1\n}\n", false,
     "syntax error on line 2\n"
     "line 2: found \"Port\", expected a keyword or \"}\"; did you mean \"port\"?\n",
     0},
    {"HighByteEndsTheInput", "cache-manager {\nport = 1\n\xC8\n}\n", false,
     "syntax error on line 3\n"
     "line 3: found the byte 0xC8, expected a keyword or \"}\"; outside comments a "
     "configuration holds ASCII text only\n",
     0},
    {"CommentOnLastLineWithoutNewline", "cache-manager {\n}\nweb {\n# c", false,
     "syntax error on line 4\n"
     "line 4: found \"#\", expected a keyword or \"}\"; a comment on the last line needs a "
     "line end after it\n",
     0},
    {"CommentsAndBlankLines", "# head\n\ncache-manager {  # c\n  \n\n}\n# tail\n", true, "", 0},
    {"CacheStanzas", kManager + "web {\n}\nimg {\nmem-size = 1\n}\n", true, "", 2},
    {"CacheNameOnLaterLine", kManager + "\n\nweb\n{\n}\n", true, "", 1},
    {"DerivedFromUnknownCache", kManager + "web : base {\nmem-size = 10\nport = 8000\n}\n", true,
     "Invalid derived cache\n on line 4\n"
     "line 4: cache web derives from base, which no stanza above defines; the stanza is "
     "ignored\n"
     "No cache defined!\n on line 5\n",
     0},
    {"DerivedBeforeBaseIsClosed", kManager + "base {\n}\nweb : base {\n}\n", true, "", 2},
    {"Duplicate", kManager + "web {\nmem-size = 1\n}\nweb {\nmem-size = 2\n}\n", true,
     "Duplicate cache web. Not allowed.\n on line 9\n"
     "line 9: cache web is defined twice: the second stanza is ignored, the first (line 4) is "
     "used\n",
     1},
    {"ManagerKeywordInCache", kManager + "web {\nport = 9\nhome = /x\n}\n", true,
     "Cannot specify keyword for cache-manager\n on line 5\n"
     "line 5: \"port\" belongs in the cache-manager stanza; ignored in cache web\n"
     "Cannot specify keyword for cache-manager\n on line 6\n"
     "line 6: \"home\" belongs in the cache-manager stanza; ignored in cache web\n",
     1},
    {"CacheKeywordInManager", "cache-manager {\nmem-size = 1\nroot = /r\n}\n", true,
     "No cache defined!\n on line 2\n"
     "line 2: \"mem-size\" is a cache setting; ignored in the cache-manager stanza\n"
     "No cache defined!\n on line 3\n"
     "line 3: \"root\" is a cache setting; ignored in the cache-manager stanza\n",
     0},
    {"SecondManagerStanza", kManager + "web {\n}\ncache-manager {\nport = 9\n}\n", true, "", 1},
    {"ErrorKeepsEarlierCachesDropsCurrent",
     kManager + "a {\n}\nb {\nmem-size = 1\nlifetime = yes\n}\n", false,
     "syntax error on line 8\n"
     "line 8: found \"yes\", expected a time (a number of seconds, or a number with S, M or H "
     "right after it, as in 1H)\n",
     1},
    {"SizeTooLarge", kManager + "web {\nmem-size = 3000MB\n}\n", false,
     "Number out of range (3000MB) on line 5\n", 0},
    {"NumberTooLarge", "cache-manager {\nport = 4294967297\n}\n", false,
     "Number out of range (4294967297) on line 2\n", 0},
    {"MillisecondsTooLarge", kManager + "web {\ncheck-expiration = 2147484\n}\n", false,
     "Number out of range (2147484 seconds) on line 5\n", 0},
    {"LargestMilliseconds", kManager + "web {\nstat-interval = 2147483\n}\n", true, "", 1},
    {"PathOnNextWord", "cache-manager {\nlog = ;\n/var/log/x\n}\n", true, "", 0},
    // Characters that cannot start a path or host are echoed and dropped.
    {"DigitsBeforeAPathAreDropped", kManager + "web {\nroot = 10M\n}\n", true, "", 1},
    {"SlashBeforeAHostIsDropped", kManager + "web {\nsync-site = /x\n}\n", true, "", 1},
    {"UnknownSyncType", kManager + "web {\nsync-type = fast\n}\n", false,
     "syntax error on line 5\nline 5: found \"fast\", expected cold, disk, hot or warm\n", 0},
    {"SyncTypeWordForContent", kManager + "web {\nsync-content = cold\n}\n", false,
     "syntax error on line 5\n"
     "line 5: found \"cold\", expected all, data-only or dependencies-only\n",
     0},
    {"BooleanNeeded", kManager + "web {\ncaching = 1\n}\n", false,
     "syntax error on line 5\nline 5: found \"1\", expected yes or no (or on, off)\n", 0},
    {"RemoteAdmin", "cache-manager {\nremote-admin = yes\n}\n", true, "", 0},
    // Ports are 16 bits: a larger one is refused, not wrapped (82811 would be 17275).
    {"PortAbove16Bits", "cache-manager {\nport = 82811\n}\n", false,
     "Number out of range (82811) on line 2\nport takes a number from 0 to 65535 (0: any free "
     "port).\n",
     0},
    {"NegativePort", "cache-manager {\nport = -1\n}\n", false,
     "Number out of range (-1) on line 2\nport takes a number from 0 to 65535 (0: any free "
     "port).\n",
     0},
    {"PortBounds", "cache-manager {\nport = 0\nport = 65535\n}\n", true, "", 0},
    {"SyncPortAbove16Bits", kManager + "web {\nsync-port = 65536\n}\n", false,
     "Number out of range (65536) on line 5\nsync-port takes a number from 0 to 65535.\n", 0},
    {"ListenerSettings",
     "cache-manager {\nlisten-address = 127.0.0.2\nlisten-address = db-1.example\n"
     "max-connections = 1\nmax-connections-per-address = 0\nsocket-mode = 0660\n"
     "socket-group = corvane\n}\n",
     true, "", 0},
    {"NoConnectionsAtAll", "cache-manager {\nmax-connections = 0\n}\n", false,
     "Number out of range (0) on line 2\nmax-connections takes a number from 1 to 1000000.\n", 0},
    {"TooManyConnections", "cache-manager {\nmax-connections = 1000001\n}\n", false,
     "Number out of range (1000001) on line 2\nmax-connections takes a number from 1 to "
     "1000000.\n",
     0},
    {"NegativePerAddressLimit", "cache-manager {\nmax-connections-per-address = -1\n}\n", false,
     "Number out of range (-1) on line 2\nmax-connections-per-address takes a number from 0 (no "
     "limit) to 1000000.\n",
     0},
    {"ModeWithANonOctalDigit", "cache-manager {\nsocket-mode = 0689\n}\n", false,
     "Number out of range (689) on line 2\nsocket-mode takes octal permission bits from 0 to "
     "0777, as 0660.\n",
     0},
    {"ModeAbovePermissionBits", "cache-manager {\nsocket-mode = 4777\n}\n", false,
     "Number out of range (4777) on line 2\nsocket-mode takes octal permission bits from 0 to "
     "0777, as 0660.\n",
     0},
    {"KeySettingsInManager", "cache-manager {\nkey-mem-size = 1K\n}\n", true,
     "No cache defined!\n on line 2\n"
     "line 2: \"key-mem-size\" is a cache setting; ignored in the cache-manager stanza\n",
     0},
    {"KeySettings", kManager + "web {\nmax-key-length = 4K\nkey-mem-size = 1MB\n}\n", true, "", 1},
    {"KeyLengthBounds", kManager + "web {\nmax-key-length = 1\nmax-key-length = 1MB\n}\n", true, "",
     1},
    {"KeyLongerThanTheProtocolTakes", kManager + "web {\nmax-key-length = 1048577\n}\n", false,
     "Number out of range (1048577) on line 5\nmax-key-length takes a size from 1 byte to 1MB.\n",
     0},
    {"NoKeyBudget", kManager + "web {\nkey-mem-size = 0\n}\n", false,
     "Number out of range (0) on line 5\nkey-mem-size takes a size of at least 1 byte.\n", 0},
    {"ListenerSettingsInACache", kManager + "web {\nmax-connections = 5\n}\n", true,
     "Cannot specify keyword for cache-manager\n on line 5\n"
     "line 5: \"max-connections\" belongs in the cache-manager stanza; ignored in cache web\n",
     1},
    // A value state reads on until its value: here the end of the file.
    {"GroupNeedsAName", "cache-manager {\nsocket-group = 100\n}\n", false,
     "syntax error on line 4\nline 4: found the end of the file, expected a group name\n", 0},
};

// Adds nothing of its own: the row arrives through GetParam(), and each row runs as a separate
// test with a new target, so one failing row does not hide the others.
class ParserFile : public testing::TestWithParam<FileCase> {};

TEST_P(ParserFile, AcceptsOrRefusesWithItsMessages) {
  const FileCase& c = GetParam();
  FakeTarget target;
  LogCapture log;
  // The value states write the characters they drop to standard output, as the 10 of "root = 10M",
  // where M is left as the path. The capture keeps that out of the test report; its text is not
  // compared here, but in the scanner's tests.
  testing::internal::CaptureStdout();
  bool accepted = parse_configuration(target, c.text);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(accepted, c.accepted);
  EXPECT_EQ(log.text(), c.log);
  EXPECT_EQ(target.cache_count(), c.caches);
}

INSTANTIATE_TEST_SUITE_P(Files, ParserFile, testing::ValuesIn(kFiles),
                         [](const auto& test) { return std::string(test.param.name); });

// For tests that look only at the target: the log is captured for the length of the call and
// dropped, so a file that is accepted with complaints returns 1 just like one without any.
int parse(FakeTarget& target, const std::string& text) {
  LogCapture log;
  return parse_configuration(target, text) ? 1 : 0;
}

TEST(Parser, ManagerSettingsAreStoredConverted) {
  FakeTarget target;
  ASSERT_TRUE(parse(target,
                    "cache-manager {\n"
                    "log = logs/corvane.log\n"
                    "port = 8000\n"
                    "connection-timeout = 2M\n"
                    "logging = on\n"
                    "named-pipe = /tmp/pipe\n"
                    "wrap-log = off\n"
                    "log-size = 8K\n"
                    "home = /srv\n"
                    "sync-interval = 30\n"
                    "remote-admin = yes\n"
                    "}\n"));
  // The parser stores the path as written, although home is set in the same stanza; joining the
  // two is left to configure_daemon.
  EXPECT_EQ(target.logFile, "logs/corvane.log");
  EXPECT_EQ(target.portNumber, 8000);
  // The two intervals are kept in different units: the timeout stays in seconds, so 2M gives 2 *
  // 60 = 120, while sync-interval is turned into milliseconds, so 30 gives 30000.
  EXPECT_EQ(target.connectionTimeout, 120);
  EXPECT_EQ(target.logging, 1);
  EXPECT_EQ(target.namedPipe, "/tmp/pipe");
  EXPECT_EQ(target.wrapLog, 0);
  // K counts 1024 bytes: 8 * 1024 = 8192.
  EXPECT_EQ(target.logSize, 8192);
  EXPECT_EQ(target.homeDir, "/srv");
  EXPECT_EQ(target.syncInterval, 30000);
  EXPECT_EQ(target.remoteAdmin, 1);
}

TEST(Parser, ListenerSettingsAreStored) {
  // Each row names the FakeTarget member it expects to change, through a pointer to member.
  // Exactly one of text and number is set; the other is null and its check is skipped, so a new
  // row must fill one pair and leave the other empty.
  struct Case {
    const char* statement;
    std::string FakeTarget::*text;
    const char* text_value;
    int FakeTarget::*number;
    // The modes are C++ octal literals. The scanner delivers 0660 as the decimal number 660, whose
    // digits are then read as octal: 6 * 64 + 6 * 8 + 0 = 432, which is 0660. That is why 660 and
    // 0660 must store the same value.
    int number_value;
  } cases[] = {
      {"listen-address = 127.0.0.2", &FakeTarget::listenAddress, "127.0.0.2", nullptr, 0},
      {"listen-address = localhost", &FakeTarget::listenAddress, "localhost", nullptr, 0},
      {"socket-group = corvane", &FakeTarget::socketGroup, "corvane", nullptr, 0},
      {"max-connections = 1", nullptr, "", &FakeTarget::maxConnections, 1},
      {"max-connections = 1000000", nullptr, "", &FakeTarget::maxConnections, 1000000},
      {"max-connections-per-address = 0", nullptr, "", &FakeTarget::maxPerAddress, 0},
      {"max-connections-per-address = 64", nullptr, "", &FakeTarget::maxPerAddress, 64},
      {"socket-mode = 0660", nullptr, "", &FakeTarget::socketMode, 0660},
      {"socket-mode = 660", nullptr, "", &FakeTarget::socketMode, 0660},
      {"socket-mode = 0777", nullptr, "", &FakeTarget::socketMode, 0777},
      {"socket-mode = 0", nullptr, "", &FakeTarget::socketMode, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // A new target for each row, so a value stored by an earlier row cannot make a later one pass.
    FakeTarget target;
    ASSERT_TRUE(parse(target, std::string("cache-manager {\n") + c.statement + "\n}\n"));
    if (c.text != nullptr) { EXPECT_EQ(target.*c.text, c.text_value); }
    if (c.number != nullptr) { EXPECT_EQ(target.*c.number, c.number_value); }
  }
}

TEST(Parser, ManagerKeywordsInACacheChangeNothing) {
  FakeTarget target;
  // The stanza is accepted although both settings are misplaced. The expected 7175 and 0 are the
  // values the target starts with, so neither port = 9 nor yes may reach it.
  ASSERT_TRUE(parse(target, kManager + "web {\nport = 9\nremote-admin = yes\n}\n"));
  EXPECT_EQ(target.portNumber, 7175);
  EXPECT_EQ(target.remoteAdmin, 0);
}

TEST(Parser, TraceFlagsAddUnlessZero) {
  struct Case {
    const char* statements;
    // The final value, including the 3 that the target starts with. D_READ is 32 and D_WRITE is
    // 16, so the first row gives 3 + 48 = 51. Flags are added, not combined bit by bit: D_READ
    // twice gives 3 + 64. D_ALL is -7, hence 3 - 7 = -4.
    int flags;
  } cases[] = {
      {"trace-flags = D_READ D_WRITE\n", 3 + 48},
      {"trace-flags = D_READ, D_WRITE\n", 3 + 48},
      {"trace-flags = D_READ + D_WRITE\n", 3 + 48},
      {"trace-flags = D_READ, D_READ\n", 3 + 64},
      {"trace-flags = D_READ\ntrace-flags = D_READ\n", 3 + 64},
      {"trace-flags = D_ALL\n", -4},
      {"trace-flags = D_NONE\n", 0},
      {"trace-flags = D_READ\ntrace-flags = 0\ntrace-flags = 8\n", 8},
      {"trace-flags = D_READ, -32\n", 0},  // the sum, not the last number, decides
  };
  // A statement whose numbers add up to zero clears the flags instead of adding nothing. With
  // D_READ, then 0, then 8, the value goes from 3 to 35, to 0, to 8. "D_READ, -32" also sums to
  // zero and so clears the starting 3 as well.
  for (const Case& c : cases) {
    FakeTarget target;
    ASSERT_TRUE(parse(target, std::string("cache-manager {\n") + c.statements + "}\n"))
        << c.statements;
    EXPECT_EQ(target.traceFlags, c.flags) << c.statements;
  }
}

TEST(Parser, NumberOfCachesIsCountedOnceRegistered) {
  FakeTarget target;
  // The stanzas stand in the order b, a, c, but the visit gives a, b, c, so it goes by name and
  // not by position in the file. The stanza c may derive from a because a is already closed above
  // it.
  ASSERT_TRUE(parse(target, kManager + "b {\n}\na {\n}\nc : a {\n}\n"));
  std::vector<std::string> names;
  target.for_each_cache([&](CacheConfig& c) { names.push_back(c.name.c_str()); });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Grammar, TablesHaveNoConflictsAndTheRulesTheirNumbers) {
  const ParseTables& tables = config_parse_tables();
  // A conflict would mean that some state has two possible actions for the same token, so the
  // traced order of reductions would depend on how the table builder picks between them.
  EXPECT_TRUE(tables.conflicts.empty());
  // Entry 0 is a placeholder, so the rules run from 1 to 85 and an index is the number printed in
  // "Reduce by (n)". This has to be an ASSERT, since the checks below index up to 85. A rule
  // inserted in the middle shifts all later numbers and breaks both these checks and the expected
  // traces.
  ASSERT_EQ(tables.rules.size(), 86u);
  EXPECT_STREQ(tables.rules[0].text, "-no such reduction-");
  EXPECT_STREQ(tables.rules[10].text, "cache_header : ID DERIVES_FROM");
  EXPECT_STREQ(tables.rules[19].text, "assignment : LOGFILE gets");
  EXPECT_STREQ(tables.rules[58].text, "assignment : /* empty */");
  EXPECT_STREQ(tables.rules[75].text, "flaglist : NUMBER");
  EXPECT_STREQ(tables.rules[77].text, "assignment : LISTEN_ADDRESS gets");
  EXPECT_STREQ(tables.rules[83].text, "assignment : SOCKET_GROUP gets ID");
  EXPECT_STREQ(tables.rules[84].text, "assignment : MAX_KEY_LENGTH gets sizespec");
  EXPECT_STREQ(tables.rules[85].text, "assignment : KEY_MEMSIZE gets sizespec");
}

// Searching backwards from position 0 can only match at the start of a line, so this is a prefix
// test. Matches keep their order and repeats, and getline removes the line end, so expected
// strings carry none.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// A small file, traced: the reductions come in the order an LALR(1) parser
// makes them, and the mid-rule action that enters SCAN_DIR comes before the
// path is read.
TEST(ParserTrace, ReductionsInOrder) {
  FakeTarget target;
  LogCapture log;
  // The switch outlives this test. It is turned off below before the first check that can leave
  // the function early; left on, it would make SilentWithoutTheSwitch fail.
  set_parser_trace(1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool accepted = parse_configuration(target,
                                      "cache-manager {\n"
                                      "log = x.log\n"
                                      "}\n"
                                      "web : base {\n"
                                      "trace-flags = 1, 2\n"
                                      "}\n");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  set_parser_trace(0);
  EXPECT_TRUE(accepted);

  // The newline after "{" arrives as a semicolon, so each body begins with an empty assignment
  // (58) closed by rule 17. The first statement of a body starts the list with rule 16 and later
  // ones extend it with rule 15. In "1, 2" the 1 is reduced by rule 75 and the 2 joins it by rule
  // 72. The stanza web is reduced to a full cache_def (8) although its base is unknown: a bad
  // derivation is an error of meaning, not of syntax.
  const std::vector<std::string> expected = {
      "Reduce by (5) \"main_header : MAIN_STANZA '{'\"",
      "Reduce by (58) \"assignment : /* empty */\"",
      "Reduce by (17) \"cache_keyword : assignment ';'\"",
      "Reduce by (16) \"cache_keywords : cache_keyword\"",
      "Reduce by (18) \"gets : '='\"",
      "Reduce by (19) \"assignment : LOGFILE gets\"",
      "Reduce by (20) \"assignment : LOGFILE gets DIR\"",
      "Reduce by (17) \"cache_keyword : assignment ';'\"",
      "Reduce by (15) \"cache_keywords : cache_keywords cache_keyword\"",
      "Reduce by (13) \"cache_body : cache_keywords\"",
      "Reduce by (12) \"cache_trailer : '}'\"",
      "Reduce by (4) \"main_stanza : main_header cache_body cache_trailer\"",
      "Reduce by (10) \"cache_header : ID DERIVES_FROM\"",
      "Reduce by (14) \"other_cache : ID\"",
      "Reduce by (11) \"cache_header : ID DERIVES_FROM other_cache '{'\"",
      "Reduce by (58) \"assignment : /* empty */\"",
      "Reduce by (17) \"cache_keyword : assignment ';'\"",
      "Reduce by (16) \"cache_keywords : cache_keyword\"",
      "Reduce by (18) \"gets : '='\"",
      "Reduce by (75) \"flaglist : NUMBER\"",
      "Reduce by (72) \"flaglist : flaglist ',' NUMBER\"",
      "Reduce by (28) \"assignment : TRACE_FLAGS gets flaglist\"",
      "Reduce by (17) \"cache_keyword : assignment ';'\"",
      "Reduce by (15) \"cache_keywords : cache_keywords cache_keyword\"",
      "Reduce by (13) \"cache_body : cache_keywords\"",
      "Reduce by (12) \"cache_trailer : '}'\"",
      "Reduce by (8) \"cache_def : cache_header cache_body cache_trailer\"",
      "Reduce by (6) \"cache_list : cache_def\"",
      "Reduce by (3) \"stanza_list : main_stanza cache_list\"",
      "Reduce by (1) \"z : stanza_list\"",
  };
  EXPECT_EQ(lines_with(out, "Reduce by"), expected);

  // Tokens are received by name; the trace starts with no token held.
  EXPECT_EQ(out.rfind("State 0, token -none-\nReceived token MAIN_STANZA\n", 0), 0u);
  // Tokens are listed when the parser asks for them, so the order shows how far it has read, with
  // the end of the file as the last one.
  std::vector<std::string> received = lines_with(out, "Received token");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[1], "Received token {");
  EXPECT_EQ(received.back(), "Received token end-of-file");
  EXPECT_NE(out.find("Received token DIR\n"), std::string::npos);
  EXPECT_NE(out.find("Received token DERIVES_FROM\n"), std::string::npos);
  // "log =" is reduced to the mid-rule action before the path is received.
  EXPECT_LT(out.find("Reduce by (19)"), out.find("Received token DIR"));
  // SCAN_DIR is entered once, for the log path. The file holds two cache names, web and base, yet
  // SCAN_ID is entered three times: the end of a stanza enters it too, since another cache may
  // follow, and after web the file ends instead. Entering SCAN_BODY writes no line.
  EXPECT_EQ(err,
            "Entering SCAN_DIR state\nEntering SCAN_ID state\nEntering SCAN_ID state\n"
            "Entering SCAN_ID state\n");
  EXPECT_EQ(log.text(),
            "Invalid derived cache\n on line 4\n"
            "line 4: cache web derives from base, which no stanza above defines; the stanza is "
            "ignored\n");
}

TEST(ParserTrace, SyntaxErrorDiscardsTheStack) {
  FakeTarget target;
  LogCapture log;
  set_parser_trace(1);
  testing::internal::CaptureStdout();
  // The brace stands on the same line as the number, so no semicolon comes between them and the
  // assignment cannot be closed when "}" arrives.
  bool accepted = parse_configuration(target, "cache-manager {\nport = 7175 }\n");
  std::string out = testing::internal::GetCapturedStdout();
  set_parser_trace(0);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(log.text(),
            "syntax error on line 2\nline 2: found \"}\", expected the end of the line\n");
  // One line is written for each state taken off the stack, from the top down, so the last entry
  // belongs to the state the parser started in.
  std::vector<std::string> pops = lines_with(out, "Error recovery pops state ");
  // Every state is discarded, down to the first, which uncovers none.
  ASSERT_GE(pops.size(), 3u);
  EXPECT_EQ(pops.back(), "Error recovery pops state 0, uncovers state -1");
  // The offending token is traced as received before it is refused, so the trace shows which token
  // caused the error.
  EXPECT_NE(out.find("Received token }\n"), std::string::npos);
}

TEST(ParserTrace, SilentWithoutTheSwitch) {
  FakeTarget target;
  LogCapture log;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The root setting makes the parser enter a value state, which would show on standard error with
  // the switch on, and the reductions would show on standard output. The path follows "=" directly
  // after a blank, so the value state has nothing to echo either and both streams must be empty.
  EXPECT_TRUE(parse_configuration(target, kManager + "web {\nroot = /r\n}\n"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

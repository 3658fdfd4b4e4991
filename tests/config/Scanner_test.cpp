// The configuration scanner: tokens and values per state, units and ranges,
// the value states' echo and pop, line counting and the trace lines.
#include "config/Scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "config/Configure.h"

using namespace corvane;

namespace {

std::string render(int token, const TokenValue& value) {
  if (const char* name = config_token_name(token)) {
    std::string out = name;
    switch (token) {
      case NUMBER:
      case TIME:
      case XSIZE:
      case XBOOLEAN: return out + "(" + std::to_string(value.number) + ")";
      case ID:
      case DIR:
      case DOMAIN_NAME:
      case IP_ADDRESS: return out + "\"" + value.text + "\"";
    }
    return out;
  }
  if (token == NUMBER_OUT_OF_RANGE) return "OUT_OF_RANGE\"" + value.text + "\"";
  if (token > 0 && token < 128) return std::string("'") + static_cast<char>(token) + "'";
  return std::to_string(token);
}

// Every token of text, scanned from `state` (pushed over SCAN_BODY for the value
// states, so that what follows the value is scanned as in a stanza body).
std::string scan_all(ScanState state, const std::string& text) {
  Scanner scanner(text);
  // A new scanner starts in SCAN_OUTER. The body state goes in first so that a value state, which
  // pops itself after its value, uncovers it.
  if (state != SCAN_OUTER) scanner.push_state(SCAN_BODY);
  if (state != SCAN_OUTER && state != SCAN_BODY) scanner.push_state(state);
  std::string out;
  TokenValue value;
  // The limit ends the loop even if the scanner never reports the end of the input, which it does
  // with token 0.
  for (int i = 0; i < 100; ++i) {
    int token = scanner.next(&value);
    if (token == 0) break;
    if (!out.empty()) out += ' ';
    out += render(token, value);
  }
  return out;
}

struct ScanCase {
  ScanState state;
  const char* input;
  const char* tokens;
  const char* echoed;  // what the value states wrote to standard output
};

const ScanCase kCases[] = {
    {SCAN_BODY, "port = 7175\n", "PORT '=' NUMBER(7175) ';'", ""},
    {SCAN_BODY, "Port", "'P' 'o' 'r' 't'", ""},
    {SCAN_BODY, "YES", "'Y' 'E' 'S'", ""},
    {SCAN_BODY, "d_all", "'d' '_' SYNC_ALL", ""},
    {SCAN_BODY, "portal", "PORT 'a' 'l'", ""},
    {SCAN_BODY, "10M 2H 30S 10m", "TIME(600) TIME(7200) TIME(30) NUMBER(10) 'm'", ""},
    {SCAN_BODY, "4K 4KB 8MB 512B -5K",
     "XSIZE(4096) XSIZE(4096) XSIZE(8388608) XSIZE(512) NUMBER(-5) 'K'", ""},
    {SCAN_BODY, "007 -0 - 5", "NUMBER(7) NUMBER(0) '-' NUMBER(5)", ""},
    {SCAN_BODY, "trace-flags = D_READ, D_WRITE", "TRACE_FLAGS '=' NUMBER(32) ',' NUMBER(16)", ""},
    {SCAN_BODY, "D_ALLOCATE D_ALL D_NONE D_ADMIN",
     "NUMBER(2048) NUMBER(-7) NUMBER(0) NUMBER(32768)", ""},
    {SCAN_BODY, "logging log log-size tran-log tran-log-size tran-logging wrap-tran-log",
     "LOGGING LOGFILE LOGSIZE TRAN_LOGFILE TRAN_LOGSIZE TRAN_LOGGING WRAP_TRAN_LOG", ""},
    {SCAN_BODY, "yes on no off", "XBOOLEAN(1) XBOOLEAN(1) XBOOLEAN(0) XBOOLEAN(0)", ""},
    {SCAN_BODY, "all data-only dependencies-only warm hot cold disk",
     "SYNC_ALL SYNC_DATA_ONLY SYNC_DEPENDENCIES_ONLY SYNC_WARM SYNC_HOT SYNC_COLD SYNC_DISK", ""},
    {SCAN_BODY, "cache-manager remote-admin : { } + ",
     "MAIN_STANZA REMOTE_ADMIN DERIVES_FROM '{' '}' '+'", ""},
    // The longest keyword wins: max-connections is a prefix of the per-address one.
    {SCAN_BODY, "listen-address max-connections max-connections-per-address max-connections-",
     "LISTEN_ADDRESS MAX_CONNECTIONS MAX_CONNECTIONS_PER_ADDRESS MAX_CONNECTIONS '-'", ""},
    {SCAN_BODY, "socket-mode = 0660 socket-group", "SOCKET_MODE '=' NUMBER(660) SOCKET_GROUP", ""},
    // key-mem-size holds mem-size, which it must not scan as.
    {SCAN_BODY, "max-key-length = 4K key-mem-size mem-size",
     "MAX_KEY_LENGTH '=' XSIZE(4096) KEY_MEMSIZE MEMSIZE", ""},
    // Statement ends: newline and comment lines in a body; blank-only lines vanish.
    {SCAN_BODY, "\n", "';'", ""},
    {SCAN_BODY, " \t \n", "", ""},
    {SCAN_BODY, "# note\nport", "';' PORT", ""},
    {SCAN_BODY, "port  # note\n", "PORT ';'", ""},
    {SCAN_BODY, "port\n   \n\t\n", "PORT ';'", ""},
    {SCAN_BODY, "# no newline", "'#' XBOOLEAN(0) 'n' 'e' 'w' 'l' 'i' 'n' 'e'", ""},
    {SCAN_BODY, "#\n# c\n#x", "';' ';' '#' 'x'", ""},
    {SCAN_BODY, "## a\n##", "';' '#' '#'", ""},
    {SCAN_OUTER, "\n# note\n  \ncache-manager\n{", "MAIN_STANZA '{'", ""},
    {SCAN_BODY, "\xC8", "-56", ""},
    // Range: a value that does not fit 32 bits after its unit is not wrapped.
    {SCAN_BODY, "2147483647 -2147483648", "NUMBER(2147483647) NUMBER(-2147483648)", ""},
    {SCAN_BODY, "2147483648", "OUT_OF_RANGE\"2147483648\"", ""},
    {SCAN_BODY, "-2147483649", "OUT_OF_RANGE\"-2147483649\"", ""},
    {SCAN_BODY, "3000MB 2047MB", "OUT_OF_RANGE\"3000MB\" XSIZE(2146435072)", ""},
    {SCAN_BODY, "2048MB 2097152K 596524H 596523H",
     "OUT_OF_RANGE\"2048MB\" OUT_OF_RANGE\"2097152K\" OUT_OF_RANGE\"596524H\" TIME(2147482800)",
     ""},
    {SCAN_BODY, "99999999999999999999999S", "OUT_OF_RANGE\"99999999999999999999999S\"", ""},
    // Value states: the value, then the state below.
    {SCAN_DIR, "/var/cache/web\n", "DIR\"/var/cache/web\" ';'", ""},
    {SCAN_DIR, "C:/cache/web", "DIR\"C:/cache/web\"", ""},
    {SCAN_DIR, "C:\\x", "DIR\"C:\" '\\' 'x'", ""},
    {SCAN_DIR, " ;\n# c\n  ./next", "DIR\"./next\"", ";"},
    {SCAN_ID, "1web {", "ID\"web\" '{'", "1"},
    {SCAN_ID, "_a-b.c/d:e", "ID\"_a-b.c/d\" DERIVES_FROM 'e'", ""},
    {SCAN_MACHINE, "10.1.2.3", "IP_ADDRESS\"10.1.2.3\"", ""},
    {SCAN_MACHINE, "db-1.Example", "DOMAIN_NAME\"db-1.Example\"", ""},
    {SCAN_MACHINE, "db.", "DOMAIN_NAME\"db\" '.'", ""},
    {SCAN_MACHINE, "1.2.3 x", "DOMAIN_NAME\"x\"", "1.2.3"},
    {SCAN_MACHINE, "1.2.3.4567", "IP_ADDRESS\"1.2.3.456\" NUMBER(7)", ""},
    {SCAN_MACHINE, "=host_1", "DOMAIN_NAME\"host_1\"", "="},
};

TEST(Scanner, TokenTable) {
  for (const ScanCase& c : kCases) {
    // Captured for each row, so that echoed characters are charged to the input that caused them.
    testing::internal::CaptureStdout();
    std::string tokens = scan_all(c.state, c.input);
    std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tokens, c.tokens) << "input: " << c.input;
    EXPECT_EQ(echoed, c.echoed) << "input: " << c.input;
  }
}

// A long run of '#' with no line end: every '#' is a token of its own (a value
// state drops them). Searching the rest of the input for a line end at each one
// would take minutes at this size.
TEST(Scanner, LongRunOfCommentStartsWithoutLineEnd) {
  const size_t n = size_t{4} << 20;
  const std::string text(n, '#');
  {
    Scanner scanner(text);
    scanner.push_state(SCAN_BODY);
    TokenValue value;
    size_t hashes = 0;
    int token;
    while ((token = scanner.next(&value)) == '#') ++hashes;
    EXPECT_EQ(token, 0);
    EXPECT_EQ(hashes, n);
  }
  {
    Scanner scanner(text + "\nport");
    scanner.push_state(SCAN_BODY);
    scanner.push_state(SCAN_ID);
    scanner.set_echo(false);
    TokenValue value;
    EXPECT_EQ(scanner.next(&value), ID);
    EXPECT_EQ(value.text, "port");
    EXPECT_EQ(scanner.line(), 2);
    EXPECT_EQ(scanner.skipped(), "");  // one comment up to its line end
  }
  {
    Scanner scanner(text + " x");
    scanner.push_state(SCAN_BODY);
    scanner.push_state(SCAN_ID);
    scanner.set_echo(false);
    TokenValue value;
    EXPECT_EQ(scanner.next(&value), ID);
    EXPECT_EQ(value.text, "x");
    EXPECT_EQ(scanner.skipped().size(), n);
  }
}

// Keywords are recognised here as in a body, but newlines give no ";".
TEST(Scanner, OuterStateSkipsNewlinesAndComments) {
  EXPECT_EQ(scan_all(SCAN_OUTER, "port\n# x\n\n=\n"), "PORT '='");
}

// An empty line in a body is a statement end of its own, hence the second ";".
TEST(Scanner, CarriageReturnsBeforeLineFeedsAreDropped) {
  EXPECT_EQ(scan_all(SCAN_BODY, "port = 1\r\n\r\n"), "PORT '=' NUMBER(1) ';' ';'");
}

TEST(Scanner, CountsEveryNewlineInEveryState) {
  Scanner scanner("a\n\n  \n# c\n");
  scanner.push_state(SCAN_BODY);
  TokenValue value;
  std::string lines;
  for (int token; (token = scanner.next(&value)) != 0;)
    lines += render(token, value) + "@" + std::to_string(scanner.line()) + " ";
  // The ";" made from a newline is already on the next line.
  EXPECT_EQ(lines, "'a'@1 ';'@2 ';'@3 ';'@5 ");

  Scanner values("\n\n# c\nname\n");
  values.push_state(SCAN_ID);
  EXPECT_EQ(values.next(&value), ID);
  EXPECT_EQ(value.text, "name");
  EXPECT_EQ(values.line(), 4);
  EXPECT_EQ(values.state(), SCAN_OUTER);
  EXPECT_EQ(values.next(&value), 0);
  EXPECT_EQ(values.line(), 5);
}

// States form a stack above SCAN_OUTER, and popping with nothing saved is allowed and changes
// nothing.
TEST(Scanner, PushAndPopRestoreStates) {
  Scanner scanner("");
  EXPECT_EQ(scanner.state(), SCAN_OUTER);
  scanner.push_state(SCAN_BODY);
  scanner.push_state(SCAN_DIR);
  EXPECT_EQ(scanner.state(), SCAN_DIR);
  scanner.pop_state();
  EXPECT_EQ(scanner.state(), SCAN_BODY);
  scanner.pop_state();
  scanner.pop_state();  // nothing saved: stays
  EXPECT_EQ(scanner.state(), SCAN_OUTER);
  TokenValue value;
  EXPECT_EQ(scanner.next(&value), 0);
}

// Four states are pushed and three lines expected, because SCAN_BODY is entered silently. The
// trace switch is global, so it is reset before the comparison.
TEST(Scanner, TraceWritesStateEntriesToStandardError) {
  set_parser_trace(1);
  testing::internal::CaptureStderr();
  Scanner scanner("");
  scanner.push_state(SCAN_BODY);
  scanner.push_state(SCAN_ID);
  scanner.push_state(SCAN_DIR);
  scanner.push_state(SCAN_MACHINE);
  std::string err = testing::internal::GetCapturedStderr();
  set_parser_trace(0);
  EXPECT_EQ(err, "Entering SCAN_ID state\nEntering SCAN_DIR state\nEntering SCAN_MACHINE state\n");
}

TEST(Scanner, TokenNamesFollowTheirNumbers) {
  EXPECT_STREQ(config_token_name(257), "XBOOLEAN");
  EXPECT_STREQ(config_token_name(279), "PORT");
  EXPECT_STREQ(config_token_name(297), "SYNC_WARM");
  EXPECT_STREQ(config_token_name(304), "TRAN_LOGFILE");
  EXPECT_STREQ(config_token_name(305), "REMOTE_ADMIN");
  EXPECT_STREQ(config_token_name(306), "LISTEN_ADDRESS");
  EXPECT_STREQ(config_token_name(310), "SOCKET_GROUP");
  EXPECT_STREQ(config_token_name(311), "MAX_KEY_LENGTH");
  EXPECT_STREQ(config_token_name(312), "KEY_MEMSIZE");
  EXPECT_EQ(config_token_name(313), nullptr);
  EXPECT_EQ(config_token_name(256), nullptr);
  EXPECT_EQ(config_token_name('{'), nullptr);
}

}  // namespace

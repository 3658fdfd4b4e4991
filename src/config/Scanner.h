// The configuration file's scanner.
//
// Turns the text of a configuration file into tokens, one per call of next().
// Five states decide which rules apply: SCAN_OUTER and SCAN_BODY read keywords,
// numbers with their units, booleans and trace-flag names (in SCAN_BODY a newline
// or a comment line also ends a statement with ";"); SCAN_ID, SCAN_DIR and
// SCAN_MACHINE each read one name, path or host and then return to the state
// below them on the stack. The parser pushes the states; matching is always the
// longest text that a rule of the current state accepts.
//
// A number, time or size that does not fit a 32-bit signed integer (after its
// unit is applied) is returned as the token NUMBER_OUT_OF_RANGE, which no rule
// of the grammar accepts; the parser reports it and stops.
//
// Not thread-safe; one scanner per parse.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// Token kinds. The numbers are fixed: the parser's trace prints their names.
enum ConfigToken {
  XBOOLEAN = 257,
  CACHING,
  CHECK_EXPIRATION,
  CONNECTION_TIMEOUT,
  DATUM_MEMORY_LIMIT,
  DATUM_DISK_LIMIT,
  DERIVES_FROM,
  DOMAIN_NAME,
  HASHING,
  LIFETIME,
  FSSIZE,
  HOME,
  ID,
  DIR,
  IP_ADDRESS,
  LOGFILE,
  LOGGING,
  LOGSIZE,
  MAIN_STANZA,
  MEMSIZE,
  NAMED_PIPE,
  NUMBER,
  PORT,
  RESET_STAT_COUNTERS,
  ROOT,
  XSIZE,
  STATISTICS_LOG,
  STATISTICS_INTERVAL,
  SYNC_ALL,
  SYNC_COLD,
  SYNC_CONTENT,
  SYNC_DATA_ONLY,
  SYNC_DEPENDENCIES_ONLY,
  SYNC_DISK,
  SYNC_HOT,
  SYNC_INTERVAL,
  SYNC_PORT,
  SYNC_ROOT,
  SYNC_SITE,
  SYNC_TYPE,
  SYNC_WARM,
  TIME,
  TRACE_FLAGS,
  WRAPLOG,
  WRAP_TRAN_LOG,
  TRAN_LOGGING,
  TRAN_LOGSIZE,
  TRAN_LOGFILE,                 // 304
  REMOTE_ADMIN,                 // 305: "remote-admin"
  LISTEN_ADDRESS,               // 306: "listen-address"
  MAX_CONNECTIONS,              // 307: "max-connections"
  MAX_CONNECTIONS_PER_ADDRESS,  // 308: "max-connections-per-address"
  SOCKET_MODE,                  // 309: "socket-mode"
  SOCKET_GROUP,                 // 310: "socket-group"
  MAX_KEY_LENGTH,               // 311: "max-key-length"
  KEY_MEMSIZE,                  // 312: "key-mem-size"
  NUMBER_OUT_OF_RANGE = 400,    // a number too large for 32 bits; never grammatical
};

// The name of a named token ("PORT"), or null for other numbers.
const char* config_token_name(int token);
// The word of the configuration that scans as token ("port" for PORT, "disk" for
// SYNC_DISK), or null for tokens that are not one fixed word.
const char* config_token_word(int token);

enum ScanState { SCAN_OUTER = 0, SCAN_BODY = 1, SCAN_ID = 2, SCAN_DIR = 3, SCAN_MACHINE = 4 };

// The value of the last token: its number (keywords: their own token number;
// XBOOLEAN 1/0; NUMBER, TIME, XSIZE the converted value) and, for ID, DIR,
// DOMAIN_NAME, IP_ADDRESS and NUMBER_OUT_OF_RANGE, the matched text.
struct TokenValue {
  int number = 0;
  std::string text;
};

class Scanner {
 public:
  // Scans text. Carriage returns before a line feed are dropped first.
  explicit Scanner(std::string text);

  // The next token kind (0 at end of input), with its value in *value.
  int next(TokenValue* value);

  // Saves the current state and enters state. With the trace on, entering
  // SCAN_ID, SCAN_DIR or SCAN_MACHINE writes "Entering ... state" to stderr.
  void push_state(ScanState state);
  // Returns to the state saved last (stays put when none is saved).
  void pop_state();
  ScanState state() const { return state_; }

  // The line the scanner stands on: 1 at the start, +1 for every newline consumed.
  int line() const { return line_; }

  // Where the last token returned by next() began, for error messages: its line,
  // its first character (0 at the end of the input), and the word it stands in:
  // the characters around its start up to a blank, a line end or one of
  // ; = { } , + # (the whole of "mem-sise" for the token 'm'; at most 40
  // characters). previous_word() is the word before that one on the same line.
  int token_line() const { return tokenLine_; }
  // The characters a value state dropped before the value of the last token (they
  // are echoed to standard output unless set_echo(false)).
  const std::string& skipped() const { return skipped_; }
  void set_echo(bool on) { echo_ = on; }
  unsigned char token_char() const;
  std::string token_word() const;
  std::string previous_word() const;

 private:
  int next_outer(TokenValue* value);  // SCAN_OUTER and SCAN_BODY
  int next_value(TokenValue* value);  // SCAN_ID, SCAN_DIR and SCAN_MACHINE
  // Length of the longest value pattern of the current state at pos (0: none);
  // *token gets its kind.
  size_t match_value(size_t pos, int* token) const;
  int number_token(size_t pos, TokenValue* value);
  void consume(size_t length);
  void mark_token();  // the next token begins at the current position
  // The first line feed at or after the current position, or npos. Each byte is
  // searched once over the whole scan: a long run of '#' without a line end costs
  // linear time, not a search to the end for every '#'.
  size_t next_newline();

  std::string text_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t tokenStart_ = 0;  // position where the last token began
  int tokenLine_ = 1;      // its line
  bool atLineStart_ = true;
  bool echo_ = true;
  std::string skipped_;
  ScanState state_ = SCAN_OUTER;
  std::vector<ScanState> stack_;
  size_t newlineAt_ = 0;  // next_newline()'s last answer
  bool newlineKnown_ = false;
};

}  // namespace corvane

// The configuration scanner, written by hand.
//
// Each call matches the longest text that some rule of the current state
// accepts at the current position. In SCAN_OUTER and SCAN_BODY only keywords,
// booleans, trace-flag names, numbers and single characters exist (there is no
// general word rule), so "portal" is PORT followed by single characters. The
// three value states skip blanks, newlines and comments, echo anything that
// cannot start their value to standard output, and pop themselves once they
// have matched it.
#include "config/Scanner.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "config/Configure.h"
#include "util/TraceFlags.h"

namespace corvane {

namespace {

int g_parser_trace = 0;

struct Lexeme {
  const char* text;
  int token;
  int value;
};

// The words of SCAN_OUTER and SCAN_BODY besides the trace-flag names (which
// come from kTraceFlags): keywords (value: their token) and booleans.
const Lexeme kLexemes[] = {
    {"cache-manager", MAIN_STANZA, MAIN_STANZA},
    {"log", LOGFILE, LOGFILE},
    {"port", PORT, PORT},
    {"connection-timeout", CONNECTION_TIMEOUT, CONNECTION_TIMEOUT},
    {"logging", LOGGING, LOGGING},
    {"named-pipe", NAMED_PIPE, NAMED_PIPE},
    {"wrap-log", WRAPLOG, WRAPLOG},
    {"log-size", LOGSIZE, LOGSIZE},
    {"trace-flags", TRACE_FLAGS, TRACE_FLAGS},
    {"home", HOME, HOME},
    {"sync-interval", SYNC_INTERVAL, SYNC_INTERVAL},
    {"root", ROOT, ROOT},
    {"caching", CACHING, CACHING},
    {"fs-size", FSSIZE, FSSIZE},
    {"hashing", HASHING, HASHING},
    {"mem-size", MEMSIZE, MEMSIZE},
    {"lifetime", LIFETIME, LIFETIME},
    {"check-expiration", CHECK_EXPIRATION, CHECK_EXPIRATION},
    {"datum-memory-limit", DATUM_MEMORY_LIMIT, DATUM_MEMORY_LIMIT},
    {"datum-disk-limit", DATUM_DISK_LIMIT, DATUM_DISK_LIMIT},
    {"stat-file", STATISTICS_LOG, STATISTICS_LOG},
    {"stat-interval", STATISTICS_INTERVAL, STATISTICS_INTERVAL},
    {"reset-stat-counters", RESET_STAT_COUNTERS, RESET_STAT_COUNTERS},
    {"sync-site", SYNC_SITE, SYNC_SITE},
    {"sync-content", SYNC_CONTENT, SYNC_CONTENT},
    {"sync-type", SYNC_TYPE, SYNC_TYPE},
    {"sync-port", SYNC_PORT, SYNC_PORT},
    {"sync-root", SYNC_ROOT, SYNC_ROOT},
    {"tran-logging", TRAN_LOGGING, TRAN_LOGGING},
    {"tran-log-size", TRAN_LOGSIZE, TRAN_LOGSIZE},
    {"tran-log", TRAN_LOGFILE, TRAN_LOGFILE},
    {"wrap-tran-log", WRAP_TRAN_LOG, WRAP_TRAN_LOG},
    {"all", SYNC_ALL, SYNC_ALL},
    {"data-only", SYNC_DATA_ONLY, SYNC_DATA_ONLY},
    {"dependencies-only", SYNC_DEPENDENCIES_ONLY, SYNC_DEPENDENCIES_ONLY},
    {"warm", SYNC_WARM, SYNC_WARM},
    {"hot", SYNC_HOT, SYNC_HOT},
    {"cold", SYNC_COLD, SYNC_COLD},
    {"disk", SYNC_DISK, SYNC_DISK},
    {"remote-admin", REMOTE_ADMIN, REMOTE_ADMIN},
    {"listen-address", LISTEN_ADDRESS, LISTEN_ADDRESS},
    {"max-connections", MAX_CONNECTIONS, MAX_CONNECTIONS},
    {"max-connections-per-address", MAX_CONNECTIONS_PER_ADDRESS, MAX_CONNECTIONS_PER_ADDRESS},
    {"socket-mode", SOCKET_MODE, SOCKET_MODE},
    {"socket-group", SOCKET_GROUP, SOCKET_GROUP},
    {"max-key-length", MAX_KEY_LENGTH, MAX_KEY_LENGTH},
    {"key-mem-size", KEY_MEMSIZE, KEY_MEMSIZE},
    {"yes", XBOOLEAN, 1},
    {"on", XBOOLEAN, 1},
    {"no", XBOOLEAN, 0},
    {"off", XBOOLEAN, 0},
};

const char* const kTokenNames[] = {
    "XBOOLEAN",
    "CACHING",
    "CHECK_EXPIRATION",
    "CONNECTION_TIMEOUT",
    "DATUM_MEMORY_LIMIT",
    "DATUM_DISK_LIMIT",
    "DERIVES_FROM",
    "DOMAIN_NAME",
    "HASHING",
    "LIFETIME",
    "FSSIZE",
    "HOME",
    "ID",
    "DIR",
    "IP_ADDRESS",
    "LOGFILE",
    "LOGGING",
    "LOGSIZE",
    "MAIN_STANZA",
    "MEMSIZE",
    "NAMED_PIPE",
    "NUMBER",
    "PORT",
    "RESET_STAT_COUNTERS",
    "ROOT",
    "XSIZE",
    "STATISTICS_LOG",
    "STATISTICS_INTERVAL",
    "SYNC_ALL",
    "SYNC_COLD",
    "SYNC_CONTENT",
    "SYNC_DATA_ONLY",
    "SYNC_DEPENDENCIES_ONLY",
    "SYNC_DISK",
    "SYNC_HOT",
    "SYNC_INTERVAL",
    "SYNC_PORT",
    "SYNC_ROOT",
    "SYNC_SITE",
    "SYNC_TYPE",
    "SYNC_WARM",
    "TIME",
    "TRACE_FLAGS",
    "WRAPLOG",
    "WRAP_TRAN_LOG",
    "TRAN_LOGGING",
    "TRAN_LOGSIZE",
    "TRAN_LOGFILE",
    "REMOTE_ADMIN",
    "LISTEN_ADDRESS",
    "MAX_CONNECTIONS",
    "MAX_CONNECTIONS_PER_ADDRESS",
    "SOCKET_MODE",
    "SOCKET_GROUP",
    "MAX_KEY_LENGTH",
    "KEY_MEMSIZE",
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Drops every carriage return that stands before a line feed.
std::string drop_carriage_returns(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

void set_parser_trace(int on) { g_parser_trace = on; }
int parser_trace() { return g_parser_trace; }

const char* config_token_name(int token) {
  static_assert(sizeof kTokenNames / sizeof kTokenNames[0] == KEY_MEMSIZE - XBOOLEAN + 1,
                "one name per named token");
  if (token >= XBOOLEAN && token <= KEY_MEMSIZE) return kTokenNames[token - XBOOLEAN];
  return nullptr;
}

const char* config_token_word(int token) {
  if (token == XBOOLEAN) return nullptr;  // four words
  for (const Lexeme& lexeme : kLexemes)
    if (lexeme.token == token) return lexeme.text;
  return nullptr;
}

namespace {

// The characters that end a word of an error message's excerpt.
bool ends_word(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || std::strchr(";={},+#", c) != nullptr;
}

constexpr size_t kWordMax = 40;

// The word of text around pos: back to the previous separator, forward to the next.
std::string word_around(const std::string& text, size_t pos) {
  if (pos >= text.size() || ends_word(text[pos])) {
    return pos < text.size() ? std::string(1, text[pos]) : std::string();
  }
  size_t begin = pos;
  while (begin > 0 && !ends_word(text[begin - 1]) && pos - begin < kWordMax) --begin;
  size_t end = pos;
  while (end < text.size() && !ends_word(text[end]) && end - begin < kWordMax) ++end;
  return text.substr(begin, end - begin);
}

}  // namespace

unsigned char Scanner::token_char() const {
  return tokenStart_ < text_.size() ? static_cast<unsigned char>(text_[tokenStart_]) : 0;
}

std::string Scanner::token_word() const { return word_around(text_, tokenStart_); }

std::string Scanner::previous_word() const {
  size_t pos = tokenStart_;
  if (pos >= text_.size() || ends_word(text_[pos])) return std::string();
  while (pos > 0 && !ends_word(text_[pos - 1])) --pos;  // the start of the token's word
  while (pos > 0 && is_blank(text_[pos - 1])) --pos;
  if (pos == 0 || ends_word(text_[pos - 1])) return std::string();
  return word_around(text_, pos - 1);
}

Scanner::Scanner(std::string text) : text_(drop_carriage_returns(std::move(text))) {}

void Scanner::push_state(ScanState state) {
  if (g_parser_trace) {
    if (state == SCAN_ID) std::fputs("Entering SCAN_ID state\n", stderr);
    if (state == SCAN_DIR) std::fputs("Entering SCAN_DIR state\n", stderr);
    if (state == SCAN_MACHINE) std::fputs("Entering SCAN_MACHINE state\n", stderr);
  }
  stack_.push_back(state_);
  state_ = state;
}

void Scanner::pop_state() {
  if (stack_.empty()) return;
  state_ = stack_.back();
  stack_.pop_back();
}

void Scanner::consume(size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (text_[pos_ + i] == '\n') ++line_;
  pos_ += length;
  atLineStart_ = text_[pos_ - 1] == '\n';
}

int Scanner::next(TokenValue* value) {
  value->number = 0;
  value->text.clear();
  skipped_.clear();
  if (state_ == SCAN_OUTER || state_ == SCAN_BODY) return next_outer(value);
  return next_value(value);
}

void Scanner::mark_token() {
  tokenStart_ = pos_;
  tokenLine_ = line_;
}

// Digits with an optional unit, or an optional "-" and digits. Values are
// computed in 64 bits; anything outside the 32-bit range is NUMBER_OUT_OF_RANGE.
int Scanner::number_token(size_t pos, TokenValue* value) {
  const size_t size = text_.size();
  bool negative = text_[pos] == '-';
  size_t end = pos + (negative ? 1 : 0);
  int64_t magnitude = 0;
  while (end < size && is_digit(text_[end])) {
    if (magnitude <= (int64_t{1} << 32)) magnitude = magnitude * 10 + (text_[end] - '0');
    ++end;
  }
  int token = NUMBER;
  int64_t factor = 1;
  if (!negative && end < size) {
    char unit = text_[end];
    char after = end + 1 < size ? text_[end + 1] : '\0';
    if (unit == 'S' || unit == 'H' || (unit == 'M' && after != 'B')) {
      token = TIME;
      factor = unit == 'S' ? 1 : unit == 'M' ? 60 : 3600;
      end += 1;
    } else if (unit == 'B' || unit == 'K' || unit == 'M') {
      token = XSIZE;
      factor = unit == 'B' ? 1 : unit == 'K' ? 1024 : 1048576;
      end += (unit != 'B' && after == 'B') ? 2 : 1;
    }
  }
  int64_t number = (negative ? -magnitude : magnitude) * factor;
  size_t length = end - pos;
  if (number > INT32_MAX || number < INT32_MIN) {
    value->text.assign(text_, pos, length);
    token = NUMBER_OUT_OF_RANGE;
  } else {
    value->number = static_cast<int>(number);
  }
  consume(length);
  return token;
}

size_t Scanner::next_newline() {
  // The position only grows, so a line end found from an earlier position is still
  // the first one from here while it lies ahead (npos: none, for good).
  if (!newlineKnown_ || newlineAt_ < pos_) {
    newlineAt_ = text_.find('\n', pos_);
    newlineKnown_ = true;
  }
  return newlineAt_;
}

int Scanner::next_outer(TokenValue* value) {
  const size_t size = text_.size();
  for (;;) {
    mark_token();
    if (pos_ >= size) return 0;
    const unsigned char c = text_[pos_];
    if (is_blank(c)) {
      size_t end = pos_;
      while (end < size && is_blank(text_[end])) ++end;
      // A line of only blanks is skipped, newline included, in both states.
      bool blankLine = atLineStart_ && end < size && text_[end] == '\n';
      consume(end - pos_ + (blankLine ? 1 : 0));
      continue;
    }
    if (c == '#') {
      size_t newline = next_newline();
      if (newline != std::string::npos) {
        consume(newline - pos_ + 1);
        if (state_ == SCAN_BODY) {
          value->number = ';';
          return ';';
        }
        continue;
      }
      // A comment without its newline is not a comment: "#" is a character token.
    }
    if (c == '\n') {
      consume(1);
      if (state_ == SCAN_BODY) {
        value->number = ';';
        return ';';
      }
      continue;
    }
    if (is_digit(c) || (c == '-' && pos_ + 1 < size && is_digit(text_[pos_ + 1])))
      return number_token(pos_, value);
    if (c == ':') {
      consume(1);
      value->number = DERIVES_FROM;
      return DERIVES_FROM;
    }
    int token = 0;
    size_t bestLength = 0;
    auto consider = [&](const char* text, int matchToken, int matchValue) {
      size_t length = std::strlen(text);
      if (length > bestLength && text_.compare(pos_, length, text) == 0) {
        token = matchToken;
        value->number = matchValue;
        bestLength = length;
      }
    };
    for (const Lexeme& lexeme : kLexemes) consider(lexeme.text, lexeme.token, lexeme.value);
    for (const TraceFlagInfo& flag : kTraceFlags)
      if (flag.configurable) consider(flag.name, NUMBER, flag.value);
    if (bestLength > 0) {
      consume(bestLength);
      return token;
    }
    // Any other character is a token of its own code, as a signed byte: a byte
    // of 128 or more gives a negative number, which the parser takes as the end.
    consume(1);
    token = static_cast<signed char>(c);
    value->number = token;
    return token;
  }
}

size_t Scanner::match_value(size_t pos, int* token) const {
  const size_t size = text_.size();
  auto at = [&](size_t i) -> unsigned char { return i < size ? text_[i] : '\0'; };
  if (state_ == SCAN_ID || state_ == SCAN_DIR) {
    unsigned char c = at(pos);
    if (!(is_letter(c) || c == '.' || c == '/' || c == '_')) return 0;
    size_t end = pos + 1;
    for (;; ++end) {
      c = at(end);
      bool more = is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '/' || c == '_' ||
                  (state_ == SCAN_DIR && c == ':');
      if (!more) break;
    }
    *token = state_ == SCAN_ID ? ID : DIR;
    return end - pos;
  }
  // SCAN_MACHINE: a dotted quad, or labels separated by ".".
  size_t address = 0;
  {
    size_t end = pos;
    int groups = 0;
    for (; groups < 4; ++groups) {
      if (groups > 0) {
        if (at(end) != '.') break;
        ++end;
      }
      size_t digits = 0;
      while (digits < 3 && is_digit(at(end))) ++end, ++digits;
      if (digits == 0) break;
    }
    if (groups == 4) address = end - pos;
  }
  size_t domain = 0;
  {
    size_t end = pos;
    while (is_letter(at(end))) {
      ++end;
      while (is_letter(at(end)) || is_digit(at(end)) || at(end) == '-' || at(end) == '_') ++end;
      domain = end - pos;
      if (at(end) != '.' || !is_letter(at(end + 1))) break;
      ++end;
    }
  }
  if (address == 0 && domain == 0) return 0;
  *token = address >= domain ? IP_ADDRESS : DOMAIN_NAME;
  return address >= domain ? address : domain;
}

int Scanner::next_value(TokenValue* value) {
  const size_t size = text_.size();
  for (;;) {
    mark_token();
    if (pos_ >= size) return 0;
    const unsigned char c = text_[pos_];
    if (c == '\n' || is_blank(c)) {
      consume(1);
      continue;
    }
    if (c == '#') {
      size_t newline = next_newline();
      if (newline != std::string::npos) {
        consume(newline - pos_ + 1);
        continue;
      }
    }
    int token = 0;
    size_t length = match_value(pos_, &token);
    if (length > 0) {
      value->text.assign(text_, pos_, length);
      consume(length);
      pop_state();
      return token;
    }
    // Not the start of the awaited value: echoed and dropped.
    if (echo_) std::fputc(c, stdout);
    skipped_ += static_cast<char>(c);
    consume(1);
  }
}

}  // namespace corvane

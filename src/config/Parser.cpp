// The configuration parser: an LALR(1) driver over the tables of Grammar.cpp,
// and the semantic actions of the rules.
//
// The current cache is the one created at the header of the stanza being read;
// it is registered with the target at the stanza's "}" unless a cache of that
// name is already registered, and deleted when the parse stops inside its stanza.
// While there is no current cache the statements go to the manager.
#include "config/Parser.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "cache/CacheConfig.h"
#include "config/ConfigErrors.h"
#include "config/Configure.h"
#include "config/Grammar.h"
#include "config/Scanner.h"
#include "util/Dprintf.h"

namespace corvane {

namespace {

// Runs a shift/reduce loop over the scanner's tokens and turns reductions into calls on a
// ConfigTarget. parse() keeps a stack of states and a parallel stack of values, and hands each
// reduction to reduce(), which opens or closes a stanza, switches the scanner's state or passes
// the statement to manager_setting() or cache_setting(). The actions steer how the following text
// is scanned, so it matters whether a token is read before or after a reduction. A false result
// from an action travels up through reduce() and ends the parse.
constexpr int kMaxDepth = 150;

// The value of one grammar symbol, token or not; which member counts depends on the rule that
// reads it.
struct Value {
  int number = 0;
  std::string text;
  CacheConfig* cache = nullptr;  // other_cache: the registered base, or null
};

const char* token_name(int token) {
  static const char* const kLiterals[] = {"{", "}", ";", "=", ",", "+"};
  if (token == 0) return "end-of-file";
  if (token < 0) return "-none-";
  if (const char* name = config_token_name(token)) return name;
  if (token == NUMBER_OUT_OF_RANGE) return "NUMBER_OUT_OF_RANGE";
  for (const char* literal : kLiterals)
    if (token == literal[0]) return literal;
  return "-unknown-";
}

// A 32-bit product, or false when it does not fit.
bool to_milliseconds(int seconds, int* out) {
  // Widened before the multiplication so that the product itself cannot overflow: 2147483 seconds
  // give 2147483000, which fits, while 2147484 give 2147484000, which is above 2147483647.
  int64_t ms = int64_t{seconds} * 1000;
  if (ms > INT32_MAX || ms < INT32_MIN) return false;
  *out = static_cast<int>(ms);
  return true;
}

// Trace flags are a bit set: sums wrap in 32 bits rather than overflow.
int add_flags(int a, int b) {
  // For distinct flags the sum has the same bits as an OR: 8 + 16 = 24.
  return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

class Parser {
 public:
  Parser(ConfigTarget& target, std::string text, std::string* messages)
      : target_(target),
        scanner_(std::move(text)),
        tables_(config_parse_tables()),
        trace_(parser_trace() != 0),
        messages_(messages) {
    // Kept messages belong to a caller that prints them itself: what a value state
    // drops is said there, not echoed.
    if (messages_ != nullptr) scanner_.set_echo(false);
  }
  ~Parser() { delete current_; }

  bool parse();

 private:
  int read_token(Value* value);
  void trace_token(const char* prefix, int token) const {
    if (trace_) std::printf("%s%s\n", prefix, token_name(token));
  }
  // Logs one line (or keeps it in messages_).
  void emit(const std::string& line) {
    if (messages_ != nullptr)
      *messages_ += line;
    else
      Dprintf(D_GENERAL, "%s", line.c_str());
  }
  void report(const char* message) {
    emit(std::string(message) + " on line " + std::to_string(scanner_.line()) + "\n");
  }
  // The line after a problem's report that says what to do about it.
  void explain(int line, const std::string& text) {
    emit("line " + std::to_string(line) + ": " + text + "\n");
  }
  void explain_syntax_error(int token, int state);
  void note_shift(int token);
  void recover_and_abort(const std::vector<int>& states);

  // Runs rule's action on its right side; false stops the parse.
  bool reduce(int rule, Value* rhs, Value* result);
  void begin_stanza(const std::string& name);
  void begin_derived(const std::string& name, const std::string& baseName, CacheConfig* base);
  void end_stanza();
  bool manager_setting(int rule, Value* rhs);
  bool cache_setting(int rule, Value* rhs);
  bool milliseconds(int seconds, int* out);
  // False, after the "Number out of range" line and the hint line (the setting's
  // range), when value is outside low..high.
  bool in_range(int value, int low, int high, const char* hint);
  // The permission bits that the digits of value name read as octal (660: 0660), or -1
  // after the error lines when a digit is 8 or 9 or the mode is above 0777.
  int octal_mode(int value);

  ConfigTarget& target_;
  Scanner scanner_;
  const ParseTables& tables_;
  const bool trace_;
  std::string* const messages_;     // null: problems go to the log
  CacheConfig* current_ = nullptr;  // owned until registered
  std::string stanzaName_;
  int stanzaLine_ = 0;                  // where the current stanza began
  bool inManager_ = false;              // the current stanza is cache-manager's
  std::map<std::string, int> defined_;  // registered caches: the line of their stanza

  // For the explanation of a syntax error: the state in which the lookahead first
  // met no action of its own (a default reduction may have moved on since; that
  // state's actions are what the grammar would have taken), the keyword of the
  // statement being read, and the kind of value that ended it.
  int firstMiss_ = -1;
  int keyword_ = 0;
  SyntaxErrorFacts::Value lastValue_ = SyntaxErrorFacts::None;
};

void Parser::note_shift(int token) {
  firstMiss_ = -1;
  lastValue_ = SyntaxErrorFacts::None;
  if (token == ';')
    keyword_ = 0;
  else if (config_keyword_tokens().count(token))
    keyword_ = token;
}

void Parser::explain_syntax_error(int token, int state) {
  SyntaxErrorFacts facts;
  facts.token = token;
  for (const auto& [terminal, action] : tables_.states[state].actions)
    facts.expected.insert(terminal);
  facts.firstChar = scanner_.token_char();
  facts.word = scanner_.token_word();
  facts.previousWord = scanner_.previous_word();
  facts.lastValue = lastValue_;
  facts.keyword = keyword_;
  explain(scanner_.token_line(), corvane::explain_syntax_error(facts));
}

int Parser::read_token(Value* value) {
  TokenValue token;
  int kind = scanner_.next(&token);
  if (kind < 0) kind = 0;  // a byte of 128 or more ends the input
  value->number = token.number;
  value->text = std::move(token.text);
  value->cache = nullptr;
  trace_token("Received token ", kind);
  if (messages_ != nullptr && !scanner_.skipped().empty() && kind != 0) {
    const char* what = kind == DIR ? "path" : kind == ID ? "name" : "host name";
    explain(scanner_.token_line(), quoted(scanner_.skipped()) + " before the " + what + " " +
                                       quoted(value->text) + " is not part of it and was dropped");
  }
  return kind;
}

void Parser::recover_and_abort(const std::vector<int>& states) {
  // No rule of the grammar recovers from an error: every state is discarded.
  if (!trace_) return;
  // For the states 0, 3, 7 this prints 7 uncovering 3, 3 uncovering 0, and 0 uncovering -1.
  for (size_t i = states.size(); i-- > 0;)
    std::printf("Error recovery pops state %d, uncovers state %d\n", states[i],
                i > 0 ? states[i - 1] : -1);
}

bool Parser::parse() {
  std::vector<int> states;
  std::vector<Value> values;
  int state = 0;
  int token = -1;  // none held
  Value lookahead;
  Value shifted;
  for (;;) {
    if (trace_) std::printf("State %d, token %s\n", state, token_name(token));
    if (static_cast<int>(states.size()) >= kMaxDepth) {
      report("parser stack overflow");
      return false;
    }
    states.push_back(state);
    values.push_back(std::move(shifted));
    shifted = Value();

    // Find the action: a shift moves to the next state and goes round again; a
    // reduction falls through with its rule.
    int rule;
    const ParseState& here = tables_.states[state];
    if (here.reducesWithoutLookahead) {
      rule = here.defaultRule;
    } else {
      if (token < 0) token = read_token(&lookahead);
      if (token == NUMBER_OUT_OF_RANGE) {
        std::string message = "Number out of range (" + lookahead.text + ")";
        report(message.c_str());
        return false;
      }
      auto action = here.actions.find(token);
      if (action != here.actions.end() && action->second.kind == ParseAction::Accept) return true;
      if (action != here.actions.end() && action->second.kind == ParseAction::Shift) {
        note_shift(token);
        state = action->second.target;
        shifted = std::move(lookahead);
        token = -1;
        continue;
      }
      if (action == here.actions.end() && firstMiss_ < 0) firstMiss_ = state;
      rule = action != here.actions.end() ? action->second.target : here.defaultRule;
      if (rule == 0) {
        report("syntax error");
        explain_syntax_error(token, firstMiss_ >= 0 ? firstMiss_ : state);
        recover_and_abort(states);
        return false;
      }
    }

    const GrammarRule& r = tables_.rules[rule];
    if (trace_) std::printf("Reduce by (%d) \"%s\"\n", rule, r.text);
    if (std::strncmp(r.text, "sizespec :", 10) == 0) lastValue_ = SyntaxErrorFacts::Size;
    if (std::strncmp(r.text, "timespec :", 10) == 0) lastValue_ = SyntaxErrorFacts::Time;
    const size_t length = r.rhs.size();
    Value result;
    if (length > 0) result = values[values.size() - length];
    if (!reduce(rule, values.data() + values.size() - length, &result)) return false;
    states.resize(states.size() - length);
    values.resize(values.size() - length);
    state = tables_.states[states.back()].gotos.at(r.lhs);
    shifted = std::move(result);
  }
}

void Parser::begin_stanza(const std::string& name) {
  inManager_ = name == "cache-manager";
  stanzaLine_ = scanner_.line();
  if (name != "cache-manager") {
    current_ = target_.new_cache(name.c_str());
    current_->syncPort = target_.port();
    stanzaName_ = name;
  }
  scanner_.push_state(SCAN_BODY);
}

void Parser::begin_derived(const std::string& name, const std::string& baseName,
                           CacheConfig* base) {
  inManager_ = false;
  stanzaLine_ = scanner_.line();
  if (name != "cache-manager") {
    if (base) {
      current_ = target_.new_cache(name.c_str(), base);
      stanzaName_ = name;
    } else {
      report("Invalid derived cache\n");
      explain(scanner_.line(), "cache " + name + " derives from " + baseName +
                                   ", which no stanza above defines; the stanza is ignored");
    }
  }
  scanner_.push_state(SCAN_BODY);
}

void Parser::end_stanza() {
  if (current_) {
    if (target_.find_cache(stanzaName_.c_str())) {
      String message = String::format("Duplicate cache %s. Not allowed.\n", stanzaName_.c_str());
      report(message.c_str());
      auto first = defined_.find(stanzaName_);
      std::string where =
          first != defined_.end() ? " (line " + std::to_string(first->second) + ")" : "";
      explain(scanner_.line(), "cache " + stanzaName_ +
                                   " is defined twice: the second stanza is ignored, the first" +
                                   where + " is used");
      delete current_;
    } else {
      defined_.emplace(stanzaName_, stanzaLine_);
      target_.add_cache(current_);
    }
    current_ = nullptr;
  }
  scanner_.pop_state();
  scanner_.push_state(SCAN_ID);
}

bool Parser::milliseconds(int seconds, int* out) {
  if (to_milliseconds(seconds, out)) return true;
  String message = String::format("Number out of range (%d seconds)", seconds);
  report(message.c_str());
  return false;
}

bool Parser::in_range(int value, int low, int high, const char* hint) {
  if (value >= low && value <= high) return true;
  String message = String::format("Number out of range (%d)", value);
  report(message.c_str());
  Dprintf(D_GENERAL, "%s\n", hint);
  return false;
}

int Parser::octal_mode(int value) {
  int mode = 0;
  int shift = 0;
  bool octal = value >= 0;
  for (int rest = value; octal && rest > 0; rest /= 10, shift += 3) {
    if (rest % 10 > 7) octal = false;
    mode |= (rest % 10) << shift;
  }
  if (octal && mode <= 0777) return mode;
  String message = String::format("Number out of range (%d)", value);
  report(message.c_str());
  Dprintf(D_GENERAL, "socket-mode takes octal permission bits from 0 to 0777, as 0660.\n");
  return -1;
}

// Ports are 16 bits; a larger number would wrap to another port.
constexpr int kMaxPort = 65535;
// Each connection costs a thread: a million is far beyond any machine's good sense.
constexpr int kMaxConnections = 1000000;

// Rules 20 to 31, 76 and 78 to 83: the manager's settings. rhs[2] is the value, or
// rhs[3] after a mid-rule action.
bool Parser::manager_setting(int rule, Value* rhs) {
  if (current_) {
    report("Cannot specify keyword for cache-manager\n");
    const char* word = config_token_word(rhs[0].number);
    explain(scanner_.line(), std::string("\"") + (word ? word : "?") +
                                 "\" belongs in the cache-manager stanza; ignored in cache " +
                                 stanzaName_);
    return true;
  }
  const int value = rhs[2].number;
  switch (rule) {
    case 20: target_.set_log_file(rhs[3].text.c_str()); break;
    case 21:
      if (!in_range(value, 0, kMaxPort, "port takes a number from 0 to 65535 (0: any free port)."))
        return false;
      target_.set_port(value);
      break;
    case 22: target_.set_connection_timeout(value); break;
    case 23: target_.set_logging(value); break;
    case 25: target_.set_named_pipe(rhs[3].text.c_str()); break;
    case 26: target_.set_wrap_log(value); break;
    case 27: target_.set_log_size(value); break;
    case 28:
      target_.set_trace_flags(value == 0 ? 0 : add_flags(target_.trace_flags(), value));
      break;
    case 30: target_.set_home(rhs[3].text.c_str()); break;
    case 31: {
      int ms;
      if (!milliseconds(value, &ms)) return false;
      target_.set_sync_interval(ms);
      break;
    }
    case 76: target_.set_remote_admin(value); break;
    case 78: target_.set_listen_address(rhs[3].text.c_str()); break;
    case 79:
      if (!in_range(value, 1, kMaxConnections, "max-connections takes a number from 1 to 1000000."))
        return false;
      target_.set_max_connections(value);
      break;
    case 80:
      if (!in_range(value, 0, kMaxConnections,
                    "max-connections-per-address takes a number from 0 (no limit) to 1000000."))
        return false;
      target_.set_max_connections_per_address(value);
      break;
    case 81: {
      int mode = octal_mode(value);
      if (mode < 0) return false;
      target_.set_socket_mode(mode);
      break;
    }
    case 83: target_.set_socket_group(rhs[3].text.c_str()); break;
  }
  return true;
}

// Rules 33 to 57, 84 and 85: the current cache's settings.
bool Parser::cache_setting(int rule, Value* rhs) {
  if (!current_) {
    report("No cache defined!\n");
    const char* word = config_token_word(rhs[0].number);
    if (inManager_)
      explain(scanner_.line(), std::string("\"") + (word ? word : "?") +
                                   "\" is a cache setting; ignored in the cache-manager stanza");
    return true;
  }
  CacheConfig& cache = *current_;
  const int value = rhs[2].number;
  switch (rule) {
    case 33: cache.root = rhs[3].text.c_str(); break;
    case 34: cache.state = value ? Active : Inactive; break;
    case 35: cache.fsSize = value; break;
    case 36:
      if (value) cache.hashing = 1;  // "no" never removes a table
      break;
    case 37: cache.memSize = value; break;
    case 38: cache.lifetime = value; break;
    case 39: return milliseconds(value, &cache.checkExpiration);
    case 40: cache.datumMemoryLimit = value; break;
    case 41: cache.datumDiskLimit = value; break;
    case 43: cache.statFile = rhs[3].text.c_str(); break;
    case 44: return milliseconds(value, &cache.statInterval);
    case 45: cache.resetStatCounters = value; break;
    case 47: cache.syncSite = rhs[3].text.c_str(); break;
    case 48:
      cache.syncContent = value == SYNC_DATA_ONLY           ? SyncDataOnly
                          : value == SYNC_DEPENDENCIES_ONLY ? SyncDependenciesOnly
                                                            : SyncAll;
      break;
    case 49:
      cache.syncType = value == SYNC_DISK   ? SyncDisk
                       : value == SYNC_WARM ? SyncWarm
                       : value == SYNC_HOT  ? SyncHot
                                            : SyncCold;
      break;
    case 50:
      if (!in_range(value, 0, kMaxPort, "sync-port takes a number from 0 to 65535.")) return false;
      cache.syncPort = value;
      break;
    case 52: cache.syncRoot = rhs[3].text.c_str(); break;
    case 53: cache.tranLogging = value; break;
    case 54: cache.tranLogSize = value; break;
    case 56: cache.tranLog = rhs[3].text.c_str(); break;
    case 57: cache.wrapTranLog = value; break;
    case 84:
      if (!in_range(value, 1, CacheConfig::DefaultMaxKeyLength,
                    "max-key-length takes a size from 1 byte to 1MB."))
        return false;
      cache.maxKeyLength = value;
      break;
    case 85:
      if (!in_range(value, 1, INT32_MAX, "key-mem-size takes a size of at least 1 byte."))
        return false;
      cache.keyMemSize = value;
      break;
  }
  return true;
}

bool Parser::reduce(int rule, Value* rhs, Value* result) {
  switch (rule) {
    case 5: begin_stanza("cache-manager"); break;
    case 9: begin_stanza(rhs[0].text); break;
    case 10: scanner_.push_state(SCAN_ID); break;
    case 11: begin_derived(rhs[0].text, rhs[3].text, rhs[3].cache); break;
    case 12: end_stanza(); break;
    case 14: result->cache = target_.find_cache(rhs[0].text.c_str()); break;
    case 19:
    case 24:
    case 29:
    case 32:
    case 42:
    case 51:
    case 55: scanner_.push_state(SCAN_DIR); break;
    case 46:
    case 77: scanner_.push_state(SCAN_MACHINE); break;
    case 82: scanner_.push_state(SCAN_ID); break;
    case 72:
    case 73: result->number = add_flags(rhs[0].number, rhs[2].number); break;
    case 74: result->number = add_flags(rhs[0].number, rhs[1].number); break;
    default:
      if ((rule >= 20 && rule <= 31) || rule == 76 || (rule >= 78 && rule <= 83))
        return manager_setting(rule, rhs);
      if ((rule >= 33 && rule <= 57) || rule == 84 || rule == 85) return cache_setting(rule, rhs);
      break;
  }
  return true;
}

}  // namespace

bool parse_configuration(ConfigTarget& target, std::string text, std::string* messages) {
  Parser parser(target, std::move(text), messages);
  return parser.parse();
}

bool parse_configuration_file(ConfigTarget& target, FILE* file, std::string* messages) {
  std::string text;
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  if (std::ferror(file)) {
    std::fprintf(stderr, "Cannot read the configuration file, errno = %d\n", errno);
    std::exit(2);
  }
  return parse_configuration(target, std::move(text), messages);
}

}  // namespace corvane

// The configuration grammar and its LALR(1) parse tables.
//
// The rules are numbered as the parser's trace prints them; rule 0 is the
// accept rule. An action in the middle of a rule is its own empty rule (for
// example rule 19, "assignment : LOGFILE gets", reduced after "log =" and
// before the path is read), so the parser runs it exactly when the scanner
// must change state.
//
// The tables are built once from the rules, on first use, with the classic
// construction: LR(0) item sets, then lookaheads by spontaneous generation and
// propagation. A state whose only possible action is one reduction reduces
// without reading a token; elsewhere the lookahead decides, and a token with no
// action of its own takes the state's default reduction (the reduction with the
// most lookaheads), or is a syntax error when the state has no reduction.
//
// Thread-safe after the first call (a function-local static).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvane {

// Nonterminal symbols are numbered from kFirstNonterminal; terminals are token
// numbers (0 for the end of input, 257.. for named tokens, a character's code
// for single-character tokens).
constexpr int kFirstNonterminal = 1000;

struct GrammarRule {
  int lhs;
  std::vector<int> rhs;
  const char* text;  // as the trace prints it
};

struct ParseAction {
  enum Kind { Shift, Reduce, Accept } kind;
  int target;  // the next state for Shift, the rule for Reduce
};

struct ParseState {
  std::map<int, ParseAction> actions;    // by terminal
  std::map<int, int> gotos;              // by nonterminal: the next state
  int defaultRule = 0;                   // 0: none (a token without action is an error)
  bool reducesWithoutLookahead = false;  // only one reduction and no shift
};

struct ParseTables {
  std::vector<GrammarRule> rules;
  std::vector<ParseState> states;
  std::vector<std::string> conflicts;  // empty for this grammar
};

// The rules, indexed by rule number (0..85).
const std::vector<GrammarRule>& config_grammar_rules();
// The parse tables built from them.
const ParseTables& config_parse_tables();
// The keywords: the tokens that begin a statement ("port", "mem-size", ...).
const std::set<int>& config_keyword_tokens();

}  // namespace corvane

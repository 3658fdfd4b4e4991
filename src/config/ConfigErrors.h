// The words of the configuration parser's error explanations.
//
// A syntax error is logged as "syntax error on line N"; the explanation is the line
// after it: what the parser found, what the grammar would have taken there, and a
// hint for the usual mistakes (a misspelt keyword, a unit set apart from its
// number, an unknown unit, quotes around a value). The functions here only build
// text; the parser gathers the facts.
//
// Thread-safe (no state).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace corvane {

// What the parser knew when the grammar refused a token.
struct SyntaxErrorFacts {
  int token = 0;                // the refused token (0: the end of the input)
  std::set<int> expected;       // the terminals the grammar would have taken there
  unsigned char firstChar = 0;  // the token's first character (0: the end of the input)
  std::string word;             // the word the token stands in
  std::string previousWord;     // the word before it on its line
  enum Value { None, Size, Time } lastValue = None;  // the value the statement just ended with
  int keyword = 0;  // the keyword of the statement being read, or 0
};

// "found X, expected Y" with "; HINT" when one applies (no line number, no newline).
std::string explain_syntax_error(const SyntaxErrorFacts& facts);

// What a set of terminals asks for, in words ("a keyword", "yes or no (or on, off)",
// "a size: ...").
std::string describe_expected(const std::set<int>& expected, int keyword);

// The candidate nearest to word when it is close enough to be a slip of the keyboard
// (at most two edits, a swap of neighbours counting one, and fewer than half the
// candidate's length); "" when none is.
std::string nearest_word(const std::string& word, const std::vector<std::string>& candidates);

// The text quoted for a message: in double quotes, or in single quotes when it holds
// a double quote.
std::string quoted(const std::string& text);

}  // namespace corvane

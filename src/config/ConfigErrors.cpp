// Explanations of configuration syntax errors: the found text, the expected
// terminals in words, and hints for the mistakes people make.
#include "config/ConfigErrors.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "config/Grammar.h"
#include "config/Scanner.h"

namespace corvane {

namespace {

// The cast to unsigned char matters: toupper has undefined behaviour for a negative value, and a
// plain char above 0x7F may be negative.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An empty text is not a number. split_value relies on this when the line has no previous word.
bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "a, b or c".
std::string join_or(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " or " : ", ";
    out += parts[i];
  }
  return out;
}

// Restricted edit distance: insertions, deletions, substitutions and swaps of
// neighbours, each costing one.
size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
  // column 0 hold the cost of building a prefix from nothing, and the result ends up in the last
  // cell.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of two neighbours extends the cell two back in both directions at cost one: "prot"
      // against "port" is 1, where two substitutions would make 2. The bounds on i and j keep the
      // indexes of the unsigned subtraction in range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The number and the unit of a value written as "16 MB" (number in the word before)
// or "16mb", "1GB" (number and unit in one word). False when there is no number.
bool split_value(const SyntaxErrorFacts& f, std::string* number, std::string* unit,
                 bool* attached) {
  // Digits at the start of the refused word win over the previous word. "16mb" gives "16", "MB"
  // and attached; "MB" after "16" gives the same number and unit, not attached. The unit comes out
  // in capitals, so callers compare with capital spellings. The outputs stay untouched when the
  // result is false.
  size_t digits = 0;
  while (digits < f.word.size() && std::isdigit(static_cast<unsigned char>(f.word[digits])))
    ++digits;
  if (digits > 0) {
    *number = f.word.substr(0, digits);
    *unit = upper(f.word.substr(digits));
    *attached = true;
    return true;
  }
  if (!all_digits(f.previousWord)) return false;
  *number = f.previousWord;
  *unit = upper(f.word);
  *attached = false;
  return true;
}

std::string size_hint(const SyntaxErrorFacts& f) {
  const std::string generic =
      "a size is a number of bytes, or a number with B, K or MB right "
      "after it, as in 16MB";
  std::string number, unit;
  bool attached = false;
  if (!split_value(f, &number, &unit, &attached)) return generic;
  if (unit == "B" || unit == "K" || unit == "KB" || unit == "M" || unit == "MB") {
    // "16m" becomes "16MB" here, because a size was expected and 16M would be read as minutes. B,
    // K, KB and MB are repeated as they are.
    std::string right = number + (unit == "M" ? "MB" : unit);  // M alone is minutes
    return attached ? "units are capital letters: " + right
                    : "the unit goes right after the number: " + right;
  }
  if (unit == "G" || unit == "GB") {
    long long megabytes = std::atoll(number.c_str()) * 1024;
    // 1GB is answered with 1024MB. 2GB would be 2048MB, one above the limit, so it gets the text
    // that names the limit.
    if (number.size() < 10 && megabytes <= 2047)
      return "sizes take the unit B, K or MB: " + number + unit + " is " +
             std::to_string(megabytes) + "MB";
    return "sizes take the unit B, K or MB, and a size is at most 2047MB";
  }
  if (unit == "T" || unit == "TB") {
    return "sizes take the unit B, K or MB, and a size is at most 2047MB";
  }
  return generic;
}

std::string time_hint(const SyntaxErrorFacts& f) {
  const std::string generic =
      "a time is a number of seconds, or a number with S, M or H right "
      "after it, as in 1H";
  std::string number, unit;
  bool attached = false;
  if (!split_value(f, &number, &unit, &attached)) return generic;
  struct Unit {
    // The list ends at the null pointer, which the loop below stops on; six slots hold the longest
    // lists, five words and the null.
    const char* words[6];
    const char* letter;
    // There is no unit for days, so the D row answers in hours: "2 days" becomes 48H.
    int factor;  // of the number, for days
  };
  static const Unit kUnits[] = {
      {{"S", "SEC", "SECS", "SECOND", "SECONDS", nullptr}, "S", 1},
      {{"M", "MIN", "MINS", "MINUTE", "MINUTES", nullptr}, "M", 1},
      {{"H", "HR", "HRS", "HOUR", "HOURS", nullptr}, "H", 1},
      {{"D", "DAY", "DAYS", nullptr}, "H", 24},
  };
  for (const Unit& u : kUnits) {
    for (const char* const* w = u.words; *w != nullptr; ++w) {
      if (unit != *w) continue;
      std::string right = u.factor == 1 || number.size() > 6
                              ? number + u.letter
                              : std::to_string(std::atoll(number.c_str()) * u.factor) + u.letter;
      // Days are handled before the spacing is looked at, since joining the number and the unit
      // would still leave a unit the grammar does not take.
      if (u.factor != 1) return "times take the unit S, M or H: " + right;
      if (!attached) return "the unit goes right after the number: " + right;
      // "1h" has the right letter in the wrong case, while "1min" needs its unit shortened; both
      // are answered with a corrected value, 1H and 1M.
      return unit.size() == 1 ? "units are capital letters: " + right
                              : "the unit is one capital letter, S, M or H: " + right;
    }
  }
  return generic;
}

}  // namespace

std::string quoted(const std::string& text) {
  if (text.find('"') != std::string::npos) return "'" + text + "'";
  return "\"" + text + "\"";
}

std::string nearest_word(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  // One more than the largest distance accepted: the test below is strict, so two edits pass and
  // three do not. On a tie the earlier candidate stays.
  size_t bestDistance = 3;
  // Only the word is put in lower case. The candidates are compared as given, so capitals in a
  // candidate count as edits.
  std::string lower = word;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& candidate : candidates) {
    size_t d = edit_distance(lower, candidate);
    if (lower != word && d == 0) d = 1;  // "Port": the case is the slip
    // The second condition keeps short candidates from matching almost anything: a four-letter
    // candidate allows one edit (2 < 4) but not two (4 < 4 fails), a five-letter one allows two.
    if (d < bestDistance && 2 * d < candidate.size()) {
      best = candidate;
      bestDistance = d;
    }
  }
  return best;
}

std::string describe_expected(const std::set<int>& expected, int keyword) {
  const std::set<int>& keywords = config_keyword_tokens();
  // Keywords are summed up in one phrase instead of being listed. The flag is used again below,
  // where a body that could go on with a keyword or close with "}" does not mention the end of the
  // line.
  bool anyKeyword = false;
  for (int t : expected) anyKeyword = anyKeyword || keywords.count(t) > 0;
  std::vector<std::string> parts;
  std::vector<std::string> words;  // value words such as sync types
  if (expected.count(MAIN_STANZA))
    parts.push_back("the cache-manager stanza (\"cache-manager {\")");
  if (anyKeyword) parts.push_back("a keyword");
  if (expected.count(XBOOLEAN)) parts.push_back("yes or no (or on, off)");
  // The three cases exclude one another because the grammar takes a plain NUMBER wherever it takes
  // XSIZE or TIME. The size and time phrases already mention the plain number, so it is not listed
  // a second time.
  if (expected.count(XSIZE)) {
    parts.push_back("a size (a number, or a number with B, K or MB right after it, as in 16MB)");
  } else if (expected.count(TIME)) {
    parts.push_back(
        "a time (a number of seconds, or a number with S, M or H right after it, "
        "as in 1H)");
  } else if (expected.count(NUMBER)) {
    parts.push_back(keyword == TRACE_FLAGS ? "a trace flag (D_READ, D_WRITE, ...) or a number"
                                           : "a number");
  }
  // Keywords and the stanza opener have their phrases already; of the rest, terminals for which
  // config_token_word gives a word are joined into one part of the list.
  for (int t : expected) {
    if (t == MAIN_STANZA || keywords.count(t)) continue;
    if (const char* w = config_token_word(t)) words.push_back(w);
  }
  if (!words.empty()) parts.push_back(join_or(words));
  if (expected.count(DIR)) parts.push_back("a path");
  if (expected.count(ID))
    parts.push_back(keyword == SOCKET_GROUP ? "a group name" : "a cache name");
  if (expected.count(DOMAIN_NAME) || expected.count(IP_ADDRESS))
    parts.push_back("a host name or IPv4 address");
  if (expected.count('=')) parts.push_back("\"=\"");
  if (expected.count('{')) parts.push_back("\"{\"");
  if (expected.count(DERIVES_FROM)) parts.push_back("\":\"");
  if (expected.count('}')) parts.push_back("\"}\"");
  // A statement ends at the end of its line (or at ";"); before "}" a body needs one.
  if (expected.count(';') && (!anyKeyword || !expected.count('}')))
    parts.push_back("the end of the line");
  if (expected.count(0)) parts.push_back("the end of the file");
  // Reached when none of the expected terminals has a phrase or a word above.
  if (parts.empty()) return "something else";
  return join_or(parts);
}

std::string explain_syntax_error(const SyntaxErrorFacts& f) {
  std::string found;
  std::string hint;
  // Token 0 stands for two cases, told apart by the first character: a byte outside ASCII, or the
  // real end of the input. The order matters, since the next branch takes any token 0.
  if (f.token == 0 && f.firstChar >= 0x80) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", f.firstChar);
    found = std::string("the byte ") + byte;
    hint = "outside comments a configuration holds ASCII text only";
  } else if (f.token == 0) {
    found = "the end of the file";
  } else if (f.token == ';' && (f.firstChar == '\n' || f.firstChar == '#')) {
    // A ";" token can come from a line end or from a comment. Quoting the word would mislead
    // there, so the line end is named instead.
    found = "the end of the line";
  } else {
    found = quoted(f.word);
  }

  bool keywordExpected = false;
  std::vector<std::string> keywordWords;
  for (int t : f.expected) {
    if (!config_keyword_tokens().count(t)) continue;
    keywordExpected = true;
    if (const char* w = config_token_word(t)) keywordWords.push_back(w);
  }
  // The first matching case gives the hint, so the order is a ranking: quotes are looked for
  // before misspelt keywords, and unit mix-ups are considered only where no keyword was expected.
  if (!hint.empty() || f.token == 0) {
    // nothing more to say about the end of the input
  } else if (f.firstChar == '#') {
    hint = "a comment on the last line needs a line end after it";
  } else if (f.word.find('"') != std::string::npos || f.word.find('\'') != std::string::npos) {
    hint = "values are written without quotes";
  } else if (keywordExpected) {
    std::string near = nearest_word(f.word, keywordWords);
    if (!near.empty()) hint = "did you mean \"" + near + "\"?";
  } else if (f.token == TIME && f.expected.count(XSIZE)) {
    // For "16M" this drops the unit letter and leaves "16", which the hint turns into 16MB. The
    // word must not be empty here, as both substr and back depend on its last character.
    std::string number = f.word.substr(0, f.word.size() - 1);
    hint = f.word.back() == 'M' ? "M alone is minutes; megabytes are MB: " + number + "MB"
                                : "S and H are units of time; a size takes B, K or MB";
  } else if (f.token == XSIZE && f.expected.count(TIME)) {
    hint = "B, K and MB are units of size; a time takes S, M or H";
  } else if (f.expected.size() == 1 && f.expected.count(';')) {
    // With ";" as the sole expected terminal the value was complete and something followed it, as
    // in "16 MB". lastValue tells which units to explain; with None there is no hint.
    if (f.lastValue == SyntaxErrorFacts::Size) hint = size_hint(f);
    if (f.lastValue == SyntaxErrorFacts::Time) hint = time_hint(f);
  }
  std::string text = "found " + found + ", expected " + describe_expected(f.expected, f.keyword);
  if (!hint.empty()) text += "; " + hint;
  return text;
}

}  // namespace corvane

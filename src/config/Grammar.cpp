// The configuration grammar's rules and the construction of its LALR(1) tables.
//
// Lookahead sets are 128-bit masks over the grammar's terminals (there are fewer
// than 127); the top bit is the marker that detects propagated lookaheads.
#include "config/Grammar.h"

#include <algorithm>
#include <cstdint>
#include <deque>

#include "config/Scanner.h"

namespace corvane {

namespace {

// Numbering starts at kFirstNonterminal, so is_terminal is one comparison and subtracting that
// base gives the index into first_ and nullable_. N_END only bounds the count and must stay last;
// new nonterminals go before it.
enum Nonterminal {
  N_ACCEPT = kFirstNonterminal,
  N_Z,
  N_STANZA_LIST,
  N_MAIN_STANZA,
  N_MAIN_HEADER,
  N_CACHE_LIST,
  N_CACHE_DEF,
  N_CACHE_HEADER,
  N_CACHE_TRAILER,
  N_CACHE_BODY,
  N_OTHER_CACHE,
  N_CACHE_KEYWORDS,
  N_CACHE_KEYWORD,
  N_GETS,
  N_ASSIGNMENT,
  N_SYNC_CONTENT,
  N_SYNC_TYPE,
  N_MACHINE_NAME,
  N_TIMESPEC,
  N_SIZESPEC,
  N_FLAGLIST,
  N_MID10,  // the actions in the middle of rules, by rule number
  N_MID19,
  N_MID24,
  N_MID29,
  N_MID32,
  N_MID42,
  N_MID46,
  N_MID51,
  N_MID55,
  N_MID77,
  N_MID82,
  N_END,
};

// A rule's number is its position in this list. Reduce actions carry that number and the N_MID
// names contain it, so a rule inserted in the middle renumbers those after it. Rule 0 must stay
// the accept rule: Builder starts from it and tests for it by number.
std::vector<GrammarRule> make_rules() {
  const int A = N_ASSIGNMENT, G = N_GETS;
  // The N_MID rules are empty, so reducing one gives the parser a point to act between "=" and the
  // value, or after DERIVES_FROM. The empty assignment makes a bare ";" a valid cache_keyword, so
  // a body may hold statements with nothing in them.
  return {
      {N_ACCEPT, {N_Z, 0}, "-no such reduction-"},
      {N_Z, {N_STANZA_LIST}, "z : stanza_list"},
      {N_STANZA_LIST, {N_MAIN_STANZA}, "stanza_list : main_stanza"},
      {N_STANZA_LIST, {N_MAIN_STANZA, N_CACHE_LIST}, "stanza_list : main_stanza cache_list"},
      {N_MAIN_STANZA,
       {N_MAIN_HEADER, N_CACHE_BODY, N_CACHE_TRAILER},
       "main_stanza : main_header cache_body cache_trailer"},
      {N_MAIN_HEADER, {MAIN_STANZA, '{'}, "main_header : MAIN_STANZA '{'"},
      {N_CACHE_LIST, {N_CACHE_DEF}, "cache_list : cache_def"},
      {N_CACHE_LIST, {N_CACHE_LIST, N_CACHE_DEF}, "cache_list : cache_list cache_def"},
      {N_CACHE_DEF,
       {N_CACHE_HEADER, N_CACHE_BODY, N_CACHE_TRAILER},
       "cache_def : cache_header cache_body cache_trailer"},
      {N_CACHE_HEADER, {ID, '{'}, "cache_header : ID '{'"},
      {N_MID10, {}, "cache_header : ID DERIVES_FROM"},
      {N_CACHE_HEADER,
       {ID, DERIVES_FROM, N_MID10, N_OTHER_CACHE, '{'},
       "cache_header : ID DERIVES_FROM other_cache '{'"},
      {N_CACHE_TRAILER, {'}'}, "cache_trailer : '}'"},
      {N_CACHE_BODY, {N_CACHE_KEYWORDS}, "cache_body : cache_keywords"},
      {N_OTHER_CACHE, {ID}, "other_cache : ID"},
      {N_CACHE_KEYWORDS,
       {N_CACHE_KEYWORDS, N_CACHE_KEYWORD},
       "cache_keywords : cache_keywords cache_keyword"},
      {N_CACHE_KEYWORDS, {N_CACHE_KEYWORD}, "cache_keywords : cache_keyword"},
      {N_CACHE_KEYWORD, {A, ';'}, "cache_keyword : assignment ';'"},
      {G, {'='}, "gets : '='"},
      {N_MID19, {}, "assignment : LOGFILE gets"},
      {A, {LOGFILE, G, N_MID19, DIR}, "assignment : LOGFILE gets DIR"},
      {A, {PORT, G, NUMBER}, "assignment : PORT gets NUMBER"},
      {A, {CONNECTION_TIMEOUT, G, N_TIMESPEC}, "assignment : CONNECTION_TIMEOUT gets timespec"},
      {A, {LOGGING, G, XBOOLEAN}, "assignment : LOGGING gets XBOOLEAN"},
      {N_MID24, {}, "assignment : NAMED_PIPE gets"},
      {A, {NAMED_PIPE, G, N_MID24, DIR}, "assignment : NAMED_PIPE gets DIR"},
      {A, {WRAPLOG, G, XBOOLEAN}, "assignment : WRAPLOG gets XBOOLEAN"},
      {A, {LOGSIZE, G, N_SIZESPEC}, "assignment : LOGSIZE gets sizespec"},
      {A, {TRACE_FLAGS, G, N_FLAGLIST}, "assignment : TRACE_FLAGS gets flaglist"},
      {N_MID29, {}, "assignment : HOME gets"},
      {A, {HOME, G, N_MID29, DIR}, "assignment : HOME gets DIR"},
      {A, {SYNC_INTERVAL, G, N_TIMESPEC}, "assignment : SYNC_INTERVAL gets timespec"},
      {N_MID32, {}, "assignment : ROOT gets"},
      {A, {ROOT, G, N_MID32, DIR}, "assignment : ROOT gets DIR"},
      {A, {CACHING, G, XBOOLEAN}, "assignment : CACHING gets XBOOLEAN"},
      {A, {FSSIZE, G, N_SIZESPEC}, "assignment : FSSIZE gets sizespec"},
      {A, {HASHING, G, XBOOLEAN}, "assignment : HASHING gets XBOOLEAN"},
      {A, {MEMSIZE, G, N_SIZESPEC}, "assignment : MEMSIZE gets sizespec"},
      {A, {LIFETIME, G, N_TIMESPEC}, "assignment : LIFETIME gets timespec"},
      {A, {CHECK_EXPIRATION, G, N_TIMESPEC}, "assignment : CHECK_EXPIRATION gets timespec"},
      {A, {DATUM_MEMORY_LIMIT, G, N_SIZESPEC}, "assignment : DATUM_MEMORY_LIMIT gets sizespec"},
      {A, {DATUM_DISK_LIMIT, G, N_SIZESPEC}, "assignment : DATUM_DISK_LIMIT gets sizespec"},
      {N_MID42, {}, "assignment : STATISTICS_LOG gets"},
      {A, {STATISTICS_LOG, G, N_MID42, DIR}, "assignment : STATISTICS_LOG gets DIR"},
      {A, {STATISTICS_INTERVAL, G, N_TIMESPEC}, "assignment : STATISTICS_INTERVAL gets timespec"},
      {A, {RESET_STAT_COUNTERS, G, XBOOLEAN}, "assignment : RESET_STAT_COUNTERS gets XBOOLEAN"},
      {N_MID46, {}, "assignment : SYNC_SITE gets"},
      {A, {SYNC_SITE, G, N_MID46, N_MACHINE_NAME}, "assignment : SYNC_SITE gets machine_name"},
      {A, {SYNC_CONTENT, G, N_SYNC_CONTENT}, "assignment : SYNC_CONTENT gets sync_content"},
      {A, {SYNC_TYPE, G, N_SYNC_TYPE}, "assignment : SYNC_TYPE gets sync_type"},
      {A, {SYNC_PORT, G, NUMBER}, "assignment : SYNC_PORT gets NUMBER"},
      {N_MID51, {}, "assignment : SYNC_ROOT gets"},
      {A, {SYNC_ROOT, G, N_MID51, DIR}, "assignment : SYNC_ROOT gets DIR"},
      {A, {TRAN_LOGGING, G, XBOOLEAN}, "assignment : TRAN_LOGGING gets XBOOLEAN"},
      {A, {TRAN_LOGSIZE, G, N_SIZESPEC}, "assignment : TRAN_LOGSIZE gets sizespec"},
      {N_MID55, {}, "assignment : TRAN_LOGFILE gets"},
      {A, {TRAN_LOGFILE, G, N_MID55, DIR}, "assignment : TRAN_LOGFILE gets DIR"},
      {A, {WRAP_TRAN_LOG, G, XBOOLEAN}, "assignment : WRAP_TRAN_LOG gets XBOOLEAN"},
      {A, {}, "assignment : /* empty */"},
      {N_SYNC_CONTENT, {SYNC_ALL}, "sync_content : SYNC_ALL"},
      {N_SYNC_CONTENT, {SYNC_DATA_ONLY}, "sync_content : SYNC_DATA_ONLY"},
      {N_SYNC_CONTENT, {SYNC_DEPENDENCIES_ONLY}, "sync_content : SYNC_DEPENDENCIES_ONLY"},
      {N_SYNC_TYPE, {SYNC_WARM}, "sync_type : SYNC_WARM"},
      {N_SYNC_TYPE, {SYNC_HOT}, "sync_type : SYNC_HOT"},
      {N_SYNC_TYPE, {SYNC_COLD}, "sync_type : SYNC_COLD"},
      {N_SYNC_TYPE, {SYNC_DISK}, "sync_type : SYNC_DISK"},
      {N_MACHINE_NAME, {DOMAIN_NAME}, "machine_name : DOMAIN_NAME"},
      {N_MACHINE_NAME, {IP_ADDRESS}, "machine_name : IP_ADDRESS"},
      {N_TIMESPEC, {TIME}, "timespec : TIME"},
      {N_TIMESPEC, {NUMBER}, "timespec : NUMBER"},
      {N_SIZESPEC, {XSIZE}, "sizespec : XSIZE"},
      {N_SIZESPEC, {NUMBER}, "sizespec : NUMBER"},
      {N_FLAGLIST, {N_FLAGLIST, ',', NUMBER}, "flaglist : flaglist ',' NUMBER"},
      {N_FLAGLIST, {N_FLAGLIST, '+', NUMBER}, "flaglist : flaglist '+' NUMBER"},
      {N_FLAGLIST, {N_FLAGLIST, NUMBER}, "flaglist : flaglist NUMBER"},
      {N_FLAGLIST, {NUMBER}, "flaglist : NUMBER"},
      {A, {REMOTE_ADMIN, G, XBOOLEAN}, "assignment : REMOTE_ADMIN gets XBOOLEAN"},
      {N_MID77, {}, "assignment : LISTEN_ADDRESS gets"},
      {A,
       {LISTEN_ADDRESS, G, N_MID77, N_MACHINE_NAME},
       "assignment : LISTEN_ADDRESS gets machine_name"},
      {A, {MAX_CONNECTIONS, G, NUMBER}, "assignment : MAX_CONNECTIONS gets NUMBER"},
      {A,
       {MAX_CONNECTIONS_PER_ADDRESS, G, NUMBER},
       "assignment : MAX_CONNECTIONS_PER_ADDRESS gets NUMBER"},
      {A, {SOCKET_MODE, G, NUMBER}, "assignment : SOCKET_MODE gets NUMBER"},
      {N_MID82, {}, "assignment : SOCKET_GROUP gets"},
      {A, {SOCKET_GROUP, G, N_MID82, ID}, "assignment : SOCKET_GROUP gets ID"},
      {A, {MAX_KEY_LENGTH, G, N_SIZESPEC}, "assignment : MAX_KEY_LENGTH gets sizespec"},
      {A, {KEY_MEMSIZE, G, N_SIZESPEC}, "assignment : KEY_MEMSIZE gets sizespec"},
  };
}

// Terminals are the scanner's tokens, character literals such as '{', and 0 for the end of the
// input; each must lie below kFirstNonterminal.
bool is_terminal(int symbol) { return symbol < kFirstNonterminal; }

using Mask = unsigned __int128;
constexpr int kMaskBits = 128;
constexpr Mask kPropagate = Mask{1} << (kMaskBits - 1);

// An LR(0) item: rule and dot position.
struct Item {
  int rule;
  // The number of right-hand symbols already passed: 0 at the start, the length of the right side
  // when the item is complete and can be reduced.
  int dot;
  // Gives kernels a fixed order for sorting, and through the vector comparison makes them usable
  // as keys of index_.
  bool operator<(const Item& o) const { return rule != o.rule ? rule < o.rule : dot < o.dot; }
  bool operator==(const Item& o) const { return rule == o.rule && dot == o.dot; }
};

// Fills the tables of one ParseTables. Its rules must be in place before construction and stay
// unchanged during build, because rules_ refers to them directly. The members only grow, so build
// runs once per object.
class Builder {
 public:
  explicit Builder(ParseTables* out) : out_(*out), rules_(out->rules) {}

  // Each step uses the ones before it: FIRST masks need the bit numbers, closures need FIRST,
  // lookaheads need the states and transitions, and the actions need everything.
  void build() {
    number_terminals();
    compute_first();
    build_lr0();
    compute_lookaheads();
    fill_tables();
  }

 private:
  void number_terminals() {
    for (const GrammarRule& rule : rules_)
      for (int symbol : rule.rhs)
        if (is_terminal(symbol) && !bit_.count(symbol)) {
          // Bits are given out in order of first appearance in the rules: the end of input from
          // rule 0 gets bit 0, MAIN_STANZA bit 1 and '{' bit 2.
          int index = static_cast<int>(bit_.size());
          // The top bit marks propagation: one terminal fewer than the bits.
          if (index >= kMaskBits - 1) {
            out_.conflicts.push_back("too many terminals for the lookahead masks");
            // The index is held at 126 so that bit() cannot produce the marker bit 127. The
            // overflow is reported through the conflicts list.
            index = kMaskBits - 2;
          }
          bit_[symbol] = index;
          terminal_.push_back(symbol);
        }
  }

  // The one must be a Mask: shifting an int by 32 or more is undefined. The lookup throws for a
  // symbol that was not numbered.
  Mask bit(int terminal) const { return Mask{1} << bit_.at(terminal); }

  // FIRST sets (as masks) and nullability of the nonterminals.
  void compute_first() {
    const size_t count = N_END - kFirstNonterminal;
    first_.assign(count, 0);
    nullable_.assign(count, false);
    // Repeats until a whole pass changes nothing. The masks only gain bits, so this ends. A
    // nonterminal used before its own rules have been seen is completed in a later pass.
    for (bool changed = true; changed;) {
      changed = false;
      for (const GrammarRule& rule : rules_) {
        size_t lhs = rule.lhs - kFirstNonterminal;
        // Stays true for an empty right side, which is how the empty assignment and the N_MID
        // nonterminals become nullable. As assignment is nullable, the FIRST set of cache_keyword
        // holds ";" besides the keywords.
        bool allNullable = true;
        Mask add = 0;
        for (int symbol : rule.rhs) {
          if (is_terminal(symbol)) {
            add |= bit(symbol);
            allNullable = false;
            break;
          }
          add |= first_[symbol - kFirstNonterminal];
          if (!nullable_[symbol - kFirstNonterminal]) {
            allNullable = false;
            break;
          }
        }
        if ((first_[lhs] | add) != first_[lhs]) first_[lhs] |= add, changed = true;
        if (allNullable && !nullable_[lhs]) nullable_[lhs] = true, changed = true;
      }
    }
  }

  // FIRST of rhs[from..] of rule, and whether all of it is nullable.
  Mask first_of(int rule, size_t from, bool* nullable) const {
    // When from is at or past the end of the rule, the mask is empty and nullable is true; the
    // closure then hands on the item's own lookaheads.
    Mask mask = 0;
    const std::vector<int>& rhs = rules_[rule].rhs;
    for (size_t i = from; i < rhs.size(); ++i) {
      if (is_terminal(rhs[i])) {
        *nullable = false;
        return mask | bit(rhs[i]);
      }
      mask |= first_[rhs[i] - kFirstNonterminal];
      if (!nullable_[rhs[i] - kFirstNonterminal]) {
        *nullable = false;
        return mask;
      }
    }
    *nullable = true;
    return mask;
  }

  // A complete item gives -1 and not 0, because 0 is itself a terminal, the end of the input.
  int symbol_after_dot(const Item& item) const {
    const std::vector<int>& rhs = rules_[item.rule].rhs;
    return item.dot < static_cast<int>(rhs.size()) ? rhs[item.dot] : -1;
  }

  // LR(1) closure of items with lookahead masks, in discovery order.
  std::vector<std::pair<Item, Mask>> closure(std::vector<std::pair<Item, Mask>> items) const {
    // Holds indexes, not pointers or iterators, since items grows while the queue is worked off
    // and may move in memory. New items go at the end, so the starting items keep their places at
    // the front.
    std::deque<size_t> work;
    for (size_t i = 0; i < items.size(); ++i) work.push_back(i);
    while (!work.empty()) {
      size_t index = work.front();
      work.pop_front();
      const Item item = items[index].first;
      const int symbol = symbol_after_dot(item);
      if (symbol < 0 || is_terminal(symbol)) continue;
      bool nullable = false;
      // What can follow the nonterminal after the dot. In LOGFILE gets . N_MID19 DIR that is DIR,
      // so the empty rule of N_MID19 gets the lookahead DIR.
      Mask look = first_of(item.rule, item.dot + 1, &nullable);
      // If the rest of the rule can vanish, whatever may follow the whole rule may also follow
      // this nonterminal.
      if (nullable) look |= items[index].second;
      for (int r = 0; r < static_cast<int>(rules_.size()); ++r) {
        if (rules_[r].lhs != symbol) continue;
        Item added{r, 0};
        auto found = std::find_if(items.begin(), items.end(),
                                  [&](const auto& entry) { return entry.first == added; });
        if (found == items.end()) {
          items.push_back({added, look});
          work.push_back(items.size() - 1);
        } else if ((found->second | look) != found->second) {
          // An item whose mask grew is queued again, because items added on its behalf may have to
          // inherit the new bits. Masks only grow, so the queue runs empty.
          found->second |= look;
          work.push_back(static_cast<size_t>(found - items.begin()));
        }
      }
    }
    return items;
  }

  // With withLookaheads false the masks start empty and lookaheads_ is not read, as build_lr0
  // needs, since it runs before that table is filled.
  std::vector<std::pair<Item, Mask>> kernel_closure(int state, bool withLookaheads) const {
    std::vector<std::pair<Item, Mask>> items;
    for (size_t k = 0; k < kernels_[state].size(); ++k)
      items.push_back({kernels_[state][k], withLookaheads ? lookaheads_[state][k] : 0});
    return closure(items);
  }

  // The LR(0) item sets and their transitions, numbered in discovery order.
  void build_lr0() {
    kernels_.push_back({Item{0, 0}});
    index_[kernels_[0]] = 0;
    // The loop appends to kernels_ while walking it, so the size is read again on each turn, and
    // the walk ends when no transition leads to a new state.
    for (size_t state = 0; state < kernels_.size(); ++state) {
      std::vector<std::pair<Item, Mask>> items = kernel_closure(static_cast<int>(state), false);
      std::vector<int> order;
      std::map<int, std::vector<Item>> next;
      for (const auto& [item, mask] : items) {
        int symbol = symbol_after_dot(item);
        // Complete items have no transition. The end of input after z is left out as well, since
        // fill_tables makes it an Accept action instead of a shift.
        if (symbol < 0 || (symbol == 0 && item.rule == 0)) continue;
        // Keeps the symbols in the order they were found; the map alone would number new states by
        // symbol value.
        if (!next.count(symbol)) order.push_back(symbol);
        next[symbol].push_back(Item{item.rule, item.dot + 1});
      }
      // Adds the entry for this state, so transitions_ stays indexed like kernels_.
      transitions_.emplace_back();
      for (int symbol : order) {
        std::vector<Item> kernel = next[symbol];
        // The same set of items can be reached in a different order. Sorting makes the two kernels
        // equal, so index_ finds the existing state and no duplicate is made.
        std::sort(kernel.begin(), kernel.end());
        auto found = index_.find(kernel);
        int target;
        if (found == index_.end()) {
          target = static_cast<int>(kernels_.size());
          index_[kernel] = target;
          kernels_.push_back(kernel);
        } else {
          target = found->second;
        }
        transitions_[state][symbol] = target;
      }
    }
  }

  // The item must be in the kernel; otherwise the result is the kernel's size, which is no valid
  // index. The caller asks for items that build_lr0 itself placed there by moving the dot.
  int kernel_index(int state, const Item& item) const {
    const std::vector<Item>& kernel = kernels_[state];
    return static_cast<int>(std::find(kernel.begin(), kernel.end(), item) - kernel.begin());
  }

  // Lookaheads of the kernel items: spontaneous ones, then propagation.
  void compute_lookaheads() {
    // No starting lookahead is seeded for state 0: rule 0 spells out the end of input after z, so
    // the closure yields it like any other terminal.
    lookaheads_.assign(kernels_.size(), {});
    for (size_t s = 0; s < kernels_.size(); ++s) lookaheads_[s].assign(kernels_[s].size(), 0);
    // propagate[(state, kernel item)] -> targets
    std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> propagate;
    for (int s = 0; s < static_cast<int>(kernels_.size()); ++s) {
      for (int k = 0; k < static_cast<int>(kernels_[s].size()); ++k) {
        // Each kernel item is closed alone with the marker as its lookahead. Ordinary bits in the
        // result arise in this state whatever came before; a surviving marker means the item
        // inherits the kernel item's lookaheads. From LOGFILE . gets N_MID19 DIR, the rule for
        // gets receives DIR directly, since N_MID19 is nullable, while the LOGFILE item itself
        // inherits.
        auto items = closure({{kernels_[s][k], kPropagate}});
        for (const auto& [item, mask] : items) {
          int symbol = symbol_after_dot(item);
          if (symbol < 0 || (symbol == 0 && item.rule == 0)) continue;
          // The lookup finds an entry because the test above skips the same items as the one in
          // build_lr0. The two tests must be kept alike, or at() throws.
          int target = transitions_[s].at(symbol);
          int targetItem = kernel_index(target, Item{item.rule, item.dot + 1});
          lookaheads_[target][targetItem] |= mask & ~kPropagate;
          if (mask & kPropagate) propagate[{s, k}].push_back({target, targetItem});
        }
      }
    }
    // Passes lookaheads along the recorded links until a full round adds nothing. Links may form
    // cycles, as in left-recursive lists; the masks only gain bits, so the rounds still end.
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& [from, targets] : propagate) {
        Mask look = lookaheads_[from.first][from.second];
        for (const auto& [state, item] : targets) {
          Mask& to = lookaheads_[state][item];
          if ((to | look) != to) to |= look, changed = true;
        }
      }
    }
  }

  // Records the clash and lets the build go on; the action already in the table stays.
  void conflict(int state, int terminal, const char* what) {
    out_.conflicts.push_back("state " + std::to_string(state) + ", token " +
                             std::to_string(terminal) + ": " + what);
  }

  void fill_tables() {
    out_.states.resize(kernels_.size());
    for (int s = 0; s < static_cast<int>(kernels_.size()); ++s) {
      ParseState& state = out_.states[s];
      bool shifts = false;
      // Shifts are entered before any reduction, so in a shift/reduce conflict the shift is the
      // action that remains.
      for (const auto& [symbol, target] : transitions_[s]) {
        if (is_terminal(symbol)) {
          state.actions[symbol] = ParseAction{ParseAction::Shift, target};
          shifts = true;
        } else {
          state.gotos[symbol] = target;
        }
      }
      std::map<int, int> lookaheadCount;  // rule -> number of lookaheads
      for (const auto& [item, mask] : kernel_closure(s, true)) {
        // The dot stands before the end of input in rule 0: the configuration is complete. This
        // counts as a shift, so the state is not marked as reducing without a lookahead.
        if (item.rule == 0 && item.dot == 1) {
          state.actions[0] = ParseAction{ParseAction::Accept, 0};
          shifts = true;
          continue;
        }
        if (symbol_after_dot(item) >= 0) continue;
        for (size_t b = 0; b < terminal_.size(); ++b) {
          if (!(mask & (Mask{1} << b))) continue;
          int terminal = terminal_[b];
          // An occupied entry is a conflict. Between two reductions the item that comes first in
          // the closure keeps the terminal, and the later one is not counted for it.
          auto existing = state.actions.find(terminal);
          if (existing != state.actions.end()) {
            conflict(
                s, terminal,
                existing->second.kind == ParseAction::Reduce ? "reduce/reduce" : "shift/reduce");
            continue;
          }
          state.actions[terminal] = ParseAction{ParseAction::Reduce, item.rule};
          ++lookaheadCount[item.rule];
        }
        // A complete item with no lookaheads still gets an entry, so its rule takes part in the
        // choice of the default below.
        if (mask == 0) lookaheadCount.emplace(item.rule, 0);
      }
      // The default is the reduction entered for the most terminals. The map runs in rule order
      // and the comparison is strict, so a tie goes to the lower rule number. Starting at -1 lets
      // a rule with count 0 be chosen; a state without reductions keeps 0.
      int best = 0, bestCount = -1;
      for (const auto& [rule, count] : lookaheadCount)
        if (count > bestCount) best = rule, bestCount = count;
      state.defaultRule = best;
      // True when the next token cannot change the outcome: one rule to reduce and nothing to
      // shift. After LOGFILE gets, N_MID19 is the single choice, so its action can run before the
      // path is scanned. Gotos do not count as shifts.
      state.reducesWithoutLookahead = !shifts && lookaheadCount.size() == 1;
    }
  }

  ParseTables& out_;
  const std::vector<GrammarRule>& rules_;
  std::map<int, int> bit_;     // terminal -> bit index
  std::vector<int> terminal_;  // bit index -> terminal
  // Indexed, like nullable_, by the symbol minus kFirstNonterminal.
  std::vector<Mask> first_;
  std::vector<bool> nullable_;
  // State -> its sorted kernel items. The position in this vector is the state number used in
  // transitions_, lookaheads_ and the finished tables.
  std::vector<std::vector<Item>> kernels_;
  std::map<std::vector<Item>, int> index_;
  std::vector<std::map<int, int>> transitions_;
  // Per state, one mask for each kernel item, in the kernel's order; the marker bit is stripped
  // before a mask is stored.
  std::vector<std::vector<Mask>> lookaheads_;
};

}  // namespace

const std::vector<GrammarRule>& config_grammar_rules() {
  static const std::vector<GrammarRule> rules = make_rules();
  return rules;
}

const ParseTables& config_parse_tables() {
  // Built on the first call and kept; the language makes the initialisation of a local static
  // happen once, even with several threads calling.
  static const ParseTables tables = [] {
    ParseTables t;
    // The rules must be copied in before Builder is constructed, since it reads them from t.
    t.rules = config_grammar_rules();
    Builder(&t).build();
    return t;
  }();
  return tables;
}

const std::set<int>& config_keyword_tokens() {
  static const std::set<int> keywords = [] {
    std::set<int> k;
    // Keywords are taken from the grammar: the first symbol of each assignment rule. A new
    // assignment rule therefore reaches the error explanations without a second list. The test for
    // an empty right side skips the empty assignment, which has no first symbol to read.
    for (const GrammarRule& rule : config_grammar_rules())
      if (rule.lhs == N_ASSIGNMENT && !rule.rhs.empty() && is_terminal(rule.rhs[0]))
        k.insert(rule.rhs[0]);
    return k;
  }();
  return keywords;
}

}  // namespace corvane

// corvanectl: the administration and item tool of a corvaned cache manager.
//
//   corvanectl [options] COMMAND [arguments]
//
// Global options may stand anywhere before "--"; see usage() for the commands and
// the exit statuses.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CtlCommands.h"
#include "util/Domain.h"

namespace corvane {

namespace {

// One row of the command table. main looks a row up by the first word left after the global
// options and calls its run; the texts feed the usage screen, the help of one command and the
// usage errors.
struct Command {
  const char* name;
  // Gets the words after the command name, with the global options already taken out. Its result
  // is returned from main unchanged, so it must be one of the exit statuses listed in kExitHelp.
  int (*run)(Ctl&, Args&);
  // Printed after "corvanectl [options] ", so it starts with the command name. A second line, as
  // in sync, carries its own indentation.
  const char* synopsis;
  // Ends without a newline, because command_help adds the blank line that follows it.
  const char* help;
};

// The order of the rows is the order of the usage screen, and usage() starts new headings at "put"
// and "check-config". A new administration command therefore belongs above "put", and an item
// command between "put" and "check-config". Names must be unique, since the lookup stops at the
// first match.
const Command kCommands[] = {
    {"shutdown", cmd_shutdown, "shutdown",
     "Shuts the cache manager down: every session ends, every cache is deactivated.\n"
     "Waits until the daemon has gone."},
    {"activate", cmd_activate, "activate CACHE",
     "Makes an inactive cache active again (statistics gathering is not restarted)."},
    {"deactivate", cmd_deactivate, "deactivate CACHE",
     "Ends the sessions bound to the cache, makes it inactive and purges its items."},
    {"query", cmd_query, "query CACHE",
     "Shows the cache's state, sessions, statistics setting and space in use."},
    {"statistics", cmd_statistics, "statistics CACHE on|off [--interval SECONDS]",
     "Starts or stops the cache's statistics log. --interval replaces the cache's\n"
     "interval; without it the configured one is kept."},
    {"tranlog", cmd_tranlog, "tranlog CACHE on|off",
     "Starts or stops the cache's transaction log (the cache needs a tran-log file)."},
    {"trace", cmd_trace, "trace [--set FLAGS] [--clear FLAGS] | trace --list",
     "Changes the daemon's trace flags. FLAGS are D_ names (D_READ,D_WRITE; the D_\n"
     "may be left out, case does not matter) or numbers, joined by ',' or '+'.\n"
     "--set is applied before --clear. --list shows the names and their values;\n"
     "without options, the daemon's trace flags now are shown."},
    {"status", cmd_status, "status",
     "Shows the daemon: version, pid, start time and uptime, connections open and\n"
     "served, sessions, and every cache with its state, synchronization kind,\n"
     "sessions, items, space in use against its budgets and item lifetime. With\n"
     "--json also every cache's counters and the command latency."},
    {"caches", cmd_caches, "caches", "Lists the names of the daemon's caches."},
    {"latency", cmd_latency, "latency [--reset]",
     "Shows, per session command kind, how many ran and their latency (from the\n"
     "request read to the reply written): median, p99, p99.9 and the longest.\n"
     "--reset empties the histograms after reading them."},
    {"metrics", cmd_metrics, "metrics [--output FILE]",
     "Prints the daemon's figures, every cache's gauges and counters and the command\n"
     "latency quantiles in the OpenMetrics text format (for a scraper or a node\n"
     "exporter's textfile collector). --output FILE replaces FILE atomically."},
    {"top", cmd_top, "top [--count N]",
     "Refreshes every second: per cache its sessions and the rates of opens, hits,\n"
     "writes and purges; per command kind its p99 and longest latency. q or Ctrl-C\n"
     "quits. When the output is not a terminal, one line per second with the totals.\n"
     "--count N stops after N refreshes."},
    {"put", cmd_put, "put [--only-new] CACHE KEY [FILE|-]",
     "Stores the item KEY from FILE, or from standard input when FILE is '-' or\n"
     "left out. --only-new refuses (exit 5) when the item already exists."},
    {"get", cmd_get, "get CACHE KEY [FILE|-]",
     "Fetches the item KEY into FILE (replaced only when the whole item arrived),\n"
     "or to standard output. With --json and no FILE the bytes are the \"value\"."},
    {"page", cmd_page, "page CACHE KEY [FILE|-]",
     "Fetches the item KEY in one exchange without a session (also from a cache\n"
     "that is busy with sessions); shows its age with --json."},
    {"purge", cmd_purge, "purge CACHE KEY", "Removes the item KEY."},
    {"clear", cmd_clear, "clear CACHE", "Removes every item of the cache."},
    {"list", cmd_list, "list CACHE",
     "Lists every item: key, size, last open and the records it depends on."},
    {"info", cmd_info, "info CACHE KEY",
     "Describes the item KEY: size, times and the records it depends on."},
    {"counters", cmd_counters, "counters [--reset] CACHE",
     "Shows the cache's twelve event counters; --reset zeroes them after reading."},
    {"add-dep", cmd_add_dep, "add-dep CACHE KEY RECORD",
     "Makes the item KEY depend on RECORD (the cache must keep dependencies)."},
    {"del-dep", cmd_del_dep, "del-dep CACHE KEY RECORD",
     "Removes the dependency of the item KEY on RECORD."},
    {"invalidate", cmd_invalidate, "invalidate CACHE RECORD",
     "Purges every item that depends on RECORD and lists their keys."},
    {"dependents", cmd_dependents, "dependents CACHE RECORD",
     "Lists the keys of the items that depend on RECORD (nothing is purged)."},
    {"sync", cmd_sync,
     "sync CACHE SITE [--site-port PORT] [--mode all|missing]\n"
     "       [--content all|data|dependencies] [--type cold|disk|warm|hot]",
     "Asks the daemon to fill CACHE from the cache of the same name on the daemon\n"
     "at SITE (default port 7175). Defaults: --mode missing (keys the cache already\n"
     "holds are not taken), --content all, --type hot (the cache serves meanwhile;\n"
     "warm makes it wait). The daemon answers at once; the copy runs behind."},
    {"check-config", cmd_check_config, "check-config FILE",
     "Reads the configuration FILE with the daemon's own parser and settings, without\n"
     "a daemon. Prints the settings as the daemon would log them (paths made absolute\n"
     "against home), and on standard error what the parser noted and any cache that\n"
     "could not start (a root that does not exist). A file the daemon would refuse is\n"
     "reported with its line, the text found and what was expected. Exit 0 when the\n"
     "file is valid, 1 when it is not."},
};

// Compares the whole name with case, so neither "Status" nor "stat" finds "status". The pointer
// leads into the static table and stays valid for the whole run; nullptr means there is no such
// command.
const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Describes what global_options() accepts, so the two must change together. It is printed as a %s
// argument, never as the format itself.
const char kGlobalHelp[] =
    "Options (anywhere before \"--\"):\n"
    "  -H, --host HOST      the cache manager's host (default localhost: the local\n"
    "                       socket; any other name or address: TCP)\n"
    "  -p, --port PORT      TCP port (default 7175). With -p and no -s, localhost (and\n"
    "                       this machine's name) is reached over TCP at 127.0.0.1\n"
    "  -s, --socket NAME    local socket name (default the daemon's: $TMP\\zilk_corvane\n"
    "                       or zilk_corvane, under /tmp unless it is a path)\n"
    "  -t, --timeout SECS   longest wait for an answer (default 30; 0 waits for ever)\n"
    "      --json           results as one JSON value on standard output; failures\n"
    "                       also as {\"error\": ..., \"exit\": N}\n"
    "  -h, --help           this text; COMMAND --help for one command\n"
    "  -v, --version        the program's name and version\n";

const char kExitHelp[] =
    "Exit statuses:\n"
    "  0  done\n"
    "  1  failed: the exchange broke or timed out, a local file could not be used, or\n"
    "     check-config found the file invalid\n"
    "  2  usage: bad command line\n"
    "  3  cannot connect to the cache manager\n"
    "  4  no such cache, item, record or site\n"
    "  5  refused: cache inactive or pending, no dependencies kept, no transaction\n"
    "     log, item locked or already there, administration refused\n";

// Writes to the stream it is given: main passes stdout when help was asked for and stderr when the
// command is missing, which keeps a mistaken call from putting text into piped output.
void usage(FILE* out) {
  std::fprintf(out, "Usage: corvanectl [options] COMMAND [arguments]\n\n");
  std::fprintf(out, "Administration commands:\n");
  for (const Command& c : kCommands) {
    // The headings hang on these two names and are printed just before their rows. Renaming either
    // command without changing the test here would drop its heading.
    if (std::strcmp(c.name, "put") == 0) std::fprintf(out, "\nItem and session commands:\n");
    if (std::strcmp(c.name, "check-config") == 0) std::fprintf(out, "\nWithout a daemon:\n");
    std::fprintf(out, "  %s\n", c.synopsis);
  }
  std::fprintf(out, "\n%s\n%s", kGlobalHelp, kExitHelp);
}

void command_help(const Command& c) {
  std::printf("Usage: corvanectl [options] %s\n\n%s\n\n%s\n%s", c.synopsis, c.help, kGlobalHelp,
              kExitHelp);
}

// Takes the global options out of words. Returns false (after a message) on a bad
// one, or on an unknown option before the command (after it, the command's own
// options are checked by the command); *help is set by -h/--help. A port given
// without a socket name makes a local host name 127.0.0.1: TCP to that port.
bool global_options(std::vector<std::string>& words, CtlOptions& o, bool* help) {
  // Collects, in their order, the words that are not global options. It replaces words only at the
  // end, so a false return leaves words as it was, though o and *help may already have been
  // changed by earlier options.
  std::vector<std::string> rest;
  bool options_end = false;
  bool port_given = false;
  for (size_t i = 0; i < words.size(); ++i) {
    // Stays bound to the option word even when value() below moves i on to the word after it;
    // words itself is not altered inside the loop.
    const std::string& w = words[i];
    if (options_end) {
      rest.push_back(w);
      continue;
    }
    if (w == "--") {
      options_end = true;
      rest.push_back(w);  // the subcommand sees it too
      continue;
    }
    // Tries w as one option: 1 means matched with out filled, 0 means some other word with i
    // untouched, so the next option can be tried, and -1 means matched but nothing follows. "-p
    // 7200", "--port 7200" and "--port=7200" all give "7200"; "-p7200" does not match.
    auto value = [&](const char* shrt, const char* lng, std::string& out) {
      std::string eq = std::string(lng) + "=";
      if (w == shrt || w == lng) {
        if (i + 1 >= words.size()) return -1;
        // Advancing i consumes the value, so the loop does not look at it again. The word is taken
        // whatever it looks like, even with a leading '-'.
        out = words[++i];
        return 1;
      }
      if (w.compare(0, eq.size(), eq) == 0) {
        out = w.substr(eq.size());
        return 1;
      }
      return 0;
    };
    std::string v;
    int got;
    long long n = 0;
    if ((got = value("-H", "--host", v)) != 0) {
      // The comma expression prints the message and then yields false as the result; the other
      // options below do the same.
      if (got < 0) return std::fprintf(stderr, "corvanectl: --host needs a value\n"), false;
      o.host = v;
    } else if ((got = value("-p", "--port", v)) != 0) {
      // The test for a missing value comes first, so parse_int never sees an empty v left over
      // from a failed match.
      if (got < 0 || !parse_int(v, 1, 65535, &n)) {
        return std::fprintf(stderr, "corvanectl: --port needs a number from 1 to 65535\n"), false;
      }
      o.port = static_cast<int>(n);
      port_given = true;
    } else if ((got = value("-s", "--socket", v)) != 0) {
      if (got < 0 || v.empty()) {
        return std::fprintf(stderr, "corvanectl: --socket needs a name\n"), false;
      }
      o.socket = v;
    } else if ((got = value("-t", "--timeout", v)) != 0) {
      // Zero is within the range here, unlike for the port, because it asks for waiting without a
      // limit.
      if (got < 0 || !parse_int(v, 0, 2000000, &n)) {
        return std::fprintf(stderr, "corvanectl: --timeout needs a number of seconds\n"), false;
      }
      o.timeout = static_cast<int>(n);
    } else if (w == "--json") {
      o.json = true;
    } else if (w == "-h" || w == "--help") {
      *help = true;
    } else if (rest.empty() && w.size() > 1 && w[0] == '-') {
      std::fprintf(stderr, "corvanectl: unknown option %s (corvanectl --help lists them)\n",
                   w.c_str());
      return false;
    } else {
      rest.push_back(w);
    }
  }
  words.swap(rest);
  if (port_given && o.socket.empty() && (o.host.empty() || is_local_host(o.host.c_str())))
    o.host = "127.0.0.1";
  return true;
}

}  // namespace

// ---- Args ------------------------------------------------------------------------

bool Args::flag(const char* name) {
  // Removes the first exact match, so that positional() and done() no longer meet it. A repeated
  // flag stays behind and is reported by done() unless the command asks for it again. Words from
  // "--" on are not searched.
  for (size_t i = 0; i < words_.size() && words_[i] != "--"; ++i) {
    if (words_[i] == name) {
      words_.erase(words_.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

// False means either that the option is absent or that its value is missing; only the second sets
// error_, which done() then turns into a failure. value is left untouched in both cases, so a
// default put there beforehand survives.
bool Args::option(const char* name, std::string& value) {
  std::string eq = std::string(name) + "=";
  for (size_t i = 0; i < words_.size() && words_[i] != "--"; ++i) {
    if (words_[i] == name) {
      if (i + 1 >= words_.size()) {
        error_ = std::string(name) + " needs a value";
        // The bare option is removed as well, so a later positional() can go on to the real
        // arguments, while error_ keeps the reason for done().
        words_.erase(words_.begin() + static_cast<long>(i));
        return false;
      }
      value = words_[i + 1];
      words_.erase(words_.begin() + static_cast<long>(i),
                   words_.begin() + static_cast<long>(i) + 2);
      return true;
    }
    if (words_[i].compare(0, eq.size(), eq) == 0) {
      value = words_[i].substr(eq.size());
      words_.erase(words_.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

// Takes the next argument from the front of the words. A command must call flag() and option() for
// all its options first, because an option still standing in front stops this with an error.
bool Args::positional(std::string& value) {
  for (size_t i = 0; i < words_.size(); ++i) {
    if (words_[i] == "--") {
      if (i + 1 >= words_.size()) return false;
      value = words_[i + 1];
      // Removes the argument but keeps the "--" in front, so the next call still knows that
      // options have ended. With "c -- -k" the first call gives "c", the second "-k", and only
      // "--" remains, which done() skips.
      words_.erase(words_.begin() + static_cast<long>(i) + 1);
      return true;
    }
    // "-" alone is standard input or output, not an option.
    if (words_[i].size() > 1 && words_[i][0] == '-') {
      // An earlier error is kept, so the user sees the first thing that went wrong.
      if (error_.empty()) error_ = "unknown option " + words_[i];
      return false;
    }
    value = words_[i];
    words_.erase(words_.begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

// Meant as the last call, once the command has taken all it knows: whatever is left is an error.
// It also fails when option() or positional() noted one earlier, and leaves the text in error_ for
// usage_error().
bool Args::done() {
  if (!error_.empty()) return false;
  for (const std::string& w : words_) {
    if (w == "--") continue;
    error_ = w.size() > 1 && w[0] == '-' ? "unknown option " + w : "unexpected argument " + w;
    return false;
  }
  return true;
}

// The caller's message goes before a noted error_, and "missing arguments" serves when neither
// exists, as when positional() simply ran out of words. It returns the exit status, so a command
// can return this call directly.
int Args::usage_error(const std::string& message) {
  std::string m = !message.empty() ? message : !error_.empty() ? error_ : "missing arguments";
  std::fprintf(stderr, "corvanectl %s: %s\nUsage: corvanectl [options] %s\n", command_.c_str(),
               m.c_str(), command_synopsis(command_).c_str());
  return ExitUsage;
}

// Stands outside the unnamed namespace, unlike the table it reads, so that Args::usage_error and
// other sources can reach it. An unknown command gives an empty string.
std::string command_synopsis(const std::string& command) {
  const Command* c = find_command(command);
  return c != nullptr ? c->synopsis : "";
}

}  // namespace corvane

using namespace corvane;

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // Runs before the options are parsed, so the version is printed even when another option is
  // wrong. It looks at every word up to "--"; an item key that is itself "-v" must therefore come
  // after "--".
  for (const std::string& w : words) {
    if (w == "--") break;
    if (w == "-v" || w == "--version") {
      std::printf("corvanectl %s\n", CORVANE_VERSION);
      return ExitOk;
    }
  }
  CtlOptions options;
  bool help = false;
  if (!global_options(words, options, &help)) return ExitUsage;
  // "help put" becomes "put" with help set, the same as "put --help". Looking only after
  // global_options() lets options stand before the word, as in "--json help put".
  if (!words.empty() && words[0] == "help") {
    help = true;
    words.erase(words.begin());
  }
  // global_options() leaves "--" in place, so a leading one means that no command came before it.
  // Plain "help" also ends here, with status 0, whereas an empty command line is a usage error.
  if (words.empty() || words[0] == "--") {
    usage(help ? stdout : stderr);
    return help ? ExitOk : ExitUsage;
  }
  const Command* c = find_command(words[0]);
  if (c == nullptr) {
    std::fprintf(stderr, "corvanectl: unknown command \"%s\" (corvanectl --help lists them)\n",
                 words[0].c_str());
    return ExitUsage;
  }
  if (help) {
    command_help(*c);
    return ExitOk;
  }
  // Built only now, so help, version and unknown commands are answered without a Ctl.
  Ctl ctl(options);
  Args args(c->name, std::vector<std::string>(words.begin() + 1, words.end()));
  return c->run(ctl, args);
}

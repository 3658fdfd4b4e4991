// corvanectl status, caches, latency, metrics and top against the real corvaned
// (two caches, one inactive, sessions open): the tables, strict JSON, the
// OpenMetrics text through a strict parser, the atomic --output, and top through a
// pipe and under a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/Programs.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

const std::string kCtl = std::string(CORVANE_TOOLS_DIR) + "/corvanectl";

// ---- A strict OpenMetrics text parser ------------------------------------------------

struct Sample {
  std::string name;
  // An ordered map, so comparing two label sets ignores the order in which the labels were
  // written.
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Family {
  // Empty means no TYPE line has been read yet; the parser relies on this to refuse a second TYPE
  // and samples that come too early.
  std::string type;
  std::string unit;
  std::string help;
  std::vector<Sample> samples;
};

// Decodes each sequence into its code point rather than checking bit patterns alone, because
// overlong forms and surrogates have well-formed bytes.
bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte promises: 0xC3 gives 1, 0xE2 gives 2,
    // 0xF0 gives 3. A stray continuation byte such as 0x80 gives -1.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // Refuses a sequence cut off by the end of the text: a lone 0xC3 has i + n = 1 and size 1. The
    // added 1 keeps this test from refusing a final ASCII byte.
    if (n < 0 || i + static_cast<size_t>(n) >= s.size() + (n == 0 ? 1 : 0)) return false;
    // The mask keeps the lead byte's payload bits. For 0xC3 0xA9 it leaves 3, and the loop then
    // makes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms fail here, such as 0xC0 0x80, which decodes to 0, as do surrogates and values
    // past the last Unicode code point.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<size_t>(n) + 1;
  }
  return true;
}

// Serves family, sample and label names alike. Digits are refused only in first place; for labels
// the caller also refuses the colon allowed here.
bool metric_name(const std::string& s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The three special values are matched by exact spelling, and the character filter then keeps out
// what strtod would also take, such as "inf", "nan", hexadecimal or leading blanks.
bool parse_value(const std::string& s, double* v) {
  if (s == "NaN") return *v = NAN, true;
  if (s == "+Inf") return *v = INFINITY, true;
  if (s == "-Inf") return *v = -INFINITY, true;
  if (s.empty()) return false;
  for (char c : s) {
    if (std::strchr("0123456789+-.eE", c) == nullptr) return false;
  }
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it can't use, so "1-2" passes the filter but fails here
  // because the end is not reached.
  return end == s.c_str() + s.size();
}

// The sample names a family of this type may have, and whether a name is one.
bool sample_belongs(const std::string& family, const std::string& type, const std::string& n) {
  // An empty suffix stands for the family name itself.
  auto is = [&](const char* suffix) { return n == family + suffix; };
  if (type == "counter") return is("_total") || is("_created");
  if (type == "gauge" || type == "unknown") return is("");
  if (type == "info") return is("_info");
  if (type == "summary") return is("") || is("_sum") || is("_count") || is("_created");
  if (type == "stateset") return is("");
  // Reached for histogram and gaugehistogram too: the parser accepts them as a TYPE, but any
  // sample under them is then refused.
  return false;
}

// Parses text; on failure returns false with *error naming the line.
bool parse_openmetrics(const std::string& text, std::map<std::string, Family>* out,
                       std::string* error) {
  std::map<std::string, Family>& families = *out;
  if (!valid_utf8(text)) return *error = "not UTF-8", false;
  // The size test comes first because size() - 6 would wrap for a shorter text. Passing it also
  // guarantees a final newline, so the split below always finds the end of each line.
  if (text.size() < 6 || text.compare(text.size() - 6, 6, "# EOF\n") != 0)
    return *error = "does not end with # EOF", false;
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The family named by the latest metadata line. Samples are filed under it rather than under
  // their own name, since a_total belongs to family a.
  std::string current;
  std::set<std::string> closed;        // families whose lines are over
  std::set<std::string> seen_samples;  // name + labels
  // Stops before the last line, which is the # EOF already checked. An earlier # EOF reaches the
  // metadata branch and is refused as malformed.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(i + 1) + " (" + l + "): " + why;
      return false;
    };
    if (l.empty()) return fail("empty line");
    if (l[0] == '#') {
      // The search starts at 2 to pass over the blank after #. In "# TYPE a gauge" a is 6 and b is
      // 8, which gives TYPE, a and gauge.
      size_t a = l.find(' ', 2), b = l.find(' ', a + 1);
      if (l.compare(0, 2, "# ") != 0 || a == std::string::npos || b == std::string::npos)
        return fail("malformed metadata");
      std::string kw = l.substr(2, a - 2), name = l.substr(a + 1, b - a - 1),
                  rest = l.substr(b + 1);
      if (!metric_name(name)) return fail("bad family name");
      if (name != current) {
        // A name that is already known but not current means its family was interrupted by another
        // one; a family's lines must stay together.
        if (families.count(name) != 0) return fail("family appears twice");
        if (!current.empty()) closed.insert(current);
        current = name;
        // Creates the entry at the first metadata line, so a family that returns later is
        // recognised even if it had no samples.
        families[name];
      }
      Family& f = families[name];
      if (!f.samples.empty()) return fail("metadata after samples");
      if (kw == "TYPE") {
        static const std::set<std::string> types = {"counter",        "gauge",    "histogram",
                                                    "gaugehistogram", "stateset", "info",
                                                    "summary",        "unknown"};
        if (!f.type.empty() || types.count(rest) == 0) return fail("bad or second TYPE");
        f.type = rest;
      } else if (kw == "UNIT") {
        if (!f.unit.empty()) return fail("second UNIT");
        // For a_bytes with unit bytes, the six characters from position 1 must be "_bytes". The
        // size test keeps the subtraction from wrapping when the unit is as long as the name or
        // longer.
        if (name.size() <= rest.size() ||
            name.compare(name.size() - rest.size() - 1, rest.size() + 1, "_" + rest) != 0)
          return fail("unit is not the name's suffix");
        f.unit = rest;
      } else if (kw == "HELP") {
        if (!f.help.empty()) return fail("second HELP");
        for (size_t k = 0; k < rest.size(); ++k) {
          if (rest[k] == '\\' &&
              (k + 1 >= rest.size() || std::strchr("\\n\"", rest[k + 1]) == nullptr))
            return fail("bad escape in HELP");
          // Steps over the escaped character, so the second backslash of a pair isn't taken for
          // the start of another escape.
          if (rest[k] == '\\') ++k;
        }
        f.help = rest;
      } else {
        return fail("unknown metadata");
      }
      continue;
    }
    // name{labels} value
    Sample s;
    size_t k = 0;
    while (k < l.size() && l[k] != '{' && l[k] != ' ') ++k;
    s.name = l.substr(0, k);
    if (!metric_name(s.name)) return fail("bad sample name");
    std::string labels_text;
    if (k < l.size() && l[k] == '{') {
      ++k;
      // Each pass reads one name="value" and a comma if there is one; k then stands at the next
      // label or at the closing brace.
      while (k < l.size() && l[k] != '}') {
        size_t eq = l.find('=', k);
        if (eq == std::string::npos) return fail("label without =");
        std::string ln = l.substr(k, eq - k);
        if (!metric_name(ln) || ln.find(':') != std::string::npos) return fail("bad label name");
        if (eq + 1 >= l.size() || l[eq + 1] != '"') return fail("label value not quoted");
        std::string v;
        size_t m = eq + 2;
        // Undoes the escapes while looking for the closing quote. An escaped quote is consumed
        // inside the loop and so doesn't end the value; blanks and braces within the quotes are
        // plain text.
        for (; m < l.size() && l[m] != '"'; ++m) {
          if (l[m] == '\\') {
            if (m + 1 >= l.size()) return fail("cut escape");
            char e = l[++m];
            if (e == 'n')
              v += '\n';
            else if (e == '\\' || e == '"')
              v += e;
            else
              return fail("bad escape in label value");
          } else {
            v += l[m];
          }
        }
        if (m >= l.size()) return fail("label value not closed");
        // emplace leaves an existing entry alone and reports false, which is how a repeated label
        // name shows.
        if (!s.labels.emplace(ln, v).second) return fail("label twice");
        k = m + 1;
        if (k < l.size() && l[k] == ',')
          ++k;
        else if (k < l.size() && l[k] != '}')
          return fail("labels not separated by ,");
      }
      if (k >= l.size()) return fail("labels not closed");
      // Keeps the labels as written, braces included; with the sample name they form the key that
      // detects duplicates.
      labels_text = l.substr(s.name.size(), k + 1 - s.name.size());
      ++k;
    }
    if (k >= l.size() || l[k] != ' ') return fail("no value");
    std::string value = l.substr(k + 1);
    // Only the part up to the next blank is the value; a timestamp after it is dropped.
    if (value.find(' ') != std::string::npos) value = value.substr(0, value.find(' '));
    if (!parse_value(value, &s.value)) return fail("bad value");
    if (current.empty() || closed.count(current) != 0) return fail("sample outside a family");
    Family& f = families[current];
    // TYPE has to come first, because the checks that follow depend on it.
    if (f.type.empty()) return fail("sample before TYPE");
    if (!sample_belongs(current, f.type, s.name)) return fail("sample not of its family");
    if (!seen_samples.insert(s.name + labels_text).second) return fail("sample twice");
    // Written as a negated >= so that NaN is refused too; a plain < 0 would let it through.
    if (f.type == "counter" && !(s.value >= 0)) return fail("negative counter");
    if (f.type == "info" && s.value != 1) return fail("info value not 1");
    if (f.type == "summary") {
      bool quantile = s.labels.count("quantile") != 0;
      // Works both ways: a sample with the bare family name must carry a quantile, and _sum,
      // _count or _created must not.
      if ((s.name == current) != quantile) return fail("quantile label misplaced");
      if (s.name == current + "_count" && !(s.value >= 0 && s.value == std::floor(s.value)))
        return fail("count not a whole number");
    }
    f.samples.push_back(s);
  }
  return true;
}

// The value of family's sample with these labels; NaN when there is none.
double value_of(const std::map<std::string, Family>& fams, const std::string& family,
                const std::string& sample, const std::map<std::string, std::string>& labels) {
  // The labels must match as a whole, not as a subset. NaN compares false with every number, so a
  // missing sample makes the callers' equality and ordering checks fail.
  auto f = fams.find(family);
  if (f == fams.end()) return NAN;
  for (const Sample& s : f->second.samples) {
    if (s.name == sample && s.labels == labels) return s.value;
  }
  return NAN;
}

TEST(OpenMetricsParser, RefusesWhatIsNotStrict) {
  // The counter half is well formed; the text is refused for family b, whose name lacks the _bytes
  // that its UNIT line calls for.
  const char* good =
      "# TYPE a counter\n# HELP a Help.\na_total{x=\"1\"} 3\n# TYPE b gauge\n# UNIT b bytes\n"
      "# EOF\n";
  std::map<std::string, Family> f;
  std::string error;
  EXPECT_FALSE(parse_openmetrics(good, &f, &error)) << "a unit that is not the suffix";
  struct Bad {
    const char* what;
    const char* text;
  } cases[] = {
      {"no # EOF", "# TYPE a gauge\na 1\n"},
      {"a counter sample without _total", "# TYPE a counter\na 1\n# EOF\n"},
      {"a family split in two", "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na{x=\"y\"} 2\n# EOF\n"},
      {"a bad escape", "# TYPE a gauge\na{x=\"\\t\"} 1\n# EOF\n"},
      {"a sample twice", "# TYPE a gauge\na{x=\"y\"} 1\na{x=\"y\"} 2\n# EOF\n"},
      {"a quantile outside a summary's sample",
       "# TYPE a summary\na_sum{quantile=\"0.5\"} 1\n# EOF\n"},
      {"a value that is not a number", "# TYPE a gauge\na 1x\n# EOF\n"},
      {"a blank line", "# TYPE a gauge\n\na 1\n# EOF\n"},
  };
  for (const Bad& b : cases) {
    // A new map for each text: they reuse family a, and a leftover entry would make the next one
    // fail as a family that appears twice, hiding the fault under test.
    std::map<std::string, Family> g;
    EXPECT_FALSE(parse_openmetrics(b.text, &g, &error)) << b.what;
  }
  // The accepted counterpart: a unit that is the suffix, an escaped quote in a label, a NaN
  // quantile and a summary without _sum.
  std::map<std::string, Family> h;
  EXPECT_TRUE(
      parse_openmetrics("# TYPE a_bytes gauge\n# UNIT a_bytes bytes\na_bytes{c=\"\\\"\"} 1\n"
                        "# TYPE s summary\ns{quantile=\"0.5\"} NaN\ns_count 0\n# EOF\n",
                        &h, &error))
      << error;
}

// ---- The tools over a daemon -------------------------------------------------------

class ObserveTools : public ::testing::Test {
 protected:
  // One daemon serves every test of this fixture, so counters carry over from test to test. A
  // failed start leaves d_ null, and SetUp then fails each test with the saved text.
  static void SetUpTestSuite() {
    d_ = new TestDaemon;
    std::string caches =
        d_->memory_cache("web") +
        d_->disk_cache(
            "cold", false,
            "  caching = no\n  sync-type = disk\n  sync-root = " + d_->root("coldsync") + "\n");
    if (!d_->start(caches)) {
      // Collected before the delete, since both texts come from the daemon object.
      failure_ = d_->log() + d_->stderr_text();
      delete d_;
      d_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (d_ != nullptr) d_->stop();
    delete d_;
    d_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(nullptr, d_) << "corvaned did not start: " << failure_; }

  static std::vector<std::string> with_socket(std::vector<std::string> args) {
    // Inserted at the front, so these options come before the subcommand and its own arguments.
    args.insert(args.begin(), {"-s", d_->local_name(), "-t", "20"});
    return args;
  }
  static RunResult ctl(std::vector<std::string> args, const std::string& input = "") {
    return run_program(kCtl, with_socket(std::move(args)), input);
  }

  static TestDaemon* d_;
  static std::string failure_;
};
TestDaemon* ObserveTools::d_ = nullptr;
std::string ObserveTools::failure_;

// Counts newlines, so a last line without one is not counted.
int lines_of(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n' ? 1 : 0;
  return n;
}

// The session stays open while the tool runs because a and s live to the end of the test; that is
// the one session both the summary and the web row must show.
TEST_F(ObserveTools, StatusAndCachesShowEveryCacheWithItsSessions) {
  RawClient a;
  ASSERT_TRUE(a.connect_tcp(d_->port()));
  RawSession s(a);
  ASSERT_EQ(0, s.init("web"));
  ASSERT_TRUE(s.put("k", "value"));

  RunResult st = ctl({"status"});
  ASSERT_EQ(0, st.status) << st.err;
  EXPECT_NE(std::string::npos,
            st.out.find("corvaned " CORVANE_VERSION ", pid " + std::to_string(d_->pid())))
      << st.out;
  EXPECT_NE(std::string::npos, st.out.find("sessions: 1;")) << st.out;
  EXPECT_NE(std::string::npos, st.out.find("; resident memory: ")) << st.out;
  EXPECT_EQ(
      1, count_lines(st.out, "CACHE  STATE     SYNC  SESSIONS  ITEMS   MEMORY    DISK  LIFETIME"))
      << st.out;
  EXPECT_EQ(
      1, count_lines(st.out, "cold   inactive  disk         0    0+0  0/64.0K  0/4.0M      600s"))
      << st.out;
  // The stored "value" accounts for this row: one item and 5 bytes of memory.
  EXPECT_EQ(
      1, count_lines(st.out, "web    active    cold         1    1+0   5/1.0M     0/0      600s"))
      << st.out;

  // JSON: strict, every figure under its name.
  TempDir dir;
  // Picks fields by name, so a missing one raises KeyError and a non-zero exit, and bytes that are
  // not UTF-8 fail in the strict decode.
  std::string script = dir.write("check.py", R"(
import json, sys
j = json.loads(sys.stdin.buffer.read().decode('utf-8', errors='strict'))
caches = {c['name']: c for c in j['caches']}
print(j['daemon']['sessions'], j['daemon']['caches'], caches['web']['sessions'],
      caches['web']['state'], caches['cold']['state'], caches['cold']['sync_type'],
      caches['web']['writes'], caches['cold']['fs_size_bytes'],
      sorted(l['command'] for l in j['latency'] if l['command'].startswith('open')))
)");
  RunResult js = ctl({"--json", "status"});
  ASSERT_EQ(0, js.status) << js.err;
  EXPECT_EQ(1, lines_of(js.out));
  RunResult py = run_program("/usr/bin/env", {"python3", script}, js.out);
  ASSERT_EQ(0, py.status) << js.out << py.err;
  // Exactly one write is expected, which holds because no earlier test of this fixture stores into
  // web. 4194304 is the 4.0M of the table, 4 * 1024 * 1024.
  EXPECT_EQ("1 2 1 active inactive disk 1 4194304 ['open_read', 'open_write']\n", py.out);

  RunResult names = ctl({"caches"});
  ASSERT_EQ(0, names.status) << names.err;
  EXPECT_EQ("cold\nweb\n", names.out);
  EXPECT_EQ("[\"cold\",\"web\"]\n", ctl({"--json", "caches"}).out);
  EXPECT_EQ(2, ctl({"status", "extra"}).status);
}

// The purge gives its row something to count, so the later zero can only come from --reset.
TEST_F(ObserveTools, LatencyShowsEveryKindAndResets) {
  RawClient a;
  ASSERT_TRUE(a.connect_tcp(d_->port()));
  RawSession s(a);
  ASSERT_EQ(0, s.init("web"));
  ASSERT_TRUE(s.purge("nothing"));
  RunResult r = ctl({"latency"});
  ASSERT_EQ(0, r.status) << r.err;
  std::string header;
  // Squeezes each run of blanks to one and drops leading ones, so the header check doesn't depend
  // on column widths, which may vary with the figures.
  for (char c : r.out.substr(0, r.out.find('\n'))) {
    if (c != ' ' || (!header.empty() && header.back() != ' ')) header += c;
  }
  EXPECT_EQ("COMMAND COUNT P50 P99 P99.9 MAX", header) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nopen_read ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nopen_write ")) << r.out;
  // The newline in the needle ties the match to the start of a row; the + 1 below steps over it.
  size_t purge = r.out.find("\npurge ");
  ASSERT_NE(std::string::npos, purge) << r.out;
  std::string line = r.out.substr(purge + 1, r.out.find('\n', purge + 1) - purge - 1);
  EXPECT_EQ(std::string::npos, line.find(" 0 ")) << "the purge was counted: " << line;

  ASSERT_EQ(0, ctl({"latency", "--reset"}).status);
  RunResult js = ctl({"--json", "latency"});
  ASSERT_EQ(0, js.status);
  // After the reset the command is still listed, with count 0, rather than left out.
  EXPECT_NE(std::string::npos, js.out.find("{\"code\":6,\"command\":\"purge\",\"count\":0,"))
      << js.out;
}

// The put and the get come first so that the write counter and the read_data latency have real
// operations behind them.
TEST_F(ObserveTools, MetricsAreStrictOpenMetrics) {
  RawClient a;
  ASSERT_TRUE(a.connect_tcp(d_->port()));
  RawSession s(a);
  ASSERT_EQ(0, s.init("web"));
  ASSERT_TRUE(s.put("m", "12345678"));
  std::string got;
  ASSERT_TRUE(s.get("m", got));

  RunResult r = ctl({"metrics"});
  ASSERT_EQ(0, r.status) << r.err;
  std::map<std::string, Family> fams;
  std::string error;
  ASSERT_TRUE(parse_openmetrics(r.out, &fams, &error)) << error << "\n" << r.out;
  using L = std::map<std::string, std::string>;
  EXPECT_EQ(1,
            value_of(fams, "corvane_build", "corvane_build_info", L{{"version", CORVANE_VERSION}}));
  EXPECT_EQ(
      1, value_of(fams, "corvane_cache_sessions", "corvane_cache_sessions", L{{"cache", "web"}}));
  EXPECT_EQ(
      0, value_of(fams, "corvane_cache_sessions", "corvane_cache_sessions", L{{"cache", "cold"}}));
  EXPECT_EQ(1, value_of(fams, "corvane_cache", "corvane_cache_info",
                        L{{"cache", "cold"}, {"state", "inactive"}, {"sync_type", "disk"}}));
  // A lower bound only, because other tests on the shared daemon may have written to web before.
  EXPECT_LE(
      1, value_of(fams, "corvane_cache_writes", "corvane_cache_writes_total", L{{"cache", "web"}}));
  // The configured size is reported for the inactive cache as well.
  EXPECT_EQ(4194304, value_of(fams, "corvane_cache_disk_size_bytes",
                              "corvane_cache_disk_size_bytes", L{{"cache", "cold"}}));
  EXPECT_EQ("bytes", fams["corvane_cache_memory_used_bytes"].unit);
  EXPECT_EQ("counter", fams["corvane_connections_served"].type);
  EXPECT_EQ("bytes", fams["corvane_resident_memory_bytes"].unit);
  // More than 1 MiB (1 << 20 bytes), a loose floor that still catches a zero or a figure given in
  // larger units.
  EXPECT_GT(value_of(fams, "corvane_resident_memory_bytes", "corvane_resident_memory_bytes", L{}),
            1 << 20);
  const Family& lat = fams["corvane_command_latency_seconds"];
  EXPECT_EQ("summary", lat.type);
  EXPECT_EQ("seconds", lat.unit);
  double p99 = value_of(fams, "corvane_command_latency_seconds", "corvane_command_latency_seconds",
                        L{{"command", "read_data"}, {"quantile", "0.99"}});
  double max = value_of(fams, "corvane_command_latency_max_seconds",
                        "corvane_command_latency_max_seconds", L{{"command", "read_data"}});
  EXPECT_GT(p99, 0);
  // Quantile and maximum come from separate families, so this checks that the two agree with each
  // other.
  EXPECT_LE(p99, max);
  EXPECT_LE(1, value_of(fams, "corvane_command_latency_seconds",
                        "corvane_command_latency_seconds_count", L{{"command", "read_data"}}));
  // Every family says what it is.
  for (const auto& [name, f] : fams) {
    EXPECT_FALSE(f.type.empty()) << name;
    EXPECT_FALSE(f.help.empty()) << name;
  }
}

TEST_F(ObserveTools, MetricsOutputReplacesTheFileAtomically) {
  TempDir dir;
  // The file exists beforehand, so the tool has to replace old content and not merely create a
  // file.
  std::string path = dir.write("corvane.prom", "old text\n");
  RunResult r = ctl({"metrics", "--output", path});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  std::string text = dir.read("corvane.prom");
  std::map<std::string, Family> fams;
  std::string error;
  EXPECT_TRUE(parse_openmetrics(text, &fams, &error)) << error;
  // Nothing but the file is left in the directory.
  RunResult ls = run_program("/bin/ls", {"-A", dir.path()});
  // -A lists dot files too, so a leftover temporary file would show whatever its name.
  EXPECT_EQ("corvane.prom\n", ls.out);
  // A directory that does not exist: nothing written, exit 1.
  RunResult bad = ctl({"metrics", "--output", dir.file("none/corvane.prom")});
  // Exit 1 is a failure at run time; wrong usage, as in the other tests, gives 2.
  EXPECT_EQ(1, bad.status);
  EXPECT_NE(std::string::npos, bad.err.find("temporary file")) << bad.err;
}

TEST_F(ObserveTools, TopThroughAPipeWritesOneLinePerRefresh) {
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = ctl({"top", "--count", "3"});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(3, count_lines(r.out,
                           "%n:%n:%n sessions=%n connections=%n opens/s=%n.%n hits/s=%n.%n "
                           "writes/s=%n.%n purges/s=%n.%n p99_us=%n"))
      << r.out;
  EXPECT_EQ(3, lines_of(r.out));
  EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << "no screen control on a pipe";
  // Refreshes a second apart.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_EQ(2, ctl({"top", "--count", "0"}).status);
}

// Runs top on a pseudo-terminal; the test reads its screen from the master side.
class PtyTop {
 public:
  explicit PtyTop(const std::string& local_name) {
    std::vector<std::string> args = {"corvanectl", "-s", local_name, "top"};
    // forkpty makes the new terminal the child's standard input, output and error, so top sees a
    // real terminal. It returns 0 in the child, and the parent keeps the master side.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> argv;
      // The pointers refer into args, which stays alive until execv replaces the process.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kCtl.c_str(), argv.data());
      // Reached only if execv fails. _exit ends the child without running the test program's exit
      // handlers a second time.
      _exit(127);
    }
  }
  ~PtyTop() {
    // Once wait_exit has reaped the child its pid may belong to another process, so it must not be
    // signalled or waited for again.
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0 && master_ >= 0; }
  // Reads the screen until it holds `needle` (counting from `from`), within 20 s.
  bool wait_for(const std::string& needle, size_t from = 0) {
    // One deadline for the whole wait, so output that trickles in without the needle can't prolong
    // it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Searches before reading, so text gathered by an earlier call counts at once.
    while (screen_.find(needle, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      // Covers the terminal's other side being closed, which Linux reports on the master as a read
      // error rather than as end of file.
      if (n <= 0) return false;
      screen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
  // The exit status within 20 s (-1000 when it did not end). The screen is drained
  // meanwhile, so that the program never blocks on its output.
  int wait_exit() {
    // Far below any negated signal number, so a timeout can't be mistaken for a death by signal.
    int status = -1000;
    bool drained = false;
    poll_until(
        [&] {
          int st = 0;
          // WNOHANG returns at once while the child runs, which leaves each round free to drain
          // the screen.
          if (waitpid(pid_, &st, WNOHANG) == pid_) {
            ended_ = true;
            // A normal exit gives its status, a death by signal the negated number: SIGKILL
            // becomes -9.
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return true;
          }
          pollfd p{master_, POLLIN, 0};
          // A zero timeout only asks whether there is something to read, so the read below doesn't
          // block the polling.
          if (!drained && poll(&p, 1, 0) > 0) {
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0)
              screen_.append(buf, static_cast<size_t>(n));
            else
              drained = true;  // the terminal's other side is closed
          }
          return false;
        },
        std::chrono::seconds(20));
    return status;
  }
  const std::string& screen() const { return screen_; }
  int master() const { return master_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  std::string screen_;
};

struct QuitKey {
  const char* what;
  const char* keys;
};

TEST_F(ObserveTools, TopOnATerminalRedrawsAndQuitsOnQOrCtrlC) {
  // Both keys must lead to exit status 0. A top simply killed by Ctrl-C would give -2, for SIGINT,
  // and fail.
  const QuitKey cases[] = {{"q", "q"}, {"Ctrl-C", "\x03"}};
  for (const QuitKey& c : cases) {
    SCOPED_TRACE(c.what);
    PtyTop top(d_->local_name());
    ASSERT_TRUE(top.started());
    ASSERT_TRUE(top.wait_for("(q quits)")) << top.screen();
    ASSERT_TRUE(top.wait_for("OPENS/s")) << top.screen();
    // The leading newline requires the name at the start of a table row.
    EXPECT_TRUE(top.wait_for("\nweb ")) << top.screen();
    EXPECT_TRUE(top.wait_for("\ncold ")) << top.screen();
    // A second screen: it refreshes.
    size_t first = top.screen().find("\x1b[H\x1b[2J");
    ASSERT_NE(std::string::npos, first);
    // Starting one past the first clear sequence means only a second one can match, and that takes
    // another redraw.
    EXPECT_TRUE(top.wait_for("\x1b[H\x1b[2J", first + 1)) << top.screen();
    // Keys are not echoed while it runs; they are again once it has ended.
    termios during{};
    // On Linux the master side reports the settings of the terminal itself, so the test sees what
    // top has set.
    ASSERT_EQ(0, tcgetattr(top.master(), &during));
    EXPECT_EQ(0u, during.c_lflag & ECHO);
    top.type(c.keys);
    EXPECT_EQ(0, top.wait_exit()) << top.screen();
    termios after{};
    // Still readable after top has ended, because the master stays open until PtyTop is destroyed.
    ASSERT_EQ(0, tcgetattr(top.master(), &after));
    EXPECT_NE(0u, after.c_lflag & ECHO) << "the terminal's settings are back";
  }
}

}  // namespace

// The tools' errors say what is wrong and what to do, run as a user runs them: against
// a real daemon, against no daemon, against a daemon that does not answer (a listener
// of the test's own that accepts and stays silent), and with two daemons on one
// machine. Also: check-config, and --json output with every kind of invalid UTF-8
// read back by Python's strict parser.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/Harness.h"
#include "support/Programs.h"

using namespace corvane;

namespace {

const std::string kCtl = std::string(CORVANE_TOOLS_DIR) + "/corvanectl";
const std::string kBench = std::string(CORVANE_TOOLS_DIR) + "/corvane-bench";
const std::string kExample = std::string(CORVANE_TOOLS_DIR) + "/example_put_get";

int lines_of(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string joined(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += a + " ";
  return line;
}

#define EXPECT_RUN(want_status, r) \
  EXPECT_EQ(want_status, (r).status) << "stdout: " << (r).out << "\nstderr: " << (r).err

// A listener that accepts every connection and never answers: a daemon that hangs.
class SilentListener {
 public:
  // TCP on 127.0.0.1 (a port the system chooses), or a local socket at path.
  explicit SilentListener(const std::string& path = "") {
    if (path.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t n = sizeof a;
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return;
      port_ = ntohs(a.sin_port);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    }
    if (::listen(fd_, 16) != 0) return;
    ok_ = true;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // the listener was shut down
        accepted_.push_back(c);
      }
    });
  }
  ~SilentListener() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
  std::vector<int> accepted_;  // the accepting thread's until it ends
};

class ToolErrors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = new TestDaemon;
    std::string caches =
        d_->memory_cache("web", true, "  datum-memory-limit = 1K\n") + d_->memory_cache("plain") +
        d_->memory_cache("tiny", false, "  datum-memory-limit = 50\n") + d_->disk_cache("disky") +
        d_->memory_cache("small", false, "  mem-size = 2K\n");
    if (!d_->start(caches)) {
      start_failure_ = "log:\n" + d_->log() + "\nstderr:\n" + d_->stderr_text();
      delete d_;
      d_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (d_ != nullptr) {
      d_->stop();
      delete d_;
      d_ = nullptr;
    }
  }
  void SetUp() override {
    ASSERT_EQ(0, access(kCtl.c_str(), X_OK)) << kCtl << " is not built";
    ASSERT_NE(nullptr, d_) << "corvaned did not start and serve; " << start_failure_;
  }
  static RunResult ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"-s", d_->local_name(), "-t", "20"});
    return run_program(kCtl, args, input);
  }

  static TestDaemon* d_;
  static std::string start_failure_;
};
TestDaemon* ToolErrors::d_ = nullptr;
std::string ToolErrors::start_failure_;

// Each failure: its exit status and one line on standard error that says why.
TEST_F(ToolErrors, ItemFailuresSayWhy) {
  ASSERT_EQ(0, ctl({"put", "web", "there"}, "x").status);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string says;
  } cases[] = {
      // The per-item limit is exclusive: an item must be smaller than it.
      {{"put", "web", "big"},
       std::string(2000, 'b'),
       5,
       "corvanectl: cache web keeps items smaller than datum-memory-limit = 1024 bytes, in memory "
       "only (datum-disk-limit = -1 keeps none on disk); this item has 2000 bytes; any item "
       "stored before under this key is gone\n"},
      {{"put", "web", "edge"}, std::string(1024, 'e'), 5, "this item has 1024 bytes"},
      {{"put", "disky", "huge"},
       std::string(1 << 20, 'h'),
       5,
       "corvanectl: cache disky keeps items smaller than datum-memory-limit = 1024 bytes in memory "
       "or smaller than datum-disk-limit = 1048576 bytes on disk; this item has 1048576 bytes"},
      {{"put", "small", "wide"},
       std::string(3000, 'w'),
       5,
       "corvanectl: cache small has no room for 3000 bytes within mem-size = 2048 and fs-size = 0 "
       "bytes, even after purging older items"},
      {{"del-dep", "web", "there", "nosuchrecord"},
       "",
       4,
       "corvanectl: item there does not depend on record nosuchrecord\n"},
      {{"del-dep", "web", "missing", "rec"}, "", 4, "corvanectl: no item missing in cache web\n"},
      {{"invalidate", "web", "nobody"},
       "",
       4,
       "corvanectl: no item of cache web depends on record nobody\n"},
      {{"dependents", "web", "nobody"},
       "",
       4,
       "corvanectl: no item of cache web depends on record nobody\n"},
      {{"get", "nosuch", "k"}, "", 4, "corvanectl: no such cache: nosuch\n"},
      {{"--jsn", "list", "web"},
       "",
       2,
       "corvanectl: unknown option --jsn (corvanectl --help lists them)\n"},
  };
  for (const Case& c : cases) {
    RunResult r = ctl(c.args, c.input);
    EXPECT_EQ(c.status, r.status) << joined(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << joined(c.args) << "\n" << r.err;
    EXPECT_EQ(1, lines_of(r.err)) << joined(c.args) << "\n" << r.err;
  }
  // Below the limit the item is kept; an existing dependency is removed as before.
  EXPECT_RUN(0, ctl({"put", "web", "below"}, std::string(1023, 'l')));
  EXPECT_RUN(0, ctl({"add-dep", "web", "there", "rec"}));
  EXPECT_RUN(0, ctl({"del-dep", "web", "there", "rec"}));
  EXPECT_RUN(4, ctl({"del-dep", "web", "there", "rec"}));
}

// The daemon's own line for a refused item names the size, the setting and its value.
TEST(ToolErrorsDaemon, RefusedItemIsLoggedWithItsLimits) {
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("web", false, "  datum-memory-limit = 1K\n"))) << d.log();
  RunResult r =
      run_program(kCtl, {"-s", d.local_name(), "put", "web", "big"}, std::string(2000, 'b'));
  EXPECT_RUN(5, r);
  EXPECT_TRUE(
      d.wait_log("key(big) refused: 2000 bytes is not smaller than datum-memory-limit "
                 "(1024) nor datum-disk-limit (-1)\n"))
      << d.log();
  // This machine's name, when it does not resolve, is one notice, not a failure line.
  std::string log = d.stderr_text() + d.log();
  EXPECT_LE(count_of(log, "gethostbyname"), 1) << log;
  EXPECT_EQ(count_of(log, "Cannot gethostbyname"), count_of(log, "Notice: this machine's name"))
      << log;
  EXPECT_EQ(0, d.stop());
}

TEST_F(ToolErrors, ListHasAHeaderAndTraceShowsTheFlags) {
  ASSERT_EQ(0, ctl({"put", "plain", "k"}, "v").status);
  RunResult list = ctl({"list", "plain"});
  EXPECT_RUN(0, list);
  EXPECT_EQ(0u, list.out.find("KEY ")) << list.out;
  EXPECT_NE(list.out.find("SIZE  LAST OPENED"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\nk "), std::string::npos) << list.out;

  RunResult trace = ctl({"trace"});
  EXPECT_RUN(0, trace);
  EXPECT_NE(trace.out.find("D_GENERAL"), std::string::npos) << trace.out;
  EXPECT_EQ(trace.out.find("D_READ"), std::string::npos) << trace.out;
  EXPECT_RUN(0, ctl({"trace", "--set", "D_READ"}));
  trace = ctl({"--json", "trace"});
  EXPECT_NE(trace.out.find("\"D_READ\""), std::string::npos) << trace.out;
  EXPECT_RUN(0, ctl({"trace", "--clear", "D_READ"}));
  trace = ctl({"trace"});
  EXPECT_EQ(trace.out.find("D_READ"), std::string::npos) << trace.out;
}

TEST_F(ToolErrors, ExampleAndBenchSayWhy) {
  ASSERT_EQ(0, access(kExample.c_str(), X_OK)) << kExample << " is not built";
  std::string port = std::to_string(d_->port());
  RunResult example = run_program(kExample, {"127.0.0.1", port, "nosuch"});
  EXPECT_RUN(1, example);
  EXPECT_EQ("example_put_get: no such cache \"nosuch\"\n", example.err);
  EXPECT_RUN(0, run_program(kExample, {"127.0.0.1", port, "plain"}));

  // The default cache is not in every configuration: the error says what to do.
  RunResult bench = run_program(kBench, {"-p", port, "-o", "1", "--no-floor"});
  EXPECT_RUN(3, bench);
  EXPECT_NE(bench.err.find("corvane-bench: no such cache bench; use -c"), std::string::npos)
      << bench.err;
  // A put the cache refuses says why.
  bench = run_program(kBench,
                      {"-p", port, "-c", "tiny", "-v", "100", "-k", "5", "-o", "10", "--no-floor"});
  EXPECT_RUN(1, bench);
  EXPECT_NE(bench.err.find("preloading 5 keys failed: a put of key-0 failed: the cache refused "
                           "the item"),
            std::string::npos)
      << bench.err;
}

// No daemon where the options point: one line naming the endpoint, and a hint.
TEST(ToolErrorsNoDaemon, CannotConnectIsOneLineWithTheEndpoint) {
  ASSERT_EQ(0, access(kCtl.c_str(), X_OK)) << kCtl << " is not built";
  TempDir dir;
  ReservedPort nobody;  // connections to it are refused
  ASSERT_GT(nobody.port(), 0);
  std::string port = std::to_string(nobody.port());
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-s", dir.file("no.sock"), "query", "web"},
       "corvanectl: cannot connect to corvaned at the local socket " + dir.file("no.sock") +
           ": No such file or directory (is corvaned running? scripts/run.sh starts it)\n"},
      {{"-s", dir.file("no.sock"), "get", "web", "k"},
       "corvanectl: cannot connect to corvaned at the local socket " + dir.file("no.sock") +
           ": No such file or directory (is corvaned running? scripts/run.sh starts it)\n"},
      {{"-H", "127.0.0.1", "-p", port, "query", "web"},
       "corvanectl: cannot connect to corvaned at 127.0.0.1:" + port +
           ": Connection refused (is corvaned running? scripts/run.sh starts it)\n"},
      {{"-H", "localhost", "-p", port, "get", "web", "k"},
       "corvanectl: cannot connect to corvaned at 127.0.0.1:" + port +
           ": Connection refused (is corvaned running? scripts/run.sh starts it)\n"},
      {{"-H", "no-such-host.invalid", "query", "web"},
       "corvanectl: cannot connect to corvaned at no-such-host.invalid:7175: the host name "
       "no-such-host.invalid does not resolve\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_program(kCtl, c.args);
    EXPECT_EQ(3, r.status) << joined(c.args) << r.err;
    EXPECT_EQ(c.line, r.err) << joined(c.args);
  }
}

// A daemon that accepts and never answers is reported as not answering after the
// time-out, whatever the command.
TEST(ToolErrorsNoDaemon, SilentDaemonIsNotAnswering) {
  ASSERT_EQ(0, access(kCtl.c_str(), X_OK)) << kCtl << " is not built";
  TempDir dir;
  SilentListener tcp;
  SilentListener local(dir.file("silent.sock"));
  ASSERT_TRUE(tcp.ok());
  ASSERT_TRUE(local.ok());
  std::string port = std::to_string(tcp.port());
  const std::vector<std::string> where[] = {{"-H", "127.0.0.1", "-p", port},
                                            {"-s", dir.file("silent.sock")}};
  const std::string says[] = {
      "corvanectl: corvaned at 127.0.0.1:" + port,
      "corvanectl: corvaned at the local socket " + dir.file("silent.sock")};
  const std::vector<std::string> commands[] = {
      {"query", "web"}, {"get", "web", "k"}, {"trace"}, {"shutdown"}, {"statistics", "web", "off"}};
  for (int w = 0; w < 2; ++w) {
    for (const std::vector<std::string>& command : commands) {
      std::vector<std::string> args = where[w];
      args.insert(args.end(), {"-t", "1"});
      args.insert(args.end(), command.begin(), command.end());
      RunResult r = run_program(kCtl, args);
      EXPECT_EQ(1, r.status) << joined(args) << r.err;
      EXPECT_EQ(says[w] +
                    " did not answer within 1 second (is it busy or hung? -t SECONDS "
                    "waits longer)\n",
                r.err)
          << joined(args);
    }
  }
}

// With a port and no socket name, localhost means TCP to 127.0.0.1 on that port: each
// of two daemons is reached by its own port.
TEST(ToolErrorsNoDaemon, LocalhostWithAPortGoesOverTcp) {
  TestDaemon a, b;
  ASSERT_TRUE(a.start(a.memory_cache("alpha"))) << a.log();
  ASSERT_TRUE(b.start(b.memory_cache("beta"))) << b.log();
  for (const char* host : {"localhost", ""}) {
    for (TestDaemon* d : {&a, &b}) {
      std::vector<std::string> args = {"-p", std::to_string(d->port()), "query"};
      if (*host != '\0') args.insert(args.begin(), {"-H", host});
      bool isA = d == &a;
      std::vector<std::string> mine = args, other = args;
      mine.push_back(isA ? "alpha" : "beta");
      other.push_back(isA ? "beta" : "alpha");
      EXPECT_RUN(0, run_program(kCtl, mine));
      EXPECT_RUN(4, run_program(kCtl, other));
    }
  }
  RunResult help = run_program(kCtl, {"--help"});
  EXPECT_NE(help.out.find("With -p and no -s, localhost (and\n"), std::string::npos) << help.out;
  EXPECT_EQ(0, a.stop());
  EXPECT_EQ(0, b.stop());
}

// check-config: the daemon's parser and settings, no daemon.
TEST(ToolErrorsNoDaemon, CheckConfig) {
  TempDir dir;
  std::string root = dir.make_dir("memory");
  std::string good = dir.write("good.conf", "cache-manager {\n  home = " + dir.path() +
                                                "\n  port = 9123\n}\nmemory {\n  root = memory\n"
                                                "  mem-size = 16MB\n}\nghost {\n  root = " +
                                                dir.file("no-such-dir") + "\n}\n");
  RunResult r = run_program(kCtl, {"check-config", good});
  EXPECT_RUN(0, r);
  EXPECT_EQ(0u, r.out.find("cache-manager {\n\tport = 9123\n\thome = " + dir.path() + "\n"))
      << r.out;
  EXPECT_NE(r.out.find("memory {\n\troot = " + root + "\n\tmem-size = 16777216\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ghost {\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("corvanectl: note: cache ghost: root " + dir.file("no-such-dir") +
                       ": No such file or directory (create it: mkdir -p " +
                       dir.file("no-such-dir") + "); the daemon would not start this cache\n"),
            std::string::npos)
      << r.err;

  struct Broken {
    std::string text;
    std::string says;
  } broken[] = {
      {"cache-manager {\n}\nmemory {\n  mem-size = 16 MB\n}\n",
       ": syntax error on line 4\n  line 4: found \"MB\", expected the end of the line; the unit "
       "goes right after the number: 16MB\n"},
      {"cache-manager {\n  prot = 7190\n}\n",
       ": syntax error on line 2\n  line 2: found \"prot\", expected a keyword or \"}\"; did you "
       "mean \"port\"?\n"},
      {"cache-manager {\n}\nweb {\n}\nweb {\n}\nweb {\n  hashing = true\n}\n",
       ": Duplicate cache web. Not allowed. on line 6\n  line 6: cache web is defined twice: the "
       "second stanza is ignored, the first (line 3) is used\n  syntax error on line 8\n"},
  };
  for (const Broken& b : broken) {
    std::string path = dir.write("broken.conf", b.text);
    r = run_program(kCtl, {"check-config", path});
    EXPECT_RUN(1, r);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("corvanectl: " + path + b.says), std::string::npos) << r.err;
  }
  // Characters a value state drops are said, and nothing is echoed on standard output.
  std::string dropped = dir.write("dropped.conf", "cache-manager {\n}\nweb {\n  root = 10M\n}\n");
  r = run_program(kCtl, {"--json", "check-config", dropped});
  EXPECT_RUN(0, r);
  EXPECT_EQ(0u, r.out.find("{\"file\":"));
  EXPECT_NE(r.out.find("\"warnings\":[\"line 4: \\\"10\\\" before the path \\\"M\\\" is not part "
                       "of it and was dropped\"]"),
            std::string::npos)
      << r.out;
  r = run_program(kCtl, {"check-config", dir.file("missing.conf")});
  EXPECT_RUN(1, r);
  EXPECT_NE(r.err.find("Cannot open config file " + dir.file("missing.conf") +
                       ": No such file or directory"),
            std::string::npos)
      << r.err;
}

// The default configuration passes the check.
TEST(ToolErrorsNoDaemon, DefaultConfigurationChecks) {
  TempDir dir;
  std::string text = read_file(std::string(CORVANE_SOURCE_DIR) + "/etc/corvane.conf");
  ASSERT_FALSE(text.empty());
  for (size_t at; (at = text.find("@RUN@")) != std::string::npos;) text.replace(at, 5, dir.path());
  dir.make_dir("memory");
  dir.make_dir("disk");
  RunResult r = run_program(kCtl, {"check-config", dir.write("corvane.conf", text)});
  EXPECT_RUN(0, r);
  EXPECT_EQ("", r.err);
  EXPECT_NE(r.out.find("memory {\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("disk {\n"), std::string::npos) << r.out;
}

// Every kind of invalid UTF-8 in keys, values and record names: the output is strict
// JSON (Python's json.loads, on text decoded as strict UTF-8) and gives the bytes
// back, as a string when they are UTF-8 and as base64 in a "..._base64" field (or a
// {"base64": ...} element) when not.
TEST_F(ToolErrors, JsonIsStrictAndGivesTheBytesBack) {
  struct Kind {
    std::string bytes;
    bool utf8;
  } kinds[] = {
      {"\x80", false},              // a lone continuation byte
      {"\xE9", false},              // Latin-1 e acute
      {"caf\xC3", false},           // a sequence cut short
      {"\xC3(", false},             // a lead byte without its continuation
      {"\xC0\xAF", false},          // overlong '/', two bytes
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},  // overlong, four bytes
      {"\xED\xA0\x80", false},      // a high surrogate
      {"\xED\xBF\xBF", false},      // a low surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},  // a lead byte no code point has
      {"\xFF", false},
      {"caf\xC3\xA9", true},       // U+00E9
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last code point
      {"\xEF\xBF\xBF", true},      // U+FFFF
      {"\x7F\x01", true},          // control characters, escaped in the string
  };
  // Every output is one line of JSON. python3 reads them all from its standard input
  // as strict UTF-8 text, parses each strictly and prints, for each document, the
  // fields it finds with their bytes in hex, then a line "=".
  TempDir dir;
  std::string script = dir.write("check.py", R"(
import base64, json, sys
def walk(v, name):
    if isinstance(v, dict):
        if list(v.keys()) == ['base64']:
            print(name, 'b64', base64.b64decode(v['base64'], validate=True).hex())
            return
        for k, x in v.items():
            if k.endswith('_base64'):
                print(k[:-7], 'b64', base64.b64decode(x, validate=True).hex())
            else:
                walk(x, k)
    elif isinstance(v, list):
        for x in v:
            walk(x, name)
    elif isinstance(v, str):
        print(name, 'str', v.encode('utf-8', errors='strict').hex())
for line in sys.stdin.buffer.read().decode('utf-8', errors='strict').split('\n'):
    if line:
        walk(json.loads(line), '')
        print('=')
)");
  auto hex = [](const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  };
  // The outputs to check, and for each the lines its fields must give.
  struct Expect {
    std::string what;
    std::vector<std::string> fields;
  };
  std::vector<Expect> expects;
  std::string documents;
  auto check = [&](const RunResult& r, std::string what, std::vector<std::string> fields) {
    EXPECT_EQ(1, lines_of(r.out)) << what << ": " << r.out;
    documents += r.out;
    expects.push_back({std::move(what), std::move(fields)});
  };
  for (const Kind& kind : kinds) {
    const std::string& k = kind.bytes;
    std::string key = "k" + k, value = "v" + k, record = "r" + k;
    std::string form = kind.utf8 ? " str " : " b64 ";
    ASSERT_EQ(0, ctl({"put", "web", key}, value).status) << hex(k);
    ASSERT_EQ(0, ctl({"add-dep", "web", key, record}).status) << hex(k);
    check(ctl({"--json", "get", "web", key}), "get " + hex(k),
          {"key" + form + hex(key), "value" + form + hex(value)});
    check(ctl({"--json", "info", "web", key}), "info " + hex(k),
          {"key" + form + hex(key), "dependencies" + form + hex(record)});
    check(ctl({"--json", "dependents", "web", record}), "dependents " + hex(k),
          {"record" + form + hex(record), "dependents" + form + hex(key)});
    // A failure's message shows the bytes escaped and stays strict JSON.
    RunResult missing = ctl({"--json", "get", "web", "missing" + k});
    EXPECT_EQ(4, missing.status) << hex(k);
    check(missing, "error " + hex(k), {"error str "});
    ASSERT_EQ(0, ctl({"purge", "web", key}).status) << hex(k);
  }
  // A value with a zero byte is UTF-8 and comes back as a string; a lone E9 and a
  // real e acute no longer print the same.
  ASSERT_EQ(0, ctl({"put", "web", "zero"}, std::string("a\0b", 3)).status);
  check(ctl({"--json", "get", "web", "zero"}), "zero", {"value str 610062"});
  ASSERT_EQ(0, ctl({"put", "web", "latin"}, "\xE9").status);
  ASSERT_EQ(0, ctl({"put", "web", "utf8"}, "\xC3\xA9").status);
  EXPECT_EQ(
      "{\"cache\":\"web\",\"key\":\"latin\",\"size\":1,\"expired\":false,"
      "\"value_base64\":\"6Q==\"}\n",
      ctl({"--json", "get", "web", "latin"}).out);
  EXPECT_EQ(
      "{\"cache\":\"web\",\"key\":\"utf8\",\"size\":2,\"expired\":false,"
      "\"value\":\"\xC3\xA9\"}\n",
      ctl({"--json", "get", "web", "utf8"}).out);
  check(ctl({"--json", "list", "web"}), "list", {"key str " + hex("latin")});

  RunResult p = run_program("/usr/bin/env", {"python3", script}, documents);
  ASSERT_EQ(0, p.status) << "not strict JSON:\n" << documents << "\n" << p.err;
  std::vector<std::string> parsed;  // python's lines per document
  for (size_t at = 0, start = 0; (at = p.out.find("=\n", start)) != std::string::npos;
       start = at + 2) {
    parsed.push_back(p.out.substr(start, at - start));
  }
  ASSERT_EQ(expects.size(), parsed.size()) << p.out;
  for (size_t i = 0; i < expects.size(); ++i) {
    for (const std::string& field : expects[i].fields)
      EXPECT_NE(parsed[i].find(field), std::string::npos) << expects[i].what << ":\n" << parsed[i];
  }
}

}  // namespace

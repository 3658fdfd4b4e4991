// corvanectl top: the daemon at a glance, once a second.
//
// On a terminal: a screen redrawn every second with, per cache, its sessions and
// the rates of opens, hits (opens for reading that found the item), writes and
// purges over the last second, and below, per command kind, the p99 and largest
// latency; q (or Ctrl-C) quits and the terminal gets its settings back. Anywhere
// else (a pipe, a file): one line per second with the totals over every cache.
// --count N stops after N refreshes. Rates start with the second refresh; the
// first shows the status alone.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CtlCommands.h"
#include "CtlStatus.h"

namespace corvane {

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// The terminal's settings, raw (no echo, one key at a time, Ctrl-C still a signal)
// while an object lives.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

struct CacheCounts {
  long long opens = 0, hits = 0, writes = 0, purges = 0;
};

CacheCounts counts_of(const CacheStatusSection& c) {
  auto n = [&c](const char* f) { return CacheStatusNumberOf(&c, f, 0); };
  CacheCounts k;
  k.opens = n("read_opens") + n("write_opens") + n("query_write_opens");
  k.hits = n("read_hits");
  k.writes = n("writes");
  k.purges = n("purges");
  return k;
}

// Per second, from the previous refresh (a counter reset shows as 0, not negative).
double rate(long long now, long long before, double seconds) {
  if (seconds <= 0 || now < before) return 0;
  return static_cast<double>(now - before) / seconds;
}

std::string clock_now() {
  time_t t = time(nullptr);
  struct tm tm {};
  char b[16] = "";
  if (localtime_r(&t, &tm) != nullptr) std::strftime(b, sizeof b, "%H:%M:%S", &tm);
  return b;
}

std::string fixed(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

class Top {
 public:
  explicit Top(bool screen) : screen_(screen) {}

  void show(const CacheDaemonStatus& st, double seconds) {
    std::map<std::string, CacheCounts> now;
    for (int i = 0; i < st.cacheCount; ++i)
      now[CacheStatusTextOf(&st.caches[i], "name", "")] = counts_of(st.caches[i]);
    if (screen_)
      draw(st, now, seconds);
    else
      line(st, now, seconds);
    std::fflush(stdout);
    before_ = now;
    first_ = false;
  }

 private:
  double r(const std::string& cache, long long CacheCounts::*field,
           const std::map<std::string, CacheCounts>& now, double seconds) const {
    auto b = before_.find(cache);
    auto n = now.find(cache);
    if (first_ || b == before_.end() || n == now.end()) return 0;
    return rate(n->second.*field, b->second.*field, seconds);
  }

  void draw(const CacheDaemonStatus& st, const std::map<std::string, CacheCounts>& now,
            double seconds) {
    const CacheStatusSection& d = st.daemon;
    std::string out = "\x1b[H\x1b[2J";
    char head[256];
    std::snprintf(head, sizeof head,
                  "corvaned %s  pid %lld  %s  connections %lld  sessions %lld   (q quits)\r\n\r\n",
                  json_printable(CacheStatusTextOf(&d, "version", "")).c_str(),
                  CacheStatusNumberOf(&d, "pid", 0), clock_now().c_str(),
                  CacheStatusNumberOf(&d, "connections_open", 0),
                  CacheStatusNumberOf(&d, "sessions", 0));
    out += head;
    char row[512];
    std::snprintf(row, sizeof row, "%-20s %-9s %8s %9s %9s %9s %9s\r\n", "CACHE", "STATE",
                  "SESSIONS", "OPENS/s", "HITS/s", "WRITES/s", "PURGES/s");
    out += row;
    for (int i = 0; i < st.cacheCount; ++i) {
      const CacheStatusSection& c = st.caches[i];
      std::string name = CacheStatusTextOf(&c, "name", "");
      std::snprintf(row, sizeof row, "%-20s %-9s %8lld %9s %9s %9s %9s\r\n",
                    json_printable(name).c_str(), CacheStatusTextOf(&c, "state", "-"),
                    CacheStatusNumberOf(&c, "sessions", 0),
                    fixed(r(name, &CacheCounts::opens, now, seconds)).c_str(),
                    fixed(r(name, &CacheCounts::hits, now, seconds)).c_str(),
                    fixed(r(name, &CacheCounts::writes, now, seconds)).c_str(),
                    fixed(r(name, &CacheCounts::purges, now, seconds)).c_str());
      out += row;
    }
    std::snprintf(row, sizeof row, "\r\n%-20s %10s %10s %10s\r\n", "COMMAND", "COUNT", "P99",
                  "MAX");
    out += row;
    for (int i = 0; i < st.latencyCount; ++i) {
      const CacheStatusSection& l = st.latency[i];
      if (CacheStatusNumberOf(&l, "count", 0) == 0) continue;
      std::snprintf(row, sizeof row, "%-20s %10lld %10s %10s\r\n",
                    CacheStatusTextOf(&l, "command", "-"), CacheStatusNumberOf(&l, "count", 0),
                    format_us(CacheStatusNumberOf(&l, "p99_us", 0)).c_str(),
                    format_us(CacheStatusNumberOf(&l, "max_us", 0)).c_str());
      out += row;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }

  void line(const CacheDaemonStatus& st, const std::map<std::string, CacheCounts>& now,
            double seconds) {
    double opens = 0, hits = 0, writes = 0, purges = 0;
    for (const auto& [name, counts] : now) {
      (void)counts;
      opens += r(name, &CacheCounts::opens, now, seconds);
      hits += r(name, &CacheCounts::hits, now, seconds);
      writes += r(name, &CacheCounts::writes, now, seconds);
      purges += r(name, &CacheCounts::purges, now, seconds);
    }
    long long p99 = 0;
    for (int i = 0; i < st.latencyCount; ++i) {
      long long v = CacheStatusNumberOf(&st.latency[i], "p99_us", 0);
      if (v > p99) p99 = v;
    }
    std::printf(
        "%s sessions=%lld connections=%lld opens/s=%s hits/s=%s writes/s=%s purges/s=%s "
        "p99_us=%lld\n",
        clock_now().c_str(), CacheStatusNumberOf(&st.daemon, "sessions", 0),
        CacheStatusNumberOf(&st.daemon, "connections_open", 0), fixed(opens).c_str(),
        fixed(hits).c_str(), fixed(writes).c_str(), fixed(purges).c_str(), p99);
  }

  bool screen_;
  bool first_ = true;
  std::map<std::string, CacheCounts> before_;
};

// Waits until `until`, reading keys when there are (keys): true when q was typed or
// a stop signal came. Once the input ends, only the clock and the signals count.
bool wait_for_quit(std::chrono::steady_clock::time_point until, bool keys) {
  for (;;) {
    if (g_stop != 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int n = poll(&p, keys ? 1 : 0, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (p.revents & (POLLIN | POLLHUP)) != 0) {
      char c = 0;
      ssize_t got = read(STDIN_FILENO, &c, 1);
      if (got == 1 && (c == 'q' || c == 'Q')) return true;
      if (got == 0) keys = false;  // no more keys: only the clock and the signals
    }
  }
}

}  // namespace

int cmd_top(Ctl& ctl, Args& args) {
  std::string count_text;
  long long count = 0;
  if (args.option("--count", count_text) && !parse_int(count_text, 1, 1000000000, &count))
    return args.usage_error("--count needs a number from 1");
  if (!args.done()) return args.usage_error();
  bool screen = isatty(STDOUT_FILENO) == 1 && !ctl.options().json;
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  bool keys = isatty(STDIN_FILENO) == 1;
  std::unique_ptr<RawTerminal> raw;
  if (screen && keys) raw = std::make_unique<RawTerminal>(STDIN_FILENO);
  Top top(screen);
  int status = ExitOk;
  auto tick = std::chrono::steady_clock::now();
  auto last = tick;
  for (long long n = 0; count == 0 || n < count; ++n) {
    CacheDaemonStatus* st = fetch_status(ctl, false, &status);
    if (st == nullptr) break;
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    top.show(*st, seconds);
    CacheFreeDaemonStatus(st);
    if (count != 0 && n + 1 >= count) break;
    tick += std::chrono::seconds(1);
    if (wait_for_quit(tick, keys)) break;
  }
  raw.reset();
  if (screen) std::printf("\n");
  std::fflush(stdout);
  return status;
}

}  // namespace corvane

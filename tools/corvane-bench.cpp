// corvane-bench: a load generator for a corvaned cache manager.
//
// N connections, each bound to the cache on a thread of its own, run a mix of gets
// and puts (and optionally invalidations) over a key space for a duration or an
// operation count; a progress line goes to standard error every second, and the
// final report gives operations and round trips per second and latency percentiles.
// In the same run the machine's floor is measured (a 4-byte ping-pong over loopback
// with as many connections and threads, BenchFloor.h) and the round trips per
// second are given as a fraction of it. In the standard exchange a get that finds
// its item takes 3 round trips (open, read, close), one that misses 1, a put 4
// (open, write request, the data with its acknowledgement, close); with the
// one-round-trip commands (--exchange one-call) a get and a put take 1 each; an
// invalidation takes 1. --load stores every key once, the keys split between the
// connections, and reports the time that took.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchFloor.h"
#include "Histogram.h"
#include "Json.h"
#include "corvane/corvane.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 7175;
  std::string socket;
  std::string cache = "bench";
  int connections = 1;
  double duration = 10;
  long long ops = 0;  // total operations; 0: run for the duration
  int keys = 10000;
  int value_size = 100;
  int get_pct = 90;
  int invalidate_pct = 0;
  int timeout = 30;
  bool preload = true;
  bool floor = true;
  double floor_seconds = -1;  // -1: as long as the run (at most 5 s)
  bool json = false;
  bool quiet = false;
  std::string exchange = "auto";  // auto, standard or one-call
  bool oneCall = false;           // the exchange in use (decided once connected)
  bool load = false;              // store every key once, split between the connections
  std::string floor_cpus;         // CPUs of the floor's echo server (empty: any)
};

// The first three values index the per-kind arrays and kKindNames; Kinds is their size and has to
// stay last.
enum OpKind { Get = 0, Put = 1, Invalidate = 2, Kinds = 3 };
const char* const kKindNames[Kinds] = {"get", "put", "invalidate"};

// One thread's state and results. The alignment keeps neighbours in the vector off a shared
// 64-byte cache line, so the threads don't slow each other down by counting. Apart from done, the
// result fields are plain and may be read by main only after the join.
struct alignas(64) Worker {
  CacheHandle* handle = nullptr;
  std::atomic<uint64_t> done{0};  // operations finished (read by the progress line)
  uint64_t ops[Kinds] = {};
  uint64_t misses = 0;
  uint64_t errors = 0;
  uint64_t round_trips = 0;
  Histogram latency[Kinds];
  Histogram all;
  std::string error;
};

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: corvane-bench [options]\n\n"
               "  -H, --host HOST         cache manager host (default 127.0.0.1: TCP; localhost\n"
               "                          uses the local socket)\n"
               "  -p, --port PORT         TCP port (default 7175)\n"
               "  -s, --socket NAME       local socket name (default the daemon's)\n"
               "  -c, --cache NAME        cache to load (default bench)\n"
               "  -n, --connections N     connections, one thread each (default 1)\n"
               "  -d, --duration SECS     run time (default 10)\n"
               "  -o, --ops COUNT         run COUNT operations in all instead of a duration\n"
               "  -k, --keys N            key space (default 10000)\n"
               "  -v, --value-size BYTES  item size for puts (default 100)\n"
               "  -r, --get-ratio PCT     share of gets in percent (default 90; the rest puts)\n"
               "  -i, --invalidate-ratio PCT  share of invalidations (default 0; the cache must\n"
               "                          keep dependencies: every put then also ties its item\n"
               "                          to one of 100 records, one round trip more)\n"
               "  -t, --timeout SECS      longest wait for a reply (default 30)\n"
               "      --no-preload        do not store every key before the run\n"
               "      --no-floor          skip the ping-pong floor\n"
               "      --floor-duration S  ping-pong time (default the run's, at most 5 s)\n"
               "      --floor-cpus LIST   bind the ping-pong's echo server to these CPUs (those\n"
               "                          of the daemon, e.g. 0-5)\n"
               "  -x, --exchange KIND     standard (open/read or write/close), one-call (one\n"
               "                          request per get or put) or auto (one-call when the\n"
               "                          daemon offers it; the default)\n"
               "      --load              store every key once (-k keys, split between the\n"
               "                          connections), then report; no preload, no gets\n"
               "  -q, --quiet             no progress lines\n"
               "      --json             final report as JSON on standard output\n"
               "  -h, --help\n"
               "      --version           the program's name and version\n\n"
               "Exit status: 0 done, 1 operations failed, 2 usage, 3 cannot connect or bind.\n");
}

// Accepts text only if all of it is a number in range, so "10s" fails. The negated comparison also
// turns away NaN, which compares false with everything. *out is left alone on failure.
bool number(const char* text, double lo, double hi, double* out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// Parses argv into o; returns -1 to go on, else the exit status.
int parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](double lo, double hi, double* v) {
      if (i + 1 >= argc || !number(argv[i + 1], lo, hi, v)) {
        std::fprintf(stderr, "corvane-bench: %s needs a number from %g to %g\n", a.c_str(), lo, hi);
        return false;
      }
      ++i;
      return true;
    };
    auto text = [&](std::string* v) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "corvane-bench: %s needs a value\n", a.c_str());
        return false;
      }
      *v = argv[++i];
      return true;
    };
    double v = 0;
    bool ok = true;
    if (a == "-h" || a == "--help") return usage(stdout), 0;
    // Only the long form: -v is the value size.
    else if (a == "--version")
      return std::printf("corvane-bench %s\n", CORVANE_VERSION), 0;
    else if (a == "-H" || a == "--host")
      ok = text(&o.host);
    else if (a == "-s" || a == "--socket")
      ok = text(&o.socket);
    else if (a == "-c" || a == "--cache")
      ok = text(&o.cache);
    else if (a == "-p" || a == "--port")
      ok = need(1, 65535, &v), o.port = static_cast<int>(v);
    else if (a == "-n" || a == "--connections")
      ok = need(1, 4096, &v), o.connections = static_cast<int>(v);
    else if (a == "-d" || a == "--duration")
      ok = need(0.01, 86400, &v), o.duration = v;
    else if (a == "-o" || a == "--ops")
      ok = need(1, 1e12, &v), o.ops = static_cast<long long>(v);
    else if (a == "-k" || a == "--keys")
      ok = need(1, 1e8, &v), o.keys = static_cast<int>(v);
    else if (a == "-v" || a == "--value-size")
      ok = need(0, 64 << 20, &v), o.value_size = static_cast<int>(v);
    else if (a == "-r" || a == "--get-ratio")
      ok = need(0, 100, &v), o.get_pct = static_cast<int>(v);
    else if (a == "-i" || a == "--invalidate-ratio")
      ok = need(0, 100, &v), o.invalidate_pct = static_cast<int>(v);
    else if (a == "-t" || a == "--timeout")
      ok = need(0, 86400, &v), o.timeout = static_cast<int>(v);
    else if (a == "--floor-duration")
      ok = need(0.01, 3600, &v), o.floor_seconds = v;
    else if (a == "--floor-cpus")
      ok = text(&o.floor_cpus);
    else if (a == "-x" || a == "--exchange") {
      ok = text(&o.exchange);
      if (ok && o.exchange != "auto" && o.exchange != "standard" && o.exchange != "one-call") {
        std::fprintf(stderr, "corvane-bench: --exchange is standard, one-call or auto\n");
        return 2;
      }
    } else if (a == "--load")
      o.load = true;
    else if (a == "--no-preload")
      o.preload = false;
    else if (a == "--no-floor")
      o.floor = false;
    else if (a == "-q" || a == "--quiet")
      o.quiet = true;
    else if (a == "--json")
      o.json = true;
    else {
      std::fprintf(stderr, "corvane-bench: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
    if (!ok) return 2;
  }
  if (o.get_pct + o.invalidate_pct > 100) {
    std::fprintf(stderr, "corvane-bench: --get-ratio and --invalidate-ratio add up to over 100\n");
    return 2;
  }
  return -1;
}

// A connection bound to the cache, or null after saying why on standard error (the
// library tells a connection that cannot be made, this the bind that fails).
CacheHandle* connect(const Options& o) {
  CacheHandle* connection = CacheConnect(o.host.c_str(), o.port,
                                         o.socket.empty() ? nullptr : o.socket.c_str(), o.timeout);
  if (connection == nullptr) return nullptr;
  CacheHandle* h = CacheSwitch(connection, o.cache.c_str());
  if (h != nullptr) return h;
  if (errno == 2) {
    std::fprintf(stderr,
                 "corvane-bench: no such cache %s; use -c (the default configuration "
                 "has memory and disk)\n",
                 o.cache.c_str());
  } else if (errno == 19) {
    std::fprintf(stderr, "corvane-bench: cache %s is inactive\n", o.cache.c_str());
  }
  return nullptr;
}

// Why an open for writing gave result r (not CacheFound).
std::string open_refusal(int r) {
  if (r == CacheNo) {
    return "the cache refused the item (not smaller than its per-item limits, or no room; "
           "the daemon's log says which)";
  }
  if (r == CacheLocked) return "the item is open in another session";
  return std::string("the open answered ") + CacheResultName(r);
}

// Key i as text in buf; its length.
int key_text(int i, char* buf) { return std::snprintf(buf, 24, "key-%d", i); }

// One operation's tokens, reused for every operation of the thread.
struct Tokens {
  std::string value;
  std::string read_buffer;
  ClientToken* put;
  ClientToken* get;
  Tokens(int size)
      : value(static_cast<size_t>(size), 'v'), read_buffer(static_cast<size_t>(size) + 1, '\0') {
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    put = CacheNewBufferToken("k", 1, value.data(), size, size);
    get = CacheNewBufferToken("k", 1, read_buffer.data(), static_cast<int>(read_buffer.size()), 0);
  }
  ~Tokens() {
    CacheFreeToken(put);
    CacheFreeToken(get);
  }
};

// The item of a put: one-call (one request) or standard (open, write, close).
bool store_item(CacheHandle* h, Tokens& t, const char* key, int n, int* rt, std::string* why,
                bool oneCall) {
  std::string name(key, static_cast<size_t>(n));
  int size = static_cast<int>(t.value.size());
  if (oneCall) {
    *rt = 1;
    int stored = 0;
    int r = CachePut(h, key, n, t.value.data(), size, CacheWO, &stored);
    if (r == CacheFound && stored == size) return true;
    *why = "a put of " + name +
           " failed: " + (r == CacheNA ? std::string("the exchange broke") : open_refusal(r));
    return false;
  }
  ClientToken* tok = t.put;
  tok->setKey(key, n);
  tok->length = size;
  tok->result = CacheNo;
  *rt = 4;
  if (int r = CacheOpen(tok, h, CacheWO); r != CacheFound) {
    *why = "a put of " + name + " failed: " + open_refusal(r);
    return false;
  }
  int stored = CacheWrite(tok);
  int err = errno;
  CacheCloseData(tok);
  if (stored == size) return true;
  *why = "a put of " + name + " failed: stored " + std::to_string(stored) + " of " +
         std::to_string(size) + " bytes (" + std::strerror(err) + ")";
  return false;
}

// A put: the item, then (with_dependency) its dependency. Round trips in *rt; false
// when it failed, with the reason in *why.
bool do_put(CacheHandle* h, Tokens& t, const char* key, int n, bool with_dependency, int* rt,
            std::string* why, bool oneCall) {
  if (!store_item(h, t, key, n, rt, why, oneCall)) return false;
  bool ok = true;
  if (with_dependency) {
    char record[16];
    std::snprintf(record, sizeof record, "r%d", std::atoi(key + 4) % 100);
    int r = CacheAddDependency(h, key, n, record);
    // CacheNo: another connection's put or invalidation of the same key came between
    // this close and the dependency, and the item is gone: the mix's doing, no error.
    ok = r == CacheFound || r == CacheNo;
    *rt += 1;
    if (!ok) {
      *why = "adding the dependency of " + std::string(key, static_cast<size_t>(n)) + " on " +
             record + " failed: " +
             (r == CacheNoHashing ? std::string("the cache keeps no dependencies (-i needs a "
                                                "cache with hashing = yes)")
                                  : std::string(CacheResultName(r)));
    }
  }
  return ok;
}

// A get: one request (one-call), or open for reading, read, close (1 round trip only
// when it misses). *hit is set when the item was there.
bool do_get(CacheHandle* h, Tokens& t, const char* key, int n, bool* hit, int* rt, bool oneCall) {
  if (oneCall) {
    int length = 0;
    int r =
        CacheGet(h, key, n, t.read_buffer.data(), static_cast<int>(t.read_buffer.size()), &length);
    *rt = 1;
    *hit = r == CacheFound || r == CacheExpired;
    return *hit || r == CacheNo;
  }
  ClientToken* tok = t.get;
  tok->setKey(key, n);
  tok->length = 0;
  tok->result = CacheNo;
  int r = CacheOpen(tok, h, CacheRO);
  *hit = r == CacheFound || r == CacheExpired;
  *rt = 1;
  if (!*hit) return r == CacheNo;
  *rt = 3;
  int got = CacheRead(tok);
  CacheCloseData(tok);
  return got == tok->length;
}

void run_worker(Worker& w, const Options& o, int index, const std::atomic<bool>& go,
                const std::atomic<bool>& stop, long long quota) {
  Tokens tokens(o.value_size);
  std::mt19937_64 rng(0x9e3779b97f4a7c15ull * static_cast<uint64_t>(index + 1));
  std::uniform_int_distribution<int> pick_key(0, o.keys - 1);
  std::uniform_int_distribution<int> pick_op(0, 99);
  bool deps = o.invalidate_pct > 0;
  char key[24];
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  for (long long i = 0; quota == 0 || i < quota; ++i) {
    if (quota == 0 && stop.load(std::memory_order_relaxed)) break;
    // A load stores key index, index + connections, ...: each key once in all.
    int k = o.load ? static_cast<int>(index + i * o.connections) : pick_key(rng);
    int n = key_text(k, key);
    int p = pick_op(rng);
    OpKind kind = p < o.invalidate_pct ? Invalidate : p < o.invalidate_pct + o.get_pct ? Get : Put;
    if (o.load) kind = Put;
    auto t0 = Clock::now();
    bool ok = true, hit = true;
    int rt = 1;
    std::string why;
    if (kind == Get) {
      ok = do_get(w.handle, tokens, key, n, &hit, &rt, o.oneCall);
    } else if (kind == Put) {
      ok = do_put(w.handle, tokens, key, n, deps, &rt, &why, o.oneCall);
    } else {
      char record[16];
      std::snprintf(record, sizeof record, "r%d", k % 100);
      CacheFreeTokenList(CacheInvalidateKeys(w.handle, record));
    }
    uint64_t ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    if (!ok) {
      ++w.errors;
      w.error = !why.empty() ? why : std::string("a ") + kKindNames[kind] + " failed";
      break;  // the session may be gone
    }
    w.latency[kind].record(ns);
    w.all.record(ns);
    ++w.ops[kind];
    if (!hit) ++w.misses;
    w.round_trips += static_cast<uint64_t>(rt);
    w.done.store(w.done.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

bool preload(const Options& o, CacheHandle* h, std::string* why) {
  Tokens tokens(o.value_size);
  char key[24];
  for (int k = 0; k < o.keys; ++k) {
    int rt = 0;
    if (!do_put(h, tokens, key, key_text(k, key), o.invalidate_pct > 0, &rt, why, o.oneCall))
      return false;
  }
  return true;
}

// Converts nanoseconds to microseconds. percentile returns an integer, so it is divided by 1000.0:
// 1500 ns must give 1.5, not 1.
Json latency_json(const Histogram& h) {
  Json j = Json::object();
  j.set("count", Json::number(static_cast<int64_t>(h.count())))
      .set("mean_us", Json::real(h.mean() / 1000))
      .set("p50_us", Json::real(h.percentile(0.50) / 1000.0))
      .set("p99_us", Json::real(h.percentile(0.99) / 1000.0))
      .set("p999_us", Json::real(h.percentile(0.999) / 1000.0));
  return j;
}

void print_latency(const char* name, const Histogram& h) {
  // Kinds that never ran get no line.
  if (h.count() == 0) return;
  std::printf("  %-11s %10llu ops  p50 %8.1f us  p99 %8.1f us  p99.9 %8.1f us\n", name,
              static_cast<unsigned long long>(h.count()), h.percentile(0.5) / 1000.0,
              h.percentile(0.99) / 1000.0, h.percentile(0.999) / 1000.0);
}

}  // namespace

// Decides the exchange from --exchange and what the daemon offers; false (said why)
// when one-call was asked for and the daemon does not offer it.
bool choose_exchange(Options& o) {
  if (o.exchange == "standard") return true;
  CacheHandle* h = connect(o);
  if (h == nullptr) return false;
  o.oneCall = CacheOneCallOffered(h) == 1;
  CacheExit(h);
  if (!o.oneCall && o.exchange == "one-call") {
    std::fprintf(stderr,
                 "corvane-bench: the daemon does not offer the one-round-trip "
                 "commands (--exchange standard, or auto)\n");
    return false;
  }
  return true;
}

}  // namespace corvane

using namespace corvane;

int main(int argc, char** argv) {
  Options o;
  if (int rc = parse(argc, argv, o); rc >= 0) return rc;
  if (o.load) {
    o.preload = false;
    o.get_pct = 0;
    o.invalidate_pct = 0;
    o.ops = o.keys;
  }
  if (!choose_exchange(o)) return 3;

  if (o.preload) {
    CacheHandle* h = connect(o);
    if (h == nullptr) return 3;  // connect has said why
    std::string why;
    bool ok = preload(o, h, &why);
    CacheExit(h);
    if (!ok) {
      std::fprintf(stderr,
                   "corvane-bench: preloading %d keys failed: %s (is the cache big "
                   "enough for -k keys of -v bytes?)\n",
                   o.keys, why.c_str());
      return 1;
    }
  }

  std::vector<Worker> workers(static_cast<size_t>(o.connections));
  for (Worker& w : workers) {
    w.handle = connect(o);
    if (w.handle == nullptr) {
      std::fprintf(stderr, "corvane-bench: connection %zu could not be bound to cache %s\n",
                   static_cast<size_t>(&w - workers.data()), o.cache.c_str());
      for (Worker& x : workers) CacheExit(x.handle);
      return 3;
    }
  }
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> running{o.connections};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.connections; ++i) {
    long long quota = 0;
    if (o.ops > 0) quota = o.ops / o.connections + (i < o.ops % o.connections ? 1 : 0);
    if (o.ops > 0 && quota == 0) quota = -1;  // nothing for this connection
    threads.emplace_back([&, i, quota] {
      if (quota >= 0) run_worker(workers[static_cast<size_t>(i)], o, i, go, stop, quota);
      running.fetch_sub(1);
    });
  }
  auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  uint64_t last = 0;
  auto next = t0 + std::chrono::seconds(1);
  auto end =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  for (;;) {
    auto wake = o.ops > 0 ? next : std::min(next, end);
    while (Clock::now() < wake && running.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (running.load() == 0) break;
    if (o.ops == 0 && Clock::now() >= end) break;
    uint64_t total = 0;
    for (Worker& w : workers) total += w.done.load(std::memory_order_relaxed);
    if (!o.quiet) {
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      std::fprintf(stderr, "[%5.0fs] %10.0f ops/s  %12llu ops\n", s,
                   static_cast<double>(total - last), static_cast<unsigned long long>(total));
    }
    last = total;
    next += std::chrono::seconds(1);
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (Worker& w : workers) CacheExit(w.handle);

  Worker sum;
  std::string error;
  for (Worker& w : workers) {
    for (int k = 0; k < Kinds; ++k) {
      sum.ops[k] += w.ops[k];
      sum.latency[k].merge(w.latency[k]);
    }
    sum.all.merge(w.all);
    sum.misses += w.misses;
    sum.errors += w.errors;
    sum.round_trips += w.round_trips;
    if (error.empty()) error = w.error;
  }
  uint64_t total = sum.ops[Get] + sum.ops[Put] + sum.ops[Invalidate];
  double ops_s = total / seconds, rt_s = sum.round_trips / seconds;

  FloorResult floor;
  if (o.floor) {
    double fs =
        o.floor_seconds > 0 ? o.floor_seconds : std::min(o.ops > 0 ? seconds : o.duration, 5.0);
    floor = measure_floor(o.connections, fs, o.floor_cpus);
    if (!floor.ok)
      std::fprintf(stderr, "corvane-bench: floor not measured: %s\n", floor.error.c_str());
  }
  double floor_rt_s = floor.ok && floor.seconds > 0 ? floor.round_trips / floor.seconds : 0;
  double fraction = floor_rt_s > 0 ? rt_s / floor_rt_s : 0;

  if (o.json) {
    Json j = Json::object();
    j.set("connections", Json::number(o.connections))
        .set("value_size", Json::number(o.value_size))
        .set("keys", Json::number(o.keys))
        .set("get_pct", Json::number(o.get_pct))
        .set("exchange", Json::text(o.oneCall ? "one-call" : "standard"))
        .set("invalidate_pct", Json::number(o.invalidate_pct))
        .set("seconds", Json::real(seconds))
        .set("operations", Json::number(static_cast<int64_t>(total)))
        .set("errors", Json::number(static_cast<int64_t>(sum.errors)))
        .set("get_misses", Json::number(static_cast<int64_t>(sum.misses)))
        .set("ops_per_second", Json::real(ops_s))
        .set("round_trips_per_second", Json::real(rt_s));
    Json lat = Json::object();
    lat.set("all", latency_json(sum.all));
    for (int k = 0; k < Kinds; ++k) {
      if (sum.ops[k] > 0) lat.set(kKindNames[k], latency_json(sum.latency[k]));
    }
    j.set("latency", lat);
    if (floor.ok) {
      Json f = Json::object();
      f.set("round_trips_per_second", Json::real(floor_rt_s))
          .set("latency", latency_json(floor.latency));
      if (floor.round_trips > 0)
        f.set("server_cpu_us_per_round_trip",
              Json::real(floor.server_cpu_seconds * 1e6 / static_cast<double>(floor.round_trips)));
      j.set("floor", f).set("fraction_of_floor", Json::real(fraction));
    }
    std::printf("%s\n", j.dump().c_str());
  } else {
    std::printf(
        "corvane-bench: %d connections, %d-byte values, %d keys, %d%% gets, %d%% "
        "invalidations, %s exchange, %.2f s\n",
        o.connections, o.value_size, o.keys, o.get_pct, o.invalidate_pct,
        o.oneCall ? "one-call" : "standard", seconds);
    std::printf("  operations  %10llu  (%llu get misses, %llu errors)\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(sum.misses),
                static_cast<unsigned long long>(sum.errors));
    std::printf("  ops/s       %10.0f\n  round trips/s %8.0f\n", ops_s, rt_s);
    print_latency("all", sum.all);
    for (int k = 0; k < Kinds; ++k) print_latency(kKindNames[k], sum.latency[k]);
    if (floor.ok) {
      std::printf(
          "  floor: %.0f round trips/s (4-byte ping-pong, %d connections), p50 %.1f us, "
          "p99 %.1f us\n",
          floor_rt_s, o.connections, floor.latency.percentile(0.5) / 1000.0,
          floor.latency.percentile(0.99) / 1000.0);
      std::printf("  fraction of floor: %.1f %%\n", fraction * 100);
    }
  }
  if (!error.empty()) std::fprintf(stderr, "corvane-bench: %s\n", error.c_str());
  return sum.errors > 0 ? 1 : 0;
}

// The daemon status command against the real corvaned: the daemon's figures, every
// cache (one of them inactive) with its settings and gauges while sessions are
// open, and the latency histograms measured against an item held by a writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "corvane/status.h"
#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

constexpr int kDaemonStatus = 3;
constexpr int kTimingFlag = 0x4000;

// One status exchange through the client library over the daemon's local socket.
class Status {
 public:
  Status(const TestDaemon& d, bool reset = false) {
    CacheHandle* h = CacheConnect("localhost", 0, d.local_name().c_str(), 20);
    if (h == nullptr) return;
    st_ = CacheGetDaemonStatus(h, reset ? 1 : 0);
    CacheExit(h);
  }
  ~Status() { CacheFreeDaemonStatus(st_); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  bool ok() const { return st_ != nullptr; }
  long long daemon(const char* name) const { return CacheStatusNumberOf(&st_->daemon, name, -1); }
  const CacheStatusSection* cache(const std::string& name) const {
    for (int i = 0; i < st_->cacheCount; ++i) {
      const char* n = CacheStatusTextOf(&st_->caches[i], "name", "");
      if (name == n) return &st_->caches[i];
    }
    return nullptr;
  }
  const CacheStatusSection* kind(const std::string& command) const {
    for (int i = 0; i < st_->latencyCount; ++i) {
      if (command == CacheStatusTextOf(&st_->latency[i], "command", "")) return &st_->latency[i];
    }
    return nullptr;
  }
  const CacheDaemonStatus* raw() const { return st_; }

 private:
  CacheDaemonStatus* st_ = nullptr;
};

// VmRSS of a process, in KiB (-1 when it cannot be read).
long long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

long long num(const CacheStatusSection* s, const char* name) {
  return s == nullptr ? -1 : CacheStatusNumberOf(s, name, -1);
}
std::string text(const CacheStatusSection* s, const char* name) {
  return s == nullptr ? "(no section)" : CacheStatusTextOf(s, name, "(none)");
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = time(nullptr);
    ASSERT_TRUE(d_.start(d_.memory_cache("web", true) +
                         d_.disk_cache("archive", false, "  caching = no\n  lifetime = 90\n")))
        << d_.log() << d_.stderr_text();
  }
  TestDaemon d_;
  time_t started_ = 0;
};

TEST_F(StatusTest, ShowsTheDaemonAndEveryCacheWithItsSessions) {
  RawClient a, b;
  ASSERT_TRUE(a.connect_tcp(d_.port()));
  ASSERT_TRUE(b.connect_unix(d_.local_path()));
  RawSession sa(a), sb(b);
  ASSERT_EQ(1, sa.init("web"));  // bound, with dependencies
  ASSERT_EQ(1, sb.init("web"));  // bound, with dependencies
  ASSERT_TRUE(sa.put("k", "hello"));

  Status st(d_);
  ASSERT_TRUE(st.ok()) << d_.log();
  EXPECT_EQ(CORVANE_VERSION, std::string(CacheStatusTextOf(&st.raw()->daemon, "version", "")));
  EXPECT_EQ(d_.pid(), st.daemon("pid"));
  EXPECT_GE(st.daemon("start_time_seconds"), static_cast<long long>(started_) - 2);
  EXPECT_LE(st.daemon("start_time_seconds"), static_cast<long long>(time(nullptr)));
  EXPECT_GE(st.daemon("uptime_ms"), 0);
  // The two sessions and the status connection itself.
  EXPECT_GE(st.daemon("connections_open"), 3);
  EXPECT_GE(st.daemon("connections_served"), st.daemon("connections_open"));
  EXPECT_EQ(2, st.daemon("sessions"));
  EXPECT_EQ(2, st.daemon("caches"));
  EXPECT_EQ(d_.port(), st.daemon("port"));
  // In bytes, as the kernel counts the process's resident pages.
  long long vm_rss_kib = resident_kib(d_.pid());
  ASSERT_GT(vm_rss_kib, 0);
  EXPECT_GT(st.daemon("resident_memory_bytes"), vm_rss_kib * 1024 / 2);
  EXPECT_LT(st.daemon("resident_memory_bytes"), vm_rss_kib * 1024 * 2);

  const CacheStatusSection* web = st.cache("web");
  ASSERT_NE(nullptr, web);
  EXPECT_EQ("active", text(web, "state"));
  EXPECT_EQ(2, num(web, "sessions"));
  EXPECT_EQ(1, num(web, "hashing"));
  EXPECT_EQ(1 << 20, num(web, "mem_size_bytes"));
  EXPECT_EQ(600, num(web, "lifetime_seconds"));
  EXPECT_EQ("cold", text(web, "sync_type"));
  EXPECT_EQ(1, num(web, "memory_items"));
  EXPECT_GE(num(web, "memory_used_bytes"), 5);
  EXPECT_EQ(1, num(web, "key_name_used_bytes"));       // the one-byte key "k"
  EXPECT_EQ(1 << 20, num(web, "key_mem_size_bytes"));  // by default the memory budget
  EXPECT_EQ(1 << 20, num(web, "max_key_length_bytes"));
  EXPECT_EQ(1, num(web, "writes"));
  EXPECT_EQ(2, num(web, "session_inits"));

  const CacheStatusSection* archive = st.cache("archive");
  ASSERT_NE(nullptr, archive);
  EXPECT_EQ("inactive", text(archive, "state"));
  EXPECT_EQ(0, num(archive, "sessions"));
  EXPECT_EQ(4 << 20, num(archive, "fs_size_bytes"));
  EXPECT_EQ(1 << 20, num(archive, "datum_disk_limit_bytes"));
  EXPECT_EQ(90, num(archive, "lifetime_seconds"));

  // A session that ends leaves the counts.
  ASSERT_TRUE(sb.end());
  EXPECT_TRUE(eventually([&] { return Status(d_).daemon("sessions") == 1; }, "one session left"));
  EXPECT_EQ(0, d_.stop());
}

TEST_F(StatusTest, LatencyOfAnOpenThatWaitsForTheWriter) {
  ASSERT_TRUE(admin_log_flags(d_.port(), kTimingFlag, 0));
  RawClient w, r;
  ASSERT_TRUE(w.connect_tcp(d_.port()));
  ASSERT_TRUE(r.connect_tcp(d_.port()));
  RawSession ws(w), rs(r);
  ASSERT_EQ(1, ws.init("web"));  // bound, with dependencies
  ASSERT_EQ(1, rs.init("web"));  // bound, with dependencies
  RecordReader::Token t;
  ASSERT_TRUE(ws.open("k", wire::WO, 5, t));
  ASSERT_EQ(wire::Found, t.result);
  int before = count_of(d_.log(), " starts\n");

  // The reader's open waits for the writer's item; its time runs from the daemon
  // having read the request, which the timing line's start shows.
  long long round_trip_us = 0;
  std::string got;
  std::thread reader([&] {
    auto t0 = std::chrono::steady_clock::now();
    RecordReader::Token rt;
    EXPECT_TRUE(rs.open("k", wire::RO, 0, rt));
    round_trip_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(wire::Found, rt.result);
  });
  EXPECT_TRUE(eventually([&] { return count_of(d_.log(), " starts\n") > before; },
                         "the reader's open under way"));
  // The delay being measured: the writer holds the item this long after that.
  const auto hold = std::chrono::milliseconds(150);
  std::this_thread::sleep_for(hold);
  EXPECT_EQ(5, ws.write("k", "hello"));
  ASSERT_TRUE(ws.close("k"));
  reader.join();

  Status st(d_);
  ASSERT_TRUE(st.ok());
  const CacheStatusSection* open = st.kind("open_read");
  ASSERT_NE(nullptr, open);
  EXPECT_EQ(1, num(open, "count"));
  long long max = num(open, "max_us");
  EXPECT_GE(max, 150000);
  // Microseconds, not another unit: within the client's round trip, give or take
  // the scheduling delay (the daemon's end time is taken once the reply has been
  // handed to the kernel, so the client may have it first).
  EXPECT_LE(max, round_trip_us + 1000000);
  // One time: every quantile is its bucket's end, no more than the largest time.
  EXPECT_EQ(max, num(open, "p50_us"));
  EXPECT_EQ(max, num(open, "p99_us"));
  EXPECT_EQ(max, num(open, "p999_us"));
  EXPECT_EQ(max, num(open, "sum_us"));
  // The writer's open is a kind of its own.
  const CacheStatusSection* wopen = st.kind("open_write");
  ASSERT_NE(nullptr, wopen);
  EXPECT_EQ(1, num(wopen, "count"));
  EXPECT_EQ(1, num(st.kind("write_data"), "count"));
  EXPECT_EQ(1, num(st.kind("close_data"), "count"));
  EXPECT_EQ(0, num(st.kind("purge"), "count"));

  // The timing lines of the reader's open: the fixed "starts" and "ends" lines, then
  // the one with the microseconds and the command, the cache in the name column.
  // Its time is the command's own, within the histogram's (which also holds the
  // wait for the session's turn).
  std::string log = d_.log();
  EXPECT_EQ(0, count_of(log, "Transaction 0 ends")) << "an end without its start";
  long long usec = -1;
  int slow = 0;
  const std::string took = " usec: CacheOpenData\n";
  for (size_t at = 0; (at = log.find(took, at)) != std::string::npos; ++at) {
    size_t begin = log.rfind('\n', at) + 1;
    std::string line = log.substr(begin, at - begin);
    long long v = std::stoll(line.substr(line.rfind(' ') + 1));
    if (v < 150000) continue;
    ++slow;
    usec = v;
    std::string number = line.substr(line.find("Transaction ") + 12);
    number = number.substr(0, number.find(' '));
    EXPECT_EQ(1, count_lines(log, "%TTiming     [M]: (%n) (web       ) Transaction " + number +
                                      " took " + std::to_string(v) + " usec: CacheOpenData"))
        << log;
    EXPECT_EQ(1, count_lines(log, "%TTiming     [M]: (%n) (          ) Transaction " + number +
                                      " ends, " + std::to_string(v / 1000000) + "+" +
                                      std::to_string(v % 1000000 / 1000) + " sec+msec"))
        << log;
  }
  EXPECT_EQ(1, slow) << log;
  EXPECT_GE(usec, 150000) << log;
  EXPECT_LE(usec, max);

  // A reset empties the histograms once they have been read.
  {
    Status reset(d_, true);
    ASSERT_TRUE(reset.ok());
    EXPECT_EQ(1, num(reset.kind("open_read"), "count"));
  }
  Status after(d_);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(0, num(after.kind("open_read"), "count"));
  EXPECT_EQ(0, num(after.kind("open_read"), "max_us"));
  EXPECT_EQ(0, d_.stop());
}

// The request's flags may be left out; the reply is one record and the daemon then
// ends the connection (once the client has ended its side), as after its other
// administration commands.
TEST_F(StatusTest, RawRequestWithoutFlagsGetsOneRecordAndTheEnd) {
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d_.port()));
  c.put_int(kDaemonStatus).send();
  std::vector<uint8_t> body;
  ASSERT_TRUE(c.read_record(body));
  RecordReader rd(body);
  EXPECT_EQ(1, rd.get_int());  // layout
  int32_t fields = rd.get_int();
  EXPECT_GE(fields, 8);
  std::string name;
  ASSERT_TRUE(rd.get_bytes(name));
  EXPECT_EQ("version", name);
  EXPECT_EQ(1, rd.get_int());  // text
  std::string version;
  ASSERT_TRUE(rd.get_bytes(version));
  EXPECT_EQ(CORVANE_VERSION, version);
  EXPECT_TRUE(c.finish());
  EXPECT_EQ(0, d_.stop());
}

// With every connection taken, an operator still gets the status (a connection from
// this machine is served for administration), and it shows who holds the daemon.
TEST(StatusAtTheLimit, AnsweredFromTheAdministrationReserve) {
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("web"), "  max-connections = 1\n")) << d.log();
  // The harness's probe connections may hold their place for a moment after the
  // start: the session is tried until it binds.
  std::unique_ptr<RawClient> held;
  ASSERT_TRUE(eventually(
      [&] {
        held = std::make_unique<RawClient>();
        RawSession s(*held);
        return held->connect_tcp(d.port()) && s.init("web") == 0;
      },
      "a session bound"));
  Status st(d);
  ASSERT_TRUE(st.ok()) << d.log();
  EXPECT_EQ(1, st.daemon("sessions"));
  EXPECT_EQ(2, st.daemon("connections_open"));
  EXPECT_TRUE(d.log_has("Connection limit reached")) << d.log();
  EXPECT_EQ(0, d.stop());
}

}  // namespace

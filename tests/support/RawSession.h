// Byte-level protocol steps over a RawClient, for end-to-end tests that check the
// daemon's records exactly (the client library hides them). Every call sends one
// request record and reads its reply records; false means the exchange broke (the
// connection closed or a reply was malformed).
//
//   RawClient c;  c.connect_tcp(d.port());
//   RawSession s(c);
//   ASSERT_EQ(0, s.init("web"));
//   RecordReader::Token t;
//   ASSERT_TRUE(s.open("k", CacheWO, 5, t));      // t.result == CacheFound
//   ASSERT_EQ(5, s.write("k", "hello"));
//   s.close("k");
#pragma once

#include <string>
#include <vector>

#include "support/Harness.h"

namespace corvane {

// Wire values (kept here so tests need no daemon header).
namespace wire {
enum Disp { RO = 0, WO = 1, WOQ = 2, None = 3 };
enum Result { No = 0, Expired = 1, Found = 2, Locked = 3, Pending = 7, NoHashing = 8 };
enum Code {
  End = 0,
  Init = 1,
  Term = 1,
  Open = 2,
  Close = 3,
  Write = 4,
  Read = 5,
  Purge = 6,
  AddDep = 7,
  DelDep = 8,
  Invalidate = 9,
  Clear = 10,
  Activate = 11,
  Deactivate = 12,
  LogFlags = 13,
  Statistics = 14,
  Tranlogging = 15,
  Query = 16,
  QueryAll = 17,
  QueryUrl = 18,
  Exit = 19,
  GetStats = 20,
  Page = 22,
};
}  // namespace wire

class RawSession {
 public:
  explicit RawSession(RawClient& c) : c_(c) {}

  // CacheInit: the status int, or -1 when no reply came.
  int init(const std::string& cache);
  // Session end (code 0) / CacheTerm: no reply.
  bool end() { return c_.put_int(wire::End).send(); }
  bool term() { return c_.put_int(wire::Term).send(); }
  // CacheOpenData; the reply token.
  bool open(const std::string& key, int disposition, int length, RecordReader::Token& reply);
  // CacheWriteData: -2 when refused (reply 0), -1 on a broken exchange, else the
  // daemon's final total (after checking it equals the acknowledgements).
  long write(const std::string& key, const std::string& data, int disposition = wire::WO);
  // CacheReadData: false when refused or broken; refused tells which.
  bool read(const std::string& key, int requested, std::string& data, bool* refused = nullptr,
            int disposition = wire::RO);
  bool close(const std::string& key);
  bool purge(const std::string& key);  // reply 1
  // Stores data under key: open WO, write, close. True when all steps succeeded.
  bool put(const std::string& key, const std::string& data);
  // Fetches key: open RO, read everything, close. False when the open did not find it.
  bool get(const std::string& key, std::string& data);
  int add_dependency(const std::string& key, const std::string& record);  // result, -1
  bool invalidate(const std::string& record, bool purge, std::vector<std::string>& keys);
  // CacheQueryUrl: 1 found (length set), 0 not, -1 broken.
  int query_url(const std::string& key, int* length = nullptr);
  // CacheQueryAll: keys in reply order; false when broken.
  bool query_all(std::vector<std::string>& keys);
  // CacheGetStats: the twelve counters.
  bool get_stats(bool reset, std::vector<int>& counters);

 private:
  RawClient& c_;
};

// One administration command on a new TCP connection to the daemon; the reply int
// (-1 when the command has none or the connection closed without one).
int admin_activate(int port, const std::string& cache);
int admin_deactivate(int port, const std::string& cache);
int admin_tranlogging(int port, const std::string& cache, bool on);
bool admin_statistics(int port, const std::string& cache, bool on, int interval_ms);
bool admin_log_flags(int port, int set, int clear);
// CacheQuery: the ten ints (empty when the exchange broke).
std::vector<int> admin_query(int port, const std::string& cache);

}  // namespace corvane

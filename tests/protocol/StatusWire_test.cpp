// The status reply's wire form: an exact encoding, a round trip with every kind of
// value, and decodes of hostile replies that must fail without storing what a
// count merely claims.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "protocol/StatusWire.h"
#include "protocol/StreamPair.h"

using namespace corvane;

namespace {

// Checks the status reply in both directions over a local socket pair. Sections are filled with
// named number and text fields and encoded on the near stream, then either compared byte for byte
// at the far end or decoded into a fresh reply and looked up by name. The refused replies go the
// other way: raw ints are written at the far end and decoded on the near stream. It all runs in
// one thread, so each record must fit in the socket buffer before anyone reads it.
TEST(StatusWire, FieldsEncodeAsNameTypeAndValue) {
  StreamPair p;
  StatusSection s;
  s.add("n", int64_t{0x0102030405060708}).add("t", std::string("ab"));
  p.near->set_encode();
  ASSERT_TRUE(s.xdr(*p.near));
  ASSERT_TRUE(p.near->end_of_record(true));
  std::vector<uint8_t> raw = read_raw(p.far_fd, 48);
  std::vector<uint8_t> want;
  // 44 bytes follow the header: 4 for the field count, 20 for "n" (8 name, 4 type, 8 number) and
  // 20 for "t" (8 name, 4 type, 8 text with its length).
  put_be(want, 0x80000000u | 44);
  put_be(want, 2);                                                      // fields
  put_be(want, 1), want.insert(want.end(), {'n', 0, 0, 0});             // name
  put_be(want, 0), put_be(want, 0x01020304), put_be(want, 0x05060708);  // number
  put_be(want, 1), want.insert(want.end(), {'t', 0, 0, 0});
  put_be(want, 1), put_be(want, 2), want.insert(want.end(), {'a', 'b', 0, 0});  // text
  EXPECT_EQ(want, raw);
}

TEST(StatusWire, ReplyRoundTripsWithEveryKindOfValue) {
  StreamPair p;
  DaemonStatusReply out;
  out.daemon.add("version", std::string("1.2.3")).add("pid", 42).add("negative", -5);
  out.daemon.add("huge", std::numeric_limits<int64_t>::max()).add("empty", std::string());
  // The explicit length 3 keeps the zero byte in the middle; a plain literal would end there.
  out.daemon.add("bytes", std::string("\xE9\0\xFF", 3));
  for (int i = 0; i < 3; ++i) {
    StatusSection c;
    c.add("name", "cache" + std::to_string(i)).add("sessions", i);
    out.caches.push_back(c);
  }
  StatusSection l;
  l.add("command", std::string("open_read")).add("p99_us", int64_t{1} << 40);
  out.latency.push_back(l);
  p.near->set_encode();
  ASSERT_TRUE(out.xdr(*p.near));
  ASSERT_TRUE(p.near->end_of_record(true));

  DaemonStatusReply in;
  p.far->set_decode();
  ASSERT_TRUE(in.xdr(*p.far));
  EXPECT_EQ("1.2.3", in.daemon.text("version"));
  EXPECT_EQ(42, in.daemon.number("pid"));
  EXPECT_EQ(-5, in.daemon.number("negative"));
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), in.daemon.number("huge"));
  // The default "absent" tells an empty text that arrived from a field that is missing.
  EXPECT_EQ("", in.daemon.text("empty", "absent"));
  EXPECT_EQ(std::string("\xE9\0\xFF", 3), in.daemon.text("bytes"));
  EXPECT_EQ(-1, in.daemon.number("unknown", -1));
  ASSERT_EQ(3u, in.caches.size());
  EXPECT_EQ("cache2", in.caches[2].text("name"));
  EXPECT_EQ(2, in.caches[2].number("sessions"));
  ASSERT_EQ(1u, in.latency.size());
  EXPECT_EQ(int64_t{1} << 40, in.latency[0].number("p99_us"));
}

// Replies that a decoder must refuse, each as the record body that follows.
struct Hostile {
  const char* what;
  std::vector<uint32_t> body;
};

TEST(StatusWire, HostileRepliesFail) {
  const Hostile cases[] = {
      {"another layout", {2, 0, 0, 0}},
      {"a negative field count", {1, 0xFFFFFFFFu}},
      {"more fields than a section may hold", {1, 0x00100000u}},
      {"an unknown value type", {1, 1, 1, 0x6E000000u, 7, 0, 0}},
      {"a field name longer than allowed", {1, 1, 1000}},
      {"a cache count that the record does not hold", {1, 0, 5000}},
      {"a text cut short", {1, 1, 1, 0x74000000u, 1, 100, 0x61616161u}},
  };
  for (const Hostile& h : cases) {
    StreamPair p(2);
    std::vector<uint8_t> body;
    for (uint32_t v : h.body) put_be(body, v);
    // The claimed 1000 name bytes are really there, so the decode must fail on the length itself
    // and not on a short record.
    if (std::string(h.what) == "a field name longer than allowed") body.resize(body.size() + 1000);
    write_record(p.far_fd, body);
    // With the far end closed, a decoder that wants more bytes meets end of file instead of
    // waiting for the time-out.
    p.close_far();
    DaemonStatusReply in;
    p.near->set_decode();
    EXPECT_FALSE(in.xdr(*p.near)) << h.what;
    // 5000 caches are claimed and none is sent, so at most one section may exist when the decode
    // gives up.
    EXPECT_LE(in.caches.size(), 1u) << h.what;
  }
}

}  // namespace

// Exact encodings of the wire values and hostile decodes, over a real socket pair.
#include "protocol/Wire.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "protocol/CommandTable.h"
#include "protocol/StreamPair.h"

using namespace corvane;

namespace {

// Sends what `put` encodes on the near stream as one record and returns the raw
// bytes that arrived at the far end (header included).
template <typename Put>
std::vector<uint8_t> encode_record(StreamPair& p, size_t expected, Put put) {
  p.near->set_encode();
  EXPECT_TRUE(put(*p.near));
  EXPECT_TRUE(p.near->end_of_record(true));
  // expected counts the 4-byte header too. A shorter record makes read_raw wait for its time-out
  // and return nothing, and a longer one is caught by the next check, so the size is exact both
  // ways.
  std::vector<uint8_t> raw = read_raw(p.far_fd, expected);
  EXPECT_FALSE(readable_now(p.far_fd)) << "more bytes than expected";
  return raw;
}

TEST(WireEncoding, CacheInitRecordForAbcIsTwentyBytes) {
  StreamPair p;
  auto raw = encode_record(p, 20, [](RecordStream& s) {
    int code = ConnectionCmd::CacheInit;
    String name("abc");
    return s.put_get_int(code) && s.put_get_String(name);
  });
  // The body is 16 bytes (0x10): the code, then the string as count 3, length 3 and "abc" padded
  // to four bytes.
  EXPECT_EQ(hex(raw), "80 00 00 10 00 00 00 01 00 00 00 03 00 00 00 03 61 62 63 00");
}

TEST(WireEncoding, TokenLayoutWithFiveByteKey) {
  StreamPair p;
  CorvaneToken t("hello", 5, 1234);
  t.created = 0x01020304;
  t.expires = 7;
  t.lastOpened = -1;
  t.result = CacheExpired;
  t.disposition = CacheWOQ;
  // The sizes are the header, the key length, "hello" padded from 5 to 8 bytes, and six ints. The
  // body is therefore 36 bytes, 0x24 in the header.
  auto raw = encode_record(p, 4 + 4 + 8 + 24, [&](RecordStream& s) { return t.xdr(s); });
  EXPECT_EQ(hex(raw),
            "80 00 00 24 00 00 00 05 68 65 6c 6c 6f 00 00 00 00 00 04 d2 01 02 03 04 "
            "00 00 00 07 ff ff ff ff 00 00 00 01 00 00 00 02");

  // And it decodes back to the same fields.
  CorvaneToken back;
  p.far->set_decode();
  // write_record puts its own header in front, so the four header bytes of raw are left out.
  write_record(p.near_fd, std::vector<uint8_t>(raw.begin() + 4, raw.end()));
  ASSERT_TRUE(back.xdr(*p.far));
  EXPECT_TRUE(back.sameKey(t));
  EXPECT_EQ(back.length, 1234);
  EXPECT_EQ(back.created, 0x01020304);
  EXPECT_EQ(back.expires, 7);
  EXPECT_EQ(back.lastOpened, -1);
  EXPECT_EQ(back.result, CacheExpired);
  EXPECT_EQ(back.disposition, CacheWOQ);
  // keyLength is 5, so this looks one byte past the key: a decoded key is also zero-terminated.
  EXPECT_EQ(back.key[5], '\0');
}

TEST(WireEncoding, FreshTokenDefaultsAndEmptyKey) {
  StreamPair p;
  CorvaneToken t;
  EXPECT_EQ(t.keyLength, 0);
  EXPECT_EQ(t.key, nullptr);
  EXPECT_EQ(t.result, CacheNo);
  EXPECT_EQ(t.disposition, CacheNone);
  // An empty key sends only its length 0 and no key bytes, which leaves seven ints, 28 bytes
  // (0x1c). The last one is the disposition, 3 for CacheNone.
  auto raw = encode_record(p, 4 + 28, [&](RecordStream& s) { return t.xdr(s); });
  EXPECT_EQ(hex(raw),
            "80 00 00 1c 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 03");
}

TEST(WireEncoding, ByteStringListAndStatistics) {
  StreamPair p;
  ByteStringList list;
  // The entry made with true counts its terminating zero: "a" travels with length 2, while "xyz12"
  // below travels with length 5 and three bytes of padding.
  list.add(ByteString::from_text("a", true));
  list.add(ByteString("xyz12", 5));
  auto raw = encode_record(p, 4 + 4 + 8 + 12,
                           [&](RecordStream& s) { return put_get_ByteStringList(s, list); });
  EXPECT_EQ(hex(raw),
            "80 00 00 18 00 00 00 02 00 00 00 02 61 00 00 00 00 00 00 05 78 79 7a 31 32 00 00 00");

  CacheStats st;
  st.reads = 1;
  st.purges = 12;
  raw = encode_record(p, 4 + 48, [&](RecordStream& s) { return put_get_CacheStats(s, st); });
  ASSERT_EQ(raw.size(), 52u);
  // Byte 7 is the low byte of the first int after the header and byte 51 that of the twelfth, so
  // reads must be sent first and purges last.
  EXPECT_EQ(raw[7], 1);
  EXPECT_EQ(raw[51], 12);

  CacheStatus status;
  status.found = 1;
  status.diskItems = 9;
  raw = encode_record(p, 4 + 40, [&](RecordStream& s) { return status.xdr(s); });
  ASSERT_EQ(raw.size(), 44u);
  // The same check for ten ints: found is the first and diskItems the last.
  EXPECT_EQ(raw[7], 1);
  EXPECT_EQ(raw[43], 9);
}

TEST(WireEncoding, ItemInfoRoundTrip) {
  StreamPair p;
  ItemInfo info;
  info.token.setKey("k1", 2);
  info.token.length = 10;
  info.dependencies.add(ByteString::from_text("r", true));
  info.dependencies.add(ByteString::from_text("s", true));
  p.near->set_encode();
  ASSERT_TRUE(info.xdr(*p.near));
  ASSERT_TRUE(p.near->end_of_record(true));
  ItemInfo back;
  p.far->set_decode();
  ASSERT_TRUE(back.xdr(*p.far));
  EXPECT_TRUE(back.token.sameKey("k1", 2));
  EXPECT_EQ(back.token.length, 10);
  ASSERT_EQ(back.dependencies.count(), 2);
  // "s" and its terminating zero.
  EXPECT_EQ(back.dependencies[1].length(), 2);
  EXPECT_STREQ(back.dependencies[1].data(), "s");
}

TEST(WireToken, LongKeysRoundTripAndCopy) {
  // The lengths are the last that fits InlineKeySize, the first that does not, and one far beyond
  // it, so copies, moves and assignments are tried with keys on both sides of that limit.
  for (int n : {CorvaneToken::InlineKeySize, CorvaneToken::InlineKeySize + 1, 70001}) {
    StreamPair p;
    std::string key(static_cast<size_t>(n), 'x');
    // The pattern runs through all byte values, zero included, so a copy that stopped at a zero
    // byte would show.
    for (int i = 0; i < n; ++i) key[static_cast<size_t>(i)] = static_cast<char>(i * 7);
    CorvaneToken t(key.data(), n, 3);
    // The longest record may not fit in the socket buffer. Its sender could then block until the
    // far end reads, so it needs a thread of its own.
    std::thread sender([&] {
      p.near->set_encode();
      EXPECT_TRUE(t.xdr(*p.near) && p.near->end_of_record(true));
    });
    // Starts with another key, which the decode must replace.
    CorvaneToken back("old", 3);
    p.far->set_decode();
    ASSERT_TRUE(back.xdr(*p.far)) << n;
    sender.join();
    EXPECT_EQ(std::string(back.key, static_cast<size_t>(back.keyLength)), key) << n;
    CorvaneToken copy(back);
    EXPECT_TRUE(copy.sameKey(t));
    // Assigning a one-byte key over a long one must leave nothing of the long key in the
    // comparison.
    copy = CorvaneToken("z", 1);
    EXPECT_TRUE(copy.sameKey("z", 1));
    CorvaneToken& self = back;
    back = self;  // self-assignment keeps the key
    EXPECT_TRUE(back.sameKey(t));
    CorvaneToken moved(std::move(back));
    EXPECT_TRUE(moved.sameKey(t)) << n;
    // A moved-from token is an empty one, with length 0 and a null key, and can be assigned to
    // again as below.
    EXPECT_EQ(back.keyLength, 0);
    EXPECT_EQ(back.key, nullptr);
    back = std::move(moved);
    EXPECT_TRUE(back.sameKey(t)) << n;
    EXPECT_EQ(back.length, 3);
    back.setKey("short", 5);
    EXPECT_TRUE(back.sameKey("short", 5));
  }
}

// Hostile or broken token records: every one fails to decode, none hangs or allocates
// what the record only claims.
TEST(WireToken, HostileRecordsAreRejected) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    bool closeAfter;
  };
  // A positive keyLength is followed by four key bytes whatever it claims, so only 4 gives a
  // well-formed key. The four zeros are length, created, expires and lastOpened.
  auto token_body = [](int32_t keyLength, int32_t result, int32_t disposition) {
    std::vector<uint8_t> b = ints({keyLength});
    if (keyLength > 0) b.insert(b.end(), {'a', 'b', 'c', 'd'});
    auto rest = ints({0, 0, 0, 0, result, disposition});
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  // Cases that keep the stream open carry a value that is wrong in itself. Those that close it
  // either claim more than they send or stop early, and the decoder has to meet the end of the
  // stream.
  std::vector<Case> cases = {
      {"negative key length", token_body(-1, 0, 3), false},
      {"key length over the limit", token_body(MaxKeyLength + 1, 0, 3), false},
      {"huge key length, few bytes, then end of stream", token_body(0x7fffffff, 0, 3), true},
      {"key length claims more than was sent", token_body(MaxKeyLength, 0, 3), true},
      {"result 10", token_body(4, 10, 3), false},
      {"result -1", token_body(4, -1, 3), false},
      {"disposition 5", token_body(4, 0, 5), false},
      {"disposition -1", token_body(4, 0, -1), false},
      {"record cut short", ints({4, 0x61626364, 1, 2}), true},
  };
  for (const Case& c : cases) {
    StreamPair p;
    write_record(p.near_fd, c.body);
    if (c.closeAfter) p.close_near();
    CorvaneToken t("keep", 4);
    p.far->set_decode();
    EXPECT_FALSE(t.xdr(*p.far)) << c.what;
    // After a failed decode the token's contents are open, but the key length must not be the
    // negative one from the record.
    EXPECT_GE(t.keyLength, 0) << c.what;
  }
}

TEST(WireToken, EdgeValuesOfTheEnumerationsAreAccepted) {
  // The highest and lowest values that decode. One step beyond them, 10 and 5 or -1, is refused in
  // the test above.
  for (auto [result, disposition] : {std::pair{9, 4}, std::pair{0, 0}}) {
    StreamPair p;
    write_record(p.near_fd, ints({0, 0, 0, 0, 0, result, disposition}));
    CorvaneToken t;
    p.far->set_decode();
    ASSERT_TRUE(t.xdr(*p.far));
    EXPECT_EQ(t.result, result);
    EXPECT_EQ(t.disposition, disposition);
  }
}

TEST(WireByteStrings, HostileListsAndStringsFail) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  // The limits are exceeded by one or by far. The third case sends a single real entry behind its
  // huge count, which is why up to one entry may be in the list after the failure.
  std::vector<Case> cases = {
      {"negative count", ints({-1})},
      {"count over the limit", ints({MaxListCount + 1})},
      {"huge count, one entry, end of stream", ints({0x7fffffff, 1, 0x61000000})},
      {"negative entry length", ints({1, -5})},
      {"entry longer than the limit", ints({1, MaxKeyLength + 1})},
  };
  for (const Case& c : cases) {
    StreamPair p;
    write_record(p.near_fd, c.body);
    // What was written before the close can still be read; end of file comes only after it.
    p.close_near();
    ByteStringList list;
    p.far->set_decode();
    EXPECT_FALSE(put_get_ByteStringList(*p.far, list)) << c.what;
    EXPECT_LE(list.count(), 1) << c.what;
  }
}

TEST(WireByteStrings, CountZeroStringCarriesNothingMore) {
  StreamPair p;
  // Count 0 is the whole string, with no length after it. A decoder that went on to read a length
  // would swallow the 42 meant for the next int.
  write_record(p.near_fd, ints({0, 42}));
  p.far->set_decode();
  String name("x");
  ASSERT_TRUE(p.far->put_get_String(name));
  EXPECT_TRUE(name.empty());
  int next = 0;
  ASSERT_TRUE(p.far->put_get_int(next));
  EXPECT_EQ(next, 42);
}

TEST(WireNames, EnumerationNames) {
  EXPECT_STREQ(CacheResultName(CacheFound), "CacheFound");
  EXPECT_STREQ(CacheResultName(CacheNoHashing), "CacheNoHashing");
  // 9 is accepted when a token is decoded, yet it has no name.
  EXPECT_STREQ(CacheResultName(9), "(undefined)");
  EXPECT_STREQ(CacheResultName(-1), "(undefined)");
  EXPECT_STREQ(CacheDispName(CacheRO), "CacheRO");
  EXPECT_STREQ(CacheDispName(CacheDispMax), "CacheDispMax");
  EXPECT_STREQ(CacheDispName(5), "(undefined)");
}

// ---- Chunk transfer ----------------------------------------------------------------

TEST(WireChunks, ChunksAcknowledgementsAndEndMarker) {
  StreamPair p;
  std::string data(100, 'q');
  int acks[3] = {-2, -2, -2};
  // send_chunk returns the receiver's answer, so it waits for the other side and cannot share a
  // thread with receive_chunk.
  std::thread sender([&] {
    acks[0] = send_chunk(*p.near, data.data(), 100);  // receiver keeps 60
    acks[1] = send_chunk(*p.near, data.data(), 5);    // receiver keeps 0 but answers
    EXPECT_TRUE(send_end_marker(*p.near));
  });
  char buf[64];
  int kept = -1;
  EXPECT_EQ(receive_chunk(*p.far, buf, 60, kept), ChunkStatus::Data);
  EXPECT_EQ(kept, 60);
  // With no room at all the 5 bytes are dropped, but the answer 0 must still go out, or the sender
  // would keep waiting.
  EXPECT_EQ(receive_chunk(*p.far, buf, 0, kept), ChunkStatus::Data);
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(receive_chunk(*p.far, buf, 60, kept), ChunkStatus::End);
  sender.join();
  EXPECT_EQ(acks[0], 60);
  EXPECT_EQ(acks[1], 0);
}

TEST(WireChunks, ChunkWireFormAndClampedAcknowledgement) {
  StreamPair p;
  std::thread peer([&] {
    auto raw = read_raw(p.far_fd, 4 + 4 + 4);
    EXPECT_EQ(hex(raw), "80 00 00 08 00 00 00 03 41 42 43 00");
    write_record(p.far_fd, ints({999}));  // a peer claiming more than was sent
  });
  // The answer 999 is cut to the 3 bytes sent, so a caller that advances by the result stays
  // inside its own data.
  EXPECT_EQ(send_chunk(*p.near, "ABC", 3), 3);
  peer.join();
}

TEST(WireChunks, BrokenChunksAreReported) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    ChunkStatus expected;
  };
  // -4 fails as a length. The second chunk claims 100 bytes and brings 4 before the stream ends,
  // so its length is read but its data is not.
  std::vector<Case> cases = {
      {"negative length", ints({-4}), ChunkStatus::LengthFailed},
      {"bytes missing", ints({100, 1}), ChunkStatus::DataFailed},
  };
  for (const Case& c : cases) {
    StreamPair p;
    write_record(p.near_fd, c.body);
    p.close_near();
    char buf[200];
    // Starts at -1 to show that a failed receive sets it to 0.
    int kept = -1;
    EXPECT_EQ(receive_chunk(*p.far, buf, sizeof buf, kept), c.expected) << c.what;
    EXPECT_EQ(kept, 0) << c.what;
  }
  // No record at all: the stream ends where the length should be.
  StreamPair p;
  p.close_near();
  char buf[4];
  int kept = 0;
  EXPECT_EQ(receive_chunk(*p.far, buf, 4, kept), ChunkStatus::LengthFailed) << "end of stream";
}

TEST(WireChunks, LongChunkIsCutAndTheNextRecordReadsCleanly) {
  StreamPair p;
  std::vector<uint8_t> body = ints({10});
  // Ten data bytes and two of padding, so the record stays a multiple of four.
  body.insert(body.end(), {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0});
  write_record(p.near_fd, body);
  write_record(p.near_fd, ints({0}));
  char buf[3];
  int kept = 0;
  // Three of the ten bytes are kept. The other seven and the padding must be skipped, or the next
  // read would take them for a length instead of finding the 0 that ends the transfer.
  ASSERT_EQ(read_chunk(*p.far, buf, 3, kept), ChunkStatus::Data);
  EXPECT_EQ(std::string(buf, 3), "012");
  EXPECT_EQ(read_chunk(*p.far, buf, 3, kept), ChunkStatus::End);
}

// ---- Command table -----------------------------------------------------------------

int handler_seven(RecordStream&, HostRecord*, void* context) {
  // Returning the int behind context lets the test see that call() hands the pointer through
  // unchanged.
  return context == nullptr ? 7 : *static_cast<int*>(context);
}

TEST(CommandTable, RegisterLookUpAndCall) {
  CommandTable table(CommandTableSize);
  EXPECT_TRUE(table.add(SessionCmd::CacheOpenData, "CacheOpenData", handler_seven));
  EXPECT_FALSE(table.add(24, "Bad", handler_seven));
  EXPECT_FALSE(table.add(-1, "Bad", handler_seven));
  struct Case {
    int code;
    bool known;
  };
  // Code 0 is known although only code 2 was added here, so a new table already has an entry for
  // it. Codes outside the table are simply unknown, not an error.
  for (Case c : {Case{0, true}, Case{2, true}, Case{3, false}, Case{23, false}, Case{24, false},
                 Case{-1, false}, Case{1000, false}}) {
    EXPECT_EQ(table.has(c.code), c.known) << c.code;
  }
  StreamPair p;
  int ctx = 42;
  EXPECT_EQ(table.call(2, *p.near, nullptr, nullptr), 7);
  EXPECT_EQ(table.call(2, *p.near, nullptr, &ctx), 42);
  // An unknown code gives 0 without calling anything, the same value that a handler could return.
  EXPECT_EQ(table.call(3, *p.near, nullptr, nullptr), 0);
  EXPECT_EQ(table.call(99, *p.near, nullptr, nullptr), 0);
  EXPECT_EQ(table.name(2), "CacheOpenData");
  EXPECT_TRUE(table.name(3).empty());
  EXPECT_TRUE(table.name(-5).empty());
}

}  // namespace

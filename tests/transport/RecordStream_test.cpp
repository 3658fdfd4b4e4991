// Record streams over real TCP connections on 127.0.0.1: round trips of every
// primitive, exact encodings, record boundaries, the read time-out, and hostile
// peers (huge claimed lengths, truncated fragments, a peer that vanishes).
#include "transport/RecordStream.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvane;

// The largest single allocation made while tracking is on: hostile lengths must
// never turn into allocations of that size. Sanitizer builds report allocations
// through the sanitizer's hooks; other builds wrap glibc's allocator.
static std::atomic<bool> g_tracking{false};
// Atomic because the allocation functions run on whichever thread allocates.
static std::atomic<size_t> g_largest{0};

static void note_allocation(size_t n) {
  if (!g_tracking.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {}
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
static void malloc_hook(const volatile void*, size_t n) { note_allocation(n); }
static void free_hook(const volatile void*) {}
static const int g_hooks = __sanitizer_install_malloc_and_free_hooks(&malloc_hook, &free_hook);
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);
extern "C" void* malloc(size_t n) {
  note_allocation(n);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  note_allocation(n * size);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  note_allocation(n);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }
#endif

namespace {

// Two connected TCP streams on the loopback interface.
struct Pair {
  // The connecting side; b is the side that was accepted.
  std::unique_ptr<InetStream> a;
  std::unique_ptr<InetStream> b;
};

Pair connected_pair() {
  Pair pair;
  std::unique_ptr<InetStream> server(InetStream::create(1, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!server || server->bind(&address, sizeof address) != 0 || server->endpoint()->listen(1) != 0)
    return pair;
  pair.a.reset(InetStream::create(1, 0));
  if (pair.a->connect_to("127.0.0.1", nullptr, server->local_port()) != 0) return pair;
  pair.b.reset(server->accept_stream());
  return pair;
}

// Four bytes, most significant first, as the record layer sends integers and headers: 3 becomes 00
// 00 00 03.
std::string be32(uint32_t v) {
  uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// Reads exactly n raw bytes from a stream.
std::string read_exactly(Socket* s, size_t n) {
  std::string out;
  char buffer[4096];
  while (out.size() < n) {
    // Never asks for more than is still missing, so bytes of a following record stay in the
    // socket.
    size_t want = std::min(sizeof buffer, n - out.size());
    int got = s->read(buffer, static_cast<int>(want));
    // End of file or an error gives a short string, which then fails the caller's comparison.
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

class RecordStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = connected_pair();
    ASSERT_TRUE(pair_.a && pair_.b);
    writer_ = std::make_unique<RecordStream>(pair_.a.get(), 0);
    // The reader's 5 seconds keep a test from hanging when expected bytes do not come.
    reader_ = std::make_unique<RecordStream>(pair_.b.get(), 5);
    writer_->set_encode();
    reader_->set_decode();
  }
  // Sends raw bytes from the writer's side, bypassing the record layer.
  void send_raw(const std::string& bytes) {
    ASSERT_EQ(pair_.a->write(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  // The raw bytes of one record the writer sent, as the reader's side sees them.
  std::string raw_record(size_t n) { return read_exactly(pair_.b.get(), n); }

  // Owns the connections that the two record streams point to. Being declared first, it is
  // destroyed last, so the endpoints outlive the streams. Tests that drop a connection early keep
  // the same order: stream first, then endpoint.
  Pair pair_;
  std::unique_ptr<RecordStream> writer_;
  std::unique_ptr<RecordStream> reader_;
};

TEST_F(RecordStreamTest, EveryPrimitiveRoundTrips) {
  int ints[] = {0, 1, -1, INT_MAX, INT_MIN};
  std::string opaque = "abcdefg";
  char* null_string = nullptr;
  char empty[] = "";
  char text[] = "cache-name";
  String big(std::string(40000, 's').c_str());
  ByteString key("k\0ey", 4);
  ByteString odd("abcde", 5);

  for (int& v : ints) ASSERT_TRUE(writer_->put_get_int(v));
  for (int& v : ints) ASSERT_TRUE(writer_->put_get_long(v));
  for (int n = 0; n <= 7; ++n) ASSERT_TRUE(writer_->put_get_opaque(opaque.data(), n));
  char* s = null_string;
  ASSERT_TRUE(writer_->put_get_string(s));
  s = empty;
  ASSERT_TRUE(writer_->put_get_string(s));
  s = text;
  ASSERT_TRUE(writer_->put_get_string(s));
  ASSERT_TRUE(writer_->put_get_String(big));
  String none;
  ASSERT_TRUE(writer_->put_get_String(none));
  ASSERT_TRUE(writer_->put_get_bytes(key, 4));
  ASSERT_TRUE(writer_->put_get_bytes(odd, 5));
  std::thread sender([&] { EXPECT_TRUE(writer_->end_of_record(true)); });

  for (int expected : ints) {
    int v = 12345;
    ASSERT_TRUE(reader_->put_get_int(v));
    EXPECT_EQ(v, expected);
  }
  for (int expected : ints) {
    int v = 12345;
    ASSERT_TRUE(reader_->put_get_long(v));
    EXPECT_EQ(v, expected);
  }
  for (int n = 0; n <= 7; ++n) {
    char buffer[8] = {};
    ASSERT_TRUE(reader_->put_get_opaque(buffer, n));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
              opaque.substr(0, static_cast<size_t>(n)));
  }
  for (const char* expected : {static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
                               static_cast<const char*>("cache-name")}) {
    char* got = reinterpret_cast<char*>(1);
    ASSERT_TRUE(reader_->put_get_string(got));
    if (expected == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, expected);
      delete[] got;
    }
  }
  String got_big("old"), got_none("old");
  ASSERT_TRUE(reader_->put_get_String(got_big));
  EXPECT_EQ(got_big, big);
  ASSERT_TRUE(reader_->put_get_String(got_none));
  EXPECT_TRUE(got_none.empty());
  ByteString got_key("stale", 5), got_odd;
  ASSERT_TRUE(reader_->put_get_bytes(got_key, 4));
  EXPECT_EQ(got_key, key);
  ASSERT_TRUE(reader_->put_get_bytes(got_odd, 5));  // padding skipped
  EXPECT_EQ(got_odd, odd);
  EXPECT_TRUE(reader_->skip_record());
  sender.join();
}

TEST_F(RecordStreamTest, StringsTravelInTheirExactForm) {
  // The length travels twice, then the characters, filled with zero bytes to a multiple of 4.
  // "abc" takes 4 + 4 + 3 + 1 = 12 bytes; "abcd" also takes 12, with no fill and no terminator.
  struct Case {
    const char* text;
    std::string wire;  // body of the record
  } cases[] = {
      {nullptr, be32(0)},
      {"", be32(0)},
      {"abc", be32(3) + be32(3) + std::string("abc\0", 4)},
      {"abcd", be32(4) + be32(4) + "abcd"},
  };
  for (const Case& c : cases) {
    char* s = const_cast<char*>(c.text);
    ASSERT_TRUE(writer_->put_get_string(s));
    ASSERT_TRUE(writer_->end_of_record(true));
    // The top bit of the header marks the last fragment and the other 31 bits hold the body size,
    // so a 12-byte body is announced as 0x8000000c.
    std::string expected = be32(0x80000000u | static_cast<uint32_t>(c.wire.size())) + c.wire;
    EXPECT_EQ(raw_record(expected.size()), expected) << (c.text ? c.text : "(null)");
  }
}

TEST_F(RecordStreamTest, LongRecordTravelsAsFragmentsAndDecodesAsOne) {
  const int n = 100000;
  std::vector<char> data(n);
  // The pattern repeats every 256 bytes, so a 4-byte fragment header left in the data, or bytes
  // lost at a boundary, would shift it visibly.
  for (int i = 0; i < n; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i * 7);
  // 100000 bytes may be more than the socket buffers hold, so the writer could block until the
  // reader takes some. On one thread that would hang.
  std::thread sender([&] {
    int length = n;
    EXPECT_TRUE(writer_->put_get_int(length));
    EXPECT_TRUE(writer_->put_get_opaque(data.data(), n));
    int tail = 77;
    EXPECT_TRUE(writer_->put_get_int(tail));
    EXPECT_TRUE(writer_->end_of_record(true));
  });
  int length = 0;
  ASSERT_TRUE(reader_->put_get_int(length));
  ASSERT_EQ(length, n);
  std::vector<char> got(n);
  ASSERT_TRUE(reader_->put_get_opaque(got.data(), n));
  EXPECT_EQ(got, data);
  // An item after the long block shows that decoding used up exactly the bytes that belong to it.
  int tail = 0;
  ASSERT_TRUE(reader_->put_get_int(tail));
  EXPECT_EQ(tail, 77);
  ASSERT_TRUE(reader_->skip_record());
  sender.join();
}

TEST_F(RecordStreamTest, SkipRecordMovesToTheNextRecord) {
  for (int v : {1, 2, 3}) ASSERT_TRUE(writer_->put_get_int(v));
  ASSERT_TRUE(writer_->end_of_record(true));
  int four = 4;
  ASSERT_TRUE(writer_->put_get_int(four));
  ASSERT_TRUE(writer_->end_of_record(true));
  int five = 5;
  ASSERT_TRUE(writer_->put_get_int(five));
  ASSERT_TRUE(writer_->end_of_record(true));

  int v = 0;
  ASSERT_TRUE(reader_->put_get_int(v));
  EXPECT_EQ(v, 1);
  // Drops the unread 2 and 3. Without this call the next item would be 2, since only skip_record
  // moves on to another record.
  ASSERT_TRUE(reader_->skip_record());
  ASSERT_TRUE(reader_->put_get_int(v));
  EXPECT_EQ(v, 4);
  // Reading past the end of a record fails instead of taking the next one's items.
  ASSERT_FALSE(reader_->put_get_int(v));
}

TEST_F(RecordStreamTest, ReplyTravelsBackOnTheSameStreams) {
  int code = 1;
  ASSERT_TRUE(writer_->put_get_int(code));
  ASSERT_TRUE(writer_->end_of_record(true));
  int got = 0;
  ASSERT_TRUE(reader_->put_get_int(got));
  // The request record is finished before this stream turns to encoding. The other side needs no
  // skip before its first decode, because it has not yet read a record.
  ASSERT_TRUE(reader_->skip_record());
  reader_->set_encode();
  int status = 2;
  ASSERT_TRUE(reader_->put_get_int(status));
  ASSERT_TRUE(reader_->end_of_record(true));
  writer_->set_decode();
  ASSERT_TRUE(writer_->put_get_int(got));
  EXPECT_EQ(got, 2);
  EXPECT_TRUE(writer_->is_decode());
  EXPECT_TRUE(reader_->is_encode());
}

TEST_F(RecordStreamTest, SilentPeerTimesOutAndClosesTheConnection) {
  // The three cases stop the peer before the header, after a header that claims 8 bytes, and after
  // 2 of the 4 bytes of an int. The time-out has to work at each of these points.
  struct Case {
    const char* what;
    std::string sent;  // what the peer sends before falling silent
  } cases[] = {
      {"nothing", ""},
      {"a header", be32(0x80000008u)},
      {"half an item", be32(0x80000008u) + std::string("\0\0", 2)},
  };
  for (const Case& c : cases) {
    // The time-out closes the connection, so each case builds a new one.
    SetUp();
    reader_->set_timeout_ms(50);
    if (!c.sent.empty()) send_raw(c.sent);
    int v = 0;
    errno = 0;
    EXPECT_FALSE(reader_->put_get_int(v)) << c.what;
    EXPECT_EQ(errno, ETIMEDOUT) << c.what;
    EXPECT_EQ(pair_.b->descriptor(), -1) << c.what;  // the connection is closed
  }
}

// A peer that sends one record a byte at a time, each byte well within the time-out:
// per wait it is never late, yet with the record deadline on the record must be
// complete within the time-out as a whole. The deadline starts again with each
// record (after skip_record), and restart_record_deadline gives a fresh one.
TEST_F(RecordStreamTest, RecordDeadlineBoundsAWholeTrickledRecord) {
  // A record of five ints, 24 bytes with its header: at 100 ms a byte it takes 2.4 s,
  // more than twice the time-out; no single gap comes near it.
  std::string record = be32(0x80000014u);
  for (int i = 1; i <= 5; ++i) record += be32(static_cast<uint32_t>(i));
  struct Case {
    const char* what;
    bool deadline;
    bool restart;  // restart the deadline after each int
    bool complete;
  } cases[] = {
      {"deadline per wait", false, false, true},
      {"deadline per record", true, false, false},
      {"restarted after each piece", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    reader_->set_timeout_ms(1000);
    reader_->set_record_deadline(c.deadline);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (char byte : record) {
        if (stop.load()) return;
        if (pair_.a->write(&byte, 1) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pace under test
      }
    });
    int got = 0;
    errno = 0;
    for (int i = 1; i <= 5; ++i) {
      int v = 0;
      if (!reader_->put_get_int(v)) break;
      EXPECT_EQ(v, i);
      ++got;
      if (c.restart) reader_->restart_record_deadline();
    }
    if (c.complete) {
      EXPECT_EQ(got, 5);
      EXPECT_TRUE(reader_->skip_record());
    } else {
      EXPECT_LT(got, 5);
      EXPECT_EQ(errno, ETIMEDOUT);
      EXPECT_EQ(pair_.b->descriptor(), -1);  // the connection is closed
    }
    stop = true;
    trickle.join();
  }
}

TEST_F(RecordStreamTest, RecordDeadlineStartsAgainWithEachRecord) {
  // Four whole records 200 ms apart: the stream waits 800 ms in all, more than the
  // 300 ms time-out, but each record arrives well within its own deadline.
  reader_->set_timeout_ms(300);
  reader_->set_record_deadline(true);
  std::thread writer([&] {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pace
      int v = i;
      if (!writer_->put_get_int(v) || !writer_->end_of_record(true)) return;
    }
  });
  for (int i = 0; i < 4; ++i) {
    int got = -1;
    bool read = reader_->put_get_int(got) && reader_->skip_record();
    EXPECT_TRUE(read) << i << ": errno " << errno;
    if (!read) break;
    EXPECT_EQ(got, i);
  }
  writer.join();
}

// The time-out lives on the socket between reads: a time-out that is shortened,
// lengthened or taken away applies from the next read on, never the one set before.
TEST_F(RecordStreamTest, AChangedTimeOutAppliesToTheNextRead) {
  struct Case {
    const char* what;
    int first_ms;   // the time-out of a first record, read at once
    int second_ms;  // then the time-out while the second record comes 300 ms later
  } cases[] = {
      {"taken away", 100, 0},
      {"lengthened", 100, 5000},
      {"with a record deadline, taken away", 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    reader_->set_record_deadline(std::string(c.what).find("deadline") != std::string::npos);
    reader_->set_timeout_ms(c.first_ms);
    int v = 7;
    ASSERT_TRUE(writer_->put_get_int(v) && writer_->end_of_record(true));
    int got = 0;
    ASSERT_TRUE(reader_->put_get_int(got) && reader_->skip_record());
    EXPECT_EQ(got, 7);
    reader_->set_timeout_ms(c.second_ms);
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // later than the first
      int w = 8;
      if (writer_->put_get_int(w)) writer_->end_of_record(true);
    });
    got = 0;
    errno = 0;
    EXPECT_TRUE(reader_->put_get_int(got)) << "errno " << errno;
    EXPECT_EQ(got, 8);
    late.join();
  }
}

TEST_F(RecordStreamTest, ConstructorTimeoutIsInSeconds) {
  EXPECT_EQ(reader_->timeout_ms(), 5000);
  EXPECT_EQ(writer_->timeout_ms(), 0);
  EXPECT_EQ(writer_->endpoint(), pair_.a.get());
  RecordStream forever(pair_.a.get(), INT_MAX);  // must not overflow
  EXPECT_EQ(forever.timeout_ms(), INT_MAX);
  // A negative time-out is taken as 0.
  RecordStream negative(pair_.a.get(), -5);
  EXPECT_EQ(negative.timeout_ms(), 0);
}

TEST_F(RecordStreamTest, PeerThatClosesMakesTheNextReadFail) {
  int v = 9;
  ASSERT_TRUE(writer_->put_get_int(v));
  ASSERT_TRUE(writer_->end_of_record(true));
  writer_.reset();
  pair_.a.reset();
  // Bytes sent before the close are still delivered; end of file comes only after them.
  // skip_record succeeds too, as this fragment was marked last and no further header is needed.
  ASSERT_TRUE(reader_->put_get_int(v));
  EXPECT_EQ(v, 9);
  ASSERT_TRUE(reader_->skip_record());
  EXPECT_FALSE(reader_->put_get_int(v));
}

TEST_F(RecordStreamTest, WritingToAVanishedPeerFails) {
  reader_.reset();
  pair_.b.reset();
  std::vector<char> chunk(RecordStream::kMaxFragment);
  bool ok = true;
  // As with plain streams, early writes can succeed before the reset arrives, so the loop runs
  // until one fails, with a limit.
  for (int i = 0; i < 2000 && ok; ++i)
    ok = writer_->put_get_opaque(chunk.data(), static_cast<int>(chunk.size())) &&
         writer_->end_of_record(true);
  EXPECT_FALSE(ok);
}

// Hostile input: every case ends with the peer closing the connection (or falling
// silent past the time-out). Decoding must fail, and no single allocation may come
// near the claimed size.
TEST_F(RecordStreamTest, HostileLengthsFailWithoutLargeAllocations) {
  enum Item { kInt, kString, kCString, kBytes, kOpaque };
  struct Case {
    const char* what;
    std::string bytes;
    Item item;
    bool close;  // close the connection after the bytes; else fall silent
  } cases[] = {
      {"string claims 2 GB", be32(0x80001000u) + be32(0x7fffffff) + be32(0x7fffffff) + "abcd",
       kString, true},
      {"C string claims 2 GB", be32(0x80001000u) + be32(0x7fffffff) + be32(0x7fffffff) + "abcd",
       kCString, false},
      {"negative string length", be32(0x80000008u) + be32(0xfffffff0u) + be32(0xfffffff0u), kString,
       true},
      {"second length differs",
       be32(0x8000000cu) + be32(3) + be32(4) + "abc" + std::string(1, '\0'), kString, true},
      {"bytes claim 2 GB", be32(0x7fffffffu) + be32(0x7ffffff0) + std::string(64, 'x'), kBytes,
       true},
      {"negative byte count", be32(0x80000004u) + be32(0x80000000u), kBytes, true},
      {"opaque cut short", be32(0x80000010u) + "short", kOpaque, true},
      {"fragment cut short", be32(0x80000008u) + "ab", kInt, true},
      {"empty non-last fragment", be32(0) + be32(0x80000004u) + be32(1), kInt, true},
      {"peer vanishes before the header ends", std::string("\x80\0", 2), kInt, true},
  };
  for (const Case& c : cases) {
    SetUp();
    reader_->set_timeout_ms(50);
    send_raw(c.bytes);
    if (c.close) {
      writer_.reset();
      pair_.a.reset();
    }
    g_largest = 0;
    g_tracking = true;
    bool ok = false;
    switch (c.item) {
      case kInt: {
        int v;
        ok = reader_->put_get_int(v);
        break;
      }
      case kString: {
        String s;
        ok = reader_->put_get_String(s);
        break;
      }
      case kCString: {
        char* s = nullptr;
        ok = reader_->put_get_string(s);
        delete[] s;
        break;
      }
      case kBytes: {  // a count, then that many bytes
        int n = 0;
        ByteString b;
        ok = reader_->put_get_int(n) && reader_->put_get_bytes(b, n);
        break;
      }
      case kOpaque: {
        char buffer[16];
        ok = reader_->put_get_opaque(buffer, 16);
        break;
      }
    }
    g_tracking = false;
    EXPECT_FALSE(ok) << c.what;
    EXPECT_LT(g_largest.load(), size_t{1} << 20) << c.what;
  }
}

TEST_F(RecordStreamTest, HugeClaimedRecordIsReadAsBytesArrive) {
  // A fragment that claims 2 GB but carries one int, then the peer leaves: the
  // int decodes, the next item fails.
  send_raw(be32(0x7fffffffu) + be32(42));
  writer_.reset();
  pair_.a.reset();
  int v = 0;
  ASSERT_TRUE(reader_->put_get_int(v));
  EXPECT_EQ(v, 42);
  EXPECT_FALSE(reader_->put_get_int(v));
  // Skipping fails as well: the rest of the claimed bytes never comes, and with the top bit clear
  // yet another fragment would have to follow.
  EXPECT_FALSE(reader_->skip_record());
}

// An endpoint that records each write, to see how records are flushed.
class CountingEndpoint : public Socket {
 public:
  // Reports each write as complete, so the list of lengths shows how the record layer divides its
  // output, undisturbed by short writes.
  int write(const void* buffer, int length) override {
    writes.push_back(length);
    bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(length));
    return length;
  }
  std::vector<int> writes;
  std::string bytes;
};

TEST(RecordStreamWrites, RecordIsFlushedInOneWritePerFragment) {
  // Each write is a 4-byte header and its data, so 100 bytes give 104. A payload of kMaxFragment
  // fills the buffer exactly and leaves a closing fragment with no data, only its header. From
  // 40000 bytes, what exceeds kMaxFragment goes into the second write.
  struct Case {
    int payload;
    std::vector<int> writes;
  } cases[] = {
      {100, {104}},
      // A full buffer is flushed as it fills; the end of the record follows alone.
      {RecordStream::kMaxFragment, {RecordStream::kBufferSize, 4}},
      {40000, {RecordStream::kBufferSize, 40000 - RecordStream::kMaxFragment + 4}},
  };
  for (const Case& c : cases) {
    CountingEndpoint endpoint;
    RecordStream stream(&endpoint, 0);
    stream.set_encode();
    std::vector<char> data(static_cast<size_t>(c.payload));
    ASSERT_TRUE(stream.put_get_opaque(data.data(), c.payload));
    ASSERT_TRUE(stream.end_of_record(true));
    EXPECT_EQ(endpoint.writes, c.writes) << c.payload;
    // Every fragment but the last has bit 31 clear.
    size_t at = 0;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      uint32_t header = ntohl(*reinterpret_cast<const uint32_t*>(endpoint.bytes.data() + at));
      bool last = i + 1 == c.writes.size();
      EXPECT_EQ((header & 0x80000000u) != 0, last);
      // The header counts the data without itself: a write of 104 bytes carries the length 100.
      EXPECT_EQ(header & 0x7fffffffu, static_cast<uint32_t>(c.writes[i] - 4));
      // One write is one fragment, so this lands on the next header.
      at += static_cast<size_t>(c.writes[i]);
    }
  }
}

TEST(RecordStreamFiles, RecordsRoundTripThroughAFile) {
  char path[] = "/tmp/corvane-rec-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    // The block closes the output before the file is opened for reading. The record is already
    // written by then, since end_of_record flushes it.
    std::unique_ptr<FileStream> out(FileStream::open_write(path, 0600));
    ASSERT_TRUE(out);
    RecordStream stream(out.get(), 30);
    stream.set_encode();
    String name("backup");
    int n = 7;
    ASSERT_TRUE(stream.put_get_String(name));
    ASSERT_TRUE(stream.put_get_int(n));
    ASSERT_TRUE(stream.end_of_record(true));
  }
  std::unique_ptr<FileStream> in(FileStream::open_read(path, O_RDONLY));
  ASSERT_TRUE(in);
  RecordStream stream(in.get(), 30);
  stream.set_decode();
  String name;
  int n = 0;
  ASSERT_TRUE(stream.put_get_String(name));
  ASSERT_TRUE(stream.put_get_int(n));
  EXPECT_EQ(name, "backup");
  EXPECT_EQ(n, 7);
  // The record boundary holds in a file as on a connection: the fragment marked last is used up,
  // and no item can be read beyond it.
  EXPECT_FALSE(stream.put_get_int(n));  // end of the record
  ::unlink(path);
}

}  // namespace

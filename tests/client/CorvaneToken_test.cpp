// Item operations: open, read, write, close, purge, the buffered writer and the
// one-shot transfers, against a scripted daemon on a socket pair.
#include "client/CorvaneToken.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "client/CacheAPI.h"
#include "client/FakeServer.h"

using namespace corvane;

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Test data that shows a lost or doubled byte. Since 31 % 26 is 5, each byte is five letters after
// the one before: i = 0, 1, 2 give 'a', 'f', 'k'. The sequence repeats after 26 bytes, so a shift
// by a multiple of 26 is only seen through the length.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 31) % 26);
  return s;
}

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-client-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& data) {
  // The temporary stream replaces old contents and is closed at the end of the statement, so the
  // data is in the file when the caller goes on.
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// expects no bytes must check existence on its own.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CacheOpen, MissLeavesTheTokenClosedAndReadIsRefusedLocally) {
  BoundPair b;
  char buf[16];
  ClientToken* t = CacheNewBufferToken("k", 1, buf, sizeof buf, 0);
  // The far end needs its own thread in these tests: the client call blocks until the reply comes,
  // so one thread could not play both sides.
  std::thread server([&] {
    CorvaneToken asked = fake::serve_open(*b.pair.far, CacheNo, CacheRO);
    EXPECT_TRUE(asked.sameKey("k", 1));
    EXPECT_EQ(asked.disposition, CacheRO);
  });
  EXPECT_EQ(CacheOpen(t, b.handle, CacheRO), CacheNo);
  server.join();
  EXPECT_EQ(t->disposition, CacheNone);
  CaptureStderr();
  EXPECT_EQ(CacheRead(t), 0);
  EXPECT_EQ(CacheWrite(t), 0);
  EXPECT_EQ(CacheRead(nullptr), 0);
  EXPECT_EQ(CacheWrite(nullptr), 0);
  EXPECT_EQ(GetCapturedStderr(),
            "CacheRead: item not open for read.\nCacheWrite: item not open for write.\n"
            "CacheRead: no token supplied!\nCacheWrite: no token supplied!\n");
  EXPECT_FALSE(readable_now(b.pair.far_fd)) << "nothing was sent";
  CacheFreeToken(t);
}

TEST(CacheOpen, LockedAndInvalidDispositions) {
  BoundPair b;
  ClientToken t("k", 1);
  std::thread server([&] { fake::serve_open(*b.pair.far, CacheLocked, CacheWO); });
  // A locked item is told apart from a miss in the return value, but the token stays just as
  // closed.
  EXPECT_EQ(CacheOpen(&t, b.handle, CacheWO), CacheLocked);
  server.join();
  EXPECT_EQ(t.disposition, CacheNone);
  // A disposition the daemon could not decode is refused before anything is sent.
  t.result = CacheFound;
  EXPECT_EQ(CacheOpen(&t, b.handle, 9), CacheNo);
  EXPECT_FALSE(readable_now(b.pair.far_fd));
  errno = 0;
  EXPECT_EQ(CacheOpen(&t, nullptr, CacheRO), CacheNo);
  EXPECT_EQ(errno, 2);
}

TEST(CacheRead, BufferSmallerThanTheItemKeepsWhatFits) {
  BoundPair b;
  char buf[60];
  ClientToken* t = CacheNewBufferToken("k", 1, buf, sizeof buf, 0);
  std::string item = pattern(100);
  std::vector<int> acks;
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    fake::serve_open(s, CacheFound, CacheRO, 100);
    EXPECT_EQ(fake::get_int(s), SessionCmd::CacheReadData);
    fake::get_token(s);
    EXPECT_EQ(fake::get_int(s), 60) << "asks for the buffer size";
    fake::end(s);
    fake::reply_int(s, 1);
    // The 100 bytes go out as chunks of 40, 40 and 20, although only 60 were asked for.
    acks = fake::send_chunks(s, item, 40);  // a daemon sending more than asked
  });
  ASSERT_EQ(CacheOpen(t, b.handle, CacheRO), CacheFound);
  EXPECT_EQ(t->length, 100);
  EXPECT_EQ(CacheRead(t), 60);
  // The join comes before the look at acks, which the server thread fills.
  server.join();
  // Each acknowledgement is the number of bytes kept: 40 of the first chunk, 20 of the second
  // because 60 - 40 are left, 0 of the third. The client goes on taking chunks after its buffer is
  // full, which keeps the session in step.
  EXPECT_EQ(acks, (std::vector<int>{40, 20, 0}));
  EXPECT_EQ(std::string(buf, 60), item.substr(0, 60));
  CacheFreeToken(t);
}

TEST(CacheRead, RefusedReadIsReported) {
  BoundPair b;
  // The pipe only gives the token a valid descriptor, so that the read fails on the daemon's
  // answer and not on the file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ClientToken* t = CacheNewStreamToken("k", 1, fds[1], 0);
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    fake::serve_open(s, CacheFound, CacheRO, 10);
    fake::record_ints(s, 1);
    // A reply of 0 refuses the read, and no chunks follow it; the client must not wait for any.
    fake::reply_int(s, 0);
  });
  ASSERT_EQ(CacheOpen(t, b.handle, CacheRO), CacheFound);
  CaptureStderr();
  EXPECT_EQ(CacheRead(t), 0);
  EXPECT_EQ(GetCapturedStderr(), "CacheRead: refused by cache manager.\n");
  server.join();
  CacheFreeToken(t);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(CacheWrite, HundredThousandBytesFromADescriptorInFourChunks) {
  BoundPair b;
  std::string item = pattern(100000);
  // A pipe fed in small pieces: short reads must not shorten the chunks.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The feeder runs beside the transfer because a pipe does not hold 100000 bytes by default on
  // Linux: its writes block until CacheWrite drains the other end.
  std::thread feeder([&] {
    for (size_t off = 0; off < item.size(); off += 1000) {
      ASSERT_EQ(::write(fds[1], item.data() + off, 1000), 1000);
    }
    ::close(fds[1]);
  });
  ClientToken* t = CacheNewStreamToken("big", 3, fds[0], 100000);
  std::vector<int> sizes;
  std::string stored;
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    CorvaneToken asked = fake::serve_open(s, CacheFound, CacheWO);
    EXPECT_EQ(asked.length, 100000) << "the write open reserves the length";
    EXPECT_EQ(fake::get_int(s), SessionCmd::CacheWriteData);
    EXPECT_EQ(fake::get_token(s).disposition, CacheWO);
    fake::end(s);
    fake::reply_int(s, 1);
    sizes = fake::receive_chunks(s, &stored);
  });
  ASSERT_EQ(CacheOpen(t, b.handle, CacheWO), CacheFound);
  EXPECT_EQ(CacheWrite(t), 100000);
  server.join();
  feeder.join();
  // Three full chunks make 3 * 32760 = 98280 bytes and the last carries the remaining 1720. A
  // client that sent whatever one read of the pipe returned would show many small sizes here.
  EXPECT_EQ(sizes, (std::vector<int>{32760, 32760, 32760, 1720}));
  EXPECT_EQ(stored, item);
  CacheFreeToken(t);
  ::close(fds[0]);
}

TEST(CacheWrite, DaemonTotalDifferingFromTheAcknowledgementsIsWarned) {
  BoundPair b;
  char data[10] = "123456789";
  // Nine digits and the terminating zero; the token covers only the nine.
  ClientToken* t = CacheNewBufferToken("k", 1, data, 9, 9);
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    fake::serve_open(s, CacheFound, CacheWO);
    fake::record_ints(s, 1);
    fake::reply_int(s, 1);
    // The final argument is the total the fake daemon reports at the end, here set apart from the
    // 9 bytes it took.
    fake::receive_chunks(s, nullptr, 1 << 30, 5);
  });
  ASSERT_EQ(CacheOpen(t, b.handle, CacheWO), CacheFound);
  CaptureStderr();
  // The daemon's total is what the caller gets, so the result is 5; the mismatch costs a warning
  // and does not turn the write into a failure.
  EXPECT_EQ(CacheWrite(t), 5);
  EXPECT_EQ(GetCapturedStderr(),
            "CacheWrite: Warning - acknowledged count(5) does not match actual count(9).\n");
  server.join();
  CacheFreeToken(t);
}

TEST(CacheWrite, PlainTokenWritesNoChunkButTheEndMarker) {
  BoundPair b;
  ClientToken t("k", 1);
  // Starts non-empty, so that an empty vector at the end proves the exchange was served and had no
  // chunks, and not that it never ran.
  std::vector<int> sizes{-1};
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    fake::serve_open(s, CacheFound, CacheWO);
    fake::record_ints(s, 1);
    fake::reply_int(s, 1);
    sizes = fake::receive_chunks(s, nullptr);
  });
  ASSERT_EQ(CacheOpen(&t, b.handle, CacheWO), CacheFound);
  // A token without a data source still goes through the whole exchange; the end marker must be
  // sent, or the far end would wait for more chunks.
  EXPECT_EQ(CacheWrite(&t), 0);
  server.join();
  EXPECT_TRUE(sizes.empty());
}

// ---- Buffered writer ---------------------------------------------------------------

// Serves a buffered writer's session: the open, then `flushes` write exchanges (their
// chunk sizes collected), then the close.
struct BufferedServer {
  // One entry for each write exchange, so a test can tell two flushes of one chunk from one flush
  // of two chunks.
  std::vector<std::vector<int>> flushes;
  // Runs on across the flushes, which lets it be compared with everything appended.
  std::string stored;
  std::vector<int> last;

  // The number of flushes must be exact. With too high a number the loop takes the close record
  // for a write and fails; with too low a number the surplus write request lands in last, where
  // the tests expect CacheCloseData.
  void run(RecordStream& s, int expectedFlushes) {
    fake::serve_open(s, CacheFound, CacheWO);
    for (int i = 0; i < expectedFlushes; ++i) {
      EXPECT_EQ(fake::get_int(s), SessionCmd::CacheWriteData);
      fake::get_token(s);
      fake::end(s);
      fake::reply_int(s, 1);
      flushes.push_back(fake::receive_chunks(s, &stored));
    }
    last = fake::record_ints(s, 1);
  }
};

TEST(CacheBuffered, FortyThousandBytesFlushOneFullBufferAndTheRestAtClose) {
  BoundPair b;
  std::string data = pattern(40000);
  BufferedServer srv;
  std::thread server([&] { srv.run(*b.pair.far, 2); });
  int result = -1;
  ClientToken* t = CacheOpenBuffered(b.handle, "buf", 3, 40000, CacheWO, &result);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(result, CacheFound);
  // The whole count is reported as taken although only the first 32760 bytes have been sent by
  // now; the other 7240 wait in the token's buffer.
  EXPECT_EQ(CacheAppend(t, data.data(), 40000), 40000);
  // Close first sends what is still buffered and then the close record, so the server sees the
  // second flush before CacheCloseData.
  EXPECT_EQ(CacheClose(t), 1);
  server.join();
  ASSERT_EQ(srv.flushes.size(), 2u);
  EXPECT_EQ(srv.flushes[0], std::vector<int>{32760});
  EXPECT_EQ(srv.flushes[1], std::vector<int>{7240});
  EXPECT_EQ(srv.last, std::vector<int>{SessionCmd::CacheCloseData});
  EXPECT_EQ(srv.stored, data);
  CacheFreeToken(t);
}

// One write exchange served on the far end: returns its chunk sizes.
std::vector<int> serve_flush(RecordStream& s) {
  EXPECT_EQ(fake::get_int(s), SessionCmd::CacheWriteData);
  fake::get_token(s);
  fake::end(s);
  fake::reply_int(s, 1);
  return fake::receive_chunks(s, nullptr);
}

TEST(CacheBuffered, FlushHappensExactlyWhenTheBufferFills) {
  // The two sides of the limit: 32760 bytes fill the buffer and are sent within the append itself,
  // while 32759 leave one byte free and are sent only at the close.
  for (int n : {32760, 32759}) {
    BoundPair b;
    RecordStream& s = *b.pair.far;
    std::string data = pattern(static_cast<size_t>(n));
    std::thread opener([&] { fake::serve_open(s, CacheFound, CacheWO); });
    ClientToken* t = CacheOpenBuffered(b.handle, "buf", 3, n, CacheWO, nullptr);
    // Each helper thread is joined before the next one starts, so only one of them reads the far
    // stream at a time.
    opener.join();
    ASSERT_NE(t, nullptr);
    std::vector<int> atAppend;
    if (n == 32760) {
      // This append waits for the daemon's reply, so the flush has to be served while it runs.
      std::thread flush([&] { atAppend = serve_flush(s); });
      EXPECT_EQ(CacheAppend(t, data.data(), n), n);
      flush.join();
      EXPECT_EQ(atAppend, std::vector<int>{32760});
    } else {
      EXPECT_EQ(CacheAppend(t, data.data(), n), n);
      EXPECT_FALSE(readable_now(b.pair.far_fd)) << "one byte short: nothing sent yet";
    }
    std::vector<int> atClose;
    std::vector<int> last;
    std::thread closer([&] {
      // For 32760 the buffer is already empty, so the close record must come first; an extra empty
      // flush would put CacheWriteData into last.
      if (n == 32759) atClose = serve_flush(s);
      last = fake::record_ints(s, 1);
    });
    EXPECT_EQ(CacheClose(t), 1);
    closer.join();
    if (n == 32759) { EXPECT_EQ(atClose, std::vector<int>{32759}); }
    EXPECT_EQ(last, std::vector<int>{SessionCmd::CacheCloseData}) << n;
    CacheFreeToken(t);
  }
}

TEST(CacheBuffered, EmptyWriterSendsNoWriteAndAppendEdgeCases) {
  BoundPair b;
  BufferedServer srv;
  // With zero flushes expected, the record right after the open must already be the close.
  std::thread server([&] { srv.run(*b.pair.far, 0); });
  ClientToken* t = CacheOpenBuffered(b.handle, "buf", 3, 0, CacheWO, nullptr);
  ASSERT_NE(t, nullptr);
  // A count that is not positive comes back as it is, -3 or 0, and adds nothing to the buffer. A
  // null pointer with a positive count gives 0 instead.
  EXPECT_EQ(CacheAppend(t, "x", -3), -3);
  EXPECT_EQ(CacheAppend(t, "x", 0), 0);
  EXPECT_EQ(CacheAppend(t, nullptr, 4), 0);
  EXPECT_EQ(CacheAppend(nullptr, "x", 1), 0);
  // The writer manages its own buffer, so the caller may not replace it; the call gives 0 and
  // leaves the reason in the token's result.
  EXPECT_EQ(CacheSetBuffer(t, nullptr, 0), 0);
  EXPECT_EQ(t->result, CacheNotUserManaged);
  EXPECT_EQ(CacheClose(t), 1);
  server.join();
  EXPECT_EQ(srv.last, std::vector<int>{SessionCmd::CacheCloseData});
  CacheFreeToken(t);
  EXPECT_EQ(CacheOpenBuffered(nullptr, "k", 1, 0, CacheWO, nullptr), nullptr);
}

TEST(CacheBuffered, AppendOfAHugeCountDoesNotOverflow) {
  // Not opened: the first flush is refused locally, so append stops after filling the
  // buffer once. The room check must not compute count + n.
  std::unique_ptr<BufferToken> t(BufferToken::makeWriter("k", 1, 0));
  // One buffer's worth of real bytes is enough despite the huge count below: with 1 byte already
  // in, append copies MaxChunk - 1 more and stops when the flush is refused.
  std::string data = pattern(MaxChunk);
  ASSERT_EQ(CacheAppend(t.get(), data.data(), 1), 1);
  CaptureStderr();
  // 1 + 0x7fffffff does not fit in an int; the sum would turn negative on common machines and seem
  // to leave room for everything.
  EXPECT_EQ(CacheAppend(t.get(), data.data(), 0x7fffffff), 0);
  EXPECT_EQ(GetCapturedStderr(),
            "CacheWrite invalid token: not open (no associated cache connection).\n");
  // A refused flush leaves the buffered bytes where they are, so the token still counts as full.
  EXPECT_EQ(t->count, MaxChunk);
}

TEST(CacheBuffered, RefusedOpenGivesNullAndTheResult) {
  BoundPair b;
  std::thread server([&] { fake::serve_open(*b.pair.far, CachePending, CacheWO); });
  // Starts at a value of its own, so the check below shows that the call stored the daemon's
  // answer.
  int result = -1;
  // With no token to look at, the result argument is the caller's only way to tell a pending item
  // from a miss.
  EXPECT_EQ(CacheOpenBuffered(b.handle, "k", 1, 10, CacheWO, &result), nullptr);
  server.join();
  EXPECT_EQ(result, CachePending);
}

// ---- Close and purge ---------------------------------------------------------------

TEST(CacheClosePurge, CloseSendsTheTokenAndPurgeReadsTheReply) {
  BoundPair b;
  ClientToken t("key", 3);
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    fake::serve_open(s, CacheFound, CacheRO);
    EXPECT_EQ(fake::get_int(s), SessionCmd::CacheCloseData);
    EXPECT_TRUE(fake::get_token(s).sameKey("key", 3));
    // No reply is sent for a close: the client returns 1 without waiting, and its next request
    // follows directly.
    fake::end(s);
    EXPECT_EQ(fake::get_int(s), SessionCmd::CachePurge);
    EXPECT_TRUE(fake::get_token(s).sameKey("key", 3));
    fake::end(s);
    fake::reply_int(s, 1);
    EXPECT_EQ(fake::get_int(s), SessionCmd::CachePurge);
    EXPECT_TRUE(fake::get_token(s).sameKey("other", 5));
    fake::end(s);
    fake::reply_int(s, 1);
  });
  ASSERT_EQ(CacheOpen(&t, b.handle, CacheRO), CacheFound);
  EXPECT_EQ(CacheCloseData(&t), 1);
  // The purge takes its connection from the handle argument and only the key from the token, so a
  // token closed just before will do.
  EXPECT_EQ(CachePurge(b.handle, &t), 1);
  EXPECT_EQ(CachePurgeKey(b.handle, "other", 5), 1);
  server.join();
  CaptureStderr();
  EXPECT_EQ(CachePurge(nullptr, &t), 0);
  ClientToken loose("x", 1);
  // Closing a token that was never opened still returns 1 and only writes a message, whereas the
  // purge without a handle returns 0.
  EXPECT_EQ(CacheCloseData(&loose), 1);
  EXPECT_EQ(GetCapturedStderr(),
            "CachePurge invalid CacheHandle.\n"
            "CacheCloseData: invalid token - no associated cache connection.\n");
}

// ---- One-shot transfers ------------------------------------------------------------

TEST(CacheTransfer, EmptyFileForWriteSendsNothing) {
  BoundPair b;
  TempDir dir;
  std::string path = dir.file("empty");
  write_file(path, "");
  int result = -1;
  CaptureStderr();
  // No server thread runs here: the length is checked before the open, so the call must return
  // without waiting for any reply.
  EXPECT_EQ(CacheFileTransfer(b.handle, "k", 1, path.c_str(), CacheWO, &result, 0), 0);
  EXPECT_EQ(GetCapturedStderr(), "Cannot open file " + path + " for write: length <= 0\n");
  EXPECT_EQ(result, CacheNo);
  EXPECT_FALSE(readable_now(b.pair.far_fd));
}

TEST(CacheTransfer, FileIntoTheCacheAndBack) {
  BoundPair b;
  TempDir dir;
  std::string item = pattern(70000);
  write_file(dir.file("in"), item);
  write_file(dir.file("out"), std::string(90000, 'Z'));  // longer: must be replaced
  std::string stored;
  std::vector<int> sizes;
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    CorvaneToken asked = fake::serve_open(s, CacheFound, CacheWO);
    EXPECT_EQ(asked.length, 70000) << "the file's size";
    fake::record_ints(s, 1);
    fake::reply_int(s, 1);
    sizes = fake::receive_chunks(s, &stored);
    // The one-shot call closes the item itself; the next open on the same connection relies on
    // that record having been taken.
    EXPECT_EQ(fake::record_ints(s, 1), std::vector<int>{SessionCmd::CacheCloseData});
    // Back again.
    fake::serve_open(s, CacheFound, CacheRO, 70000);
    EXPECT_EQ(fake::get_int(s), SessionCmd::CacheReadData);
    fake::get_token(s);
    // The client asks for the length it learned from the open reply, here the full 70000.
    EXPECT_EQ(fake::get_int(s), 70000);
    fake::end(s);
    fake::reply_int(s, 1);
    // Sends back the bytes that arrived in the write half, so comparing the two files covers both
    // directions.
    fake::send_chunks(s, stored);
    EXPECT_EQ(fake::record_ints(s, 1), std::vector<int>{SessionCmd::CacheCloseData});
  });
  int result = -1;
  EXPECT_EQ(CacheFileTransfer(b.handle, "f", 1, dir.file("in").c_str(), CacheWO, &result), 70000);
  EXPECT_EQ(result, CacheFound);
  EXPECT_EQ(CacheFileTransfer(b.handle, "f", 1, dir.file("out").c_str(), CacheRO, &result), 70000);
  server.join();
  // 2 * 32760 = 65520, which leaves 4480 for the last chunk.
  EXPECT_EQ(sizes, (std::vector<int>{32760, 32760, 4480}));
  EXPECT_EQ(read_file(dir.file("out")), item) << "the longer old contents are replaced";
}

// Each read of one open goes on where the previous stopped, so only the first one
// may empty the file: later ones append (also when they bring nothing more).
TEST(CacheTransfer, SecondReadOfAFileTokenAppends) {
  BoundPair b;
  TempDir dir;
  // Longer than the 5000-byte item, so if the first read did not empty the file, 4000 old bytes
  // would stay behind the new ones.
  write_file(dir.file("out"), std::string(9000, 'Z'));
  std::string item = pattern(5000);
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    fake::serve_open(s, CacheFound, CacheRO, 5000);
    // One open serves three reads of 3000, 2000 and 0 bytes; the empty part is sent as an end
    // marker alone.
    for (std::string part : {item.substr(0, 3000), item.substr(3000), std::string()}) {
      EXPECT_EQ(fake::get_int(s), SessionCmd::CacheReadData);
      fake::end(s);
      fake::reply_int(s, 1);
      fake::send_chunks(s, part);
    }
    EXPECT_EQ(fake::record_ints(s, 1), std::vector<int>{SessionCmd::CacheCloseData});
  });
  ClientToken* t = CacheNewFileToken("k", 1, dir.file("out").c_str());
  ASSERT_EQ(CacheOpen(t, b.handle, CacheRO), CacheFound);
  EXPECT_EQ(CacheRead(t), 3000);
  EXPECT_EQ(CacheRead(t), 2000);
  // The read that brings nothing is the telling one: if it emptied the file again, the 5000 bytes
  // already written would be lost.
  EXPECT_EQ(CacheRead(t), 0);
  EXPECT_EQ(CacheClose(t), 1);
  server.join();
  CacheFreeToken(t);
  EXPECT_EQ(read_file(dir.file("out")), item);
}

TEST(CacheTransfer, MissLeavesAnExistingFileUntouched) {
  BoundPair b;
  TempDir dir;
  write_file(dir.file("out"), "precious");
  std::thread server([&] { fake::serve_open(*b.pair.far, CacheNo, CacheRO); });
  int result = -1;
  // The output file may be opened for writing only after the daemon has said the item is there;
  // emptying it earlier would destroy the old contents on a miss.
  EXPECT_EQ(CacheFileTransfer(b.handle, "k", 1, dir.file("out").c_str(), CacheRO, &result), 0);
  server.join();
  EXPECT_EQ(result, CacheNo);
  EXPECT_EQ(read_file(dir.file("out")), "precious");
}

TEST(CacheTransfer, NewFileIsPrivateAndWoqOnAnExistingItemMovesNothing) {
  BoundPair b;
  TempDir dir;
  write_file(dir.file("in"), "data");
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    // With a length of 0 the client skips the read request and goes straight to the close, yet the
    // output file must still be created.
    fake::serve_open(s, CacheFound, CacheRO, 0);  // an empty item: nothing to read
    EXPECT_EQ(fake::record_ints(s, 1), std::vector<int>{SessionCmd::CacheCloseData});
    // The reply keeps the disposition CacheWOQ, which tells the client that it was not made the
    // writer: it sends no data, only the close.
    fake::serve_open(s, CacheFound, CacheWOQ);  // there already: not opened
    EXPECT_EQ(fake::record_ints(s, 1), std::vector<int>{SessionCmd::CacheCloseData});
  });
  int result = -1;
  EXPECT_EQ(CacheFileTransfer(b.handle, "k", 1, dir.file("new").c_str(), CacheRO, &result), 0);
  EXPECT_EQ(result, CacheFound);
  // Both transfers give 0 bytes with CacheFound, so a caller cannot take 0 for a miss without
  // looking at the result.
  EXPECT_EQ(CacheFileTransfer(b.handle, "k", 1, dir.file("in").c_str(), CacheWOQ, &result), 0);
  EXPECT_EQ(result, CacheFound);
  server.join();
  struct stat st;
  ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
  // Only the permission bits are compared. The umask can take bits away but not add any, so the
  // usual 022 leaves 0600 as it is.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(CacheTransfer, StreamTransferToAndFromDescriptors) {
  BoundPair b;
  TempDir dir;
  std::string item = pattern(5000);
  write_file(dir.file("src"), item);
  int in = ::open(dir.file("src").c_str(), O_RDONLY);
  int out = ::open(dir.file("dst").c_str(), O_WRONLY | O_CREAT, 0600);
  std::string stored;
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    fake::serve_open(s, CacheNo, CacheWOQ);  // WOQ turned into WO
    // The third argument is the disposition sent back, not the one asked for: the client asked for
    // CacheWOQ, and the CacheWO in the reply is what allows it to write.
    CorvaneToken asked = fake::serve_open(s, CacheFound, CacheWO);
    EXPECT_EQ(asked.disposition, CacheWOQ);
    fake::record_ints(s, 1);
    fake::reply_int(s, 1);
    fake::receive_chunks(s, &stored);
    fake::record_ints(s, 1);
    fake::serve_open(s, CacheFound, CacheRO, 5000);
    fake::record_ints(s, 3);
    fake::reply_int(s, 1);
    fake::send_chunks(s, stored, 1000);
    fake::record_ints(s, 1);
  });
  int result = -1;
  EXPECT_EQ(CacheStreamTransfer(b.handle, "s", 1, 5000, in, CacheWOQ, &result), 0);
  EXPECT_EQ(result, CacheNo);
  // The refused attempt read nothing from the descriptor, so its offset is still 0 and this call
  // sends all 5000 bytes.
  EXPECT_EQ(CacheStreamTransfer(b.handle, "s", 1, 5000, in, CacheWOQ, &result), 5000);
  // For a read the length argument may be 0; the amount comes from the daemon's open reply.
  EXPECT_EQ(CacheStreamTransfer(b.handle, "s", 1, 0, out, CacheRO, &result), 5000);
  server.join();
  ::close(in);
  ::close(out);
  EXPECT_EQ(read_file(dir.file("dst")), item);
  EXPECT_EQ(CacheStreamTransfer(nullptr, "s", 1, 0, out, CacheRO, &result), 0);
}

// A negative descriptor does not stop the open; the transfer says the file is not
// open, gives 0 and asks the daemon for nothing.
TEST(CacheTransfer, NegativeDescriptorIsReportedAtTheTransfer) {
  BoundPair b;
  for (int disposition : {CacheRO, CacheWO}) {
    SCOPED_TRACE(disposition);
    // The length of 10 gives the write something to send, so it is the descriptor and not an empty
    // item that stops it.
    ClientToken* t = CacheNewStreamToken("k", 1, -1, 10);
    std::thread server([&] { fake::serve_open(*b.pair.far, CacheFound, disposition); });
    EXPECT_EQ(CacheOpen(t, b.handle, disposition), CacheFound);
    server.join();
    CaptureStderr();
    EXPECT_EQ(disposition == CacheRO ? CacheRead(t) : CacheWrite(t), 0);
    EXPECT_EQ(GetCapturedStderr(), disposition == CacheRO
                                       ? "CacheStreamRead: file is not open.\n"
                                       : "CacheStreamWrite: file is not open.\n");
    // Both rounds share one connection, so a stray request from the first would also upset the
    // open of the second.
    EXPECT_FALSE(readable_now(b.pair.far_fd)) << "no transfer was asked";
    CacheFreeToken(t);
  }
  CaptureStderr();
  FileToken noName("k", 1, nullptr);
  noName.handle = b.handle;
  // Nothing answers on the far end here, so the missing name has to be found without waiting for
  // the daemon.
  EXPECT_FALSE(noName.open());
  EXPECT_EQ(GetCapturedStderr(), "CacheOpen: no file specified\n");
}

TEST(CachePrint, BufferTokenPrintsItsBytes) {
  char text[] = "hello";
  ClientToken* t = CacheNewBufferToken("k", 1, text, 5, 5);
  testing::internal::CaptureStdout();
  // The token covers five bytes without the terminating zero, and the line feed is added by the
  // print. The null token after it prints nothing, not even a line feed.
  CachePrint(t);
  CachePrint(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello\n");
  CacheFreeToken(t);
}

}  // namespace

namespace {

TEST(CacheSendTokenData, FileAndBufferWithoutAHandle) {
  TempDir dir;
  std::string item = pattern(70000);
  write_file(dir.file("item"), item);
  StreamPair p;
  std::vector<int> sizes;
  std::string got;
  // The receiver expects bare chunks and the end marker: this call sends no command or token first
  // and waits for no opening reply.
  std::thread receiver([&] { sizes = fake::receive_chunks(*p.far, &got); });
  FileToken file("k", 1, dir.file("item").c_str());
  EXPECT_EQ(CacheSendTokenData(&file, p.near.get()), 70000);
  receiver.join();
  EXPECT_EQ(sizes, (std::vector<int>{32760, 32760, 4480}));
  EXPECT_EQ(got, item);
  // The call opened the file itself, so it must also give the descriptor back; the token does not
  // keep it for a second use.
  EXPECT_LT(file.fd, 0) << "closed after sending";

  char bytes[5] = {'a', 'b', 'c', 'd', 'e'};
  BufferToken buffer("k", 1, bytes, 5, 5);
  // Received bytes are added to the string, so the file's 70000 have to go before the next
  // comparison.
  got.clear();
  std::thread receiver2([&] { sizes = fake::receive_chunks(*p.far, &got); });
  EXPECT_EQ(CacheSendTokenData(&buffer, p.near.get()), 5);
  receiver2.join();
  EXPECT_EQ(got, "abcde");
  EXPECT_EQ(CacheSendTokenData(nullptr, p.near.get()), 0);
}

}  // namespace

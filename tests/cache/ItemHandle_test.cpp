// Chunked transfer of item data through handles over a record stream on a socket
// pair: chunk sizes, acknowledgements, end markers, positions, oversize chunks.
#include "cache/ItemHandle.h"

#include <thread>

#include "CacheFixture.h"

using namespace corvane;

namespace {

// The client side of a read: reads chunks until the end marker, acknowledging
// min(chunk, accept) bytes of each. Returns the chunk sizes seen.
std::vector<int> ClientReceive(RecordStream& s, std::string& data, int accept = 1 << 30) {
  std::vector<int> chunks;
  std::vector<char> buf(MaxChunk + 8);
  for (;;) {
    // A chunk is one record holding a length and that many bytes; a length of zero is the end
    // marker. The direction is set again on each pass because the acknowledgement is sent on the
    // same stream.
    s.set_decode();
    int n = 0;
    if (!s.put_get_int(n)) break;
    if (n == 0) {
      // Finishes the marker's record, so that another call on the same stream begins at the next
      // record.
      s.skip_record();
      break;
    }
    chunks.push_back(n);
    s.put_get_opaque(buf.data(), n);
    s.skip_record();
    int kept = std::min(n, accept);
    data.append(buf.data(), static_cast<size_t>(kept));
    // The server advances its position by this number, not by what it sent, so a smaller value
    // makes the rest come again in a later read.
    send_int_record(s, kept);
  }
  return chunks;
}

// The client side of a write: sends the given chunks, collecting the acks, then
// the end marker.
std::vector<int> ClientSend(RecordStream& s, const std::vector<std::string>& chunks) {
  std::vector<int> acks;
  for (const std::string& c : chunks) {
    s.set_encode();
    int n = static_cast<int>(c.size());
    s.put_get_int(n);
    // The same call serves both directions and so takes a writable pointer; when encoding, the
    // bytes are just read.
    s.put_get_opaque(const_cast<char*>(c.data()), n);
    s.end_of_record(true);
    // Stays -1 if no acknowledgement arrives, which no test expects as an answer.
    int ack = -1;
    receive_int_record(s, ack);
    acks.push_back(ack);
  }
  send_end_marker(s);
  return acks;
}

class ItemHandleTest : public CacheTest {
 protected:
  // Writes chunks through a handle of the item key announced as `announced`.
  int StreamWrite(const std::string& key, int announced, const std::vector<std::string>& chunks,
                  std::vector<int>* acks = nullptr) {
    CorvaneToken t = Token(key, CacheWO, announced);
    ItemHandle* h = cache_->OpenItem(t);
    EXPECT_NE(h, nullptr);
    // EXPECT_NE does not leave the function, so the null handle needs its own way out.
    if (!h) return -1;
    StreamPair pair;
    std::vector<int> got;
    // Both ends wait for each other, the client for acknowledgements and the handle for chunks, so
    // they need separate threads. The join must come before `got` is read and before the pair goes
    // out of scope.
    std::thread client([&] { got = ClientSend(*pair.client, chunks); });
    int stored = h->write(*pair.server);
    client.join();
    cache_->CloseItem(h);
    if (acks) *acks = got;
    return stored;
  }
  // A memory limit of 0 per item sends the data to disk. Like UseMemory, this is called before
  // Start().
  void UseDisk() {
    cache_->fsSize = 1 << 22;
    cache_->datumMemoryLimit = 0;
    cache_->datumDiskLimit = 1 << 22;
  }
  void UseMemory() {
    cache_->memSize = 1 << 22;
    cache_->datumMemoryLimit = 1 << 22;
  }
};

TEST_F(ItemHandleTest, MemoryReadInChunksAndContinuesAtPosition) {
  UseMemory();
  Start();
  std::string data(70000, '\0');
  // The pattern repeats every 256 bytes and 32760 is not a multiple of that, so a repeated or
  // misplaced chunk shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_EQ(Put("big", data), CacheFound);
  CorvaneToken t = Token("big", CacheRO);
  ItemHandle* h = cache_->OpenItem(t);
  ASSERT_NE(h, nullptr);
  StreamPair pair;
  std::string received;
  std::vector<int> first, second;
  std::thread client([&] {
    first = ClientReceive(*pair.client, received);
    second = ClientReceive(*pair.client, received);
  });
  // The read is split at 32760 bytes: 40000 = 32760 + 7240. The handle keeps its position, so the
  // second read finds 70000 - 40000 = 30000 bytes, which fit in one chunk.
  EXPECT_EQ(h->read(*pair.server, 40000), 40000);
  EXPECT_EQ(h->read(*pair.server, 40000), 30000);
  client.join();
  cache_->CloseItem(h);
  EXPECT_EQ(first, (std::vector<int>{32760, 7240}));
  EXPECT_EQ(second, (std::vector<int>{30000}));
  EXPECT_EQ(received, data);
}

TEST_F(ItemHandleTest, MemoryReadOfNothingLeftSendsOnlyTheEndMarker) {
  Start();
  ASSERT_EQ(Put("k", "abc"), CacheFound);
  CorvaneToken t = Token("k", CacheRO);
  ItemHandle* h = cache_->OpenItem(t);
  StreamPair pair;
  std::string received;
  std::vector<int> a, b;
  std::thread client([&] {
    a = ClientReceive(*pair.client, received);
    b = ClientReceive(*pair.client, received);
  });
  EXPECT_EQ(h->read(*pair.server, 100), 3);
  // At the end of the data the marker must still be sent, or the client's second receive would
  // wait for it.
  EXPECT_EQ(h->read(*pair.server, 100), 0);
  client.join();
  cache_->CloseItem(h);
  EXPECT_EQ(a, std::vector<int>{3});
  EXPECT_TRUE(b.empty());
}

TEST_F(ItemHandleTest, SmallReadAdvancesByWhatTheClientKept) {
  Start();
  ASSERT_EQ(Put("k", "abcdef"), CacheFound);
  CorvaneToken t = Token("k", CacheRO);
  ItemHandle* h = cache_->OpenItem(t);
  StreamPair pair;
  std::string received;
  std::thread client([&] {
    ClientReceive(*pair.client, received, 2);
    ClientReceive(*pair.client, received);
  });
  // All six bytes are sent but two are kept, so the position becomes 2 and the next read sends
  // "cdef".
  EXPECT_EQ(h->read(*pair.server, 6), 2);
  EXPECT_EQ(h->read(*pair.server, 6), 4);
  client.join();
  cache_->CloseItem(h);
  EXPECT_EQ(received, "abcdef");
}

TEST_F(ItemHandleTest, MemoryWriteKeepsOnlyTheAnnouncedSize) {
  Start();
  std::vector<int> acks;
  EXPECT_EQ(StreamWrite("k", 5, {"abc", "defg", "hi"}, &acks), 5);
  // Of the announced 5 bytes "abc" takes 3, "defg" fills the last 2 and "hi" finds no room.
  // Surplus chunks are still read and acknowledged, which keeps both sides in step.
  EXPECT_EQ(acks, (std::vector<int>{3, 2, 0}));
  EXPECT_EQ(Get("k"), "abcde");
}

TEST_F(ItemHandleTest, WriteOfZeroBytesIsTheEndMarkerAloneAndRemovesTheItem) {
  Start();
  EXPECT_EQ(StreamWrite("k", 10, {}), 0);
  int result = -1;
  Get("k", &result);
  EXPECT_EQ(result, CacheNo);
}

TEST_F(ItemHandleTest, DiskReadContinuesWhereTheLastReadStopped) {
  UseDisk();
  Start();
  std::string data(1000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(Put("d", data), CacheFound);
  ASSERT_EQ(cache_->DiskItems(), 1);
  CorvaneToken t = Token("d", CacheRO);
  ItemHandle* h = cache_->OpenItem(t);
  ASSERT_NE(h, nullptr);
  // After opening for reading, the token carries the stored size.
  EXPECT_EQ(t.length, 1000);
  StreamPair pair;
  std::string a, b;
  std::thread client([&] {
    ClientReceive(*pair.client, a);
    ClientReceive(*pair.client, b);
  });
  EXPECT_EQ(h->read(*pair.server, 100), 100);
  EXPECT_EQ(h->read(*pair.server, 5000), 900);
  client.join();
  cache_->CloseItem(h);
  EXPECT_EQ(a, data.substr(0, 100));
  EXPECT_EQ(b, data.substr(100));
}

TEST_F(ItemHandleTest, DiskWriteOfAChunkLongerThanTheBufferIsWrittenInParts) {
  UseDisk();
  Start();
  std::string big(80001, '\0');
  // A period of 251 does not line up with a power-of-two buffer, so parts written in the wrong
  // place would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  std::vector<int> acks;
  EXPECT_EQ(StreamWrite("d", 90000, {"head", big, "tail"}, &acks), 4 + 80001 + 4);
  // The long chunk gets one acknowledgement for its full length, however many parts are written.
  // After the close the usage is the 80009 bytes stored, not the 90000 announced.
  EXPECT_EQ(acks, (std::vector<int>{4, 80001, 4}));
  EXPECT_EQ(Get("d"), "head" + big + "tail");
  EXPECT_EQ(cache_->DiskUsed(), 80009);
}

TEST_F(ItemHandleTest, DiskWriteNeverGrowsBeyondTheReservation) {
  UseDisk();
  Start();
  std::vector<int> acks;
  // The second chunk has 500 - 400 = 100 bytes of room; its other 200 are dropped, and the
  // acknowledgement tells the client so.
  EXPECT_EQ(StreamWrite("d", 500, {std::string(400, 'a'), std::string(300, 'b')}, &acks), 500);
  EXPECT_EQ(acks, (std::vector<int>{400, 100}));
  EXPECT_EQ(Get("d"), std::string(400, 'a') + std::string(100, 'b'));
  EXPECT_EQ(cache_->DiskUsed(), 500);
}

// The transfer is cut: the item keeps nothing (readers must not take the three bytes
// for the whole item), and the close says so.
TEST_F(ItemHandleTest, ClientThatVanishesMidWriteLeavesNoItem) {
  LogCapture log(1);
  Start();
  CorvaneToken t = Token("k", CacheWO, 10);
  ItemHandle* h = cache_->OpenItem(t);
  ASSERT_NE(h, nullptr);
  int stored = -1;
  {
    StreamPair pair;
    std::thread client([&] {
      RecordStream& s = *pair.client;
      s.set_encode();
      int n = 3;
      s.put_get_int(n);
      s.put_get_opaque(const_cast<char*>("abc"), 3);
      s.end_of_record(true);
      int ack = 0;
      // Waiting for the acknowledgement makes sure the three bytes were taken before the
      // connection closes without an end marker.
      receive_int_record(s, ack);
      pair.clientEnd->close();
    });
    stored = h->write(*pair.server);
    client.join();
  }
  EXPECT_EQ(stored, 0);  // the next chunk length could not be read
  EXPECT_EQ(log->Matching("Cannot read data len from stream.").size(), 1u);
  EXPECT_TRUE(h->cut());
  // The item is purged at the close, not in write(). The message still names the 3 bytes received,
  // although write() returned 0.
  cache_->CloseItem(h);
  EXPECT_EQ(Get("k"), "<none>");
  EXPECT_EQ(log->Matching("key(k) transfer cut after 3 bytes: item purged.").size(), 1u);
}

}  // namespace

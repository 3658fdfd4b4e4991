// Test helper: the daemon's side of the conversation, scripted by a test on the far
// end of a StreamPair (or of an accepted connection). Each call reads or writes whole
// records; a failed read is a test failure (the expectation says which).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.h"
#include "protocol/StreamPair.h"
#include "protocol/Wire.h"

using namespace corvane;

namespace fake {

// Reads the next record as ints only (up to `count` of them) and skips the rest.
inline std::vector<int> record_ints(RecordStream& s, int count) {
  s.set_decode();
  std::vector<int> out;
  for (int i = 0; i < count; ++i) {
    int v = 0;
    if (!s.put_get_int(v)) break;
    out.push_back(v);
  }
  s.skip_record();
  return out;
}

// Reads an int at the current position (no record skip).
inline int get_int(RecordStream& s) {
  s.set_decode();
  int v = -12345;
  EXPECT_TRUE(s.put_get_int(v));
  return v;
}

inline CorvaneToken get_token(RecordStream& s) {
  s.set_decode();
  CorvaneToken t;
  EXPECT_TRUE(t.xdr(s));
  return t;
}

inline std::string get_string(RecordStream& s) {
  s.set_decode();
  String v;
  EXPECT_TRUE(s.put_get_String(v));
  return v.c_str();
}

inline std::string get_bytes(RecordStream& s) {
  s.set_decode();
  ByteString v;
  EXPECT_TRUE(put_get_ByteString(s, v));
  return std::string(v.data(), static_cast<size_t>(v.length()));
}

inline void end(RecordStream& s) { s.skip_record(); }

inline void reply_int(RecordStream& s, int v) { EXPECT_TRUE(send_int_record(s, v)); }

inline void reply_token(RecordStream& s, CorvaneToken t) {
  s.set_encode();
  EXPECT_TRUE(t.xdr(s) && s.end_of_record(true));
}

// Answers the bind: reads [1, name] and replies status. Returns the name.
inline std::string serve_bind(RecordStream& s, int status) {
  EXPECT_EQ(get_int(s), ConnectionCmd::CacheInit);
  std::string name = get_string(s);
  end(s);
  reply_int(s, status);
  return name;
}

// Answers an open: reads [2, token] and replies the token with result and disposition.
inline CorvaneToken serve_open(RecordStream& s, int result, int disposition, int length = -1) {
  EXPECT_EQ(get_int(s), SessionCmd::CacheOpenData);
  CorvaneToken t = get_token(s);
  end(s);
  CorvaneToken reply = t;
  reply.result = result;
  reply.disposition = disposition;
  if (length >= 0) reply.length = length;
  reply.created = 1000;
  reply_token(s, reply);
  return t;
}

// Receives chunks up to the end marker, acknowledging each with min(n, limit left),
// then replies `total` (or the acknowledged sum when total < 0). Returns the chunk
// sizes; the bytes go to *data.
inline std::vector<int> receive_chunks(RecordStream& s, std::string* data, int limit = 1 << 30,
                                       int total = -1) {
  std::vector<int> sizes;
  int acked = 0;
  std::vector<char> buf(MaxChunk + 8);
  for (;;) {
    s.set_decode();
    int n = 0;
    if (!s.put_get_int(n)) {
      ADD_FAILURE() << "chunk length";
      return sizes;
    }
    if (n == 0) {
      s.skip_record();
      break;
    }
    sizes.push_back(n);
    EXPECT_TRUE(s.put_get_opaque(buf.data(), n));
    s.skip_record();
    int keep = n < limit - acked ? n : limit - acked;
    if (data != nullptr) data->append(buf.data(), static_cast<size_t>(keep));
    acked += keep;
    reply_int(s, keep);
  }
  reply_int(s, total < 0 ? acked : total);
  return sizes;
}

// Sends `data` in chunks of at most `chunk` bytes, reading each acknowledgement, then
// the end marker. Returns the acknowledgements.
inline std::vector<int> send_chunks(RecordStream& s, const std::string& data,
                                    int chunk = MaxChunk) {
  std::vector<int> acks;
  size_t off = 0;
  while (off < data.size()) {
    int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunk), data.size() - off));
    acks.push_back(send_chunk(s, data.data() + off, n));
    off += static_cast<size_t>(n);
  }
  EXPECT_TRUE(send_end_marker(s));
  return acks;
}

}  // namespace fake

// A client handle bound over the near end of a StreamPair, with the far end scripted
// by the test's server thread.
struct BoundPair {
  StreamPair pair;
  CacheHandle* handle = nullptr;

  explicit BoundPair(int status = InitBound) {
    std::thread server([&] { fake::serve_bind(*pair.far, status); });
    handle = CacheInitStream(pair.near.get(), "c");
    server.join();
  }
  ~BoundPair() {
    if (handle != nullptr) {
      std::thread drain([&] {
        fake::record_ints(*pair.far, 1);
        fake::record_ints(*pair.far, 1);
      });
      CacheExit(handle);
      drain.join();
    }
  }
};

// Test helper: two connected local sockets, each end usable as a RecordStream or as
// raw bytes, for checking exact encodings and for scripting a fake peer.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/NetStream.h"
#include "transport/RecordStream.h"

using namespace corvane;

class StreamPair {
 public:
  // timeout: read time-out of both record streams, in seconds (0: none).
  explicit StreamPair(int timeout = 10) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    near_fd = fds[0];
    far_fd = fds[1];
    near_socket = std::make_unique<UnixSocket>(near_fd);
    far_socket = std::make_unique<UnixSocket>(far_fd);
    near = std::make_unique<RecordStream>(near_socket.get(), timeout);
    far = std::make_unique<RecordStream>(far_socket.get(), timeout);
  }
  ~StreamPair() {
    near.reset();
    far.reset();
  }

  // Closes the far end (the near end then reads end of file).
  void close_far() { far_socket->close(); }
  void close_near() { near_socket->close(); }

  int near_fd;
  int far_fd;
  std::unique_ptr<UnixSocket> near_socket;
  std::unique_ptr<UnixSocket> far_socket;
  std::unique_ptr<RecordStream> near;  // the side under test
  std::unique_ptr<RecordStream> far;   // the scripted peer
};

// Reads exactly n raw bytes from fd (empty on end of file, error or time-out before
// n: the bytes must come within timeout_ms, 30 s by default).
inline std::vector<uint8_t> read_raw(int fd, size_t n, int timeout_ms = 30000) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) return {};
    got += static_cast<size_t>(r);
  }
  return out;
}

// True when fd has bytes (or end of file) to read right now.
inline bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Bytes of a big-endian int.
inline void put_be(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Writes one record (last-fragment header, then body) as raw bytes.
inline void write_record(int fd, const std::vector<uint8_t>& body) {
  // One buffer, filled by index: GCC 12 under -fsanitize=thread takes an insert()
  // after push_back() for an overflow (-Wstringop-overflow), a false alarm.
  std::vector<uint8_t> out(4 + body.size());
  uint32_t header = 0x80000000u | static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i)
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(header >> (24 - 8 * i));
  if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
  size_t done = 0;
  while (done < out.size()) {
    ssize_t w = ::write(fd, out.data() + done, out.size() - done);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// Builds a record body from ints.
inline std::vector<uint8_t> ints(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> out;
  for (int32_t v : values) put_be(out, static_cast<uint32_t>(v));
  return out;
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

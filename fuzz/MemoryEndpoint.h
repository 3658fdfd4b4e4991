// Endpoints over memory for the fuzz targets: what the target reads is the fuzzer's
// input, what it writes is counted and dropped. No descriptor, so a record stream
// never polls and never waits: at the end of the input every read reports end of file.
//
//   MemoryEndpoint  a bare Socket (for a RecordStream of the client library or a file)
//   MemoryStream    the same behind a SocketStream (for a daemon Peer)
//
// Not thread-safe; one per fuzz iteration.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transport/Socket.h"
#include "transport/SocketStream.h"

using namespace corvane;

class MemoryEndpoint : public Socket {
 public:
  MemoryEndpoint(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  int read(void* buffer, int size) override {
    if (closed_) return endpoint_io::no_descriptor();
    if (size <= 0) return 0;
    size_t n = size_ - pos_ < static_cast<size_t>(size) ? size_ - pos_ : static_cast<size_t>(size);
    if (n > 0) std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int>(n);  // 0: end of file
  }
  int recv(void* buffer, int size, int) override { return read(buffer, size); }
  int recvfrom(void* buffer, int size, int, void*, int*) override { return read(buffer, size); }
  int write(const void*, int length) override {
    if (closed_) {
      errno = EPIPE;
      return -1;
    }
    written_ += static_cast<size_t>(length < 0 ? 0 : length);
    return length;
  }
  int send(const void* buffer, int length, int) override { return write(buffer, length); }
  int sendto(const void* buffer, int length, int, const void*, int) override {
    return write(buffer, length);
  }
  int close() override {
    closed_ = true;
    return 0;
  }
  int shutdown(int) override {
    closed_ = true;
    return 0;
  }
  int setsockopt(int, int, const void*, int) override { return 0; }
  int descriptor() override { return -1; }

  size_t written() const { return written_; }
  size_t consumed() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
};

class MemoryStream : public SocketStream {
 public:
  MemoryStream(const uint8_t* data, size_t size)
      : SocketStream(new MemoryEndpoint(data, size), AF_UNIX, 1, 0) {}
};

#include "transport/FileStream.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace corvane {

using endpoint_io::no_descriptor;

FileStream* FileStream::open(const char* path, int flags, int permission) {
  int fd;
  do { fd = ::open(path, flags | O_CLOEXEC, permission); } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  auto* f = new (std::nothrow) FileStream(fd);
  if (f == nullptr) {
    ::close(fd);
    errno = ENOMEM;
  }
  return f;
}

FileStream* FileStream::open_read(const char* path, int flags) { return open(path, flags, 0); }

FileStream* FileStream::open_write(const char* path, int permission) {
  return open(path, O_CREAT | O_TRUNC | O_WRONLY, permission);
}

FileStream::FileStream(int fd) : fd_(fd) {}
FileStream::~FileStream() { close(); }

int FileStream::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

int FileStream::read(void* buffer, int size) {
  if (fd_ < 0) return no_descriptor();
  for (;;) {
    ssize_t n = ::read(fd_, buffer, static_cast<size_t>(size < 0 ? 0 : size));
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}

int FileStream::write(const void* buffer, int length) {
  if (fd_ < 0) return no_descriptor();
  return endpoint_io::write_all(fd_, buffer, length, false);
}

int FileStream::sync() {
  if (std::fflush(nullptr) != 0) return -1;
  if (fd_ >= 0 && ::fsync(fd_) != 0 && errno != EINVAL) return -1;
  return 0;
}

int FileStream::descriptor() { return fd_; }

}  // namespace corvane

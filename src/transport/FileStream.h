// FileStream: a file opened by descriptor (statistics and backup files), behind the
// endpoint interface so that a record stream can read and write it.
//
// Failures: -1 (null from the opening calls) with errno. Used by one thread at a time.
#pragma once

#include "transport/Socket.h"

namespace corvane {

class FileStream : public Socket {
 public:
  // Opens path with the caller's flags and permission: null with errno from open
  // when that fails (ENOMEM when the object cannot be made). Caller owns the result.
  static FileStream* open(const char* path, int flags, int permission);
  // Read form: the caller's flags, permission 0.
  static FileStream* open_read(const char* path, int flags);
  // Write form: create, truncate, write-only with the given permission.
  static FileStream* open_write(const char* path, int permission);

  explicit FileStream(int fd);
  int close() override;
  int read(void* buffer, int size) override;
  int write(const void* buffer, int length) override;  // writes all of it or fails
  // Flushes every buffered C stream and forces this file's data to disk;
  // 0, or -1 with errno.
  int sync() override;
  int descriptor() override;
  ~FileStream() override;

 private:
  int fd_;
};

}  // namespace corvane

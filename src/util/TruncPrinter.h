// TruncPrinter: a FilePrinter whose file is rotated when it reaches a size limit.
//
// written counts the bytes of the current file: its size when opened plus every line
// written since. Before a line is written, a file of at least limit bytes is rotated:
// a "Saving log file to" line (no time stamp, not counted) ends it, it is renamed to
// its name plus ".old" (replacing any earlier ".old"), and the name is reopened empty
// in the remembered mode. The limit is tested before the line, so a file can pass the
// limit by one line. One ".old" generation exists at most.
//
// When the rename fails, a "Cannot rename" message goes to standard error, the line is
// dropped, the log stays closed and the next line tries the rotation again. A log that
// no longer exists (removed by hand) is not a failure: the name is simply reopened.
//
// Thread safety: the rotation lock serializes rotation, the write and written, so
// write() is safe from several threads; a Logger additionally holds the line lock
// (line lock before rotation lock) so that formatting and writing form one unit.
#pragma once

#include "threads/Thread.h"
#include "util/Dprintf.h"

namespace corvane {

class TruncPrinter : public FilePrinter {
 public:
  // limit: bytes at which the file is rotated.
  TruncPrinter(const char* name, int limit);

  // The FilePrinter open; on success written is the file's size. Called from
  // write() with lock_ held, or before the printer is shared.
  int open(const char* mode) override;
  int write() override;

  int limit() const noexcept { return limit_; }
  // Bytes counted in the current file (taken under the rotation lock).
  int written();

 private:
  // Rotates the file; false when the rename failed.
  bool rotate_locked() REQUIRES(lock_);
  // Adds n bytes to written_, saturating.
  void count_locked(long n) REQUIRES(lock_);

  Semaphore lock_{1, 0};  // the rotation lock
  const int limit_;       // constant after construction
  int written_ GUARDED_BY(lock_) = 0;
};

}  // namespace corvane

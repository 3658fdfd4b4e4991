// Size-limited log file with one ".old" generation.
#include "util/TruncPrinter.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace corvane {

TruncPrinter::TruncPrinter(const char* name, int limit) : FilePrinter(name), limit_(limit) {}

// Either way nobody else touches written_ meanwhile; the second way has no lock
// to show the analysis.
int TruncPrinter::open(const char* mode) NO_THREAD_SAFETY_ANALYSIS {
  if (FilePrinter::open(mode) != 0) return -1;
  written_ = 0;
  if (std::fseek(file_, 0, SEEK_END) == 0) count_locked(std::ftell(file_));
  return 0;
}

int TruncPrinter::write() {
  ExclusiveLock hold(lock_);
  int result = -1;
  if (written_ < limit_ || rotate_locked()) {
    result = FilePrinter::write();
    if (result == 0) count_locked(static_cast<long>(std::strlen(line_)));
  }
  return result;
}

int TruncPrinter::written() {
  ExclusiveLock hold(lock_);
  return written_;
}

void TruncPrinter::count_locked(long n) {
  if (n <= 0) return;
  written_ = n > INT_MAX - written_ ? INT_MAX : written_ + static_cast<int>(n);
}

bool TruncPrinter::rotate_locked() {
  String old = name_ + ".old";
  if (file_) {
    std::fprintf(file_, "Saving log file to \"%s\"\n", old.c_str());
    std::fflush(file_);
    close_file();
  }
  // A log removed from under us leaves nothing to save: start the file afresh
  // (keeping the ".old" there is) instead of dropping every later line on a rename
  // that can never succeed.
  struct stat st;
  if (::stat(name_.c_str(), &st) == 0 || errno != ENOENT) {
    std::remove(old.c_str());  // none there is fine
    if (std::rename(name_.c_str(), old.c_str()) != 0) {
      std::fprintf(stderr, "Cannot rename %s to %s. Logging may be incomplete. errno = %d\n",
                   name_.c_str(), old.c_str(), errno);
      return false;
    }
  }
  written_ = 0;
  open(mode_.c_str());  // a failure here is handled by the next FilePrinter write
  written_ = 0;
  return true;
}

}  // namespace corvane

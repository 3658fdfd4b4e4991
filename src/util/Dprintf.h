// Log output: Logger, Printer and the process-wide Dprintf.
//
// A Logger holds a bit mask and owns one Printer. A message is written only when its
// flags (util/TraceFlags.h) share a bit with the mask; unless its flags include
// D_NO_STAMP the line starts with the local time as "%d/%d %02d:%02d:%02d "
// (month/day hour:minute:second). The logger
// formats the line into the printer's fixed 4096-character line buffer and has the
// printer write it; nothing is allocated per line. The daemon's log is the global
// logger behind Dprintf; each cache's transaction log is a second Logger.
//
// Concurrency: Logger::vprintf holds the printer's line lock from formatting to the
// end of the write, so lines from concurrent threads never mix. Changing the mask is
// one atomic store, safe at any time. A message whose flags miss the mask costs one
// atomic load and a bit test: no lock, no formatting, no allocation.
// set_printer is not safe against concurrent logging through the same logger (the old
// printer is deleted); it belongs to start-up. set_global_logger is: the logger it
// replaces is retired, never deleted, so a thread still logging through it finishes.
//
// Lock order: a printer's line lock, then a TruncPrinter's rotation lock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/String.h"
#include "util/TraceFlags.h"

namespace corvane {

// Where a logger's lines go. Holds the line buffer, one NUL-terminated line at a time.
class Printer {
 public:
  static constexpr int kLineSize = 4096;

  Printer();
  virtual ~Printer();
  // Opens the output in an fopen mode. 0 on success, -1 with errno on failure.
  virtual int open(const char* mode) = 0;
  // Writes the text in the line buffer. 0 when it reached the printer's output,
  // -1 when it went elsewhere or nowhere. Callers hold line_lock().
  virtual int write() = 0;
  // No operation is defined for any printer: always -1.
  virtual int control(int request);
  // The printer's file name ("" for none).
  virtual const char* file_name() const;

  char* line() noexcept { return line_; }
  const char* line() const noexcept { return line_; }
  // Guards the line buffer and the output: held across format and write.
  std::mutex& line_lock() noexcept { return lineLock_; }

  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

 protected:
  char line_[kLineSize];  // guarded by lineLock_
  std::mutex lineLock_;
};

// A Printer on a named file, opened as a buffered stream; every line is flushed.
// A file that is not open is opened again at each line (with the last mode, "a" if
// open was never called); while that fails the line goes to standard error after a
// warning. The destructor closes the file when the name is not empty.
//
// A line that cannot be written (a full file system, a file-size limit) is dropped;
// the first one of a run is reported on standard error together with the line, and
// once a line can be written again, a line saying how many were dropped and why
// comes before it in the file (so the errors about the full disk are not lost
// silently).
class FilePrinter : public Printer {
 public:
  explicit FilePrinter(const char* name);
  ~FilePrinter() override;
  int open(const char* mode) override;
  int write() override;
  const char* file_name() const override { return name_.c_str(); }

  bool is_open() const noexcept { return file_ != nullptr; }

 protected:
  void close_file();

  String name_;           // constant after construction
  String mode_;           // mode of the last open; guarded by the line lock
  FILE* file_ = nullptr;  // null until opened; guarded by the line lock

 private:
  // Puts the pending "dropped" line into the file; false when that fails too.
  bool report_dropped();
  // Counts the line that could not be written (error: its errno).
  void drop_line(int error);

  int dropped_ = 0;    // lines dropped since the last written one; line lock
  int dropError_ = 0;  // errno of the first of them; line lock
};

// Standard error, from construction. open does nothing; standard error is never closed.
class ConsolePrinter : public FilePrinter {
 public:
  ConsolePrinter();
  int open(const char* mode) override;
};

class Logger {
 public:
  using Clock = time_t (*)();

  // Takes ownership of printer (may be null: then nothing is written).
  explicit Logger(Printer* printer = nullptr, int mask = D_GENERAL);

  // Installs printer (owned from now on) and returns the previous one, which the
  // caller deletes.
  virtual Printer* set_printer(Printer* printer);
  // Deletes the printer.
  virtual ~Logger();
  // Forwards to vprintf.
  virtual int printf(int flags, const char* format, ...)
      __attribute__((__format__(__printf__, 3, 4)));
  // Builds the line for flags and format into the printer's line buffer. A line
  // longer than the buffer is cut to its first 4095 characters; when format ends in
  // a newline the cut line still ends in one. Called with the printer's line lock held.
  virtual void format(int flags, const char* format, va_list args);
  // When flags meet the mask and a printer is installed: format, then the printer's
  // write, under the printer's line lock. Returns the length of the written line,
  // 0 when nothing was written (masked out, no printer) and -1 when the printer
  // could not deliver the line to its output.
  virtual int vprintf(int flags, const char* format, va_list args);

  bool enabled(int flags) const noexcept {
    return (flags & mask_.load(std::memory_order_relaxed)) != 0;
  }
  void add_flags(int bits) noexcept { mask_.fetch_or(bits, std::memory_order_relaxed); }
  void remove_flags(int bits) noexcept { mask_.fetch_and(~bits, std::memory_order_relaxed); }
  int mask() const noexcept { return mask_.load(std::memory_order_relaxed); }
  void set_mask(int mask) noexcept { mask_.store(mask, std::memory_order_relaxed); }
  Printer* printer() const noexcept { return printer_; }
  // The source of the time stamped on lines; tests inject a fixed time. Default time().
  void set_clock(Clock clock) noexcept { clock_ = clock ? clock : &system_time; }

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  static time_t system_time();

  Printer* printer_;  // owned; set at start-up, see set_printer
  std::atomic<int> mask_;
  Clock clock_;
};

// Writes a message through the global logger, installing the default logger (mask
// D_GENERAL, standard error) when there is none. Returns the logger's vprintf result.
int Dprintf(int flags, const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));

// The session log line: "%-11s[%c]: (%3d) (%-10s)" (category, trace letter, thread
// number, cache name) followed at once by fmt, which supplies the blank after the
// name column (" key(%.*s)\n") or is "\n" for a line that ends there. The mask is
// tested first: a masked-out line costs one atomic load, and its arguments are not
// even evaluated. The letter is the caller's (usually flag_letter(flag), but some
// lines show another).
#define SESSION_LOG(flag, letter, category, number, name, fmt, ...)                           \
  do {                                                                                        \
    if (global_logger()->enabled(flag))                                                       \
      Dprintf((flag), "%-11s[%c]: (%3d) (%-10s)" fmt, (category), (letter), (number), (name), \
              ##__VA_ARGS__);                                                                 \
  } while (0)

// The global logger, installing the default one when there is none. Never null.
Logger* global_logger();

// Installs logger (taking ownership), or a new default logger when logger is null.
// The previous global logger is retired, not deleted: a concurrent Dprintf that
// still holds it completes safely. Safe from several threads.
void set_global_logger(Logger* logger);

}  // namespace corvane

// Logger, the console and file printers, and the global logger.
//
// The global logger pointer is atomic: the first Dprintf from any thread may install
// the default logger, and only one installation wins. Formatting and writing a line
// happen under the printer's line lock, taken only after the mask test passed.
#include "util/Dprintf.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace corvane {

// ---- Printer

Printer::Printer() { line_[0] = '\0'; }

Printer::~Printer() = default;

int Printer::control(int) { return -1; }

const char* Printer::file_name() const { return ""; }

// ---- FilePrinter

FilePrinter::FilePrinter(const char* name) : name_(name), mode_("a") {}

FilePrinter::~FilePrinter() {
  if (!name_.empty()) close_file();
}

void FilePrinter::close_file() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

int FilePrinter::open(const char* mode) {
  mode_ = mode ? mode : "a";
  close_file();
  file_ = std::fopen(name_.c_str(), mode_.c_str());
  return file_ ? 0 : -1;
}

int FilePrinter::write() {
  if (!file_) open(mode_.c_str());
  if (file_) {
    if (dropped_ > 0 && !report_dropped()) {
      drop_line(errno);
      return -1;
    }
    std::fputs(line_, file_);
    if (std::fflush(file_) == 0 && !std::ferror(file_)) return 0;
    drop_line(errno);
    return -1;
  }
  std::fprintf(stderr, "Warning: Cannot open file %s for output. errno = %d\n", name_.c_str(),
               errno);
  std::fputs(line_, stderr);
  std::fflush(stderr);
  return -1;
}

void FilePrinter::drop_line(int error) {
  // What the stream still buffers would come out torn at the next flush.
  __fpurge(file_);
  std::clearerr(file_);
  if (dropped_++ == 0) {
    dropError_ = error;
    if (file_ != stderr) {
      std::fprintf(stderr,
                   "Log %s: cannot write (errno = %d: %s); log lines are dropped until it "
                   "can be written again. The first one:\n%s",
                   name_.c_str(), error, std::strerror(error), line_);
      std::fflush(stderr);
    }
  }
}

bool FilePrinter::report_dropped() {
  // A line cut short by the failure leaves the file without its last newline.
  char last = '\n';
  struct stat st;
  int fd = fileno(file_);
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  }
  time_t now = ::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::fprintf(file_,
               "%s%d/%d %02d:%02d:%02d Log lines dropped: %d could not be written "
               "(errno = %d: %s)\n",
               last == '\n' ? "" : "\n", local.tm_mon + 1, local.tm_mday, local.tm_hour,
               local.tm_min, local.tm_sec, dropped_, dropError_, std::strerror(dropError_));
  if (std::fflush(file_) != 0 || std::ferror(file_)) return false;
  dropped_ = 0;
  return true;
}

// ---- ConsolePrinter

ConsolePrinter::ConsolePrinter() : FilePrinter("") { file_ = stderr; }

int ConsolePrinter::open(const char*) { return 0; }

// ---- Logger

Logger::Logger(Printer* printer, int mask) : printer_(printer), mask_(mask), clock_(&system_time) {}

Logger::~Logger() { delete printer_; }

time_t Logger::system_time() { return ::time(nullptr); }

Printer* Logger::set_printer(Printer* printer) {
  Printer* previous = printer_;
  printer_ = printer;
  return previous;
}

int Logger::printf(int flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vprintf(flags, format, args);
  va_end(args);
  return result;
}

void Logger::format(int flags, const char* format, va_list args) {
  char* line = printer_->line();
  int used = 0;
  if (!(flags & D_NO_STAMP)) {
    time_t now = clock_();
    struct tm local;
    localtime_r(&now, &local);
    used = std::snprintf(line, Printer::kLineSize, "%d/%d %02d:%02d:%02d ", local.tm_mon + 1,
                         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (used < 0) used = 0;
  }
  line[used] = '\0';
  int room = Printer::kLineSize - used;
  int wanted = std::vsnprintf(line + used, static_cast<size_t>(room), format, args);
  if (wanted < 0) {
    line[used] = '\0';  // an encoding error: keep the prefix only
  } else if (wanted >= room) {
    // Cut to the buffer; keep the line a line so the next one starts on its own.
    size_t n = std::strlen(format);
    if (n > 0 && format[n - 1] == '\n') line[Printer::kLineSize - 2] = '\n';
  }
}

int Logger::vprintf(int flags, const char* format, va_list args) {
  if (!enabled(flags)) return 0;
  Printer* printer = printer_;
  if (!printer) return 0;
  std::lock_guard<std::mutex> hold(printer->line_lock());
  this->format(flags, format, args);
  int length = static_cast<int>(std::strlen(printer->line()));
  return printer->write() == 0 ? length : -1;
}

// ---- The global logger

namespace {

std::atomic<Logger*> globalLogger{nullptr};

Logger* make_default_logger() { return new Logger(new ConsolePrinter(), D_GENERAL); }

}  // namespace

Logger* global_logger() {
  Logger* logger = globalLogger.load(std::memory_order_acquire);
  if (logger) return logger;
  Logger* fresh = make_default_logger();
  if (globalLogger.compare_exchange_strong(logger, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another thread installed one first
  return logger;
}

void set_global_logger(Logger* logger) {
  if (!logger) logger = make_default_logger();
  Logger* previous = globalLogger.exchange(logger, std::memory_order_acq_rel);
  if (!previous) return;
  // A thread may be inside Dprintf with the previous logger in hand: keep it (and its
  // printer) alive for the rest of the process instead of deleting it. Replacements
  // are rare (start-up, tests), so the retired list stays short.
  static std::mutex retiredLock;
  static std::vector<Logger*>* retired = new std::vector<Logger*>;
  std::lock_guard<std::mutex> hold(retiredLock);
  retired->push_back(previous);
}

int Dprintf(int flags, const char* format, ...) {
  Logger* logger = global_logger();
  if (!logger->enabled(flags)) return 0;
  va_list args;
  va_start(args, format);
  int result = logger->vprintf(flags, format, args);
  va_end(args);
  return result;
}

}  // namespace corvane

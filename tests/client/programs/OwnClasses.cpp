// A program with classes of its own named like the client library's internals, with
// the same member names and a different layout, linked against the installed form of
// the library (shared or static). If the library's calls bound to these (or these to
// the library's), the program would corrupt its heap or fail the checks below.
//
//   OwnClasses HOST PORT CACHE: stores an item and reads it back through the library,
//   using the program's own String, Semaphore and Logger around it. Exit 0 when all
//   went as expected; otherwise a line on standard error says what did not.
#include <corvane/corvane.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The library has a String with an inline buffer and a heap pointer; this one is a
// tagged wrapper of a std::string, several times larger.
class String {
 public:
  String() noexcept;
  String(const char* text);
  String(const String& other);
  ~String();
  String& operator=(const char* text);
  const char* c_str() const noexcept;
  size_t length() const noexcept;
  static String format(const char* fmt, ...);

 private:
  unsigned tag_;
  std::string text_;
  char padding_[100];
};

String::String() noexcept : tag_(0x5157), text_(), padding_{} {}
String::String(const char* text) : tag_(0x5157), text_(text != nullptr ? text : ""), padding_{} {}
String::String(const String& other) : tag_(other.tag_), text_(other.text_), padding_{} {}
String::~String() {
  if (tag_ != 0x5157) {
    std::fprintf(stderr, "OwnClasses: String destroyed that this program did not build\n");
    std::abort();
  }
  tag_ = 0;
}
String& String::operator=(const char* text) {
  text_ = text != nullptr ? text : "";
  return *this;
}
const char* String::c_str() const noexcept { return text_.c_str(); }
size_t String::length() const noexcept { return text_.size(); }
String String::format(const char* fmt, ...) { return String(fmt); }

// The library's Semaphore is a fair lock with a queue; this one counts calls.
class Semaphore {
 public:
  explicit Semaphore(int units = 1);
  ~Semaphore();
  int p(int timeout = -1);
  int v();
  int calls() const { return calls_; }

 private:
  long units_;
  int calls_;
  double unused_[4];
};

Semaphore::Semaphore(int units) : units_(units), calls_(0), unused_{} {}
Semaphore::~Semaphore() { units_ = -1; }
int Semaphore::p(int) {
  ++calls_;
  --units_;
  return 0;
}
int Semaphore::v() {
  ++calls_;
  ++units_;
  return 0;
}

// The library's Logger formats into a printer; this one collects text.
class Logger {
 public:
  Logger();
  virtual ~Logger();
  virtual void printf(int flags, const char* fmt, ...);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

Logger::Logger() = default;
Logger::~Logger() = default;
void Logger::printf(int, const char* fmt, ...) { text_ += fmt; }

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: OwnClasses HOST PORT CACHE\n");
    return 2;
  }
  String host(argv[1]);
  Semaphore lock;
  Logger log;
  lock.p();
  CacheHandle* h = CacheInit(host.c_str(), std::atoi(argv[2]), argv[3], 10);
  lock.v();
  if (h == nullptr) {
    std::fprintf(stderr, "OwnClasses: CacheInit failed, errno %d\n", errno);
    return 1;
  }
  String key("own-classes");
  char data[] = "stored with the program's own String around";
  int n = static_cast<int>(std::strlen(data));
  ClientToken* w = CacheNewBufferToken(key.c_str(), static_cast<int>(key.length()), data, n, n);
  int stored = CacheOpen(w, h, CacheWO) == CacheFound ? CacheWrite(w) : -1;
  CacheClose(w);
  CacheFreeToken(w);
  char back[128] = {};
  ClientToken* r =
      CacheNewBufferToken(key.c_str(), static_cast<int>(key.length()), back, sizeof back, 0);
  int got = CacheOpen(r, h, CacheRO) == CacheFound ? CacheRead(r) : -1;
  CacheClose(r);
  CacheFreeToken(r);
  log.printf(0, "done");
  CacheExit(h);
  if (stored != n || got != n || std::memcmp(back, data, static_cast<size_t>(n)) != 0) {
    std::fprintf(stderr, "OwnClasses: stored %d, read %d of %d bytes\n", stored, got, n);
    return 1;
  }
  if (lock.calls() != 2 || log.text() != "done") {
    std::fprintf(stderr, "OwnClasses: the program's own classes were not the ones called\n");
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

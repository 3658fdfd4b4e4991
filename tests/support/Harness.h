// Test harness for end-to-end tests: runs the real corvaned.
//
//   TestDaemon d;                                   // its own temporary directory
//   ASSERT_TRUE(d.start(d.memory_cache("web")));    // config written, process started,
//                                                   // returns once TCP and the local
//                                                   // socket accept connections
//   RawClient c;  ASSERT_TRUE(c.connect_tcp(d.port()));
//   c.put_int(1).put_string("web").send();          // one record: CacheInit "web"
//   int status;  ASSERT_TRUE(c.read_int_record(status));
//   EXPECT_EQ(0, d.stop());                         // CacheExit, waits, exit status
//   EXPECT_TRUE(d.log_has("Listening on port"));
//
// The daemon listens on TCP port 0 (the system chooses a free port; the daemon logs
// it and port() reads it from the log) and on a private local socket name inside the
// temporary directory; its log goes to <dir>/corvaned.log and its standard error to
// <dir>/stderr.txt. So tests run side by side never reach each other's daemons. A
// test that must know a daemon's port before it starts holds a ReservedPort and
// gives it to use_port(). The destructor kills a daemon still running and removes
// the directory. Nothing here is thread-safe except where noted; every wait is
// bounded (a failing daemon fails the test instead of hanging it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// A temporary directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;
  // Writes (replaces) a file; returns its path.
  std::string write(const std::string& name, const std::string& text) const;
  // A file's contents; empty when it does not exist.
  std::string read(const std::string& name) const;
  // Creates a subdirectory (and its parents); returns its absolute path.
  std::string make_dir(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

// A TCP port of 127.0.0.1 that the test holds for its whole life: a socket bound to
// a port the system chose, that does not listen. Connections to the port are
// refused, the system gives it to no other socket, and a daemon told to use it can
// still listen on it (both sockets allow address reuse). So it names a peer that is
// down at first (or never there) without racing other tests for the port.
class ReservedPort {
 public:
  ReservedPort();  // port() is -1 when no port could be bound
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  // Listens as well (never accepting): a daemon can no longer listen on the port,
  // and connections queue unanswered. False when listen fails.
  bool listen();
  // Gives the port up.
  void release();

 private:
  int fd_ = -1;
  int port_ = -1;
};
// An IPv4 address of this host outside 127.0.0.0/8 (dotted), or empty when it has
// none. A connection to it reaches the daemon from a non-loopback address.
std::string non_loopback_address();

// The outcome of a program run to its end.
struct RunResult {
  int status = -1000;  // exit status; -signal when killed; -1000 when it did not end
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs corvaned with the arguments in `cwd` (the current directory when empty) and
// waits at most timeout_ms for it to end (then it is killed).
RunResult run_corvaned(const std::vector<std::string>& args, const std::string& cwd = "",
                       int timeout_ms = 20000);
// The same for any program (path: the executable), in cwd.
RunResult run_program_in(const std::string& path, const std::vector<std::string>& args,
                         const std::string& cwd = "", int timeout_ms = 20000);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Resident set of a process in kilobytes (0 when unknown).
long rss_kb(pid_t pid);
// Number of times needle occurs in text.
int count_of(const std::string& text, const std::string& needle);
// Number of lines of text that match pattern as a whole line (without its newline).
// In the pattern "%T" matches the log time stamp ("12/3 09:05:07 "), "%n" one or
// more digits with leading blanks (a right-justified number); every other
// character matches itself.
int count_lines(const std::string& text, const std::string& pattern);

// One corvaned process on its own directory, port and local socket name.
class TestDaemon {
 public:
  TestDaemon();
  ~TestDaemon();  // kills the process if it still runs
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  TempDir& dir() { return dir_; }
  // The TCP port the daemon listens on: the one given to use_port, or else the one
  // the running daemon logged having bound (0 until it is known; wait_serving and
  // wait_port wait for it).
  int port() const { return port_; }
  // The configuration names this port instead of 0 (a port the test holds, see
  // ReservedPort). 0 goes back to port 0.
  void use_port(int port) { fixed_port_ = port_ = port; }
  // The local endpoint name of the configuration ("named-pipe").
  const std::string& local_name() const { return local_name_; }
  // The socket path of the local name (an absolute name is its own path).
  std::string local_path() const { return local_name_; }
  std::string config_path() const { return dir_.file("corvaned.conf"); }
  // The log file: <dir>/corvaned.log unless set_log_path names another (for a test
  // that writes its own configuration with another log name).
  std::string log_path() const { return log_path_; }
  void set_log_path(const std::string& path) { log_path_ = path; }

  // Stanza texts for the usual caches; roots are created under the directory.
  //   memory_cache: mem-size 1MB, no disk, lifetime 600, no hashing unless asked.
  //   disk_cache:   mem-size 64K, fs-size 4MB, datum-memory-limit 1K (larger items go
  //                 to disk), datum-disk-limit 1MB.
  // `extra` is added to the stanza body (one statement per line).
  std::string memory_cache(const std::string& name, bool hashing = false,
                           const std::string& extra = "");
  std::string disk_cache(const std::string& name, bool hashing = false,
                         const std::string& extra = "");
  // Creates <dir>/<name>/ and returns its absolute path with a trailing "/".
  std::string root(const std::string& name);

  // Writes the configuration: a manager stanza with port (0, or the use_port one),
  // named-pipe, home, log (no wrap) and `manager_extra` (statements, one per line),
  // then `caches`.
  std::string write_config(const std::string& caches, const std::string& manager_extra = "");

  // write_config, then start_with({"-c", config, args...}) and wait_serving().
  bool start(const std::string& caches, const std::string& manager_extra = "",
             const std::vector<std::string>& args = {});
  // Limits of open descriptors (soft, hard) the next start gives the process; 0 keeps
  // the test's own limits.
  void set_descriptor_limit(int soft, int hard) {
    fd_soft_ = soft;
    fd_hard_ = hard;
  }
  // The largest file (bytes) the next start lets the process write (RLIMIT_FSIZE); a
  // write beyond it fails as on a full disk. 0: the test's own limit.
  void set_file_size_limit(long bytes) { file_size_limit_ = bytes; }
  // Starts corvaned with exactly these arguments (in the directory), without waiting.
  bool start_with(const std::vector<std::string>& args);
  // An environment variable the next start sets (replacing the test's own of that
  // name), as "NAME=value".
  void set_env(const std::string& assignment) { env_.push_back(assignment); }
  // The IPv4 address wait_serving and stop connect to (default 127.0.0.1), for a
  // daemon told to listen on another one.
  void use_address(const std::string& address) { address_ = address; }
  // Waits until the TCP port is known: the use_port one, or the port this run of the
  // daemon logged as bound (in its log file or, before it has one, its standard
  // error). False when the daemon ends or the time runs out first.
  bool wait_port(int timeout_ms = 20000);
  // wait_port, then waits until both the TCP port and the local socket accept a
  // connection. All within timeout_ms.
  bool wait_serving(int timeout_ms = 20000);

  // The log file and the captured standard error, as they are now.
  std::string log() const;
  std::string stderr_text() const;
  bool log_has(const std::string& needle) const { return log().find(needle) != std::string::npos; }
  // Polls the log until it holds `needle` at least `times` times.
  bool wait_log(const std::string& needle, int times = 1, int timeout_ms = 10000) const;

  bool running();
  pid_t pid() const { return pid_; }
  // Waits for the process to end; its exit status (-signal, -1000 on time-out).
  int wait_exit(int timeout_ms = 20000);
  // Sends CacheExit over TCP and waits for the end; kills it when it does not end.
  int stop();
  void kill();
  // Sends the signal to the running daemon; false when there is none.
  bool signal(int signal_number);

 private:
  // The port this run logged having bound, or 0.
  int logged_port() const;

  TempDir dir_;
  int port_ = 0;
  int fixed_port_ = 0;
  std::string local_name_;
  std::string log_path_;
  size_t log_start_ = 0;  // size of the log file when this run started
  pid_t pid_ = -1;
  int status_ = -1000;
  int fd_soft_ = 0;
  int fd_hard_ = 0;
  long file_size_limit_ = 0;
  std::vector<std::string> env_;
  std::string address_ = "127.0.0.1";
};

// Builds a record from XDR items, reads records back. A record is sent as one last
// fragment: header 0x80000000 | length, then the bytes.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connect_tcp(int port, const char* address = "127.0.0.1");
  // The same from the given source address (a loopback one other than 127.0.0.1
  // makes a client of another address).
  bool connect_tcp_from(int port, const char* source, const char* address = "127.0.0.1");
  bool connect_unix(const std::string& path);
  int fd() const { return fd_; }
  void close();

  // Items of the record being built.
  RawClient& put_int(int32_t v);
  RawClient& put_opaque(const void* bytes, size_t n);  // padded to 4
  RawClient& put_string(const std::string& s);         // counted string
  RawClient& put_bytes(const std::string& b);          // ByteString: int n, opaque[n]
  // A CorvaneToken with the key, length and disposition (times 0, result CacheNo).
  RawClient& put_token(const std::string& key, int disposition, int length = 0);
  // The built record as it will travel: header and bytes.
  std::vector<uint8_t> record() const;
  // Sends the built record and starts a new one.
  bool send();
  // Sends bytes exactly as given.
  bool send_raw(const void* bytes, size_t n);

  // Reads one whole record (all fragments); false on end of stream, error or time-out.
  bool read_record(std::vector<uint8_t>& body, int timeout_ms = 10000);
  // One record; its first int.
  bool read_int_record(int32_t& v, int timeout_ms = 10000);
  // True when the daemon closes the connection (reads until end of stream, dropping
  // whatever arrives) within the time.
  bool wait_closed(int timeout_ms = 10000);
  // Ends the sending side (the daemon reads end of stream) and waits until the
  // daemon has closed the connection: the last command has then been carried out.
  bool finish(int timeout_ms = 20000);

  // Data transfer helpers (chunks of at most 32760 bytes, acknowledged, end marker).
  // Sends bytes as client-to-daemon chunks; returns the sum of acknowledgements or -1.
  long send_data(const std::string& bytes, size_t chunk = 32760);
  // Receives daemon-to-client chunks up to the end marker, acknowledging each in full.
  // When `first` is given, the first chunk (or the end marker) is read from it: the
  // rest of a record that the caller has read (CachePage shares its first record).
  bool receive_data(std::string& out, class RecordReader* first = nullptr);

 private:
  bool read_exact(void* buf, size_t n, int timeout_ms);
  int fd_ = -1;
  std::vector<uint8_t> body_;
};

// Reads XDR items from a received record body.
class RecordReader {
 public:
  explicit RecordReader(const std::vector<uint8_t>& body) : body_(body) {}
  bool get_int(int32_t& v);
  int32_t get_int() {
    int32_t v = 0;
    get_int(v);
    return v;
  }
  bool get_opaque(std::string& out, size_t n);
  bool get_string(std::string& out);  // counted string
  bool get_bytes(std::string& out);   // ByteString
  // Token fields after the key: key, length, created, expires, lastOpened, result, disp.
  struct Token {
    std::string key;
    int32_t length = 0, created = 0, expires = 0, lastOpened = 0, result = 0, disposition = 0;
  };
  bool get_token(Token& t);
  size_t remaining() const { return body_.size() - pos_; }
  bool ok() const { return ok_; }

 private:
  const std::vector<uint8_t>& body_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace corvane

// Process, directory and raw-socket helpers of the end-to-end harness.
#include "support/Harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/Eventually.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A budget that is already spent turns into 0 instead of a negative wait, and poll_until still
// checks its condition with a bound of 0.
std::chrono::milliseconds ms(long n) { return std::chrono::milliseconds(n < 0 ? 0 : n); }

// Puts the ways to end into one int: exit(3) gives 3, exit(255) gives -1 through the signed char,
// death by signal 9 gives -9. Both forms lie far from -1000, which wait_pid and TestDaemon use for
// "no status".
int decode_status(int raw) {
  if (WIFEXITED(raw)) return static_cast<signed char>(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1000;
}

// Starts path with args in a forked child and returns its pid, or -1 if fork fails. A set-up or
// exec failure in the child shows later, as exit status 127. The caller must reap the pid, for
// example with wait_pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& cwd,
            const std::string& out_path, const std::string& err_path, int fd_soft = 0,
            int fd_hard = 0, const std::vector<std::string>& env = {},
            const std::string& path = CORVANED_PATH, long file_size_limit = 0) {
  std::vector<char*> argv;
  std::string program = path;
  argv.push_back(program.data());
  // execve takes pointers to writable chars, so argv points into these copies, which must stay
  // unchanged until the exec.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is built here: the child may only make async-signal-safe calls.
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // A test daemon never talks to the service manager the tests may run under.
    bool replaced = entry.compare(0, 14, "NOTIFY_SOCKET=") == 0;
    // Compares the name together with its '=', so "HOME=/x" replaces HOME (5 characters compared)
    // but leaves HOMEDIR alone. Entries of env must have the NAME=value form.
    for (const std::string& mine : env_copy)
      replaced = replaced || entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  // The parent, and a failed fork, leave here. The lines below run in the child.
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  int in = open("/dev/null", O_RDONLY);
  // The output files are opened before chdir, so a relative path counts from the directory of the
  // test, not from cwd.
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // _exit skips the exit handlers and the stdio buffers that the child inherited, which exit would
  // run and flush a second time.
  if (in < 0 || out < 0 || err < 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  // Set after the files are open, so a tight limit cannot make those opens fail. fd_hard must be
  // at least fd_soft, or setrlimit refuses and the child exits with 127.
  if (fd_soft > 0) {
    rlimit limit{static_cast<rlim_t>(fd_soft), static_cast<rlim_t>(fd_hard)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
  }
  if (file_size_limit > 0) {
    rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
  }
  // execve returns only when it fails, so what follows is the error path. Its message lands in
  // err_path, because descriptor 2 is already redirected.
  execve(argv[0], argv.data(), envp.data());
  static const char failed[] = "test harness: cannot run the program\n";
  ssize_t ignored = write(2, failed, sizeof failed - 1);
  (void)ignored;
  _exit(127);
}

// Reaps the child and returns its decoded status. The result is -1000 if the time runs out, and
// also if pid is no child of this process, which ends the wait at once.
int wait_pid(pid_t pid, int timeout_ms) {
  int status = -1000;
  poll_until(
      [&] {
        int raw = 0;
        // WNOHANG gives 0 while the child runs. Once the pid comes back the child is reaped, and
        // the true result keeps poll_until from asking again.
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) status = decode_status(raw);
        return r != 0;  // ended, or no such child
      },
      ms(timeout_ms));
  return status;
}

bool can_connect(const sockaddr* addr, socklen_t len, int family) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // The kernel completes a connect as soon as the endpoint listens, even before the server accepts
  // it.
  bool ok = connect(fd, addr, len) == 0;
  if (ok) {
    // End the probe connection politely: the int 0 record ends it at once.
    const uint8_t end[8] = {0x80, 0, 0, 4, 0, 0, 0, 0};
    ssize_t ignored = write(fd, end, sizeof end);
    (void)ignored;
  }
  ::close(fd);
  return ok;
}

}  // namespace

// ---- TempDir -----------------------------------------------------------------------

TempDir::TempDir() {
  // An empty TMPDIR counts as unset.
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  // mkdtemp writes the final name over the XXXXXX in place, so it needs a writable buffer with its
  // own terminating zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code remove_all reports failure without a filesystem exception, which must not
  // leave a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

// Replaces an existing file. The directory must be there already, so a name with a subdirectory
// needs make_dir first.
std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::string p = file(name);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  return p;
}

std::string TempDir::read(const std::string& name) const { return read_file(file(name)); }

// Makes missing parents too and accepts a directory that exists. The path is returned even if the
// creation failed.
std::string TempDir::make_dir(const std::string& name) const {
  std::string p = file(name);
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p;
}

bool TempDir::exists(const std::string& name) const {
  struct stat st;
  return stat(file(name).c_str(), &st) == 0;
}

// ---- Free functions ----------------------------------------------------------------

ReservedPort::ReservedPort() {
  // SOCK_CLOEXEC keeps a spawned program from inheriting the socket, which would hold the port
  // after release().
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  // On Linux another socket that sets this option too can bind the same port as long as this one
  // does not listen. After listen() such a bind fails.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into a.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    release();
    return;
  }
  port_ = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort() { release(); }

bool ReservedPort::listen() { return fd_ >= 0 && ::listen(fd_, 1) == 0; }

// May be called repeatedly, as the destructor does after an explicit release. port_ keeps its
// number, so it can still be used once the socket is gone.
void ReservedPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string non_loopback_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

// Takes the number after "VmRSS:" in the status file of the process. The result is 0 if the file
// cannot be opened or has no such line, as for a process that has ended.
long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      f >> kb;
      return kb;
    }
    // Skips the rest of the line, so that the next word read is the key of the following line.
    std::string rest;
    std::getline(f, rest);
  }
  return 0;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Overlapping matches count, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
int count_of(const std::string& text, const std::string& needle) {
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Matches line[i..] against pat[j..] (see count_lines).
bool match_at(const std::string& line, size_t i, const std::string& pat, size_t j) {
  // Walks both strings forward without backtracking. %n takes optional blanks and at least one
  // digit, so "%n files" matches "  42 files"; %T takes a time stamp; other characters, including
  // a % before another letter, stand for themselves.
  while (j < pat.size()) {
    if (pat[j] == '%' && j + 1 < pat.size() && pat[j + 1] == 'n') {
      size_t k = i;
      while (k < line.size() && line[k] == ' ') ++k;
      size_t start = k;
      while (k < line.size() && digit(line[k])) ++k;
      if (k == start) return false;
      // Digits are greedy: a number is never followed by a digit in the patterns.
      i = k;
      j += 2;
    } else if (pat[j] == '%' && j + 1 < pat.size() && pat[j + 1] == 'T') {
      // month/day hh:mm:ss and one blank
      size_t k = i;
      // Moves k over at most max digits and tells whether there were at least min.
      auto digits = [&](size_t min, size_t max) {
        size_t s = k;
        while (k < line.size() && digit(line[k]) && k - s < max) ++k;
        return k - s >= min;
      };
      // The bounds check comes before line[k++], which tests the separator and steps over it.
      // "3/14 09:26:53 " passes these five lines with k just behind the final blank.
      if (!digits(1, 2) || k >= line.size() || line[k++] != '/') return false;
      if (!digits(1, 2) || k >= line.size() || line[k++] != ' ') return false;
      if (!digits(2, 2) || k >= line.size() || line[k++] != ':') return false;
      if (!digits(2, 2) || k >= line.size() || line[k++] != ':') return false;
      if (!digits(2, 2) || k >= line.size() || line[k++] != ' ') return false;
      i = k;
      j += 2;
    } else {
      if (i >= line.size() || line[i] != pat[j]) return false;
      ++i;
      ++j;
    }
  }
  // The pattern must cover the whole line, so leftover text means no match.
  return i == line.size();
}

}  // namespace

// Counts the lines that match pattern in full. A last line without a newline counts, while a final
// newline opens no extra empty line: "a\nb\n" has two lines.
int count_lines(const std::string& text, const std::string& pattern) {
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (match_at(text.substr(at, end - at), 0, pattern, 0)) ++n;
    at = end + 1;
  }
  return n;
}

RunResult run_corvaned(const std::vector<std::string>& args, const std::string& cwd,
                       int timeout_ms) {
  return run_program_in(CORVANED_PATH, args, cwd, timeout_ms);
}

RunResult run_program_in(const std::string& path, const std::vector<std::string>& args,
                         const std::string& cwd, int timeout_ms) {
  // Holds the output files of this one run. They are read into r before the directory is removed
  // on return.
  TempDir scratch;
  RunResult r;
  pid_t pid = spawn(args, cwd, scratch.file("out"), scratch.file("err"), 0, 0, {}, path);
  if (pid < 0) return r;
  r.status = wait_pid(pid, timeout_ms);
  // Out of time: the program is killed and reaped before its output is read. r.status stays -1000,
  // so the caller can tell a time-out, and what was written until then is still returned.
  if (r.status == -1000) {
    ::kill(pid, SIGKILL);
    wait_pid(pid, 5000);
  }
  r.out = scratch.read("out");
  r.err = scratch.read("err");
  return r;
}

// ---- TestDaemon --------------------------------------------------------------------

TestDaemon::TestDaemon() {
  // A name of the local endpoint's path form, private to this directory.
  local_name_ = dir_.path() + "/corvane.sock";
  log_path_ = dir_.file("corvaned.log");
}

// The body of a destructor runs before the members are destroyed, so the daemon is killed before
// dir_ removes the directory it works in.
TestDaemon::~TestDaemon() { kill(); }

std::string TestDaemon::root(const std::string& name) { return dir_.make_dir(name) + "/"; }

// extra goes in just before the closing brace, so it must consist of whole lines that end in a
// newline. The root directory is created as a side effect of building the text.
std::string TestDaemon::memory_cache(const std::string& name, bool hashing,
                                     const std::string& extra) {
  std::string s = name + " {\n";
  s += "  root = " + root(name) + "\n";
  s += "  mem-size = 1MB\n";
  s += "  datum-memory-limit = 64K\n";
  if (hashing) s += "  hashing = yes\n";
  s += extra;
  s += "}\n";
  return s;
}

// Differs from memory_cache by its fs-size and by a memory limit of 1K far below the disk limit of
// 1MB, which leaves room for data sizes between the two.
std::string TestDaemon::disk_cache(const std::string& name, bool hashing,
                                   const std::string& extra) {
  std::string s = name + " {\n";
  s += "  root = " + root(name) + "\n";
  s += "  mem-size = 64K\n";
  s += "  fs-size = 4MB\n";
  s += "  datum-memory-limit = 1K\n";
  s += "  datum-disk-limit = 1MB\n";
  if (hashing) s += "  hashing = yes\n";
  s += extra;
  s += "}\n";
  return s;
}

// Overwrites the configuration of an earlier start. With fixed_port_ at 0 the real port is not
// known from here, and wait_port has to find it in the log.
std::string TestDaemon::write_config(const std::string& caches, const std::string& manager_extra) {
  std::string s = "cache-manager {\n";
  s += "  port = " + std::to_string(fixed_port_) + "\n";
  s += "  named-pipe = " + local_name_ + "\n";
  s += "  home = " + dir_.path() + "\n";
  s += "  log = " + log_path() + "\n";
  s += "  wrap-log = no\n";
  s += manager_extra;
  s += "}\n";
  s += caches;
  return dir_.write("corvaned.conf", s);
}

// True means that the daemon accepts connections on both its TCP and its local endpoint, not just
// that the process exists.
bool TestDaemon::start(const std::string& caches, const std::string& manager_extra,
                       const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", write_config(caches, manager_extra)};
  all.insert(all.end(), args.begin(), args.end());
  return start_with(all) && wait_serving();
}

bool TestDaemon::start_with(const std::vector<std::string>& args) {
  // A daemon still running from an earlier start is ended first, since pid_ can hold only one.
  kill();
  status_ = -1000;
  // Forgets the port found for an earlier run. If this sets 0, wait_port reads the log again.
  port_ = fixed_port_;
  log_start_ = log().size();  // the log is appended to: this run's lines follow
  pid_ = spawn(args, dir_.path(), dir_.file("stdout.txt"), dir_.file("stderr.txt"), fd_soft_,
               fd_hard_, env_, CORVANED_PATH, file_size_limit_);
  // Tells only that the fork worked. A program that could not be executed shows up as an exit with
  // status 127.
  return pid_ > 0;
}

// Searches this run's part of the log first and then stderr, and returns the number behind the
// first match, or 0 if there is none yet.
int TestDaemon::logged_port() const {
  static const std::string kBound = "Bound to port ";
  std::string text = log();
  // A log shorter than at the start was truncated: this run's lines are all there is.
  text.erase(0, text.size() >= log_start_ ? log_start_ : 0);
  text += stderr_text();
  size_t at = text.find(kBound);
  return at == std::string::npos ? 0 : atoi(text.c_str() + at + kBound.size());
}

bool TestDaemon::wait_port(int timeout_ms) {
  if (port_ > 0) return true;
  poll_until(
      [&] {
        port_ = logged_port();
        // Stops early when the daemon has ended, so that a failed start does not use up the whole
        // timeout.
        return port_ > 0 || !running();
      },
      ms(timeout_ms));
  return port_ > 0;
}

// wait_port and the probes share one timeout: if finding the port took 2000 of 5000 ms, 3000 ms
// remain for the connections.
bool TestDaemon::wait_serving(int timeout_ms) {
  auto start = Clock::now();
  if (!wait_port(timeout_ms)) return false;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, address_.c_str(), &in.sin_addr) != 1) return false;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::string path = local_path();
  // sun_path must also hold the terminating zero, so a path of exactly its size is too long.
  if (path.size() >= sizeof un.sun_path) return false;
  memcpy(un.sun_path, path.c_str(), path.size() + 1);
  // An endpoint that has answered once stays marked and is not probed again while the other is
  // still awaited.
  bool tcp = false, local = false;
  return poll_until(
             [&] {
               // A dead daemon ends the wait with true, and the test of tcp && local after
               // poll_until turns that into false.
               if (!running()) return true;
               if (!tcp) tcp = can_connect(reinterpret_cast<sockaddr*>(&in), sizeof in, AF_INET);
               if (!local)
                 local = can_connect(reinterpret_cast<sockaddr*>(&un), sizeof un, AF_UNIX);
               return tcp && local;
             },
             ms(timeout_ms - ms_since(start))) &&
         tcp && local;
}

std::string TestDaemon::log() const { return read_file(log_path()); }
std::string TestDaemon::stderr_text() const { return dir_.read("stderr.txt"); }

// Counts over the whole log, including lines of earlier runs, so after a restart times has to
// include those.
bool TestDaemon::wait_log(const std::string& needle, int times, int timeout_ms) const {
  return poll_until([&] { return count_of(log(), needle) >= times; }, ms(timeout_ms));
}

// Also does the bookkeeping: when the daemon has ended, this reaps it, stores its status and
// clears pid_. Later calls of wait_exit and stop then return the stored status.
bool TestDaemon::running() {
  if (pid_ <= 0) return false;
  int raw = 0;
  pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) status_ = decode_status(raw);
  pid_ = -1;
  return false;
}

// On a time-out it returns -1000 and keeps pid_, so the wait can be repeated. For a daemon already
// reaped it returns the stored status at once.
int TestDaemon::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return status_;
  int s = wait_pid(pid_, timeout_ms);
  if (s != -1000) {
    pid_ = -1;
    status_ = s;
  }
  return s;
}

// Sends a record holding the int 19 and waits for the daemon to close the connection and exit.
// Without a connection it still waits for the exit before it falls back on kill().
int TestDaemon::stop() {
  if (!running()) return status_;
  RawClient c;
  if (wait_port() && c.connect_tcp(port_, address_.c_str())) {
    c.put_int(19).send();
    c.wait_closed(20000);
  }
  int s = wait_exit(20000);
  // s stays -1000 after the forced end, so the caller sees that the daemon did not stop by itself,
  // while status_ takes what kill() finds.
  if (s == -1000) kill();
  return s;
}

// The check matters because ::kill with pid -1 would signal every process this user may signal.
// The daemon is not reaped here; running() or wait_exit() does that.
bool TestDaemon::signal(int signal_number) { return pid_ > 0 && ::kill(pid_, signal_number) == 0; }

void TestDaemon::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaping leaves no zombie behind. status_ is -9 as a rule, but the real exit status if the
  // daemon had ended before the signal came.
  int s = wait_pid(pid_, 10000);
  status_ = s;
  pid_ = -1;
}

// ---- RawClient ---------------------------------------------------------------------

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::connect_tcp(int port, const char* address) {
  return connect_tcp_from(port, nullptr, address);
}

bool RawClient::connect_tcp_from(int port, const char* source, const char* address) {
  close();
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  int one = 1;
  // Sends small records at once instead of holding them back until earlier data is acknowledged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close();
      return false;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
      connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close();
    return false;
  }
  return true;
}

bool RawClient::connect_unix(const std::string& path) {
  close();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close();
    return false;
  }
  return true;
}

// Appends four bytes, high byte first, to the record being built: 1 becomes 00 00 00 01. Nothing
// is sent before send().
RawClient& RawClient::put_int(int32_t v) {
  uint32_t n = htonl(static_cast<uint32_t>(v));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&n);
  body_.insert(body_.end(), p, p + 4);
  return *this;
}

RawClient& RawClient::put_opaque(const void* bytes, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  body_.insert(body_.end(), p, p + n);
  // Pads with zeros to a multiple of 4: 5 bytes get 3 more. The outer % 4 makes the padding of 8
  // bytes 0 instead of 4.
  body_.insert(body_.end(), (4 - n % 4) % 4, 0);
  return *this;
}

// A string that is not empty carries its length twice: "abc" is 3, 3 and four bytes with padding,
// 12 in all. An empty one is a single 0. get_string expects the same form.
RawClient& RawClient::put_string(const std::string& s) {
  put_int(static_cast<int32_t>(s.size()));
  if (!s.empty()) {
    put_int(static_cast<int32_t>(s.size()));
    put_opaque(s.data(), s.size());
  }
  return *this;
}

// Unlike put_string, the length comes once, even for empty bytes.
RawClient& RawClient::put_bytes(const std::string& b) {
  put_int(static_cast<int32_t>(b.size()));
  return put_opaque(b.data(), b.size());
}

// The order of the fields must stay the same as in get_token.
RawClient& RawClient::put_token(const std::string& key, int disposition, int length) {
  put_bytes(key);
  put_int(length);
  put_int(0).put_int(0).put_int(0);  // created, expires, lastOpened
  put_int(0);                        // result CacheNo
  return put_int(disposition);
}

std::vector<uint8_t> RawClient::record() const {
  std::vector<uint8_t> r(4 + body_.size());
  // The top bit marks the last fragment of a record and the other 31 hold its length, so a body of
  // 12 bytes gets the header 0x8000000c.
  uint32_t h = htonl(0x80000000u | static_cast<uint32_t>(body_.size()));
  memcpy(r.data(), &h, 4);
  if (!body_.empty()) memcpy(r.data() + 4, body_.data(), body_.size());
  return r;
}

bool RawClient::send() {
  std::vector<uint8_t> r = record();
  // Cleared before sending, so that even after a failed send the next record starts empty.
  body_.clear();
  return send_raw(r.data(), r.size());
}

bool RawClient::send_raw(const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error, where SIGPIPE would end the test program.
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The timeout covers all n bytes together, since the time left is worked out anew in each round.
// After false, bytes already received are gone from the stream, so the connection is no longer at
// a record boundary.
bool RawClient::read_exact(void* buf, size_t n, int timeout_ms) {
  char* p = static_cast<char*>(buf);
  auto start = Clock::now();
  while (n > 0) {
    long left = timeout_ms - ms_since(start);
    if (left <= 0) return false;
    pollfd pf{fd_, POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Joins fragments until one has the top bit set: headers 0x00000004 and 0x80000008 give a body of
// 12 bytes. timeout_ms applies to each header and each fragment separately.
bool RawClient::read_record(std::vector<uint8_t>& body, int timeout_ms) {
  body.clear();
  for (;;) {
    uint32_t h = 0;
    if (!read_exact(&h, 4, timeout_ms)) return false;
    h = ntohl(h);
    size_t len = h & 0x7fffffffu;
    size_t at = body.size();
    body.resize(at + len);
    if (len > 0 && !read_exact(body.data() + at, len, timeout_ms)) return false;
    if (h & 0x80000000u) return true;
  }
}

bool RawClient::read_int_record(int32_t& v, int timeout_ms) {
  std::vector<uint8_t> body;
  if (!read_record(body, timeout_ms)) return false;
  RecordReader r(body);
  return r.get_int(v);
}

// Reads and discards what still arrives until the peer closes. A connection error such as a reset
// also counts as closed; false means that the time ran out or poll failed.
bool RawClient::wait_closed(int timeout_ms) {
  auto start = Clock::now();
  char buf[4096];
  for (;;) {
    long left = timeout_ms - ms_since(start);
    if (left <= 0) return false;
    pollfd pf{fd_, POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
}

// Shuts down only the sending side: the peer sees the end of the input but can still send, and its
// remaining data is discarded.
bool RawClient::finish(int timeout_ms) {
  if (fd_ < 0) return false;
  ::shutdown(fd_, SHUT_WR);
  return wait_closed(timeout_ms);
}

// Sends length and bytes in one record per chunk and waits for an int in reply before the next. 10
// bytes with chunk 4 go as 4, 4 and 2, then a 0 ends the data. Returns the sum of the replies, or
// -1 on failure. chunk must be greater than 0, or the loop would not advance.
long RawClient::send_data(const std::string& bytes, size_t chunk) {
  long acked = 0;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    size_t n = std::min(chunk, bytes.size() - at);
    put_int(static_cast<int32_t>(n)).put_opaque(bytes.data() + at, n);
    if (!send()) return -1;
    int32_t m = 0;
    if (!read_int_record(m)) return -1;
    acked += m;
  }
  put_int(0);
  if (!send()) return -1;
  return acked;
}

// The receiving side of the same exchange. If first is given, the first chunk is taken from that
// record, already read, at its current position. After false, out may hold the chunks received so
// far.
bool RawClient::receive_data(std::string& out, RecordReader* first) {
  out.clear();
  std::vector<uint8_t> body;
  for (bool use_first = first != nullptr;; use_first = false) {
    int32_t n = 0;
    std::string chunk;
    if (use_first) {
      if (!first->get_int(n) || n < 0 || (n > 0 && !first->get_opaque(chunk, n))) return false;
    } else {
      if (!read_record(body)) return false;
      RecordReader r(body);
      if (!r.get_int(n) || n < 0 || (n > 0 && !r.get_opaque(chunk, n))) return false;
    }
    // The closing 0 is not acknowledged, just as send_data awaits no reply to it.
    if (n == 0) return true;
    out += chunk;
    put_int(n);
    if (!send()) return false;
  }
}

// ---- RecordReader ------------------------------------------------------------------

bool RecordReader::get_int(int32_t& v) {
  // A failure sticks: ok_ stays false and later reads fail too, so a caller can read several
  // fields and check the last result. The position does not move on failure.
  if (!ok_ || remaining() < 4) return ok_ = false;
  uint32_t n;
  memcpy(&n, body_.data() + pos_, 4);
  pos_ += 4;
  v = static_cast<int32_t>(ntohl(n));
  return true;
}

bool RecordReader::get_opaque(std::string& out, size_t n) {
  // The padding must be present in the record as well: 5 bytes need 8 remaining, but only the 5 go
  // to out.
  size_t padded = n + (4 - n % 4) % 4;
  if (!ok_ || remaining() < padded) return ok_ = false;
  out.assign(reinterpret_cast<const char*>(body_.data() + pos_), n);
  pos_ += padded;
  return true;
}

bool RecordReader::get_string(std::string& out) {
  int32_t n = 0;
  out.clear();
  if (!get_int(n) || n < 0) return ok_ = false;
  if (n == 0) return true;
  int32_t n2 = 0;
  // The two lengths must agree, or the record is malformed.
  if (!get_int(n2) || n2 != n) return ok_ = false;
  return get_opaque(out, static_cast<size_t>(n));
}

bool RecordReader::get_bytes(std::string& out) {
  int32_t n = 0;
  if (!get_int(n) || n < 0) return ok_ = false;
  return get_opaque(out, static_cast<size_t>(n));
}

bool RecordReader::get_token(Token& t) {
  // Stops at the first field that fails and leaves the later ones of t as they were.
  return get_bytes(t.key) && get_int(t.length) && get_int(t.created) && get_int(t.expires) &&
         get_int(t.lastOpened) && get_int(t.result) && get_int(t.disposition);
}

}  // namespace corvane

// corvanectl's shared pieces: the exit statuses, the connection options, the result
// and error reporting, the connections to the daemon and the trace-flag names.
//
// Every subcommand is a function (Ctl&, argument list) -> exit status. It writes its
// result through Ctl::result (text or JSON on standard output) and its failures
// through Ctl::fail (a line on standard error; with --json also an object on standard
// output), so scripts can rely on the exit status alone. Single-threaded.
#pragma once

#include <string>

#include "Json.h"
#include "util/TraceFlags.h"

struct CacheHandle;
struct ConnectFailure;
namespace corvane {

class RecordStream;

// Exit statuses, documented in --help.
enum CtlExit : int {
  ExitOk = 0,
  ExitFailed = 1,     // the exchange broke, timed out, or a local file failed
  ExitUsage = 2,      // bad command line
  ExitNoConnect = 3,  // the daemon could not be reached
  ExitNotFound = 4,   // no such cache, item or record
  ExitRefused = 5,    // the daemon refused: cache inactive or pending, no
                      // dependencies, no transaction log, item locked, ...
};

struct CtlOptions {
  // "localhost" and this host's names use the local socket, unless a port was given
  // and no socket name: then the global options make it 127.0.0.1 (TCP).
  std::string host = "localhost";
  int port = 7175;
  std::string socket;  // local endpoint name; empty: the daemon's default
  int timeout = 30;    // seconds a reply may take; 0 waits for ever
  bool json = false;
};

class Ctl {
 public:
  explicit Ctl(const CtlOptions& options) : options_(options) {}
  const CtlOptions& options() const { return options_; }

  // Prints a result: JSON (one line) or the value for people.
  int result(const Json& value) const;
  // Reports a failure and returns status. Bytes of the message that are not UTF-8
  // (a key's, say) are shown as \xNN, so the line and the JSON stay readable.
  int fail(int status, const std::string& message) const;

  // Where the options point: "the local socket /tmp/zilk_corvane" or "host:port".
  std::string where() const;
  // Reports an exchange whose answer did not come, by the errno of the failed read:
  // not answering within the time-out (ExitFailed), or the connection closed without
  // an answer (closed_status, with closed_message). Returns the status.
  int no_answer(int error, int closed_status, const std::string& closed_message) const;

  // A connection for one administration command (not bound to a cache), or null
  // after reporting in one line why it cannot be made (status in *status). Release
  // with release_admin.
  CacheHandle* connect_admin(int* status) const;
  static void release_admin(CacheHandle* handle);

  // A session: the connection (which owns the stream) and the handle bound over it.
  struct Session {
    CacheHandle* conn = nullptr;
    CacheHandle* handle = nullptr;
  };
  // Binds a session to cache. On failure reports why (no such cache, inactive,
  // pending, cannot connect) and returns false with the exit status in *status.
  bool bind(const std::string& cache, Session& session, int* status) const;
  // Ends the session and closes its connection.
  static void end_session(Session& session);
  // Gives up a session whose exchange broke: the connection closes without the end
  // codes. Pass handle_released when a library call has already freed the handle.
  static void abandon_session(Session& session, bool handle_released = false);

  // What a query with details adds: the daemon's trace flags and the cache's
  // budgets and per-item limits (known is false for a daemon that does not send
  // them). Only a cache that exists has its figures.
  struct QueryDetails {
    bool known = false;
    int traceFlags = 0;
    int memSize = 0;
    int fsSize = 0;
    int datumMemoryLimit = 0;
    int datumDiskLimit = 0;
  };
  // CacheQuery for cache: true with the ten figures when the exchange worked
  // (figures[0] is the found flag); false after reporting the failure in *status.
  // With details, also asks for them.
  bool query(const std::string& cache, int figures[10], int* status,
             QueryDetails* details = nullptr) const;

  // Why cache refused to take an item of size bytes for writing, in words: the
  // per-item limits or the budget, from a query with details (a daemon that does
  // not tell them gets the possible reasons). Reports nothing itself.
  std::string refused_item(const std::string& cache, long long size) const;

 private:
  // query's exchange without its reports: false with the errno of the failure (and,
  // when the connection could not be made, *failure filled in).
  bool exchange_query(const std::string& cache, int figures[10], QueryDetails* details, int* error,
                      ConnectFailure* failure) const;

  CtlOptions options_;
};

// Parses "D_READ,D_WRITE" (also '+' or blanks between names, names in any case, or
// numbers in decimal or 0x hex) into the sum of the flags, as the daemon's
// configuration adds them. The names are the configurable ones of kTraceFlags
// (util/TraceFlags.h). False for an unknown name.
bool parse_trace_flags(const std::string& text, int* value);

// Whole-number argument parsing: false unless text is a number within [lo, hi].
bool parse_int(const std::string& text, long long lo, long long hi, long long* value);

// CacheInit's state names for the query figure.
const char* cache_state_name(int state);

}  // namespace corvane

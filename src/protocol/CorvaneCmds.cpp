// The command root class, the cache session (CacheInit, the session loop, CacheTerm)
// and its two handlers (CacheInit, CacheTerm).
#include "protocol/CorvaneCmds.h"

#include <cerrno>
#include <climits>

#include "cache/Cache.h"
#include "cache/ItemHandle.h"
#include "cache/TranLog.h"
#include "daemon/Daemon.h"
#include "daemon/Latency.h"
#include "protocol/CommandHost.h"
#include "protocol/CommandTable.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"
#include "util/Dprintf.h"

namespace corvane {

namespace {

// The daemon-wide number of the timing lines.
std::atomic<int> g_transactions{0};

bool timing_on() {
  CommandHost* server = command_host();
  return server != nullptr && (server->trace_flags_now() & D_TIMING) != 0;
}

CacheSession* g_head GUARDED_BY(CacheSession::list_lock()) = nullptr;

}  // namespace

// ---- Helpers -----------------------------------------------------------------------

const char* key_text(const CorvaneToken& token) { return token.key != nullptr ? token.key : ""; }

bool administration_allowed(RecordStream& stream, const char* what, int number) {
  CommandHost* server = command_host();
  if (server != nullptr && server->remote_admin()) return true;
  ConnectionEndpoint* e = dynamic_cast<ConnectionEndpoint*>(stream.endpoint());
  if (e != nullptr && e->is_local()) return true;
  SESSION_LOG(D_GENERAL, 'A', "Admin", number, " ",
              " Refused %s from %s: administration is local only\n", what,
              (e != nullptr ? e->describe() : String("an unknown peer")).c_str());
  return false;
}

// The count comes twice, then the characters: a name of 3 characters is 3, 3 and three bytes. A
// count of 0 stands alone, with nothing after it. The record is left for the caller to finish.
bool get_name(RecordStream& stream, String& name) {
  int n = 0;
  if (!stream.put_get_int(n) || n < 0 || n > MaxNameLength) return false;
  if (n == 0) {
    name.clear();
    return true;
  }
  // Differing counts mean that the request does not have the expected layout; failing here leaves
  // name as it was.
  int again = 0;
  ByteString bytes;
  if (!stream.put_get_int(again) || again != n || !stream.put_get_bytes(bytes, n)) return false;
  name = String(bytes.data(), static_cast<size_t>(bytes.length()));
  return true;
}

// ---- CorvaneCommand ----------------------------------------------------------------

CorvaneCommand::CorvaneCommand(RecordStream& stream, HostRecord* host, CacheSession* session)
    : stream_(stream), host_(host), session_(session), number_(current_thread()->number()) {}

CorvaneCommand::~CorvaneCommand() = default;

// The "starts" and "ends" lines keep their fixed layout (whole milliseconds, an
// empty name column), which log readers match; the end is followed by one more
// line, "Transaction N took U usec: COMMAND", with the session's cache in the name
// column.
void CorvaneCommand::before() {
  if (!timing_on()) return;
  transaction_ = g_transactions.fetch_add(1, std::memory_order_relaxed) + 1;
  SESSION_LOG(D_TIMING, 'M', "Timing", number_, "", " Transaction %d starts\n", transaction_);
}

void CorvaneCommand::after() {
  // Only a command whose start was logged: the flag may have been set meanwhile.
  if (transaction_ == 0 || !timing_on()) return;
  long long total = static_cast<long long>(end_.seconds - start_.seconds) * 1000000 +
                    (end_.microseconds - start_.microseconds);
  if (total < 0) total = 0;
  SESSION_LOG(D_TIMING, 'M', "Timing", number_, "", " Transaction %d ends, %d+%d sec+msec\n",
              transaction_, static_cast<int>(total / 1000000),
              static_cast<int>(total % 1000000 / 1000));
  const char* command = current_command_name();
  SESSION_LOG(D_TIMING, 'M', "Timing", number_, timing_cache(),
              " Transaction %d took %lld usec: %s\n", transaction_, total,
              command != nullptr ? command : "-");
}

const char* CorvaneCommand::timing_cache() const {
  return session_ != nullptr && session_->cache() != nullptr ? session_->cache()->name.c_str() : "";
}

int CorvaneCommand::refused() { return 0; }

int CorvaneCommand::sendAck() { return send_int_record(stream_, 1) ? 1 : 0; }

// ---- The session list --------------------------------------------------------------

Semaphore& CacheSession::list_lock() {
  static Semaphore lock(1, 0);
  return lock;
}

CacheSession* CacheSession::list_head() { return g_head; }

void CacheSession::join_list() {
  ExclusiveLock hold(list_lock());
  next_ = g_head;
  prev_ = nullptr;
  if (g_head != nullptr) g_head->prev_ = this;
  g_head = this;
  Count(cache_->Counters().sessions);
}

void CacheSession::leave_list() {
  ExclusiveLock hold(list_lock());
  if (prev_ != nullptr)
    prev_->next_ = next_;
  else
    g_head = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  Count(cache_->Counters().sessions, -1);
}

// ---- CacheSession ------------------------------------------------------------------

CacheSession::CacheSession(RecordStream& stream, HostRecord* host, CacheSession*)
    : CorvaneCommand(stream, host, nullptr) {}

CacheSession::~CacheSession() { release_all(); }

int CacheSession::execute() {
  number_ = current_thread()->number();
  String name;
  stream_.set_decode();
  if (!get_name(stream_, name)) {
    Dprintf(D_GENERAL, "%-11s[%c]: (%3d) Cannot read cache name from network.  errno = %d\n",
            "Initialize", 'A', number_, errno);
    return 0;
  }
  stream_.skip_record();
  CommandHost* server = command_host();
  Cache* cache = server != nullptr ? server->find_cache(name.c_str()) : nullptr;
  int status = InitNoCache;
  if (cache != nullptr && cache->IsActive()) {
    SESSION_LOG(D_TRANSACTION, 'T', "Initialize", number_, name.c_str(),
                " Initializing transaction stream.\n");
    status = cache->HasHashing() ? InitBoundHashing : InitBound;
    Count(cache->Counters().inits);
    tran_bind(cache, true);
  } else if (cache != nullptr && cache->IsPending()) {
    SESSION_LOG(D_TRANSACTION, 'T', "Initialize", number_, name.c_str(),
                " Cache is pending. Cannot initialize.\n");
    status = InitPending;
    tran_bind(cache, false);
  } else if (cache != nullptr) {
    SESSION_LOG(D_TRANSACTION, 'T', "Initialize", number_, name.c_str(),
                " Cache is inactive. Cannot initialize\n");
    status = InitInactive;
    tran_bind(cache, false);
  } else {
    SESSION_LOG(D_TRANSACTION, 'N', "Initialize", number_, name.c_str(), " Cannot find cache.\n");
  }
  if (status != InitBound && status != InitBoundHashing) {
    send_int_record(stream_, status);
    return 0;
  }
  // Counted before the reply goes out: a client that has it may ask at once how
  // many sessions the cache has, and must find its own.
  cache_ = cache;
  join_list();
  if (!send_int_record(stream_, status)) {
    finish();
    return 0;
  }
  return loop();
}

int CacheSession::loop() {
  handles_.reserve(4);
  const char* name = cache_->name.c_str();
  const char* outer = current_command_name();
  int result = 0;
  for (;;) {
    stream_.set_decode();
    int code = 0;
    if (!stream_.put_get_int(code)) {
      int err = errno;
      if (shuttingDown_.load(std::memory_order_acquire))
        SESSION_LOG(D_GENERAL, 'A', "Transaction", number_, name, " Session shutting down\n");
      else
        SESSION_LOG(D_GENERAL, 'A', "Transaction", number_, name,
                    " Cannot receive command from client.  errno = %d\n", err);
      result = 0;
      break;
    }
    if (!cache_->IsValidCommand(code)) {
      SESSION_LOG(D_GENERAL, 'A', "Transaction", number_, name,
                  " Got unknown command (%d).  Terminating\n", code);
      result = 0;
      break;
    }
    if (code == 0) {
      result = 1;  // the connection-level reader finishes this record
      break;
    }
    // Timed from the request having been read (its code, and with it the first
    // fragment of its record) to the handler's return, when its reply has been
    // written out.
    uint64_t started = monotonic_us();
    latencyKind_ = code;
    {
      ExclusiveLock hold(commandLock_);
      if (!shuttingDown_.load(std::memory_order_relaxed)) {
        set_current_command_name(cache_->Commands().name(code).c_str());
        result = cache_->DispatchCommand(code, stream_, host_, this);
        set_current_command_name(outer);
        command_latency().record(latencyKind_, monotonic_us() - started);
      } else {
        // Not run: drop the rest of its request, so that the next read is a command
        // code and not the middle of this request.
        stream_.set_decode();
        stream_.skip_record();
      }
    }
    if (code == SessionCmd::CacheTerm || result == 0) break;
  }
  finish();
  return result;
}

void CacheSession::finish() {
  // The handles go before the session leaves the list: a stopper holding the list
  // lock may be waiting for a command of another session that waits for one of them.
  release_all();
  leave_list();
  // No stopper can reach the session any more; tell the one that stopped it.
  Completion* done;
  {
    ExclusiveLock hold(commandLock_);
    done = done_;
    done_ = nullptr;
  }
  if (done != nullptr) done->leave();
}

ItemHandle* CacheSession::find_handle(const CorvaneToken& token) const {
  for (ItemHandle* h : handles_) {
    CacheItem* item = h->item();
    if (token.sameKey(item->Key(), item->KeyLength())) return h;
  }
  return nullptr;
}

// Does not look for duplicates: the caller must have checked with find_handle() to keep one handle
// per key.
void CacheSession::add_handle(ItemHandle* handle) { handles_.push_back(handle); }

void CacheSession::drop_handle(const CorvaneToken& token) {
  for (size_t i = 0; i < handles_.size(); ++i) {
    CacheItem* item = handles_[i]->item();
    if (token.sameKey(item->Key(), item->KeyLength())) {
      // Removed from the vector before it is closed, so the session never holds a handle already
      // given to CloseItem().
      ItemHandle* h = handles_[i];
      handles_.erase(handles_.begin() + static_cast<long>(i));
      cache_->CloseItem(h);
      return;
    }
  }
}

void CacheSession::release_all() {
  int n = static_cast<int>(handles_.size());
  // Newest first: a later open may depend on an earlier one's item being kept.
  while (!handles_.empty()) {
    ItemHandle* h = handles_.back();
    handles_.pop_back();
    cache_->CloseItem(h);
  }
  if (n > 0 && cache_ != nullptr)
    SESSION_LOG(D_TRANSACTION, 'T', "Transaction", number_, cache_->name.c_str(),
                " Termination - cleared %d open objects\n", n);
}

bool CacheSession::stop(Completion* done, int wait_ms) {
  if (commandLock_.p(wait_ms) != 0) return false;
  ExclusiveLock hold(commandLock_, std::adopt_lock);
  if (done != nullptr && done_ == nullptr) {
    done->join();
    done_ = done;
  }
  shuttingDown_.store(true, std::memory_order_release);
  if (ConnectionEndpoint* e = dynamic_cast<ConnectionEndpoint*>(stream_.endpoint())) e->interrupt();
  cache_->Deactivate(nullptr);
  return true;
}

void CacheSession::interrupt() {
  itemWaits_.interrupt();
  if (ConnectionEndpoint* e = dynamic_cast<ConnectionEndpoint*>(stream_.endpoint())) e->interrupt();
}

ItemWait CacheSession::item_wait() {
  ItemWait wait;
  CommandHost* server = command_host();
  int seconds = server != nullptr ? server->item_wait_seconds() : 0;
  wait.timeoutMs = seconds <= 0 ? -1 : seconds >= INT_MAX / 1000 ? INT_MAX : seconds * 1000;
  wait.interruption = &itemWaits_;
  return wait;
}

// ---- CacheTerm ---------------------------------------------------------------------

namespace {

class CacheTermCmd : public CorvaneCommand {
 public:
  using CorvaneCommand::CorvaneCommand;
  int execute() override {
    Cache* cache = session_->cache();
    SESSION_LOG(D_TRANSACTION, 'T', "Terminate", number_, cache->name.c_str(),
                " Terminating transaction stream.\n");
    session_->release_all();
    Count(cache->Counters().terms);
    tran_end(cache, "CacheTerm");
    return 1;
  }
};

}  // namespace

// Returns only when the whole session is over, since run() contains the session loop. CacheSession
// ignores the context argument.
int handle_cache_init(RecordStream& stream, HostRecord* host, void* context) {
  return run_command<CacheSession>(stream, host, context);
}

int handle_cache_term(RecordStream& stream, HostRecord* host, void* context) {
  return run_command<CacheTermCmd>(stream, host, context);
}

}  // namespace corvane

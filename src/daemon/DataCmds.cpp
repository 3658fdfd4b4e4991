// Session commands that open, move, close and remove item data, the dependency
// commands, the one-round-trip commands (CacheGet, CachePut, CacheGetMany; with
// CacheVersion at connection level), and CachePage (a one-shot read at connection
// level).
//
// Every session handler reads its request and finishes the record before it acts;
// a request that cannot be read ends the session (result 0) without a reply.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "cache/Cache.h"
#include "cache/ItemHandle.h"
#include "cache/TranLog.h"
#include "daemon/CommandHandlers.h"
#include "daemon/Corvane.h"
#include "daemon/Latency.h"
#include "protocol/CommandTable.h"
#include "protocol/CorvaneCmds.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"
#include "util/Dprintf.h"

namespace corvane {

namespace {

// Reads a token (and optionally one int after it) and finishes the record.
bool read_token(RecordStream& s, CorvaneToken& token, int* extra = nullptr) {
  // The same xdr and put_get calls read or write depending on the stream's direction, so
  // set_decode has to come before the first of them. The handlers switch to set_encode before they
  // fill a reply.
  s.set_decode();
  if (!token.xdr(s)) return false;
  // The optional int directly follows the token on the wire. ReadDataCmd asks for it to get the
  // requested byte count; the other handlers pass no pointer, and nothing is read for it.
  if (extra != nullptr && !s.put_get_int(*extra)) return false;
  // The skip counts as part of the read: if the record cannot be finished, the caller sees a
  // failed request even though the token itself arrived.
  return s.skip_record();
}

// Gives the log label for the disposition the client sent. A value outside the three known ones is
// not refused here, it is just logged as plain "Open".
const char* open_category(int disposition) {
  switch (disposition) {
    case CacheRO: return "Open(RO)";
    case CacheWO: return "Open(WO)";
    case CacheWOQ: return "Open(WOQ)";
    default: return "Open";
  }
}

// An int 1 reply that stays buffered: the first chunk of the transfer that follows
// completes the system write.
bool send_accept_buffered(RecordStream& s) {
  s.set_encode();
  int one = 1;
  return s.put_get_int(one) && s.end_of_record(false);
}

class SessionCommand : public CorvaneCommand {
 public:
  using CorvaneCommand::CorvaneCommand;

 protected:
  // Both accessors dereference session_ unchecked, so these commands may only run once a session
  // with a cache exists.
  Cache* cache() const { return session_->cache(); }
  const char* cname() const { return session_->cache()->name.c_str(); }

  // Reads the request's token (and, with extra, the int after it) and finishes the
  // record. When that fails: the "Cannot receive token" line (flag, letter and
  // category are the command's), the failure line tranName in the transaction log,
  // and false; the handler then ends the session.
  bool receive_token(CorvaneToken& token, int flag, char letter, const char* category,
                     const char* tranName, int* extra = nullptr) {
    if (read_token(stream_, token, extra)) return true;
    SESSION_LOG(flag, letter, category, number_, cname(), " Cannot receive token. errno = %d\n",
                errno);
    tran_failed(cache(), tranName);
    return false;
  }

  // The line for a request whose parameters could not be read (a prefix with no
  // trace letter).
  void parameters_unreadable(const char* category) {
    Dprintf(D_GENERAL, "%-11s: (%3d) (%-10s) Cannot receive parameters. errno = %d\n", category,
            number_, cname(), errno);
  }
};

class OpenDataCmd : public SessionCommand {
 public:
  using SessionCommand::SessionCommand;
  int execute() override {
    CorvaneToken token;
    if (!receive_token(token, D_GENERAL, 'A', "Open(]", "CacheOpen")) return 0;
    if (token.disposition != CacheRO) session_->set_latency_kind(LatencyOpenWrite);
    token.result = CacheNo;
    const char* category = open_category(token.disposition);
    Cache* c = cache();
    if (c->IsActive()) {
      if (session_->find_handle(token) != nullptr) {
        SESSION_LOG(D_OPEN, 'O', category, number_, cname(),
                    " key(%.*s) keylen(%d) item already open.\n", token.keyLength, key_text(token),
                    token.keyLength);
        tran_key(c, "CacheOpen_already_open", token.key, token.keyLength);
        token.result = CacheLocked;
      } else {
        ItemWait wait = session_->item_wait();
        ItemHandle* h = c->OpenItem(token, wait);
        if (h != nullptr) session_->add_handle(h);
        if (token.result == CacheLocked) {
          SESSION_LOG(D_GENERAL, 'A', category, number_, cname(),
                      " key(%.*s) held by another session: %s\n", token.keyLength, key_text(token),
                      wait.interruption->interrupted() ? "wait ended, session stopping"
                                                       : "gave up after the connection time-out");
          tran_key(c, "CacheOpen_locked", token.key, token.keyLength);
        }
        SESSION_LOG(D_OPEN, 'O', category, number_, cname(),
                    " key(%.*s) key_len(%d), returns(%s) len(%d)\n", token.keyLength,
                    key_text(token), token.keyLength, CacheResultName(token.result), token.length);
      }
    } else if (c->IsPending()) {
      token.result = CachePending;
      SESSION_LOG(D_PAGE, 'T', "Page", number_, cname(), " Cache is pending. Cannot initialize.\n");
    } else {
      SESSION_LOG(D_PAGE, 'T', "Page", number_, cname(), " Cache is inactive. Cannot initialize\n");
    }
    stream_.set_encode();
    if (!token.xdr(stream_) || !stream_.end_of_record(true)) {
      SESSION_LOG(D_GENERAL, 'A', category, number_, cname(),
                  " key(%.*s) cannot return token.  errno = %d\n", token.keyLength, key_text(token),
                  errno);
      return 0;
    }
    return 1;
  }
};

class CloseDataCmd : public SessionCommand {
 public:
  using SessionCommand::SessionCommand;
  int execute() override {
    CorvaneToken token;
    if (!receive_token(token, D_CLOSE, 'C', "Close", "CacheClose")) return 0;
    SESSION_LOG(D_CLOSE, 'C', "Close", number_, cname(), " key(%.*s)\n", token.keyLength,
                key_text(token));
    tran_key_count(cache(), "CacheClose", token.key, token.keyLength, token.length);
    session_->drop_handle(token);
    return 1;
  }
};

class ReadDataCmd : public SessionCommand {
 public:
  using SessionCommand::SessionCommand;
  int execute() override {
    CorvaneToken token;
    int requested = 0;
    if (!receive_token(token, D_GENERAL, 'R', "Read", "CacheRead", &requested)) return 0;
    SESSION_LOG(D_READ, 'R', "Read", number_, cname(), " key(%.*s) requested(%d)\n",
                token.keyLength, key_text(token), requested);
    ItemHandle* h = session_->find_handle(token);
    const char* refusal = nullptr;
    if (h == nullptr)
      refusal = "object is not open.";
    else if (token.disposition != CacheRO || h->disposition() != CacheRO)
      refusal = "object is not open for read.";
    if (refusal != nullptr) {
      SESSION_LOG(D_READ, 'R', "Read", number_, cname(), " key(%.*s) %s\n", token.keyLength,
                  key_text(token), refusal);
      int result = send_int_record(stream_, 0) ? 1 : 0;
      tran_failed(cache(), "CacheRead");
      return result;
    }
    int result = send_accept_buffered(stream_) ? 1 : 0;
    int count = h->read(stream_, requested < 0 ? 0 : requested);
    Count(cache()->Counters().reads);
    SESSION_LOG(D_READ, 'R', "Read", number_, cname(), " key(%.*s) returned(%d)\n", token.keyLength,
                key_text(token), count);
    tran_key_count(cache(), "CacheRead", token.key, token.keyLength, count);
    return result;
  }
};

class WriteDataCmd : public SessionCommand {
 public:
  using SessionCommand::SessionCommand;
  int execute() override {
    CorvaneToken token;
    if (!receive_token(token, D_WRITE, 'W', "Write", "CacheWrite")) return 0;
    SESSION_LOG(D_WRITE, 'W', "Write", number_, cname(), " key(%.*s) requested(%d)\n",
                token.keyLength, key_text(token), token.length);
    ItemHandle* h = session_->find_handle(token);
    const char* refusal = nullptr;
    if (h == nullptr)
      refusal = "object is not open.\n";
    else if (token.disposition != CacheWO || h->disposition() != CacheWO)
      refusal = "object is not open for writing\n";
    if (refusal != nullptr) {
      SESSION_LOG(D_WRITE, 'W', "Write", number_, cname(), " key(%.*s) %s\n", token.keyLength,
                  key_text(token), refusal);
      int result = send_int_record(stream_, 0) ? 1 : 0;
      tran_failed(cache(), "CacheWrite");
      return result;
    }
    if (!send_int_record(stream_, 1)) {
      tran_failed(cache(), "CacheWrite");
      return 0;
    }
    int count = h->write(stream_);
    SESSION_LOG(D_WRITE, 'W', "Write", number_, cname(), " key(%.*s) received(%d)\n",
                token.keyLength, key_text(token), count);
    tran_key_count(cache(), "CacheWrite", token.key, token.keyLength, count);
    Count(cache()->Counters().writes);
    if (!send_int_record(stream_, count)) {
      SESSION_LOG(D_GENERAL, 'A', "Write", number_, cname(),
                  " key(%.*s) requested(%d) cannot send ack. errno = %d\n", token.keyLength,
                  key_text(token), token.length, errno);
      return 0;
    }
    return 1;
  }
};

class PurgeCmd : public SessionCommand {
 public:
  using SessionCommand::SessionCommand;
  int execute() override {
    CorvaneToken token;
    if (!receive_token(token, D_GENERAL, 'A', "Purge", "CachePurge")) return 0;
    SESSION_LOG(D_PURGE, 'P', "Purge", number_, cname(), " key(%.*s)\n", token.keyLength,
                key_text(token));
    tran_key_count(cache(), "CachePurge", token.key, token.keyLength, token.length);
    session_->drop_handle(token);
    cache()->PurgeKey(token);
    sendAck();
    return 1;
  }
};

class ClearCmd : public SessionCommand {
 public:
  using SessionCommand::SessionCommand;
  int execute() override {
    stream_.set_decode();
    stream_.skip_record();
    SESSION_LOG(D_ADMIN, 'N', "Clear", number_, cname(), "\n");
    tran_event(cache(), "CacheClear");
    cache()->Clear();
    sendAck();
    return 1;
  }
};

// ---- Dependencies ------------------------------------------------------------------

// Reads a ByteString key and a counted-string record name; finishes the record.
// A record name sent with count 0 is absent (empty): it names no record, so it is
// never tied to, untied from or invalidated.
bool read_key_record(RecordStream& s, ByteString& key, String& record) {
  s.set_decode();
  return put_get_ByteString(s, key) && get_name(s, record) && s.skip_record();
}

class AddDependencyCmd : public SessionCommand {
 public:
  using SessionCommand::SessionCommand;
  int execute() override {
    ByteString key;
    String record;
    if (!read_key_record(stream_, key, record)) {
      parameters_unreadable("AddDependency");
      tran_failed(cache(), "CacheAddDependency");
      return 0;
    }
    SESSION_LOG(D_PURGE, 'N', "AddDep", number_, cname(),
                " Key (%10.*s) Key length (%i) Record (%s)\n", key.length(), key.data(),
                key.length(), record.c_str());
    int result =
        record.empty() ? CacheNo : cache()->AddDependency(key.data(), key.length(), record.c_str());
    if (result == CacheFound)
      tran_dependency(cache(), "CacheAddDependency", key.data(), key.length(), record.c_str());
    else
      tran_failed(cache(), "CacheAddDependency");
    send_int_record(stream_, result);
    return 1;
  }
};

class DeleteDependencyCmd : public SessionCommand {
 public:
  using SessionCommand::SessionCommand;
  int execute() override {
    ByteString key;
    String record;
    if (!read_key_record(stream_, key, record)) {
      parameters_unreadable("DeleteDependency");
      tran_failed(cache(), "CacheDeleteDependency");
      return 0;
    }
    SESSION_LOG(D_PURGE, 'N', "DeleteDep", number_, cname(),
                " Key (%10.*s) Key length (%i) Record (%s)\n", key.length(), key.data(),
                key.length(), record.c_str());
    if (!record.empty()) cache()->DeleteDependency(key.data(), key.length(), record.c_str());
    tran_dependency(cache(), "CacheDeleteDependency", key.data(), key.length(), record.c_str());
    sendAck();
    return 1;
  }
};

class InvalidateRecordCmd : public SessionCommand {
 public:
  using SessionCommand::SessionCommand;
  int execute() override {
    String record;
    int purge = 0;
    stream_.set_decode();
    if (!get_name(stream_, record) || !stream_.put_get_int(purge) || !stream_.skip_record()) {
      parameters_unreadable("InvalidateRecord");
      tran_invalidate_failed(cache());
      return 0;
    }
    SESSION_LOG(D_PURGE, 'N', "InvalRecord", number_, cname(), " Record(%s)\n", record.c_str());
    ByteStringList keys;
    if (!record.empty())
      keys = cache()->InvalidateRecord(record.c_str(), purge != 0);
    else  // nothing depends on an absent record: the cache's line for that case
      tran_record(cache(), purge != 0 ? "CacheInvalidateRecord" : "CacheQueryDependentKeys", "");
    stream_.set_encode();
    if (put_get_ByteStringList(stream_, keys)) stream_.end_of_record(true);
    return 1;
  }
};

// ---- One-round-trip commands --------------------------------------------------------
//
// A whole get, put or multi-get in one request and one reply; the item bytes travel
// as one opaque inside the record, with no acknowledgement per chunk. Opens, budgets,
// length checks and item locks are those of CacheOpenData; the item is closed before
// the reply's last bytes go out.

// Reads and drops opaque[n] of the current record, restarting the record deadline
// after each piece. False when the stream broke.
bool drop_opaque(RecordStream& s, int n) {
  char piece[4096];
  for (int left = n; left > 0;) {
    int step = std::min(left, static_cast<int>(sizeof piece));
    if (!s.put_get_opaque(piece, step)) return false;
    s.restart_record_deadline();
    left -= step;
  }
  return true;
}

class OneCallCommand : public SessionCommand {
 public:
  using SessionCommand::SessionCommand;

 protected:
  // Opens the token's key for disposition, as CacheOpenData would, and leaves the
  // result in the token; the handle, or null. An item this session holds open is
  // CacheLocked: the command would otherwise wait for itself.
  ItemHandle* open(CorvaneToken& token, int disposition, const char* category) {
    token.result = CacheNo;
    token.disposition = disposition;
    Cache* c = cache();
    if (c->IsPending()) {
      token.result = CachePending;
      return nullptr;
    }
    if (!c->IsActive()) return nullptr;
    if (session_->find_handle(token) != nullptr) {
      SESSION_LOG(D_OPEN, 'O', category, number_, cname(),
                  " key(%.*s) keylen(%d) item already open.\n", token.keyLength, key_text(token),
                  token.keyLength);
      tran_key(c, "CacheOpen_already_open", token.key, token.keyLength);
      token.result = CacheLocked;
      return nullptr;
    }
    // As long as CacheOpenData would wait for another session's writer, and
    // stopped as it is (CacheLocked).
    return c->OpenItem(token, session_->item_wait());
  }

  // One item of a get reply: the token, int n and opaque[n], n the item's size capped
  // at max. Closes the handle. False when the stream failed: the record is broken.
  bool send_item(CorvaneToken& token, ItemHandle* h, int max) {
    int n = h != nullptr ? std::max(0, std::min(max, token.length)) : 0;
    bool sent = token.xdr(stream_) && stream_.put_get_int(n) &&
                (h == nullptr || h->send_opaque(stream_, n));
    if (h != nullptr) {
      Count(cache()->Counters().reads);
      cache()->CloseItem(h);
    }
    SESSION_LOG(D_READ, 'R', "Get", number_, cname(), " key(%.*s) returns(%s) sent(%d)\n",
                token.keyLength, key_text(token), CacheResultName(token.result), n);
    if (h != nullptr) tran_key_count(cache(), "CacheGet", token.key, token.keyLength, n);
    return sent;
  }
};

// CacheGet: token (its key) and int max in; the token, int n and opaque[n] out.
class OneCallGetCmd : public OneCallCommand {
 public:
  using OneCallCommand::OneCallCommand;
  int execute() override {
    CorvaneToken token;
    int max = 0;
    if (!receive_token(token, D_GENERAL, 'R', "Get", "CacheGet", &max)) return 0;
    ItemHandle* h = open(token, CacheRO, "Get");
    stream_.set_encode();
    if (!send_item(token, h, max) || !stream_.end_of_record(true)) {
      SESSION_LOG(D_GENERAL, 'A', "Get", number_, cname(),
                  " key(%.*s) cannot return item.  errno = %d\n", token.keyLength, key_text(token),
                  errno);
      return 0;
    }
    return 1;
  }
};

// CachePut: token (key, disposition CacheWO or CacheWOQ), int n and opaque[n] in; the
// token as the open left it and int stored out. n is the reservation.
class OneCallPutCmd : public OneCallCommand {
 public:
  using OneCallCommand::OneCallCommand;
  int execute() override {
    CorvaneToken token;
    int n = 0;
    stream_.set_decode();
    if (!token.xdr(stream_) || !stream_.put_get_int(n) || n < 0) {
      SESSION_LOG(D_WRITE, 'W', "Put", number_, cname(), " Cannot receive token. errno = %d\n",
                  errno);
      tran_failed(cache(), "CachePut");
      return 0;
    }
    int disposition = token.disposition;
    ItemHandle* h = nullptr;
    if (n == 0 || (disposition != CacheWO && disposition != CacheWOQ)) {
      // Never opened: a write open of nothing would remove the item and fail.
      token.result = CacheNo;
    } else {
      token.length = n;
      h = open(token, disposition, "Put");
    }
    int stored = 0;
    if (h != nullptr)
      stored = h->receive_opaque(stream_, n);
    else if (!drop_opaque(stream_, n))
      stored = -1;
    if (stored < 0 || !stream_.skip_record()) {
      SESSION_LOG(D_GENERAL, 'A', "Put", number_, cname(),
                  " key(%.*s) announced(%d) cannot receive data.  errno = %d\n", token.keyLength,
                  key_text(token), n, errno);
      if (h != nullptr) cache()->CloseItem(h);  // cut: purged
      tran_failed(cache(), "CachePut");
      return 0;
    }
    if (h != nullptr) {
      bool kept = !h->cut();
      Count(cache()->Counters().writes);
      cache()->CloseItem(h);
      if (!kept) {
        token.result = CacheNo;
        stored = 0;
      }
      tran_key_count(cache(), "CachePut", token.key, token.keyLength, stored);
    }
    SESSION_LOG(D_WRITE, 'W', "Put", number_, cname(), " key(%.*s) returns(%s) stored(%d)\n",
                token.keyLength, key_text(token), CacheResultName(token.result), stored);
    stream_.set_encode();
    if (!token.xdr(stream_) || !stream_.put_get_int(stored) || !stream_.end_of_record(true)) {
      SESSION_LOG(D_GENERAL, 'A', "Put", number_, cname(),
                  " key(%.*s) cannot send result. errno = %d\n", token.keyLength, key_text(token),
                  errno);
      return 0;
    }
    return 1;
  }
};

// CacheGetMany: int count, then count times (ByteString key, int max) in; int count,
// then count items as CacheGet sends them, in request order, out. Every key is read
// before the first item is opened; the items are opened one at a time.
class OneCallGetManyCmd : public OneCallCommand {
 public:
  using OneCallCommand::OneCallCommand;
  int execute() override {
    int count = 0;
    std::vector<CorvaneToken> tokens;
    std::vector<int> maxima;
    stream_.set_decode();
    bool readable = stream_.put_get_int(count) && count >= 0 && count <= MaxGetManyKeys;
    if (readable) {
      tokens.reserve(static_cast<size_t>(std::min(count, 64)));
      maxima.reserve(tokens.capacity());
    }
    long keyBytes = 0;
    for (int i = 0; readable && i < count; ++i) {
      ByteString key;
      int max = 0;
      readable = put_get_ByteString(stream_, key) && stream_.put_get_int(max) &&
                 (keyBytes += key.length()) <= MaxGetManyKeyBytes;
      if (readable) {
        tokens.emplace_back(key.data(), key.length());
        maxima.push_back(max);
      }
    }
    if (!readable || !stream_.skip_record()) {
      SESSION_LOG(D_GENERAL, 'R', "GetMany", number_, cname(), " Cannot receive keys. errno = %d\n",
                  errno);
      tran_failed(cache(), "CacheGetMany");
      return 0;
    }
    stream_.set_encode();
    bool sent = stream_.put_get_int(count);
    for (int i = 0; sent && i < count; ++i) {
      ItemHandle* h = open(tokens[i], CacheRO, "GetMany");
      sent = send_item(tokens[i], h, maxima[i]);
    }
    if (!sent || !stream_.end_of_record(true)) {
      SESSION_LOG(D_GENERAL, 'A', "GetMany", number_, cname(),
                  " cannot return items.  errno = %d\n", errno);
      return 0;
    }
    return 1;
  }
};

// CacheVersion (connection level): the reply is one record, int OneCallVersion. The
// connection goes on (a CacheInit may follow); the connection-level reader finishes
// the request's record.
class VersionCmd : public CorvaneCommand {
 public:
  using CorvaneCommand::CorvaneCommand;
  int execute() override { return send_int_record(stream_, OneCallVersion) ? 1 : 0; }
};

// ---- CachePage ---------------------------------------------------------------------

class PageCmd : public CorvaneCommand {
 public:
  using CorvaneCommand::CorvaneCommand;
  int execute() override {
    String name;
    int n = 0;
    ByteString key;
    stream_.set_decode();
    if (!get_name(stream_, name) || !stream_.put_get_int(n) || n < 0 || n > MaxKeyLength ||
        !stream_.put_get_bytes(key, n)) {
      Dprintf(D_GENERAL, "%-11s[%c]: (%3d) Cannot read cache name from network.  errno = %d\n",
              "Page", 'A', number_, errno);
      return 0;
    }
    stream_.skip_record();
    const char* cn = name.c_str();
    Corvane* d = current_corvane();
    Cache* c = d != nullptr ? d->find_cache(cn) : nullptr;
    if (c != nullptr && c->IsActive()) {
      CorvaneToken token(key.data(), n);
      token.disposition = CacheRO;
      Count(c->Counters().reads);
      // Waits for the item's writer no longer than for the client (no session:
      // nothing stops it but that).
      ItemWait wait;
      int seconds = d->item_wait_seconds();
      wait.timeoutMs = seconds <= 0 ? -1 : seconds >= INT_MAX / 1000 ? INT_MAX : seconds * 1000;
      ItemHandle* h = c->OpenItem(token, wait);
      if (h != nullptr) {
        // The 1, the token and the first chunk (or the end marker) share a record.
        stream_.set_encode();
        int one = 1;
        int count = 0;
        if (stream_.put_get_int(one) && token.xdr(stream_)) count = h->read(stream_, token.length);
        c->CloseItem(h);
        SESSION_LOG(D_PAGE, 'T', "Page", number_, cn, " Read item %.*s.\n", n, key.data());
        tran_key_count(c, "CachePage", key.data(), n, count);
      } else {
        send_int_record(stream_, 0);
        SESSION_LOG(D_PAGE, 'T', "Page", number_, cn, " Could not find item %.*s.\n", n,
                    key.data());
        tran_failed(c, "CachePage");
      }
    } else if (c != nullptr) {
      send_int_record(stream_, 0);
      if (c->IsPending())
        SESSION_LOG(D_PAGE, 'T', "Page", number_, cn, " Cache is pending. Cannot initialize.\n");
      else
        SESSION_LOG(D_PAGE, 'T', "Page", number_, cn, " Cache is inactive. Cannot initialize\n");
    } else {
      send_int_record(stream_, 0);
      SESSION_LOG(D_PAGE, 'N', "Page", number_, cn, " Cannot find cache.\n");
    }
    return 0;
  }
};

}  // namespace

void add_data_commands(CommandTable& t) {
  t.add(SessionCmd::CacheOpenData, "CacheOpenData", &run_command<OpenDataCmd>);
  t.add(SessionCmd::CacheCloseData, "CacheCloseData", &run_command<CloseDataCmd>);
  t.add(SessionCmd::CacheWriteData, "CacheWriteData", &run_command<WriteDataCmd>);
  t.add(SessionCmd::CacheReadData, "CacheReadData", &run_command<ReadDataCmd>);
  t.add(SessionCmd::CachePurge, "CachePurge", &run_command<PurgeCmd>);
  t.add(SessionCmd::CacheAddDependency, "CacheAddDependency", &run_command<AddDependencyCmd>);
  t.add(SessionCmd::CacheDeleteDependency, "CacheDeleteDependency",
        &run_command<DeleteDependencyCmd>);
  t.add(SessionCmd::CacheInvalidateRecord, "CacheInvalidateRecord",
        &run_command<InvalidateRecordCmd>);
  t.add(SessionCmd::CacheClear, "CacheClear", &run_command<ClearCmd>);
}

void add_one_call_commands(CommandTable& t) {
  t.add(SessionCmd::CacheGet, "CacheGet", &run_command<OneCallGetCmd>);
  t.add(SessionCmd::CachePut, "CachePut", &run_command<OneCallPutCmd>);
  t.add(SessionCmd::CacheGetMany, "CacheGetMany", &run_command<OneCallGetManyCmd>);
}

void add_version_command(CommandTable& t) {
  t.add(ConnectionCmd::CacheVersion, "CacheVersion", &run_command<VersionCmd>);
}

void add_page_command(CommandTable& t) {
  t.add(ConnectionCmd::CachePage, "CachePage", &run_command<PageCmd>);
}

}  // namespace corvane

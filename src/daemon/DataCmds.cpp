// Session commands that open, move, close and remove item data, the dependency
// commands, and CachePage (a one-shot read at connection level).
//
// Every session handler reads its request and finishes the record before it acts;
// a request that cannot be read ends the session (result 0) without a reply.
#include <cerrno>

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

namespace {

// Reads a token (and optionally one int after it) and finishes the record.
bool read_token(RecordStream& s, CorvaneToken& token, int* extra = nullptr) {
  s.set_decode();
  if (!token.xdr(s)) return false;
  if (extra != nullptr && !s.put_get_int(*extra)) return false;
  return s.skip_record();
}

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
        ItemHandle* h = c->OpenItem(token);
        if (h != nullptr) session_->add_handle(h);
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
    if (h == nullptr) refusal = "object is not open.";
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
    if (h == nullptr) refusal = "object is not open.\n";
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
    int result = record.empty() ? CacheNo
                                : cache()->AddDependency(key.data(), key.length(), record.c_str());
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
      ItemHandle* h = c->OpenItem(token);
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

void add_page_command(CommandTable& t) {
  t.add(ConnectionCmd::CachePage, "CachePage", &run_command<PageCmd>);
}

/*
 * Turns cache operations into request records built on the client and decodes the replies with
 * RecordReader. Replies carry nothing here that ties them to a request, so they are matched by
 * order alone: each call must consume its whole answer before the next one starts. The put and get
 * methods chain the single steps over one session, while the admin functions each open their own
 * connection and use finish() to learn that the daemon is done with it.
 */
#include "support/RawSession.h"

namespace corvane {

int RawSession::init(const std::string& cache) {
  int32_t status = -1;
  if (!c_.put_int(wire::Init).put_string(cache).send() || !c_.read_int_record(status)) return -1;
  return status;
}

bool RawSession::open(const std::string& key, int disposition, int length,
                      RecordReader::Token& reply) {
  if (!c_.put_int(wire::Open).put_token(key, disposition, length).send()) return false;
  std::vector<uint8_t> body;
  if (!c_.read_record(body)) return false;
  RecordReader r(body);
  return r.get_token(reply);
}

// The length announced in the token is the data size, and no chunk goes out until the daemon
// accepts. For "hello" the token says 5, the acknowledgements add up to 5 and the final total must
// also be 5; a total of 3 would give -1.
long RawSession::write(const std::string& key, const std::string& data, int disposition) {
  if (!c_.put_int(wire::Write).put_token(key, disposition, static_cast<int>(data.size())).send())
    return -1;
  int32_t accepted = 0;
  if (!c_.read_int_record(accepted)) return -1;
  if (accepted == 0) return -2;
  long acked = c_.send_data(data);
  int32_t total = -1;
  if (acked < 0 || !c_.read_int_record(total) || total != acked) return -1;
  return total;
}

bool RawSession::read(const std::string& key, int requested, std::string& data, bool* refused,
                      int disposition) {
  if (refused) *refused = false;
  if (!c_.put_int(wire::Read).put_token(key, disposition).put_int(requested).send()) return false;
  int32_t accepted = 0;
  if (!c_.read_int_record(accepted)) return false;
  // A zero reply is a refusal and no data follows it, so the connection stays in step. A false
  // result with refused still false means the exchange itself broke.
  if (accepted == 0) {
    if (refused) *refused = true;
    return false;
  }
  return c_.receive_data(data);
}

bool RawSession::close(const std::string& key) {
  // No reply is read, so true means only that the record was sent, not that the daemon has handled
  // it.
  return c_.put_int(wire::Close).put_token(key, wire::None).send();
}

bool RawSession::purge(const std::string& key) {
  int32_t one = 0;
  return c_.put_int(wire::Purge).put_token(key, wire::None).send() && c_.read_int_record(one) &&
         one == 1;
}

bool RawSession::put(const std::string& key, const std::string& data) {
  RecordReader::Token t;
  if (!open(key, wire::WO, static_cast<int>(data.size()), t) || t.result != wire::Found)
    return false;
  long n = write(key, data);
  // close comes first in the condition so that it is sent even after a failed write. A refused
  // write (-2), a broken one (-1) or a short total then fails the size comparison.
  return close(key) && n == static_cast<long>(data.size());
}

// An expired entry counts as fetched too. The length in the open reply becomes the size requested
// from read, and a failed open returns without sending a close.
bool RawSession::get(const std::string& key, std::string& data) {
  RecordReader::Token t;
  if (!open(key, wire::RO, 0, t) || (t.result != wire::Found && t.result != wire::Expired))
    return false;
  bool ok = read(key, t.length, data);
  return close(key) && ok;
}

int RawSession::add_dependency(const std::string& key, const std::string& record) {
  int32_t r = -1;
  if (!c_.put_int(wire::AddDep).put_bytes(key).put_string(record).send() || !c_.read_int_record(r))
    return -1;
  return r;
}

bool RawSession::invalidate(const std::string& record, bool purge, std::vector<std::string>& keys) {
  keys.clear();
  if (!c_.put_int(wire::Invalidate).put_string(record).put_int(purge ? 1 : 0).send()) return false;
  std::vector<uint8_t> body;
  if (!c_.read_record(body)) return false;
  RecordReader r(body);
  int32_t n = 0;
  // A negative count is rejected as malformed. If a later key cannot be read, the keys decoded so
  // far stay in the output.
  if (!r.get_int(n) || n < 0) return false;
  for (int i = 0; i < n; ++i) {
    std::string k;
    if (!r.get_bytes(k)) return false;
    keys.push_back(k);
  }
  return true;
}

int RawSession::query_url(const std::string& key, int* length) {
  if (!c_.put_int(wire::QueryUrl).put_bytes(key).send()) return -1;
  std::vector<uint8_t> body;
  if (!c_.read_record(body)) return -1;
  RecordReader r(body);
  int32_t found = 0;
  if (!r.get_int(found)) return -1;
  // The token is decoded only when found is 1; for other values the caller's length is left
  // untouched.
  if (found == 1) {
    RecordReader::Token t;
    if (!r.get_token(t)) return -1;
    if (length) *length = t.length;
  }
  return found;
}

bool RawSession::query_all(std::vector<std::string>& keys) {
  keys.clear();
  if (!c_.put_int(wire::QueryAll).send()) return false;
  std::vector<uint8_t> body;
  if (!c_.read_record(body)) return false;
  RecordReader r(body);
  int32_t n = 0;
  if (!r.get_int(n)) return false;
  for (int i = 0; i < n; ++i) {
    RecordReader::Token t;
    int32_t deps = 0;
    if (!r.get_token(t) || !r.get_int(deps)) return false;
    // The dependency names are dropped, but they must be read: they stand between this token and
    // the next, so skipping them would decode the following entry from the wrong position.
    for (int j = 0; j < deps; ++j) {
      std::string name;
      if (!r.get_bytes(name)) return false;
    }
    keys.push_back(t.key);
  }
  return true;
}

bool RawSession::get_stats(bool reset, std::vector<int>& counters) {
  counters.clear();
  if (!c_.put_int(wire::GetStats).put_int(reset ? 1 : 0).send()) return false;
  std::vector<uint8_t> body;
  if (!c_.read_record(body)) return false;
  RecordReader r(body);
  for (int i = 0; i < 12; ++i) {
    int32_t v = 0;
    if (!r.get_int(v)) return false;
    counters.push_back(v);
  }
  return true;
}

namespace {

// Expects the command already built in the client but not yet sent. The result of finish() is
// ignored, so a reply that has arrived is returned even if the connection is not seen to close.
int admin_with_reply(int, RawClient& c) {
  int32_t v = -1;
  if (!c.send() || !c.read_int_record(v)) return -1;
  c.finish();
  return v;
}

}  // namespace

int admin_activate(int port, const std::string& cache) {
  RawClient c;
  if (!c.connect_tcp(port)) return -1;
  c.put_int(wire::Activate).put_string(cache);
  return admin_with_reply(port, c);
}

int admin_deactivate(int port, const std::string& cache) {
  RawClient c;
  if (!c.connect_tcp(port)) return -1;
  c.put_int(wire::Deactivate).put_string(cache);
  return admin_with_reply(port, c);
}

int admin_tranlogging(int port, const std::string& cache, bool on) {
  RawClient c;
  if (!c.connect_tcp(port)) return -1;
  c.put_int(wire::Tranlogging).put_string(cache).put_int(on ? 1 : 0);
  return admin_with_reply(port, c);
}

// This command has no reply to read, so success rests on finish() seeing the daemon close the
// connection, by which time the command has been carried out.
bool admin_statistics(int port, const std::string& cache, bool on, int interval_ms) {
  RawClient c;
  return c.connect_tcp(port) &&
         c.put_int(wire::Statistics)
             .put_string(cache)
             .put_int(on ? 1 : 0)
             .put_int(interval_ms)
             .send() &&
         c.finish();
}

bool admin_log_flags(int port, int set, int clear) {
  RawClient c;
  return c.connect_tcp(port) && c.put_int(wire::LogFlags).put_int(set).put_int(clear).send() &&
         c.finish();
}

std::vector<int> admin_query(int port, const std::string& cache) {
  std::vector<int> out;
  RawClient c;
  std::vector<uint8_t> body;
  if (!c.connect_tcp(port) || !c.put_int(wire::Query).put_string(cache).send() ||
      !c.read_record(body))
    return out;
  RecordReader r(body);
  for (int i = 0; i < 10; ++i) {
    int32_t v = 0;
    // A short reply discards the values read so far, so the caller gets either ten ints or none.
    if (!r.get_int(v)) return {};
    out.push_back(v);
  }
  c.finish();
  return out;
}

}  // namespace corvane

// The daemon status call of the client library (corvane/status.h).
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "client/CacheAPI.h"
#include "corvane/status.h"
#include "protocol/StatusWire.h"
#include "transport/RecordStream.h"

using namespace corvane;

namespace {

// What a CacheDaemonStatus points into.
struct StatusStorage {
  // Owns the strings that the exposed name and text pointers refer to, so it must live as long as
  // the status handed out.
  DaemonStatusReply reply;
  std::vector<std::vector<CacheStatusField>> fields;  // one per section, in order
  std::vector<CacheStatusSection> caches;
  std::vector<CacheStatusSection> latency;
};

CacheStatusSection expose(const StatusSection& from, std::vector<CacheStatusField>& into) {
  into.reserve(from.fields.size());
  for (const StatusField& f : from.fields) {
    CacheStatusField out{};
    out.name = f.name.c_str();
    out.type = f.type == StatusText ? CacheStatusText : CacheStatusNumber;
    // Only the member that matches the type is filled: a text field has number 0, and a number
    // field has a null text with length 0.
    out.number = f.type == StatusNumber ? f.number : 0;
    out.text = f.type == StatusText ? f.text.c_str() : nullptr;
    out.textLength = f.type == StatusText ? static_cast<int>(f.text.size()) : 0;
    into.push_back(out);
  }
  return CacheStatusSection{static_cast<int>(into.size()), into.data()};
}

}  // namespace

CacheDaemonStatus* CacheGetDaemonStatus(CacheHandle* handle, int resetLatency) {
  if (handle == nullptr || handle->stream == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  RecordStream& s = *handle->stream;
  s.set_encode();
  int code = DaemonStatusCommand;
  int flags = resetLatency != 0 ? StatusResetLatency : 0;
  if (!s.put_get_int(code) || !s.put_get_int(flags) || !s.end_of_record(true)) return nullptr;
  auto storage = std::make_unique<StatusStorage>();
  s.set_decode();
  if (!storage->reply.xdr(s)) {
    // Decoding can fail without a system error; EPROTO then gives the caller a reason.
    if (errno == 0) errno = EPROTO;
    return nullptr;
  }
  s.skip_record();
  StatusStorage& st = *storage;
  // Every section's fields first: the vectors of fields must not move afterwards.
  st.fields.resize(1 + st.reply.caches.size() + st.reply.latency.size());
  // Slot 0 belongs to the daemon section, then come the caches, then the latency sections. With 2
  // caches and 3 latency sections there are 6 slots: 0, 1 to 2, and 3 to 5.
  size_t next = 0;
  auto* out = new CacheDaemonStatus{};
  out->daemon = expose(st.reply.daemon, st.fields[next++]);
  for (const StatusSection& c : st.reply.caches) st.caches.push_back(expose(c, st.fields[next++]));
  for (const StatusSection& l : st.reply.latency)
    st.latency.push_back(expose(l, st.fields[next++]));
  out->cacheCount = static_cast<int>(st.caches.size());
  // The section arrays are taken only now, after the last push_back, because a growing vector
  // moves its elements and would leave an earlier pointer dangling.
  out->caches = st.caches.data();
  out->latencyCount = static_cast<int>(st.latency.size());
  out->latency = st.latency.data();
  // Ownership moves into the status itself; CacheFreeDaemonStatus must be used to release both.
  out->storage = storage.release();
  return out;
}

void CacheFreeDaemonStatus(CacheDaemonStatus* status) {
  if (status == nullptr) return;
  // The cast back to the real type is needed for the destructors of the vectors and strings to
  // run.
  delete static_cast<StatusStorage*>(status->storage);
  delete status;
}

const CacheStatusField* CacheStatusFind(const CacheStatusSection* section, const char* name) {
  if (section == nullptr || name == nullptr) return nullptr;
  for (int i = 0; i < section->count; ++i) {
    // The first field with this name wins if a section holds duplicates.
    if (std::strcmp(section->fields[i].name, name) == 0) return &section->fields[i];
  }
  return nullptr;
}

long long CacheStatusNumberOf(const CacheStatusSection* section, const char* name,
                              long long fallback) {
  const CacheStatusField* f = CacheStatusFind(section, name);
  // The fallback covers a null section or name, a missing field and a field that holds text.
  return f != nullptr && f->type == CacheStatusNumber ? f->number : fallback;
}

const char* CacheStatusTextOf(const CacheStatusSection* section, const char* name,
                              const char* fallback) {
  const CacheStatusField* f = CacheStatusFind(section, name);
  return f != nullptr && f->type == CacheStatusText ? f->text : fallback;
}

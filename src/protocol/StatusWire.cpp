// Codecs of the status reply. See StatusWire.h for the wire form.
#include "protocol/StatusWire.h"

#include "protocol/Wire.h"
#include "transport/RecordStream.h"
#include "util/ByteString.h"

namespace corvane {

namespace {

// Encoding sends the string as counted bytes and does not look at limit. Decoding goes through a
// temporary ByteString, so value keeps its old content when the stream fails or the length exceeds
// limit.
bool put_get_text(RecordStream& s, std::string& value, int limit) {
  if (s.is_encode()) return put_bytes(s, value.data(), static_cast<int>(value.size()));
  ByteString bytes;
  if (!put_get_ByteString(s, bytes) || bytes.length() > limit) return false;
  value.assign(bytes.data(), static_cast<size_t>(bytes.length()));
  return true;
}

// The value travels as two ints, high word first. The inner uint32_t casts stop a negative int
// from sign-extending: for 0x180000000 the words are 1 and a negative low int, which without the
// cast would overwrite the high word with ones.
bool put_get_hyper(RecordStream& s, int64_t& value) {
  uint64_t u = static_cast<uint64_t>(value);
  int high = static_cast<int>(static_cast<uint32_t>(u >> 32));
  int low = static_cast<int>(static_cast<uint32_t>(u));
  if (!s.put_get_int(high) || !s.put_get_int(low)) return false;
  value = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                               static_cast<uint32_t>(low));
  return true;
}

// The type decides what follows the name. An unknown type ends the decode, since nothing tells how
// many bytes its value takes.
bool put_get_field(RecordStream& s, StatusField& f) {
  if (!put_get_text(s, f.name, MaxStatusName) || !s.put_get_int(f.type)) return false;
  if (f.type == StatusNumber) return put_get_hyper(s, f.number);
  if (f.type == StatusText) return put_get_text(s, f.text, MaxKeyLength);
  return false;
}

// The range check runs in both directions, after the int has passed, so callers can loop to count
// without checking it again.
bool put_get_count(RecordStream& s, size_t size, int& count) {
  count = static_cast<int>(size);
  return s.put_get_int(count) && count >= 0 && count <= MaxStatusCount;
}

// A failure part way leaves the sections decoded so far in list, the last possibly incomplete;
// callers must discard them.
bool put_get_sections(RecordStream& s, std::vector<StatusSection>& list) {
  int n = 0;
  if (!put_get_count(s, list.size(), n)) return false;
  if (s.is_decode()) list.clear();
  for (int i = 0; i < n; ++i) {
    if (s.is_decode()) list.emplace_back();  // only as the sections arrive
    if (!list[static_cast<size_t>(i)].xdr(s)) return false;
  }
  return true;
}

}  // namespace

// Appends without looking for an existing field of that name. Returning the section lets calls be
// chained.
StatusSection& StatusSection::add(const std::string& name, int64_t value) {
  StatusField f;
  f.name = name;
  f.type = StatusNumber;
  f.number = value;
  fields.push_back(std::move(f));
  return *this;
}

StatusSection& StatusSection::add(const std::string& name, const std::string& text) {
  StatusField f;
  f.name = name;
  f.type = StatusText;
  f.text = text;
  fields.push_back(std::move(f));
  return *this;
}

// The first match wins, so a later duplicate stays hidden. The pointer goes into fields and may
// dangle after the next add.
const StatusField* StatusSection::find(const std::string& name) const {
  for (const StatusField& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The fallback covers only an absent field: number("x", -1) gives -1 when "x" is missing but 0
// when it holds text.
int64_t StatusSection::number(const std::string& name, int64_t fallback) const {
  const StatusField* f = find(name);
  if (f == nullptr) return fallback;
  return f->type == StatusNumber ? f->number : 0;
}

std::string StatusSection::text(const std::string& name, const std::string& fallback) const {
  const StatusField* f = find(name);
  if (f == nullptr) return fallback;
  return f->type == StatusText ? f->text : std::to_string(f->number);
}

bool StatusSection::xdr(RecordStream& s) {
  int n = 0;
  if (!put_get_count(s, fields.size(), n)) return false;
  if (s.is_decode()) fields.clear();
  for (int i = 0; i < n; ++i) {
    if (s.is_decode()) fields.emplace_back();
    if (!put_get_field(s, fields[static_cast<size_t>(i)])) return false;
  }
  return true;
}

// The layout is checked before any section is read, so a reply of another layout fails at its
// first int. The caller ends or skips the record.
bool DaemonStatusReply::xdr(RecordStream& s) {
  if (!s.put_get_int(layout) || layout != StatusLayout) return false;
  return daemon.xdr(s) && put_get_sections(s, caches) && put_get_sections(s, latency);
}

}  // namespace corvane

// Printing of the tools' result values, as JSON and as text for people.
#include "Json.h"

#include <cmath>

namespace corvane {

// Builds tagged values and prints them in two forms. The factories set the kind and its one
// payload, and set and push fill containers in call order. dump_to then recurses through the tree,
// appending strict JSON to one shared string, while print_human writes indented lines straight to
// a stream. Both take plain scalars from scalar_text but treat text differently: JSON falls back
// to base64 for bytes that are not UTF-8, the human form escapes them.
Json Json::boolean(bool b) {
  Json j;
  j.kind_ = Bool;
  j.bool_ = b;
  return j;
}

Json Json::number(int64_t n) {
  Json j;
  j.kind_ = Number;
  j.number_ = n;
  return j;
}

Json Json::real(double d) {
  Json j;
  j.kind_ = Real;
  j.real_ = d;
  return j;
}

Json Json::text(const std::string& s) {
  Json j;
  j.kind_ = Text;
  j.text_ = s;
  return j;
}

Json Json::array() {
  Json j;
  j.kind_ = Array;
  return j;
}

Json Json::object() {
  Json j;
  j.kind_ = Object;
  return j;
}

Json& Json::set(const std::string& key, Json value) {
  // The kind is not checked: a member set on a value that is not an Object is stored, but neither
  // printer shows it.
  members_.emplace_back(key, std::move(value));
  return *this;
}

Json& Json::push(Json value) {
  elements_.push_back(std::move(value));
  return *this;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are
// not one: a stray continuation byte, a sequence cut short, an overlong form (C0,
// C1, E0 80-9F, F0 80-8F), a surrogate (ED A0-BF) or a code point above U+10FFFF
// (F4 90-BF, F5-FF).
size_t utf8_sequence(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 9F BF would decode to U+07FF, which fits in two bytes, so the second byte has to start at
    // A0.
    if (c == 0xE0) lo = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which go as far as s[i + n - 1].
  if (i + n > s.size()) return 0;
  unsigned char second = static_cast<unsigned char>(s[i + 1]);
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::string base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four digits: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes become four 6-bit digits, so "Man" gives "TWFu". The casts to unsigned char keep
    // bytes from 0x80 up from being sign-extended over their neighbours where char is signed.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes are left over; the missing low bits stay zero and '=' fills the group: "M"
  // gives "TQ==", "Ma" gives "TWE=".
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

bool json_valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string json_base64(const std::string& bytes) { return base64(bytes); }

std::string json_printable(const std::string& s) {
  std::string out;
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = utf8_sequence(s, i);
    // Control characters are themselves valid one-byte sequences, so n alone would let them
    // through.
    if (c < 0x20 || c == 0x7F || n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      // Skips one byte, not a whole presumed sequence, so the bytes C3 41 print as \xc3A and the A
      // survives.
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

void json_quote(const std::string& s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c < 0x20 || c == 0x7F) {
      // Six characters and the terminator, 7 of the 8 bytes in buf.
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf, ++i;
    } else if (size_t n = utf8_sequence(s, i); n > 0) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\\ufffd", ++i;  // never reached for text that passed json_valid_utf8
    }
  }
  out += '"';
}

void Json::dump_to(std::string& out) const {
  switch (kind_) {
    case Array: {
      out += '[';
      for (size_t i = 0; i < elements_.size(); ++i) {
        if (i > 0) out += ',';
        elements_[i].dump_to(out);
      }
      out += ']';
      return;
    }
    case Object: {
      out += '{';
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i > 0) out += ',';
        const Json& value = members_[i].second;
        // Tested here rather than left to the value's own dump_to, which does not know the key and
        // so could not rename it.
        if (value.kind_ == Text && !json_valid_utf8(value.text_)) {
          json_quote(members_[i].first + "_base64", out);
          out += ':';
          json_quote(base64(value.text_), out);
          continue;
        }
        json_quote(members_[i].first, out);
        out += ':';
        value.dump_to(out);
      }
      out += '}';
      return;
    }
    case Text:
      if (json_valid_utf8(text_)) {
        json_quote(text_, out);
      } else {
        out += "{\"base64\":";
        json_quote(base64(text_), out);
        out += '}';
      }
      return;
    // Null, Bool, Number and Real, whose text needs no quoting.
    default: out += scalar_text();
  }
}

std::string Json::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

std::string Json::scalar_text() const {
  char buf[64];
  switch (kind_) {
    case Null: return "null";
    case Bool: return bool_ ? "true" : "false";
    case Number: return std::to_string(number_);
    case Real:
      // JSON has no spelling for NaN or infinity.
      if (!std::isfinite(real_)) return "null";
      // Six significant digits: 1234567.0 comes out as 1.23457e+06. Integers that must stay exact
      // belong in Number.
      std::snprintf(buf, sizeof buf, "%.6g", real_);
      return buf;
    // Reached from print_human; dump_to handles Text itself.
    case Text: return json_printable(text_);
    // Containers have no scalar text; both printers deal with them before calling this.
    default: return "";
  }
}

void Json::print_human(FILE* out, int indent) const {
  std::string pad(static_cast<size_t>(indent), ' ');
  if (kind_ == Object) {
    for (const auto& [key, value] : members_) {
      if (value.kind_ == Object || value.kind_ == Array) {
        std::fprintf(out, "%s%s:\n", pad.c_str(), key.c_str());
        // An empty container prints nothing here, leaving just its "name:" line.
        value.print_human(out, indent + 2);
      } else {
        std::fprintf(out, "%s%s: %s\n", pad.c_str(), key.c_str(), value.scalar_text().c_str());
      }
    }
  } else if (kind_ == Array) {
    for (size_t i = 0; i < elements_.size(); ++i) {
      const Json& e = elements_[i];
      if (e.kind_ == Object || e.kind_ == Array) {
        // A blank line sets a nested container apart from the element before it; its lines keep
        // the array's own indent.
        if (i > 0) std::fputc('\n', out);
        e.print_human(out, indent);
      } else {
        std::fprintf(out, "%s%s\n", pad.c_str(), e.scalar_text().c_str());
      }
    }
  } else {
    std::fprintf(out, "%s%s\n", pad.c_str(), scalar_text().c_str());
  }
}

}  // namespace corvane

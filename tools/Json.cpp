// Printing of the tools' result values, as JSON and as text for people.
#include "Json.h"

#include <cmath>

// Builds tagged values through factories, then turns a finished tree into text by walking it
// recursively. kind_ alone decides which field counts; the others keep their defaults. dump and
// print_human share scalar_text for plain values, but dump sends text through json_quote while
// print_human shows it unquoted. Containers hold their children by value, so a tree owns
// everything below it.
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
  members_.emplace_back(key, std::move(value));
  return *this;
}

Json& Json::push(Json value) {
  elements_.push_back(std::move(value));
  return *this;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8_sequence(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 2 && c < 0xC2) return 0;  // overlong
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

void json_quote(const std::string& s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because a plain char may be negative from 0x80 up and would then pass the c < 0x20
    // test.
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
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf, ++i;
    } else if (size_t n = utf8_sequence(s, i); n > 0) {
      // The sequence is copied and skipped as a whole; stepping by one byte would escape its
      // continuation bytes.
      out.append(s, i, n);
      i += n;
    } else {
      // A byte that is not UTF-8 stands for the code point of the same value.
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf, ++i;
    }
  }
  out += '"';
}

// Appends to the caller's string at every depth, so a nested container needs no string of its own.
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
        json_quote(members_[i].first, out);
        out += ':';
        members_[i].second.dump_to(out);
      }
      out += '}';
      return;
    }
    case Text:
      json_quote(text_, out);
      return;
    default:
      out += scalar_text();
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
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(real_)) return "null";
      // Six significant digits: 1234567.0 comes out as 1.23457e+06.
      std::snprintf(buf, sizeof buf, "%.6g", real_);
      return buf;
    case Text: {
      // Control bytes would garble a terminal: show them escaped.
      std::string out;
      for (unsigned char c : text_) {
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable; a newline becomes \x0a,
        // so a text stays on one line.
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
      }
      return out;
    }
    // Containers have no scalar form; dump_to and print_human handle them before they get here.
    default: return "";
  }
}

void Json::print_human(FILE* out, int indent) const {
  std::string pad(static_cast<size_t>(indent), ' ');
  if (kind_ == Object) {
    for (const auto& [key, value] : members_) {
      if (value.kind_ == Object || value.kind_ == Array) {
        std::fprintf(out, "%s%s:\n", pad.c_str(), key.c_str());
        value.print_human(out, indent + 2);
      } else {
        std::fprintf(out, "%s%s: %s\n", pad.c_str(), key.c_str(), value.scalar_text().c_str());
      }
    }
  } else if (kind_ == Array) {
    for (size_t i = 0; i < elements_.size(); ++i) {
      const Json& e = elements_[i];
      if (e.kind_ == Object || e.kind_ == Array) {
        // A blank line goes between container elements, since their lines carry nothing else to
        // show where one ends.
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

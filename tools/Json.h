// A small ordered JSON value for the tools' --json output, and the same values
// printed for people. Values are built once and printed once; nothing here is shared
// between threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

class Json {
 public:
  enum Kind { Null, Bool, Number, Real, Text, Array, Object };

  Json() : kind_(Null) {}
  static Json boolean(bool b);
  static Json number(int64_t n);
  static Json real(double d);
  // Text of any bytes. Valid UTF-8 is dumped as a JSON string. Anything else is
  // dumped as base64 in a field that says so: an object member "name" becomes
  // "name_base64", an array element (or a value on its own) {"base64": "..."}. So
  // the output is always strict JSON and a script can get the bytes back.
  static Json text(const std::string& s);
  static Json text(const char* bytes, size_t n) { return text(std::string(bytes, n)); }
  static Json array();
  static Json object();

  // Object: adds (or appends, keys are not checked) a member; returns *this.
  Json& set(const std::string& key, Json value);
  // Array: appends an element; returns *this.
  Json& push(Json value);

  Kind kind() const { return kind_; }
  const std::vector<std::pair<std::string, Json>>& members() const { return members_; }
  const std::vector<Json>& elements() const { return elements_; }
  const std::string& string_value() const { return text_; }
  int64_t number_value() const { return number_; }

  // Compact JSON text.
  std::string dump() const;
  // The value as people read it: a scalar as itself (text unquoted, see
  // json_printable), an object as "name: value" lines indented by depth, an array
  // one element after another.
  void print_human(FILE* out, int indent = 0) const;

 private:
  void dump_to(std::string& out) const;
  std::string scalar_text() const;

  Kind kind_;
  bool bool_ = false;
  int64_t number_ = 0;
  double real_ = 0;
  std::string text_;
  std::vector<Json> elements_;
  std::vector<std::pair<std::string, Json>> members_;
};

// Appends s to out as a quoted JSON string. Bytes that are not well-formed UTF-8
// become U+FFFD (Json::text dumps such text as base64 instead).
void json_quote(const std::string& s, std::string& out);
// True when s is well-formed UTF-8: no stray or missing continuation bytes, no
// overlong forms, no surrogates (U+D800-U+DFFF), nothing above U+10FFFF.
bool json_valid_utf8(const std::string& s);
// The standard base64 form of bytes (with '=' padding).
std::string json_base64(const std::string& bytes);
// s for a terminal or a message: well-formed UTF-8 as it is, control characters and
// every byte that is not part of well-formed UTF-8 as \xNN.
std::string json_printable(const std::string& s);

}  // namespace corvane

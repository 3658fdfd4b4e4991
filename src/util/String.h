// String: the text string of the whole system (names, paths, messages).
//
// Holds a NUL-terminated run of characters with a length. Short strings (up to
// kInlineCapacity characters) live in an inline buffer, so building one allocates
// nothing; longer strings own a heap buffer. c_str() is always NUL-terminated and
// stays valid until the String is changed or destroyed.
//
// Ordering and equality compare the characters as unsigned bytes, a shorter string
// that is a prefix of a longer one first (the order of strcmp for text without NUL
// bytes), so a String can key an ordered index. A null character pointer stands for
// the empty string wherever one is accepted.
//
// Failure: only memory exhaustion, which is not handled. Not synchronized: a String
// shared between threads needs the owner's lock; distinct Strings are independent.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>

namespace corvane {

class String {
 public:
  static constexpr size_t kInlineCapacity = 23;
  static constexpr size_t npos = static_cast<size_t>(-1);

  String() noexcept;
  String(const char* text);                 // null gives the empty string
  String(const char* text, size_t length);  // exactly length characters
  String(const String& other);
  String(String&& other) noexcept;
  ~String();

  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  String& operator=(const char* text);

  // printf-style construction.
  static String format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  const char* c_str() const noexcept { return data_; }
  size_t length() const noexcept { return size_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  char operator[](size_t i) const noexcept { return data_[i]; }

  String& append(const char* text, size_t length);
  String& operator+=(const String& other) { return append(other.data_, other.size_); }
  String& operator+=(const char* text);
  String& operator+=(char c) { return append(&c, 1); }
  void clear() noexcept;

  // First / last position of c (from position from), or npos.
  size_t find(char c, size_t from = 0) const noexcept;
  size_t rfind(char c) const noexcept;
  // Up to n characters from position pos (clamped to the string).
  String substr(size_t pos, size_t n = npos) const;
  bool starts_with(const char* prefix) const noexcept;

  // <0, 0, >0 as this string sorts before, equal to or after the other.
  int compare(const String& other) const noexcept;
  int compare(const char* text) const noexcept;

  friend bool operator==(const String& a, const String& b) noexcept {
    return a.size_ == b.size_ && a.compare(b) == 0;
  }
  friend bool operator==(const String& a, const char* b) noexcept { return a.compare(b) == 0; }
  friend std::strong_ordering operator<=>(const String& a, const String& b) noexcept {
    return a.compare(b) <=> 0;
  }
  friend std::strong_ordering operator<=>(const String& a, const char* b) noexcept {
    return a.compare(b) <=> 0;
  }

 private:
  bool is_inline() const noexcept { return data_ == inline_; }
  void reserve(size_t capacity);  // keeps the contents

  char* data_;       // inline_ or an owned heap buffer of capacity_ + 1
  size_t size_;      // characters, without the terminating NUL
  size_t capacity_;  // characters that fit without growing
  char inline_[kInlineCapacity + 1];
};

String operator+(const String& a, const String& b);
String operator+(const String& a, const char* b);
String operator+(const char* a, const String& b);

}  // namespace corvane

template <>
struct std::hash<corvane::String> {
  size_t operator()(const corvane::String& s) const noexcept;
};

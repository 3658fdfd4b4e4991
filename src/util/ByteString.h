// ByteString: a counted byte string (item keys, record names). The bytes may include
// NUL; the length is what counts. ByteStringList: a counted list of ByteStrings.
//
// Key order (the order of every key index and of the cache's query answers): a key
// of fewer bytes sorts first; keys of equal length compare byte by byte as unsigned
// values. compare_keys() is that order; ByteString's operators follow it, so
// std::map<ByteString, ...> and the B-tree agree with the cache.
//
// Short strings (up to kInlineCapacity bytes) are held inline and allocate nothing.
// data() is followed by one NUL byte not counted in length(), so a key can be shown
// as text with "%.*s" (which stops at its first zero byte or after length bytes).
//
// Wire encodings belong to the protocol layer. Failure: only memory exhaustion, which
// is not handled. Not synchronized: distinct objects are independent.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace corvane {

// <0, 0, >0 as key a sorts before, equal to or after key b in key order.
int compare_keys(const void* a, int a_length, const void* b, int b_length) noexcept;

class ByteString {
 public:
  static constexpr int kInlineCapacity = 23;

  ByteString() noexcept;
  ByteString(const void* bytes, int length);  // copies length bytes; null or <= 0: empty
  ByteString(const ByteString& other);
  ByteString(ByteString&& other) noexcept;
  ~ByteString();

  ByteString& operator=(const ByteString& other);
  ByteString& operator=(ByteString&& other) noexcept;

  // The bytes of text up to its NUL, the NUL itself counted when with_nul is set
  // (record names travel with their terminating zero byte counted). Null: empty.
  static ByteString from_text(const char* text, bool with_nul = false);

  const char* data() const noexcept { return data_; }
  char* data() noexcept { return data_; }
  const unsigned char* bytes() const noexcept {
    return reinterpret_cast<const unsigned char*>(data_);
  }
  int length() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void assign(const void* bytes, int length);
  // Sets the length to n (n < 0 is taken as 0); new bytes are zero. Gives a buffer
  // of n bytes to read into.
  void resize(int n);
  void clear() noexcept;

  int compare(const ByteString& other) const noexcept {
    return compare_keys(data_, size_, other.data_, other.size_);
  }
  friend bool operator==(const ByteString& a, const ByteString& b) noexcept {
    return a.compare(b) == 0;
  }
  friend std::strong_ordering operator<=>(const ByteString& a, const ByteString& b) noexcept {
    return a.compare(b) <=> 0;
  }

 private:
  bool is_inline() const noexcept { return data_ == inline_; }

  char* data_;    // inline_ or an owned heap buffer of capacity_ + 1 bytes
  int size_;      // bytes counted, the trailing NUL not included
  int capacity_;  // bytes that fit without growing
  char inline_[kInlineCapacity + 1];
};

// A counted list of byte strings, in the order they were put. Owns its entries.
class ByteStringList {
 public:
  ByteStringList() = default;
  // A list of count empty entries (count < 0 is taken as 0), to be filled with set().
  // The caller bounds count when it comes from untrusted input.
  explicit ByteStringList(int count);

  int count() const noexcept { return static_cast<int>(items_.size()); }
  bool empty() const noexcept { return items_.empty(); }
  // Entry i, 0 <= i < count().
  const ByteString& operator[](int i) const { return items_[static_cast<size_t>(i)]; }
  ByteString& operator[](int i) { return items_[static_cast<size_t>(i)]; }
  void set(int i, ByteString value) { items_[static_cast<size_t>(i)] = std::move(value); }
  void add(ByteString value) { items_.push_back(std::move(value)); }
  void clear() noexcept { items_.clear(); }

  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

  friend bool operator==(const ByteStringList&, const ByteStringList&) = default;

 private:
  std::vector<ByteString> items_;
};

}  // namespace corvane

template <>
struct std::hash<corvane::ByteString> {
  size_t operator()(const corvane::ByteString& s) const noexcept;
};

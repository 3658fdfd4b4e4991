// String storage: data_ points at inline_ while the text fits there, otherwise at a
// heap buffer of capacity_ + 1 bytes owned by this object. Every operation keeps
// data_[size_] == '\0'.
#include "util/String.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace corvane {

namespace {

size_t text_length(const char* text) { return text ? std::strlen(text) : 0; }

// Compares the shared length first and lets length decide only on a tie: "ab" against "abc" ties
// over 2 bytes, then 2 < 3 gives -1.
int compare_bytes(const char* a, size_t an, const char* b, size_t bn) {
  size_t n = an < bn ? an : bn;
  int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c;
  return an < bn ? -1 : (an > bn ? 1 : 0);
}

}  // namespace

String::String() noexcept : data_(inline_), size_(0), capacity_(kInlineCapacity) {
  inline_[0] = '\0';
}

// The default constructor runs first because append reads data_, size_ and capacity_.
String::String(const char* text) : String() { append(text, text_length(text)); }

String::String(const char* text, size_t length) : String() { append(text, text ? length : 0); }

String::String(const String& other) : String() { append(other.data_, other.size_); }

// The move assignment may free data_, so this object must already be a valid empty string.
String::String(String&& other) noexcept : String() { *this = std::move(other); }

String::~String() {
  if (!is_inline()) std::free(data_);
}

String& String::operator=(const String& other) {
  if (this != &other) {
    size_ = 0;
    append(other.data_, other.size_);
  }
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this == &other) return *this;
  if (!is_inline()) std::free(data_);
  if (other.is_inline()) {
    data_ = inline_;
    capacity_ = kInlineCapacity;
    // Inline text is part of the other object and cannot be handed over, so it is copied with its
    // NUL.
    std::memcpy(inline_, other.inline_, other.size_ + 1);
  } else {
    data_ = other.data_;
    capacity_ = other.capacity_;
    // Pointing the source back at its inline buffer leaves the heap buffer with one owner;
    // otherwise both destructors would free it.
    other.data_ = other.inline_;
    other.capacity_ = kInlineCapacity;
  }
  size_ = other.size_;
  other.size_ = 0;
  other.inline_[0] = '\0';
  return *this;
}

String& String::operator=(const char* text) {
  // text may point into this string: build the copy before dropping the old text.
  String copy(text);
  return *this = std::move(copy);
}

// Formats into the inline buffer first and repeats only when the result is too long. For 30
// characters the first pass returns 30, reserve grows 23 to 46, and the second pass writes the
// whole text. An encoding error gives the empty string.
String String::format(const char* fmt, ...) {
  String out;
  va_list args;
  va_start(args, fmt);
  int needed = std::vsnprintf(out.inline_, sizeof out.inline_, fmt, args);
  va_end(args);
  if (needed < 0) {
    out.clear();
    return out;
  }
  if (static_cast<size_t>(needed) > kInlineCapacity) {
    out.reserve(static_cast<size_t>(needed));
    // The first pass used up args, so it has to be started again.
    va_start(args, fmt);
    std::vsnprintf(out.data_, static_cast<size_t>(needed) + 1, fmt, args);
    va_end(args);
  }
  out.size_ = static_cast<size_t>(needed);
  return out;
}

// Grows to at least double, so repeated small appends reallocate rarely: from 23, a request for 24
// gives 46, one for 100 gives 100. A failed malloc throws before any field changes.
void String::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  size_t grown = capacity_ * 2;
  if (grown < capacity) grown = capacity;
  char* buffer = static_cast<char*>(std::malloc(grown + 1));
  if (!buffer) throw std::bad_alloc();
  std::memcpy(buffer, data_, size_ + 1);
  if (!is_inline()) std::free(data_);
  data_ = buffer;
  capacity_ = grown;
}

String& String::append(const char* text, size_t length) {
  if (!text || length == 0) return *this;
  if (size_ + length > capacity_) {
    // text may lie inside our own buffer, which reserve() frees.
    if (text >= data_ && text <= data_ + size_) {
      // The copy lies outside this buffer, so the nested append goes straight to reserve.
      String copy(text, length);
      return append(copy.data_, copy.size_);
    }
    reserve(size_ + length);
  }
  // Without growth, text may still overlap the destination, hence memmove.
  std::memmove(data_ + size_, text, length);
  size_ += length;
  data_[size_] = '\0';
  return *this;
}

String& String::operator+=(const char* text) { return append(text, text_length(text)); }

// Keeps the buffer and its capacity for reuse.
void String::clear() noexcept {
  size_ = 0;
  data_[0] = '\0';
}

size_t String::find(char c, size_t from) const noexcept {
  for (size_t i = from; i < size_; ++i)
    if (data_[i] == c) return i;
  return npos;
}

size_t String::rfind(char c) const noexcept {
  // i stays one above the tested index, so the unsigned counter can stop at 0.
  for (size_t i = size_; i > 0; --i)
    if (data_[i - 1] == c) return i - 1;
  return npos;
}

String String::substr(size_t pos, size_t n) const {
  if (pos >= size_) return String();
  size_t rest = size_ - pos;
  // Comparing n with rest avoids computing pos + n, which would wrap for npos.
  return String(data_ + pos, n < rest ? n : rest);
}

bool String::starts_with(const char* prefix) const noexcept {
  size_t n = text_length(prefix);
  return n <= size_ && std::memcmp(data_, prefix, n) == 0;
}

int String::compare(const String& other) const noexcept {
  return compare_bytes(data_, size_, other.data_, other.size_);
}

int String::compare(const char* text) const noexcept {
  return compare_bytes(data_, size_, text ? text : "", text_length(text));
}

String operator+(const String& a, const String& b) {
  String out(a);
  out += b;
  return out;
}

String operator+(const String& a, const char* b) {
  String out(a);
  out += b;
  return out;
}

String operator+(const char* a, const String& b) {
  String out(a);
  out += b;
  return out;
}

}  // namespace corvane

size_t std::hash<corvane::String>::operator()(const corvane::String& s) const noexcept {
  // FNV-1a over the characters.
  size_t h = 14695981039346656037ull;
  for (size_t i = 0; i < s.length(); ++i) {
    // Without the cast, a negative char would be sign-extended and flip the high bits of h too.
    h ^= static_cast<unsigned char>(s[i]);
    h *= 1099511628211ull;
  }
  return h;
}

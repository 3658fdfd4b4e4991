// ByteString storage: data_ points at inline_ while the bytes fit there, otherwise at
// a heap buffer of capacity_ + 1 bytes owned by this object. data_[size_] is always a
// NUL not counted in the length.
#include "util/ByteString.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace corvane {

// Length decides before content, so "b" sorts ahead of "aa"; memcmp runs only on equal lengths,
// and only the sign of the result has meaning.
int compare_keys(const void* a, int a_length, const void* b, int b_length) noexcept {
  if (a_length != b_length) return a_length < b_length ? -1 : 1;
  if (a_length <= 0) return 0;
  return std::memcmp(a, b, static_cast<size_t>(a_length));  // unsigned bytes
}

ByteString::ByteString() noexcept : data_(inline_), size_(0), capacity_(kInlineCapacity) {
  inline_[0] = '\0';
}

ByteString::ByteString(const void* bytes, int length) : ByteString() { assign(bytes, length); }

ByteString::ByteString(const ByteString& other) : ByteString() { assign(other.data_, other.size_); }

// Starts as an empty inline string because the move assignment reads data_ to decide whether there
// is a heap buffer to free.
ByteString::ByteString(ByteString&& other) noexcept : ByteString() { *this = std::move(other); }

ByteString::~ByteString() {
  if (!is_inline()) std::free(data_);
}

ByteString& ByteString::operator=(const ByteString& other) {
  if (this != &other) assign(other.data_, other.size_);
  return *this;
}

// A heap buffer changes hands without copying, but inline bytes must be copied, since data_ may
// only point into its own object. The source ends up empty and usable.
ByteString& ByteString::operator=(ByteString&& other) noexcept {
  if (this == &other) return *this;
  if (!is_inline()) std::free(data_);
  if (other.is_inline()) {
    data_ = inline_;
    capacity_ = kInlineCapacity;
    std::memcpy(inline_, other.inline_, static_cast<size_t>(other.size_) + 1);
  } else {
    data_ = other.data_;
    capacity_ = other.capacity_;
    // Sends the source back to its inline buffer so that its destructor does not free the block
    // taken here.
    other.data_ = other.inline_;
    other.capacity_ = kInlineCapacity;
  }
  size_ = other.size_;
  other.size_ = 0;
  other.inline_[0] = '\0';
  return *this;
}

// With with_nul set, "ab" gives length 3 and so differs from the plain two-byte "ab".
ByteString ByteString::from_text(const char* text, bool with_nul) {
  if (!text) return ByteString();
  size_t n = std::strlen(text) + (with_nul ? 1 : 0);
  return ByteString(text, static_cast<int>(n));
}

// Grows to exactly length and never shrinks: 30 bytes move an inline string to a 31-byte block,
// and a later 10 bytes stay there.
void ByteString::assign(const void* bytes, int length) {
  if (!bytes || length <= 0) {
    clear();
    return;
  }
  if (length > capacity_) {
    // bytes may lie inside our own buffer: copy before releasing it.
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (!buffer) throw std::bad_alloc();
    std::memcpy(buffer, bytes, static_cast<size_t>(length));
    if (!is_inline()) std::free(data_);
    data_ = buffer;
    capacity_ = length;
  } else {
    std::memmove(data_, bytes, static_cast<size_t>(length));
  }
  size_ = length;
  data_[size_] = '\0';
}

void ByteString::resize(int n) {
  if (n < 0) n = 0;
  if (n > capacity_) {
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!buffer) throw std::bad_alloc();
    std::memcpy(buffer, data_, static_cast<size_t>(size_));
    if (!is_inline()) std::free(data_);
    data_ = buffer;
    capacity_ = n;
  }
  // Needed even without growing: "abcdef" cut to 2 and then set to 4 would otherwise show the old
  // "d" again.
  if (n > size_) std::memset(data_ + size_, 0, static_cast<size_t>(n - size_));
  size_ = n;
  data_[size_] = '\0';
}

void ByteString::clear() noexcept {
  size_ = 0;
  data_[0] = '\0';
}

// A negative count is caught before the cast, which would turn it into a huge size.
ByteStringList::ByteStringList(int count) : items_(count > 0 ? static_cast<size_t>(count) : 0) {}

}  // namespace corvane

size_t std::hash<corvane::ByteString>::operator()(const corvane::ByteString& s) const noexcept {
  // FNV-1a over the bytes.
  size_t h = 14695981039346656037ull;
  for (int i = 0; i < s.length(); ++i) {
    // bytes() is unsigned, so values above 127 are not sign-extended into the upper bits of h.
    h ^= s.bytes()[i];
    h *= 1099511628211ull;
  }
  return h;
}

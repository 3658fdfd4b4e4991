#include "util/ByteString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace corvane;

namespace {
// The size is passed along, so a NUL inside s does not end the value: std::string("a\0b", 3)
// arrives as three bytes.
ByteString bs(const std::string& s) { return ByteString(s.data(), static_cast<int>(s.size())); }
int sign(int v) { return (v > 0) - (v < 0); }
}  // namespace

TEST(ByteString, KeepsBytesIncludingNul) {
  const char raw[] = {'k', '\0', 'e', 'y'};
  ByteString key(raw, 4);
  EXPECT_EQ(key.length(), 4);
  EXPECT_EQ(std::memcmp(key.data(), raw, 4), 0);
  EXPECT_EQ(key.data()[4], '\0');  // terminator not counted
  // The two agree up to the NUL, so a comparison that stopped there would wrongly call them equal.
  EXPECT_NE(key, ByteString("k", 1));
}

TEST(ByteString, EmptyFormsAgree) {
  // A null pointer overrides the length 5, and the negative length -3 counts as zero.
  for (const ByteString& e : {ByteString(), ByteString(nullptr, 5), ByteString("abc", 0),
                              ByteString("abc", -3), ByteString::from_text(nullptr)}) {
    EXPECT_EQ(e.length(), 0);
    EXPECT_TRUE(e.empty());
    EXPECT_STREQ(e.data(), "");
    EXPECT_EQ(e, ByteString());
  }
}

TEST(ByteString, FromTextCountsTheNulOnRequest) {
  EXPECT_EQ(ByteString::from_text("rec").length(), 3);
  ByteString name = ByteString::from_text("rec", true);
  EXPECT_EQ(name.length(), 4);
  EXPECT_EQ(name.data()[3], '\0');
}

// Lengths around the inline capacity exercise both storage forms.
TEST(ByteString, CopiesMovesAndResizesAtEveryLength) {
  for (int n : {0, 1, ByteString::kInlineCapacity, ByteString::kInlineCapacity + 1, 5000}) {
    std::string text(static_cast<size_t>(n), '\0');
    // Narrowing i * 7 to char yields NUL as well as bytes with the high bit set: i = 0 gives 0, i
    // = 19 gives 133.
    for (int i = 0; i < n; ++i) text[static_cast<size_t>(i)] = static_cast<char>(i * 7);
    ByteString a = bs(text);
    ByteString copy(a);
    ByteString moved(std::move(copy));
    EXPECT_EQ(moved, a);
    // A moved-from ByteString must be empty, which is more than the unspecified state that
    // standard types usually promise.
    EXPECT_TRUE(copy.empty());
    ByteString assigned = bs(std::string(100, 'z'));
    assigned = a;
    EXPECT_EQ(assigned, a);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, a);

    ByteString grown(a);
    grown.resize(n + 30);
    EXPECT_EQ(grown.length(), n + 30);
    EXPECT_EQ(std::memcmp(grown.data(), text.data(), static_cast<size_t>(n)), 0);
    for (int i = n; i < n + 30; ++i) EXPECT_EQ(grown.data()[i], '\0');
    grown.resize(n);
    EXPECT_EQ(grown, a);
  }
}

TEST(ByteString, AssignFromItsOwnBytes) {
  ByteString s = bs("0123456789");
  // The source lies inside the string being assigned, so its bytes must survive until they are
  // copied: offset 2 and length 3 give "234".
  s.assign(s.data() + 2, 3);
  EXPECT_EQ(s, bs("234"));
  ByteString big = bs(std::string(40, 'q'));
  big.assign(big.data() + 1, 39);
  EXPECT_EQ(big, bs(std::string(39, 'q')));
}

TEST(KeyOrder, ShorterFirstThenUnsignedBytes) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"b", "aa", -1},  // shorter sorts first whatever its bytes
      {"aa", "b", 1},
      {"abc", "abc", 0},
      {"abc", "abd", -1},
      {"\x7f", "\x80", -1},  // bytes compare unsigned
      {"\xff", "\x01", 1},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},  // NUL is an ordinary byte
      {"", "", 0},
      {"", "a", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_keys(c.a.data(), static_cast<int>(c.a.size()), c.b.data(),
                                static_cast<int>(c.b.size()))),
              c.sign);
    EXPECT_EQ(sign(bs(c.a).compare(bs(c.b))), c.sign);
    EXPECT_EQ(bs(c.a) < bs(c.b), c.sign < 0);
    EXPECT_EQ(bs(c.a) == bs(c.b), c.sign == 0);
  }
}

TEST(KeyOrder, OrderedMapFollowsIt) {
  std::map<ByteString, int> index;
  // Length decides before content, so "b" and "zz" both come ahead of "aaa".
  for (const char* k : {"zz", "b", "aaa", "a", "ab"}) index[ByteString::from_text(k)] = 0;
  std::vector<std::string> order;
  for (auto& [k, v] : index) order.emplace_back(k.data(), static_cast<size_t>(k.length()));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "ab", "zz", "aaa"}));
}

TEST(ByteStringList, SizedListFilledByPosition) {
  ByteStringList list(3);
  EXPECT_EQ(list.count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list[i].empty());
  list.set(0, bs("k0"));
  // Position 2 is filled before position 1, so the order read back comes from the positions and
  // not from the order of the calls.
  list.set(2, bs("k2"));
  list[1] = bs("k1");
  std::vector<std::string> got;
  for (const ByteString& k : list) got.emplace_back(k.data(), static_cast<size_t>(k.length()));
  EXPECT_EQ(got, (std::vector<std::string>{"k0", "k1", "k2"}));

  ByteStringList copy = list;
  EXPECT_EQ(copy, list);
  copy.add(bs("k3"));
  EXPECT_EQ(copy.count(), 4);
  EXPECT_FALSE(copy == list);

  EXPECT_EQ(ByteStringList(-1).count(), 0);
  EXPECT_TRUE(ByteStringList().empty());
}

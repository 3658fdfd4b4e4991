/*
 * Checks String against literals and std::string: construction, copying, moving, appending,
 * ordering, hashing, searching and formatting. Short text is stored inside the object and longer
 * text on the heap, so several tests pick lengths on both sides of kInlineCapacity and expect the
 * same behaviour. A null pointer counts as empty text wherever one is passed.
 */
#include "util/String.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

using namespace corvane;

TEST(String, NullAndEmptyAreTheSame) {
  String fromNull(nullptr);
  String fromEmpty("");
  String byDefault;
  for (const String* s : {&fromNull, &fromEmpty, &byDefault}) {
    EXPECT_EQ(s->length(), 0u);
    EXPECT_TRUE(s->empty());
    EXPECT_STREQ(s->c_str(), "");
  }
  EXPECT_EQ(fromNull, byDefault);
  EXPECT_EQ(fromNull, "");
  // The cast selects the const char* overload, where null compares like "".
  EXPECT_EQ(fromNull.compare(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(String("x").compare(static_cast<const char*>(nullptr)), 1);
}

// Lengths around the inline capacity exercise both storage forms and the switch.
TEST(String, HoldsTextOfEveryLength) {
  for (size_t n : {size_t{0}, size_t{1}, String::kInlineCapacity - 1, String::kInlineCapacity,
                   String::kInlineCapacity + 1, size_t{1000}}) {
    std::string text(n, 'a');
    // Cycling letters make a shifted or lost character visible, which a run of one letter would
    // hide.
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    String s(text.c_str());
    EXPECT_EQ(s.length(), n);
    EXPECT_EQ(std::string(s.c_str()), text);

    String copy(s);
    String moved(std::move(copy));
    EXPECT_EQ(moved, s);
    // A moved-from String is empty and still readable, for inline and heap text alike.
    EXPECT_TRUE(copy.empty());
    EXPECT_STREQ(copy.c_str(), "");

    // The target already holds long text, so each assignment has to replace it, even with an empty
    // value.
    String assigned("previous contents that are longer than the inline buffer");
    assigned = s;
    EXPECT_EQ(assigned, s);
    assigned = std::move(moved);
    EXPECT_EQ(std::string(assigned.c_str()), text);
  }
}

TEST(String, ConcatenatesAcrossTheInlineBoundary) {
  String s("home");
  s += "/";
  s += String("cache-root-directory-name");
  s += 'x';
  EXPECT_STREQ(s.c_str(), "home/cache-root-directory-namex");
  // 4 + 1 + 25 + 1 characters.
  EXPECT_EQ(s.length(), 31u);
  EXPECT_STREQ(("a" + String("b") + "c").c_str(), "abc");
  EXPECT_STREQ((String("log") + String(".old")).c_str(), "log.old");

  s += static_cast<const char*>(nullptr);
  EXPECT_EQ(s.length(), 31u);
}

TEST(String, AppendingItselfIsSafe) {
  String s("0123456789abcdef");  // inline; doubling moves it to the heap
  // The source is the target's own buffer, so its text must still be readable while the storage
  // grows.
  s += s;
  EXPECT_STREQ(s.c_str(), "0123456789abcdef0123456789abcdef");
  // Appends characters 4 to 7 of its own text, "4567", giving 36 characters.
  s.append(s.c_str() + 4, 4);
  EXPECT_STREQ(s.c_str(), "0123456789abcdef0123456789abcdef4567");
  // The source is the tail of the same buffer: from index 30 of 36 the last six characters remain.
  s = s.c_str() + 30;
  EXPECT_STREQ(s.c_str(), "ef4567");
}

TEST(String, OrdersLikeStrcmpOnUnsignedBytes) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"abc", "abc", 0}, {"abc", "abd", -1},   {"ab", "abc", -1}, {"b", "aa", 1},
      {"", "a", -1},     {"\x7f", "\x80", -1}, {"Z", "a", -1},    {"cache", "Cache", 1},
  };
  for (const Case& c : cases) {
    // Only the sign of compare is fixed, so any positive result becomes 1 and any negative one -1.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(String(c.a).compare(c.b)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(String(c.a).compare(String(c.b))), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(String(c.a) == String(c.b), c.sign == 0);
    EXPECT_EQ(String(c.a) < String(c.b), c.sign < 0);
    EXPECT_EQ(String(c.a) > c.b, c.sign > 0);
  }
}

// The map relies on operator<, which puts "web" before "web2"; the set relies on the hash and
// operator==, which fold the two "a" into one.
TEST(String, KeysAnOrderedMapAndAHashSet) {
  std::map<String, int> byName;
  for (const char* name : {"web", "images", "api", "web2"}) byName[name] = 1;
  std::vector<std::string> order;
  for (auto& [k, v] : byName) order.push_back(k.c_str());
  EXPECT_EQ(order, (std::vector<std::string>{"api", "images", "web", "web2"}));

  std::unordered_set<String> names{"a", "b", "a"};
  EXPECT_EQ(names.size(), 2u);
}

TEST(String, EmbeddedCountedConstruction) {
  String s("hostname.example.com", 8);
  EXPECT_STREQ(s.c_str(), "hostname");
  // The first dot is at index 8, just past the 8 characters taken.
  EXPECT_EQ(s.find('.'), String::npos);
  String full("a.b.c");
  EXPECT_EQ(full.find('.'), 1u);
  // Starting at 2 skips the dot at index 1 and finds the one at 3.
  EXPECT_EQ(full.find('.', 2), 3u);
  EXPECT_EQ(full.rfind('.'), 3u);
  EXPECT_STREQ(full.substr(2).c_str(), "b.c");
  EXPECT_STREQ(full.substr(0, 1).c_str(), "a");
  // A start past the end yields an empty String, where std::string would throw.
  EXPECT_STREQ(full.substr(9).c_str(), "");
  EXPECT_TRUE(full.starts_with("a.b"));
  EXPECT_FALSE(full.starts_with("a.b.c.d"));
}

TEST(String, FormatsShortAndLongText) {
  EXPECT_STREQ(String::format("%s/backup_%d", "sync", 42).c_str(), "sync/backup_42");
  // Pads 7 with zeros to 100 characters: 99 zeros, then the digit.
  String longer = String::format("%0100d", 7);
  EXPECT_EQ(longer.length(), 100u);
  EXPECT_EQ(longer[99], '7');
  EXPECT_EQ(longer[0], '0');
}

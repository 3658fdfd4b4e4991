// The tools' JSON values: strict UTF-8 or base64, for members, elements and values on
// their own, and the text shown to people.
#include "Json.h"

#include <gtest/gtest.h>

#include <string>

using namespace corvane;

namespace {

TEST(Json, Utf8IsCheckedStrictly) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii \x01\x7F", true},
      {"\xC3\xA9", true},              // U+00E9
      {"\xDF\xBF", true},              // U+07FF, the last two-byte code point
      {"\xE0\xA0\x80", true},          // U+0800, the first three-byte one
      {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},          // U+E000, just above them
      {"\xEF\xBF\xBF", true},          // U+FFFF
      {"\xF0\x90\x80\x80", true},      // U+10000
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // a zero byte is a code point like another
      {"\x80", false},                 // a continuation byte alone
      {"\xBF", false},
      {"\xC3", false},   // cut short at the end
      {"\xC3(", false},  // cut short in the middle
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC0\x80", false},  // overlong two-byte forms
      {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},  // overlong three-byte forms
      {"\xE0\x9F\xBF", false},
      {"\xF0\x80\x80\x80", false},  // overlong four-byte forms
      {"\xF0\x8F\xBF\xBF", false},
      {"\xED\xA0\x80", false},              // U+D800, the first surrogate
      {"\xED\xBF\xBF", false},              // U+DFFF, the last
      {"\xED\xA0\x80\xED\xB0\x80", false},  // a surrogate pair written as two
      {"\xF4\x90\x80\x80", false},          // U+110000
      {"\xF5\x80\x80\x80", false},          // lead bytes no code point has
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFE", false},
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (unsigned char b : c.bytes) shown += std::to_string(b) + " ";
    EXPECT_EQ(c.valid, json_valid_utf8(c.bytes)) << shown;
    // Valid text is a string; anything else base64, as a member and as an element.
    Json member = Json::object().set("key", Json::text(c.bytes));
    Json element = Json::array().push(Json::text(c.bytes));
    std::string quoted;
    json_quote(c.bytes, quoted);
    if (c.valid) {
      EXPECT_EQ("{\"key\":" + quoted + "}", member.dump()) << shown;
      EXPECT_EQ("[" + quoted + "]", element.dump()) << shown;
    } else {
      std::string b64 = json_base64(c.bytes);
      EXPECT_EQ("{\"key_base64\":\"" + b64 + "\"}", member.dump()) << shown;
      EXPECT_EQ("[{\"base64\":\"" + b64 + "\"}]", element.dump()) << shown;
      EXPECT_EQ("{\"base64\":\"" + b64 + "\"}", Json::text(c.bytes).dump()) << shown;
    }
  }
}

TEST(Json, Base64) {
  struct Case {
    const char* bytes;
    const char* base64;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xFF\xFE\xFD", "//79"}};
  for (const Case& c : cases) EXPECT_EQ(c.base64, json_base64(c.bytes)) << c.bytes;
}

TEST(Json, EscapesForStringsAndForPeople) {
  std::string out;
  json_quote("a\"b\\c\n\t\r\x01\x7F\xC3\xA9", out);
  EXPECT_EQ("\"a\\\"b\\\\c\\n\\t\\r\\u0001\\u007f\xC3\xA9\"", out);
  // For a terminal: control bytes and bytes that are not UTF-8 as \xNN, so a lone E9
  // and a real e acute differ.
  EXPECT_EQ("caf\\xe9 caf\xC3\xA9 \\x0a\\x1b[0m", json_printable("caf\xE9 caf\xC3\xA9 \n\x1B[0m"));
  EXPECT_EQ("\\xed\\xa0\\x80", json_printable("\xED\xA0\x80"));
}

}  // namespace

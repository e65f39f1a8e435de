// UTF-8 checks: the decoder's wording for the first bad sequence, and the
// lossy decoding used for text shown to the user.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace quarlo {
namespace {

TEST(Utf8Check, AcceptsValidText) {
  for (const std::string& text : {std::string(), std::string("{\"streams\": []}"), std::string("caf\xc3\xa9"),
                                 std::string("\xe2\x82\xac \xf0\x9f\x8e\xac \xef\xbf\xbf \xf4\x8f\xbf\xbf"),
                                 std::string("\0inside", 7)}) {
    EXPECT_EQ(utf8_error_description(text), std::nullopt) << text;
  }
}

TEST(Utf8Check, NamesTheFirstBadSequence) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},           // overlong lead
      {"x\xc3(", "invalid utf-8 sequence of 1 bytes from index 1"},             // missing continuation
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong 3-byte form
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // UTF-16 surrogate
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ok\xf0\x9f\x8e(", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // above U+10FFFF
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc3\xa9\xff\xfe", "invalid utf-8 sequence of 1 bytes from index 2"},   // only the first is named
      {"abc\xc3", "incomplete utf-8 byte sequence from index 3"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xf0\x9f\x8e", "incomplete utf-8 byte sequence from index 0"},
      {"\xe0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error_description(c.bytes), c.text) << c.text;
}

TEST(Utf8, ValidatesAndReplacesMaximalInvalidSubparts) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x8E\xAC"));
  EXPECT_TRUE(is_valid_utf8(std::string_view("a\0b", 3)));
  EXPECT_FALSE(is_valid_utf8("\xC3"));               // ends inside a sequence
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));           // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));       // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));   // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xFF"));

  EXPECT_EQ(decode_utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(decode_utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarlo

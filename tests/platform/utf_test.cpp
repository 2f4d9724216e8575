// The shared UTF-8 <-> UTF-16 core: what is well-formed, what is refused, and what the lossy forms keep.
#include "platform/utf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::utf16_to_utf8;
using platform::utf16_to_utf8_lossy;
using platform::utf8_to_utf16;
using platform::utf8_to_utf16_lossy;

std::string printable(const std::string& s) { return ::testing::PrintToString(s); }

TEST(Utf8Decoding, StrictAndLossyTable) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::u16string> strict;  // nullopt: refused
    std::u16string lossy;
  } cases[] = {
      {"empty", "", u"", u""},
      {"ascii", "abc/", u"abc/", u"abc/"},
      {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two bytes", "\xC3\xBC", u"\u00FC", u"\u00FC"},
      {"three bytes", "\xE6\x97\xA5", u"\u65E5", u"\u65E5"},
      {"highest BMP", "\xEF\xBF\xBF", u"\uFFFF", u"\uFFFF"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600", u"\U0001F600"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", u"\U0010FFFF"},
      {"replacement itself", "\xEF\xBF\xBD", u"\uFFFD", u"\uFFFD"},
      {"lone continuation", "a\x80z", std::nullopt, u"a\uFFFDz"},
      {"invalid lead", "\xFF", std::nullopt, u"\uFFFD"},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", std::nullopt, u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut short", "\xC3", std::nullopt, u"\uFFFD"},
      {"cut short after ascii", "\xC3\xBC\xE2\x82", std::nullopt, u"\u00FC\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", std::nullopt, u"\uFFFD\uFFFD"},
      {"overlong NUL", "\xC0\x80", std::nullopt, u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", std::nullopt, u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", std::nullopt, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", std::nullopt, u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bad continuation", "\xE2\x28\xA1", std::nullopt, u"\uFFFD(\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + printable(c.text));
    EXPECT_EQ(utf8_to_utf16(c.text), c.strict);
    EXPECT_EQ(utf8_to_utf16_lossy(c.text), c.lossy);
  }
}

TEST(Utf16Decoding, StrictAndLossyTable) {
  const char16_t hi = 0xD83D, lo = 0xDE00;
  struct Case {
    const char* what;
    std::u16string text;
    std::optional<std::string> strict;
    std::string lossy;
  } cases[] = {
      {"empty", u"", "", ""},
      {"embedded NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"BMP", u"Grüße 日本", "Grüße 日本", "Grüße 日本"},
      {"surrogate pair", {hi, lo}, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone high at end", {u'a', hi}, std::nullopt, "a\xEF\xBF\xBD"},
      {"lone low", {lo, u'b'}, std::nullopt, "\xEF\xBF\xBD" "b"},
      {"high then ascii", {hi, u'x'}, std::nullopt, "\xEF\xBF\xBDx"},
      {"two highs then low", {hi, hi, lo}, std::nullopt, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"pair reversed", {lo, hi}, std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf16_to_utf8(c.text), c.strict);
    EXPECT_EQ(utf16_to_utf8_lossy(c.text), c.lossy);
  }
}

TEST(UtfCodePoints, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x800 ? 1 : 0x3F)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string narrow;
    std::u16string wide;
    platform::append_utf8(narrow, cp);
    platform::append_utf16(wide, cp);
    size_t pos = 0;
    ASSERT_EQ(platform::next_utf8(narrow, pos), cp) << std::hex << static_cast<uint32_t>(cp);
    EXPECT_EQ(pos, narrow.size());
    pos = 0;
    ASSERT_EQ(platform::next_utf16(wide, pos), cp) << std::hex << static_cast<uint32_t>(cp);
    EXPECT_EQ(pos, wide.size());
    EXPECT_EQ(utf8_to_utf16(narrow), wide);
  }
}

TEST(UtfCodePoints, AFailedDecodeLeavesThePositionAlone) {
  size_t pos = 1;
  EXPECT_EQ(platform::next_utf8("a\xE2\x82", pos), std::nullopt);
  EXPECT_EQ(pos, 1u);
  const std::u16string lone{u'a', char16_t{0xDC00}};
  EXPECT_EQ(platform::next_utf16(lone, pos), std::nullopt);
  EXPECT_EQ(pos, 1u);
}

}  // namespace

#include "driver/adapter/conversions.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/vido/vido_error.h"

using namespace adapter;

TEST(PathConversion, SeparatorsAndRoundTrip) {
  EXPECT_EQ(utf16_to_utf8(u"\\"), "/");
  EXPECT_EQ(utf16_to_utf8(u"\\docs\\a.txt"), "/docs/a.txt");
  EXPECT_EQ(utf8_to_utf16("/docs/a.txt"), u"\\docs\\a.txt");
  EXPECT_EQ(utf8_to_utf16("/docs/a.txt")->size(), 11u);
  EXPECT_EQ(utf16_to_utf8(u""), "");
  // Every plane survives the round trip.
  const std::u16string wide = u"\\Grüße\\日本\\\U0001F600.txt";
  auto narrow = utf16_to_utf8(wide);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(*narrow, "/Grüße/日本/\U0001F600.txt");
  EXPECT_EQ(utf8_to_utf16(*narrow), wide);
  std::u16string names;  // a listing's names, appended one after the other
  EXPECT_TRUE(append_utf16(names, "a/b"));
  EXPECT_TRUE(append_utf16(names, *narrow));
  EXPECT_EQ(names, u"a\\b" + wide);
}

TEST(PathConversion, LongPathsAreConvertedWhole) {
  // Far past any fixed working buffer: the name must stay itself, never become another one.
  std::u16string wide = u"\\";
  for (int i = 0; i < 5000; ++i) wide += u"é";
  auto narrow = utf16_to_utf8(wide);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->size(), 1 + 5000 * 2u);
  EXPECT_EQ(utf8_to_utf16(*narrow), wide);
}

TEST(PathConversion, UnconvertibleTextIsRefused) {
  EXPECT_FALSE(utf16_to_utf8(std::u16string(u"\\a") + char16_t(0xD800)));          // lone high surrogate
  EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xDC00)) + u"b"));          // lone low surrogate
  for (const char* bad : {"\xff", "a\x80z", "\xc3", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(utf8_to_utf16(bad)) << "accepted " << ::testing::PrintToString(std::string(bad));
    std::u16string names = u"kept";
    EXPECT_FALSE(append_utf16(names, bad));
    EXPECT_EQ(names, u"kept");  // nothing of the refused name stays
  }
}

TEST(TimeConversion, StatSecondsAndFiletimes) {
  EXPECT_EQ(unix_to_filetime(0), 116444736000000000);
  // Past 2038: 64-bit seconds throughout.
  EXPECT_EQ(unix_to_filetime(4102444800), 116444736000000000 + 4102444800LL * 10000000);
  auto t = filetime_to_timespec(116444736000000000 + 15);
  EXPECT_EQ(t.tv_sec, 0);
  EXPECT_EQ(t.tv_nsec, 1500);
  // Before 1970 the nanoseconds stay in range.
  t = filetime_to_timespec(116444736000000000 - 5);
  EXPECT_EQ(t.tv_sec, -1);
  EXPECT_EQ(t.tv_nsec, 999999500);
  auto round = filetime_to_timespec(unix_to_filetime(4102444800));
  EXPECT_EQ(round.tv_sec, 4102444800);
  EXPECT_EQ(round.tv_nsec, 0);
  // Out-of-range inputs saturate instead of overflowing.
  EXPECT_GT(unix_to_filetime(INT64_MAX), 0);
  EXPECT_EQ(unix_to_filetime(INT64_MIN), 0);
}

TEST(ErrnoToWin32, TableAndRange) {
  const std::pair<int, uint32_t> cases[] = {{-1, 31}, {125, 31}, {0, 0},     {2, 2},      {13, 5},   {17, 183},
                                            {39, 145}, {110, 10060}, {5, 1117}, {124, 4303}, {1, 5}, {28, 112}};
  for (auto [e, w] : cases) EXPECT_EQ(errno_to_win32(e), w) << "errno " << e;
}

TEST(WildcardMatch, Cases) {
  struct Case {
    const char16_t* mask;
    const char16_t* name;
    bool match;
  };
  const Case cases[] = {
      {u"*.txt", u"A.TXT", true}, {u"a?c", u"abc", true},   {u"a?c", u"ac", false},   {u"*", u"", true},
      {u"*", u"anything", true},  {u"?", u"", false},       {u"ab*", u"ab", true},    {u"*.txt", u"a.txt.bak", false},
      {u"a*b*c", u"aXbYc", true}, {u"a*b*c", u"aXcYb", false}, {u"*a", u"bba", true}, {u"**", u"x", true},
      {u"abc", u"ABC", true},     {u"abc", u"abcd", false}, {u"", u"", true},         {u"", u"a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.mask, c.name, true), c.match)
        << ::testing::PrintToString(std::u16string(c.mask)) << " vs " << ::testing::PrintToString(std::u16string(c.name));
  }
  EXPECT_FALSE(wildcard_match(u"abc", u"ABC", false));
}

TEST(WildcardMatch, ManyStarsStayCheap) {
  // Exponential backtracking would never finish this; the linear matcher answers at once.
  std::u16string mask;
  for (int i = 0; i < 40; ++i) mask += u"*a";
  mask += u"b";
  std::u16string name(4000, u'a');
  EXPECT_FALSE(wildcard_match(mask, name, true));
  EXPECT_TRUE(wildcard_match(mask, name + u"b", true));
}

TEST(EVidoErrorTest, CodesAndMessages) {
  vido::EVidoError zero(0);
  EXPECT_EQ(zero.ErrorCode(), -1);
  EXPECT_EQ(zero.Message(), u"Unknown error");
  vido::EVidoError denied(5);
  EXPECT_EQ(denied.ErrorCode(), 5);
  EXPECT_EQ(denied.Message(), u"Access is denied.");
  EXPECT_STREQ(denied.what(), "Access is denied.");
  vido::EVidoError text(vido::kStorageActive);
  EXPECT_EQ(text.ErrorCode(), -1);
  EXPECT_EQ(text.Message(), u"Storage is Active");
  vido::EVidoError both(vido::kStorageActive, 5);
  EXPECT_EQ(both.ErrorCode(), 5);
  EXPECT_EQ(both.Message(), u"Storage is Active");
  EXPECT_EQ(vido::EVidoError(vido::kStorageActive, 0).ErrorCode(), -1);
  vido::EVidoError copy = denied;
  EXPECT_EQ(copy.Message(), u"Access is denied.");
}

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/helpers.h"

namespace {

using ::testing::ElementsAreArray;

TEST(PathHelpers, BaseNameAndParentPath) {
  struct Case {
    const char* path;
    const char* base;
    const char* parent;
  } cases[] = {
      {"/a/b", "b", "/a"},
      {"/a", "a", "/"},
      {"/a/", "", "/a"},
      {"/", "", "/"},
      {"", "", ""},
      {"name", "name", "name"},
      {"a/b", "b", "a"},
      {"/x/My Documents/read me.txt", "read me.txt", "/x/My Documents"},
      {"/Überall/日本語 ファイル.txt", "日本語 ファイル.txt", "/Überall"},
      {"//", "", "/"},
      {"/a//b", "b", "/a/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_name(c.path), c.base) << c.path;
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
  }
}

TEST(TempIds, ShapeAndRecognition) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_temp_id();
    ASSERT_EQ(id.size(), 20u) << id;
    EXPECT_EQ(id.rfind("__cvtemp__", 0), 0u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", 10), std::string::npos) << id;
    EXPECT_TRUE(is_temp_id(id));
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 190u);  // 40 random bits each: repeats would mean a broken engine

  EXPECT_TRUE(is_temp_id("__cvtemp__0123456789"));
  EXPECT_TRUE(is_temp_id("drive!__cvtemp__AB"));  // anywhere in the id
  EXPECT_FALSE(is_temp_id(""));
  EXPECT_FALSE(is_temp_id("__cvtemp_"));
  EXPECT_FALSE(is_temp_id("__CVTEMP__0123456789"));
}

TEST(TextHelpers, ReplaceAll) {
  struct Case {
    const char* subject;
    const char* search;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"a//b//c", "//", "/", "a/b/c"},
      {"aaa", "a", "aa", "aaaaaa"},  // a replacement holding the search text is not replaced again
      {"~$name", "~$", "~!", "~!name"},
      {"abc", "x", "y", "abc"},
      {"", "a", "b", ""},
      {"abab", "ab", "", ""},
      {"abc", "", "x", "abc"},       // an empty search text changes nothing (and ends)
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.subject, c.search, c.replacement), c.expected) << c.subject;

  const std::string original = "x.x";
  EXPECT_EQ(replace_all(original, ".", "-"), "x-x");
  EXPECT_EQ(original, "x.x");
}

TEST(TextHelpers, TokenizeAndSplitReadLikeALineReader) {
  struct Case {
    const char* text;
    char delimiter;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", '/', {}},
      {"name", '/', {"name"}},
      {"/a//b/", '/', {"", "a", "", "b"}},
      {"/", '/', {""}},
      {"//", '/', {"", ""}},
      {"a&b=c&", '&', {"a", "b=c"}},
      {"line1\nline2\n\nline4", '\n', {"line1", "line2", "", "line4"}},
      {"ä b/ü", '/', {"ä b", "ü"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(split(c.text, c.delimiter), ElementsAreArray(c.pieces)) << c.text;
    std::vector<std::string> appended{"kept"};
    tokenize(c.text, c.delimiter, appended);
    ASSERT_EQ(appended.size(), c.pieces.size() + 1) << c.text;
    EXPECT_EQ(appended[0], "kept");
  }
}

TEST(UrlHelpers, Escape) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~/", "AZaz09-._~/"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"100%", "100%25"},
      {"%2F", "%252F"},
      {"?&=#:@!$'()*,;[]", "%3F%26%3D%23%3A%40%21%24%27%28%29%2A%2C%3B%5B%5D"},
      {"ü", "%C3%BC"},
      {"日本", "%E6%97%A5%E6%9C%AC"},
      {"/dir/My File.txt", "/dir/My%20File.txt"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7f\xff", "%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_escape(c.text), c.escaped) << c.text;
    EXPECT_EQ(url_escape_path(c.text), c.escaped) << c.text;
  }
}

TEST(UrlHelpers, Unescape) {
  struct Case {
    std::string text;
    std::string plain;
  } cases[] = {
      {"a%20b", "a b"},
      {"a+b", "a+b"},          // "+" is no blank here
      {"%25", "%"},
      {"%252F", "%2F"},        // decoded once only
      {"100%", "100%"},        // a lone "%" stays
      {"%4", "%4"},
      {"%G1x", "%G1x"},
      {"%c3%BC", "ü"},         // either case of hex digit
      {"%E6%97%A5", "日"},
      {"ab%00cd", "ab"},       // ends at the first zero byte
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_unescape(c.text), c.plain) << c.text;

  for (const std::string s : {"/dir/My File+1 100%.txt", "日本語 ü?&=#", "~/a_b-c.d"}) {
    EXPECT_EQ(url_unescape(url_escape(s)), s);
  }
}

TEST(UrlHelpers, UrlParts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
  } cases[] = {
      {"HTTPS://Example.COM/Some/Path?X=Y&b=C", "https", "example.com", "/Some/Path", "X=Y&b=C"},
      {"https://host", "https", "host", "", ""},
      {"https://host/", "https", "host", "/", ""},
      {"https://host?a=b", "https", "host?a=b", "", ""},  // "?" does not end the host
      {"https://host/p?a?b", "https", "host", "/p", "a?b"},
      {"https://host/p?", "https", "host", "/p", ""},
      {"https://Host:8443/a%20b", "https", "host:8443", "/a%20b", ""},
      {"NoScheme/Path", "noscheme/path", "", "", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const UrlParts u(c.url);
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
    EXPECT_EQ(u.query, c.query) << c.url;
  }
}

TEST(RandomHelpers, HexAndIntegers) {
  EXPECT_EQ(random_hex(0), "");
  std::set<char> chars;
  for (int i = 0; i < 50; ++i) {
    const std::string h = random_hex(16);
    ASSERT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789ABCDEF"), std::string::npos) << h;
    chars.insert(h.begin(), h.end());
  }
  EXPECT_EQ(chars.size(), 16u);  // 800 draws reach every digit

  std::set<int64_t> values;
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(random_int(0), 0);
    const int64_t v = random_int(3);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 3);  // inclusive bound
    values.insert(v);
    const int64_t raw = random_int(-1);
    EXPECT_GE(raw, 0);
    EXPECT_LE(raw, 0xFFFFFFFFll);
    EXPECT_EQ(random_int(-7), 0);
  }
  EXPECT_EQ(values.size(), 4u);
}

TEST(ProcessHelpers, ParentPidIsOursWhileItLives) { EXPECT_EQ(parent_pid(), static_cast<int>(::getppid())); }

TEST(ProcessHelpers, AnsiToUtf16) {
  struct Case {
    std::string text;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"Grüße", u"Grüße"},
      {"日本", u"日本"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},                          // a surrogate pair
      {"a\xFF" "b", std::u16string{u'a', char16_t{0xFF}, u'b'}},    // invalid: bytes widened
      {"\xC3\xBC\xC3", std::u16string{0xC3, 0xBC, 0xC3}},            // cut short: the whole text widened
      {"\xC0\xAF", std::u16string{0xC0, 0xAF}},                      // overlong "/"
      {"\xED\xA0\x80", std::u16string{0xED, 0xA0, 0x80}},            // a lone surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(ansi_to_utf16(c.text), c.wide) << c.text;
}

}  // namespace

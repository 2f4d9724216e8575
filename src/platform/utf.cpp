#include "platform/utf.h"

#include <cstddef>
#include <type_traits>

namespace platform {

namespace {

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Converts code point by code point; an ill-formed spot fails the whole text, or when lossy becomes
// U+FFFD and the walk resumes one unit further.
template <typename Out, typename In, typename Next, typename Append>
std::optional<Out> convert(In text, Next next, Append append, bool lossy) {
  // Names are mostly ASCII: a leading run of it is the same units in either form, copied at once.
  using Unit = std::make_unsigned_t<typename In::value_type>;
  size_t pos = 0;
  while (pos < text.size() && static_cast<Unit>(text[pos]) < 0x80) ++pos;
  Out out(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos));
  if (pos == text.size()) return out;
  out.reserve(text.size());
  while (pos < text.size()) {
    if (auto cp = next(text, pos)) {
      append(out, *cp);
    } else if (lossy) {
      append(out, kReplacementChar);
      ++pos;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<char32_t> next_utf8(std::string_view text, size_t& pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  char32_t cp;
  size_t extra;
  char32_t min;
  if (b < 0x80) {
    cp = b, extra = 0, min = 0;
  } else if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F, extra = 1, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F, extra = 2, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07, extra = 3, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (extra >= text.size() - pos) return std::nullopt;
  for (size_t k = 1; k <= extra; ++k) {
    const auto cb = static_cast<unsigned char>(text[pos + k]);
    if ((cb & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cb & 0x3F);
  }
  // Overlong forms (an overlong "/" or NUL would slip past every check on bytes), surrogate code points
  // and values past U+10FFFF are not UTF-8.
  if (cp < min || cp > 0x10FFFF || is_surrogate(cp)) return std::nullopt;
  pos += extra + 1;
  return cp;
}

std::optional<char32_t> next_utf16(std::u16string_view text, size_t& pos) {
  const char32_t c = text[pos];
  if (!is_surrogate(c)) {
    ++pos;
    return c;
  }
  if (c >= 0xDC00 || pos + 1 >= text.size()) return std::nullopt;
  const char32_t low = text[pos + 1];
  if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
  pos += 2;
  return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
    return;
  }
  cp -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  return convert<std::u16string>(text, next_utf8, append_utf16, false);
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  return convert<std::string>(text, next_utf16, append_utf8, false);
}

std::u16string utf8_to_utf16_lossy(std::string_view text) {
  return *convert<std::u16string>(text, next_utf8, append_utf16, true);
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  return *convert<std::string>(text, next_utf16, append_utf8, true);
}

std::u16string ascii_lower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

}  // namespace platform

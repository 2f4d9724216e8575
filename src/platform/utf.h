// UTF-8 <-> UTF-16: the one encoder and decoder every layer converts through.
//
// Stateless and thread-safe. The strict conversions refuse text that is not well-formed (overlong forms,
// encoded surrogates, values past U+10FFFF, truncated sequences, unpaired surrogates): a path must never be
// guessed, since a guess could name another file. The lossy ones put U+FFFD in place of each offending byte
// or code unit, for text that is only shown or logged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point that starts at text[pos] and moves `pos` past it; nullopt, with `pos` unchanged,
// when the sequence there is ill-formed. REQUIRES: pos < text.size().
std::optional<char32_t> next_utf8(std::string_view text, size_t& pos);
std::optional<char32_t> next_utf16(std::u16string_view text, size_t& pos);

// Appends the encoding of `cp`. REQUIRES: a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
void append_utf16(std::u16string& out, char32_t cp);

std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

std::u16string utf8_to_utf16_lossy(std::string_view text);
// `text` with A-Z lowered (names compared the way the stand-in system compares them: ASCII only).
std::u16string ascii_lower(std::u16string_view text);
inline bool is_ascii_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace platform

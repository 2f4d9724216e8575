// Leaf conversions between the driver's Windows model and the file system's POSIX model: paths (UTF-16
// with "\" against UTF-8 with "/"), times (FILETIME against Unix seconds and timespec), errno results
// against Win32 error codes, and the wildcard matcher of directory listings.
//
// Stateless and thread-safe. Conversions refuse what they cannot represent (invalid UTF-8, unpaired
// surrogates) instead of guessing: a guessed name could be the name of another file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace adapter {

// UTF-16 path -> UTF-8 with every "\" turned into "/"; nullopt for an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// UTF-8 text -> UTF-16 with every "/" turned into "\"; nullopt for invalid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
// The same appended to `out`; false, with `out` as it was, for invalid UTF-8.
bool append_utf16(std::u16string& out, std::string_view text);

struct Timespec {
  int64_t tv_sec;
  int32_t tv_nsec;  // always in [0, 999999999]
};

inline constexpr int64_t kUnixEpochAsFiletime = 116444736000000000;  // 1970-01-01 in 100 ns since 1601
inline constexpr int64_t kFiletimeUnitsPerSecond = 10000000;

// Unix seconds -> FILETIME (100 ns units since 1601-01-01 UTC); saturates outside the representable range.
int64_t unix_to_filetime(int64_t seconds);
// FILETIME -> timespec; times before 1970 give negative seconds and a non-negative nanosecond part.
Timespec filetime_to_timespec(int64_t filetime);

// A negated `fs_operations` result (Linux errno numbering) -> Win32 error code; 31 outside 0..124.
uint32_t errno_to_win32(int err);

// Whether `name` matches `mask` ("*" any run, "?" one character); linear in memory, O(mask x name) time.
bool wildcard_match(std::u16string_view mask, std::u16string_view name, bool ignore_case);

}  // namespace adapter

#include "driver/adapter/conversions.h"

#include <algorithm>
#include <cwctype>
#include <limits>

#include "platform/utf.h"

namespace adapter {

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  auto out = platform::utf16_to_utf8(text);
  // Both separators are single ASCII units in either encoding, so turning them afterwards is exact.
  if (out) std::replace(out->begin(), out->end(), '\\', '/');
  return out;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  if (!append_utf16(out, text)) return std::nullopt;
  return out;
}

bool append_utf16(std::u16string& out, std::string_view text) {
  const size_t at = out.size();
  for (size_t pos = 0; pos < text.size();) {
    // "/" is a single ASCII unit in either encoding: turning it as it goes is exact.
    if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
      out.push_back(b == '/' ? u'\\' : static_cast<char16_t>(b));
      ++pos;
    } else if (const auto cp = platform::next_utf8(text, pos)) {
      platform::append_utf16(out, *cp);
    } else {
      out.resize(at);
      return false;
    }
  }
  return true;
}

int64_t unix_to_filetime(int64_t seconds) {
  constexpr int64_t kEpochSeconds = kUnixEpochAsFiletime / kFiletimeUnitsPerSecond;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kFiletimeUnitsPerSecond - kEpochSeconds;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kEpochSeconds) seconds = -kEpochSeconds;  // FILETIME starts in 1601
  return (seconds + kEpochSeconds) * kFiletimeUnitsPerSecond;
}

Timespec filetime_to_timespec(int64_t filetime) {
  // Divide before subtracting: the driver may hand over any 64-bit value.
  const int64_t sec_part = filetime / kFiletimeUnitsPerSecond - kUnixEpochAsFiletime / kFiletimeUnitsPerSecond;
  int64_t rem = filetime % kFiletimeUnitsPerSecond;  // the epoch is a whole number of seconds
  int64_t sec = sec_part;
  if (rem < 0) {
    rem += kFiletimeUnitsPerSecond;
    sec -= 1;
  }
  return Timespec{sec, static_cast<int32_t>(rem * 100)};
}

namespace {

constexpr uint16_t kErrnoToWin32[125] = {
    0,     5,     2,     1168,  995,   1117,  20,    160,   11,    6,      // 0
    128,   1237,  14,    5,     487,   50,    170,   183,   17,    1168,   // 10
    267,   267,   87,    84,    4,     1,     170,   31,    112,   25,     // 20
    19,    1142,  109,   534,   534,   1131,  206,   174,   1,     145,    // 30
    161,   1237,  117,   1168,  31,    31,    31,    31,    1142,  21,     // 40
    31,    31,    31,    31,    31,    31,    1,     20,    1131,  11,     // 50
    50,    4306,  1460,  1450,  55,    1168,  50,    1231,  31,    31,     // 60
    88,    31,    31,    31,    31,    111,   52,    6,     31,    1157,   // 70
    1154,  4301,  4322,  5,     191,   1246,  31,    10068, 10038, 10039,  // 80
    10040, 10041, 10042, 10043, 10044, 10045, 10046, 10047, 10048, 10049,  // 90
    10050, 10051, 10052, 10053, 10054, 10055, 10056, 10057, 10058, 10059,  // 100
    10060, 10061, 10064, 10065, 10037, 10036, 10070, 31,    123,   187,    // 110
    123,   31,    1816,  4300,  4303,                                      // 120
};

char16_t fold(char16_t c, bool ignore_case) {
  if (!ignore_case) return c;
  return static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
}

}  // namespace

uint32_t errno_to_win32(int err) {
  if (err < 0 || err > 124) return 31;
  return kErrnoToWin32[err];
}

bool wildcard_match(std::u16string_view mask, std::u16string_view name, bool ignore_case) {
  // Greedy walk with one resume point: after a mismatch the last "*" absorbs one more character. This
  // gives the answers of full backtracking without its exponential cost.
  size_t m = 0, n = 0;
  size_t star = std::u16string_view::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == u'*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && (mask[m] == u'?' || fold(mask[m], ignore_case) == fold(name[n], ignore_case))) {
      ++m;
      ++n;
    } else if (star != std::u16string_view::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  return m == mask.size();
}

}  // namespace adapter

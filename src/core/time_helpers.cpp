#include "core/time_helpers.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kDayNames[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                       "july",    "august",   "september", "october", "november", "december"};

struct Civil {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
  int hour, minute, second;
  int weekday;  // 0 = Sunday
};

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civil_from_unix(int64_t t) {
  const int64_t days = floor_div(t, 86400);
  const int64_t secs = t - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.weekday = static_cast<int>(days + 4 - floor_div(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  return c;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDaysIn[m - 1];
}

// Unix seconds of a UTC date and time, or false when a field is out of range (a leap second 60 is
// allowed and counts into the next minute).
bool unix_from_fields(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s, int64_t& out) {
  if (y < 0 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, static_cast<int>(mo)) || h > 23 ||
      mi > 59 || s > 60) {
    return false;
  }
  out = days_from_civil(y, static_cast<int>(mo), static_cast<int>(d)) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

// A cursor over the text for the small parsers below.
class Scanner {
 public:
  explicit Scanner(const std::string& s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void skip_spaces() {
    while (!done() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Between `min` and `max` decimal digits.
  bool number(int min, int max, int64_t& out) {
    int n = 0;
    out = 0;
    while (n < max && !done() && s_[i_] >= '0' && s_[i_] <= '9') {
      out = out * 10 + (s_[i_++] - '0');
      ++n;
    }
    return n >= min;
  }
  // A run of ASCII letters, lower-cased.
  std::string word() {
    std::string w;
    for (; !done(); ++i_) {
      const char c = s_[i_];
      if (c >= 'a' && c <= 'z') {
        w += c;
      } else if (c >= 'A' && c <= 'Z') {
        w += static_cast<char>(c - 'A' + 'a');
      } else {
        break;
      }
    }
    return w;
  }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

std::string format_extended(int64_t t, const char* suffix) {
  const Civil c = civil_from_unix(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d%s", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second, suffix);
  return buf;
}

// Index of `w` (lower case) among `names` (full, lower case) or their three-letter abbreviations; -1.
template <size_t N>
int index_of_name(const std::string& w, const char* const (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    const std::string name = names[i];
    if (w == name || w == name.substr(0, 3)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string format_iso8601(int64_t t) { return format_extended(t, "Z"); }

std::string format_iso8601_frac(int64_t t) { return format_extended(t, ".00Z"); }

std::string format_iso8601_basic(int64_t t) {
  const Civil c = civil_from_unix(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02dT%02d%02d%02dZ", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

std::string format_http_date(int64_t t) {
  const Civil c = civil_from_unix(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[c.weekday], c.day,
                kMonths[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute, c.second);
  return buf;
}

int64_t parse_iso8601(const std::string& text) {
  Scanner sc(text);
  int64_t y, mo, d, h, mi, s;
  sc.skip_spaces();
  if (!(sc.number(4, 4, y) && sc.eat('-') && sc.number(1, 2, mo) && sc.eat('-') && sc.number(1, 2, d) &&
        (sc.eat('T') || sc.eat('t')) && sc.number(1, 2, h) && sc.eat(':') && sc.number(1, 2, mi) && sc.eat(':') &&
        sc.number(1, 2, s))) {
    return 0;
  }
  if (sc.eat('.') || sc.eat(',')) {
    int64_t ignored;
    while (sc.number(1, 9, ignored)) {
    }
  }
  int64_t offset = 0;
  // The sign is taken from the text, not from the hours, so that "-00:30" is half an hour west.
  const char sign = sc.peek();
  if (sign == '+' || sign == '-') {
    sc.eat(sign);
    int64_t oh = 0, om = 0;
    if (!sc.number(2, 2, oh)) return 0;
    if (sc.eat(':')) {
      if (!sc.number(2, 2, om)) return 0;
    } else {
      sc.number(2, 2, om);  // "+HHMM" or just "+HH"
    }
    if (oh > 23 || om > 59) return 0;
    offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  int64_t t;
  if (!unix_from_fields(y, mo, d, h, mi, s, t)) return 0;
  return t - offset;
}

int64_t parse_http_date(const std::string& text) {
  Scanner sc(text);
  sc.skip_spaces();
  std::string w = sc.word();
  if (!w.empty()) {  // the weekday
    if (index_of_name(w, kDayNames) < 0 || !sc.eat(',')) return 0;
    sc.skip_spaces();
  }
  int64_t d, y, h, mi, s;
  if (!sc.number(1, 2, d)) return 0;
  sc.skip_spaces();
  w = sc.word();
  const int64_t mo = index_of_name(w, kMonthNames) + 1;
  if (mo == 0) return 0;
  sc.skip_spaces();
  if (!(sc.number(4, 4, y))) return 0;
  sc.skip_spaces();
  if (!(sc.number(1, 2, h) && sc.eat(':') && sc.number(1, 2, mi) && sc.eat(':') && sc.number(1, 2, s))) return 0;
  sc.skip_spaces();
  if (sc.word() != "gmt") return 0;
  int64_t t;
  return unix_from_fields(y, mo, d, h, mi, s, t) ? t : 0;
}

int32_t utc_offset() {
  // Asked afresh each time: a value kept from start-up goes wrong at the next daylight-saving change.
  const time_t now = static_cast<time_t>(platform::unix_now());
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

#include "connections/ftp_list_parser.h"

#include <cstring>

#include "platform/clock.h"

namespace {

constexpr int64_t kDay = 86400;
// A date without a year lies at most this far back (350 days); later dates belong to the year before.
constexpr int64_t kYearGuessWindow = 30240000;

// A field of 1 to 18 decimal digits, else false; 18 digits cannot overflow 64 bits.
bool read_number(const char* p, size_t n, int64_t& out) {
  if (n == 0 || n > 18) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  out = v;
  return true;
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {  // m 1-12
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t year_of_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (m <= 2);
}

bool valid_date(int64_t year, int month, int64_t day) {
  return year >= 1 && year <= 9999 && month >= 0 && month <= 11 && day >= 1 && day <= 31;
}

bool valid_clock(int64_t hour, int64_t minute) { return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59; }

// Sets a remote time to the minute when every part is a sound value; otherwise the time stays unknown.
void set_minute_time(FtpListEntry& e, int64_t year, int month, int64_t day, int64_t hour, int64_t minute) {
  if (!valid_date(year, month, day) || !valid_clock(hour, minute)) return;
  e.time_type = 2;
  e.time = ftp_day_time(year, month, static_cast<int>(day)) + hour * 3600 + minute * 60;
}

size_t skip_to(const char* buf, size_t len, size_t p, char c) {
  while (p < len && buf[p] != c) ++p;
  return p;
}

size_t skip_blanks(const char* buf, size_t len, size_t p) {
  while (p < len && buf[p] == ' ') ++p;
  return p;
}

int set_name(FtpListEntry& e, const char* name, size_t length) {
  if (length == 0 || length > INT32_MAX) return 0;
  e.name = name;
  e.name_length = static_cast<int32_t>(length);
  return 1;
}

// EPLF: "+" facts each ended by ",", then a tab and the name.
int parse_eplf(FtpListEntry& e, const char* buf, size_t len) {
  size_t start = 1;
  for (size_t j = 1; j < len; ++j) {
    if (buf[j] == '\t') return set_name(e, buf + j + 1, len - j - 1);
    if (buf[j] != ',') continue;
    const char* fact = buf + start;
    const size_t n = j - start;
    start = j + 1;
    if (n == 0) continue;
    int64_t v = 0;
    switch (fact[0]) {
      case '/':
        e.try_cwd = 1;
        break;
      case 'r':
        e.try_retr = 1;
        break;
      case 's':
        if (read_number(fact + 1, n - 1, v)) {
          e.size_type = 1;
          e.size = v;
        }
        break;
      case 'm':
        if (read_number(fact + 1, n - 1, v)) {
          e.time_type = 1;
          e.time = v;
        }
        break;
      case 'i':
        if (n - 1 <= INT32_MAX) {
          e.id_type = 1;
          e.id = fact + 1;
          e.id_length = static_cast<int32_t>(n - 1);
        }
        break;
      default:
        break;
    }
  }
  return 0;
}

// The UNIX long listing and its relatives, read field by field.
int parse_unix(FtpListEntry& e, const char* buf, size_t len, int64_t now) {
  if (buf[0] == 'd') e.try_cwd = 1;
  if (buf[0] == '-') e.try_retr = 1;
  if (buf[0] == 'l') e.try_cwd = e.try_retr = 1;

  int state = 1;
  size_t start = 0;
  bool size_known = false;
  int64_t size = 0;
  int month = -1;
  int64_t day = 0;
  bool day_known = false;
  size_t name_start = 0;
  for (size_t j = 1; j < len && state != 8; ++j) {
    if (buf[j] != ' ' || buf[j - 1] == ' ') continue;
    const char* field = buf + start;
    const size_t n = j - start;
    switch (state) {
      case 1:
        state = 2;
        break;
      case 2:
        // NetPresenz writes "folder" where the link count stands, and no owner.
        state = (n == 6 && field[0] == 'f') ? 4 : 3;
        break;
      case 3:
        state = 4;
        break;
      case 4:
        size_known = read_number(field, n, size);
        state = 5;
        break;
      case 5:
        month = ftp_month_index(field, n);
        if (month >= 0) {
          state = 6;
        } else {
          size_known = read_number(field, n, size);
        }
        break;
      case 6:
        day_known = read_number(field, n, day);
        state = 7;
        break;
      case 7: {
        if (n < 4) return 0;
        int64_t hour = 0;
        int64_t minute = 0;
        const bool short_clock = n == 4 && field[1] == ':';
        const bool long_clock = n == 5 && field[2] == ':';
        if (short_clock || long_clock) {
          const size_t h = short_clock ? 1 : 2;
          if (day_known && read_number(field, h, hour) && read_number(field + h + 1, 2, minute) &&
              valid_date(2000, month, day) && valid_clock(hour, minute)) {
            const int64_t base = ftp_guess_year(month, static_cast<int>(day), now);
            if (base != 0) {
              e.time_type = 2;
              e.time = base + hour * 3600 + minute * 60;
            }
          }
        } else {
          int64_t year = 0;
          if (day_known && read_number(field, n, year) && valid_date(year, month, day)) {
            e.time_type = 3;
            e.time = ftp_day_time(year, month, static_cast<int>(day));
          }
        }
        name_start = j + 1;
        state = 8;
        break;
      }
      default:
        break;
    }
    start = skip_blanks(buf, len, j + 1);
  }
  if (state != 8) return 0;
  if (size_known) {
    e.size_type = 1;
    e.size = size;
  }

  const char* name = buf + name_start;
  size_t n = len - name_start;
  if (buf[0] == 'l' && n > 3) {
    for (size_t k = 0; k + 4 <= n; ++k) {
      if (std::memcmp(name + k, " -> ", 4) == 0) {
        n = k;
        break;
      }
    }
  }
  // NetWare pads the name with three blanks.
  if ((buf[1] == ' ' || buf[1] == '[') && n > 3 && std::memcmp(name, "   ", 3) == 0) {
    name += 3;
    n -= 3;
  }
  return set_name(e, name, n);
}

// MultiNet and VMS: "NAME.EXT;version  size  DD-MON-YYYY HH:MM ...".
int parse_vms(FtpListEntry& e, const char* buf, size_t len, size_t semicolon) {
  size_t name_length = semicolon;
  if (name_length > 4 && std::memcmp(buf + name_length - 4, ".DIR", 4) == 0) {
    name_length -= 4;
    e.try_cwd = 1;
  } else {
    e.try_retr = 1;
  }

  size_t p = skip_to(buf, len, semicolon, ' ');
  p = skip_blanks(buf, len, p);
  p = skip_to(buf, len, p, ' ');  // the size field
  p = skip_blanks(buf, len, p);
  if (p >= len) return 0;
  size_t q = skip_to(buf, len, p, '-');
  if (q >= len) return 0;
  int64_t day = 0;
  const bool day_known = read_number(buf + p, q - p, day);
  p = q + 1;
  q = skip_to(buf, len, p, '-');
  if (q >= len) return 0;
  const int month = ftp_month_index(buf + p, q - p);
  if (month < 0) return 0;
  p = q + 1;
  q = skip_to(buf, len, p, ' ');
  if (q >= len) return 0;
  int64_t year = 0;
  const bool year_known = read_number(buf + p, q - p, year);
  p = skip_blanks(buf, len, q);
  q = skip_to(buf, len, p, ':');
  if (q >= len) return 0;
  int64_t hour = 0;
  const bool hour_known = read_number(buf + p, q - p, hour);
  p = q + 1;
  q = p;
  while (q < len && buf[q] != ':' && buf[q] != ' ') ++q;
  if (q >= len) return 0;
  int64_t minute = 0;
  const bool minute_known = read_number(buf + p, q - p, minute);

  if (!set_name(e, buf, name_length)) return 0;
  if (day_known && year_known && hour_known && minute_known) set_minute_time(e, year, month, day, hour, minute);
  return 1;
}

// MS-DOS and IIS: "MM-DD-YY  HH:MM{AM|PM}  {<DIR>|size}  name".
int parse_msdos(FtpListEntry& e, const char* buf, size_t len) {
  size_t q = skip_to(buf, len, 1, '-');
  if (q >= len) return 0;
  int64_t month = 0;
  bool known = read_number(buf, q, month);
  size_t p = q + 1;
  q = skip_to(buf, len, p, '-');
  if (q >= len) return 0;
  int64_t day = 0;
  known = read_number(buf + p, q - p, day) && known;
  p = q + 1;
  q = skip_to(buf, len, p, ' ');
  if (q >= len) return 0;
  int64_t year = 0;
  known = read_number(buf + p, q - p, year) && known;
  if (year <= 49) year += 2000;
  if (year < 1000) year += 1900;
  p = skip_blanks(buf, len, q);
  q = skip_to(buf, len, p, ':');
  if (q >= len) return 0;
  int64_t hour = 0;
  known = read_number(buf + p, q - p, hour) && known;
  p = q + 1;
  q = p;
  while (q < len && buf[q] != 'A' && buf[q] != 'P') ++q;
  if (q >= len) return 0;
  int64_t minute = 0;
  known = read_number(buf + p, q - p, minute) && known;
  known = known && hour >= 1 && hour <= 12;
  if (hour == 12) hour = 0;
  if (buf[q] == 'P') hour += 12;
  p = q + 1;
  if (p < len && buf[p] == 'M') ++p;
  p = skip_blanks(buf, len, p);
  if (p >= len) return 0;
  q = skip_to(buf, len, p, ' ');
  if (buf[p] == '<') {
    e.try_cwd = 1;
  } else {
    int64_t size = 0;
    if (read_number(buf + p, q - p, size)) {
      e.size_type = 1;
      e.size = size;
    }
    e.try_retr = 1;
  }
  p = skip_blanks(buf, len, q);
  if (!set_name(e, buf + p, len - p)) return 0;
  if (known && month >= 1 && month <= 12) set_minute_time(e, year, static_cast<int>(month - 1), day, hour, minute);
  return 1;
}

}  // namespace

int ftp_month_index(const char* field, size_t length) {
  static const char kMonths[12][4] = {"jan", "feb", "mar", "apr", "may", "jun",
                                      "jul", "aug", "sep", "oct", "nov", "dec"};
  if (length != 3) return -1;
  for (int m = 0; m < 12; ++m) {
    bool match = true;
    for (int k = 0; k < 3 && match; ++k) {
      const char c = field[k];
      match = c == kMonths[m][k] || c == kMonths[m][k] - 'a' + 'A';
    }
    if (match) return m;
  }
  return -1;
}

int64_t ftp_day_time(int64_t year, int month, int day) { return days_from_civil(year, month + 1, day) * kDay; }

int64_t ftp_guess_year(int month, int day, int64_t now) {
  const int64_t current = year_of_days(now >= 0 ? now / kDay : (now - kDay + 1) / kDay);
  for (int64_t year = current - 1; year <= current + 99; ++year) {
    const int64_t t = ftp_day_time(year, month, day);
    if (t > now - kYearGuessWindow) return t;
  }
  return 0;
}

int parse_ftp_list_line(FtpListEntry& entry, const char* line, size_t length, int64_t now) {
  entry = FtpListEntry{};
  if (line == nullptr || length < 2) return 0;
  switch (line[0]) {
    case '+':
      return parse_eplf(entry, line, length);
    case 'b':
    case 'c':
    case 'd':
    case 'l':
    case 'p':
    case 's':
    case '-':
      return parse_unix(entry, line, length, now);
    default:
      break;
  }
  if (const void* semicolon = std::memchr(line, ';', length)) {
    return parse_vms(entry, line, length, static_cast<size_t>(static_cast<const char*>(semicolon) - line));
  }
  if (line[0] >= '0' && line[0] <= '9') return parse_msdos(entry, line, length);
  return 0;
}

int parse_ftp_list_line(FtpListEntry& entry, const char* line, size_t length) {
  return parse_ftp_list_line(entry, line, length, platform::unix_now());
}

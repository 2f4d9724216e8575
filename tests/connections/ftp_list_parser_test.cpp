#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

#include "connections/ftp_list_parser.h"

namespace {

int64_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<int64_t>(::timegm(&tm));
}

// The moment the server lines below were captured, a little later: dates without a year belong to 2026.
const int64_t kCaptured = utc(2026, 12, 12, 18, 0);
const int64_t kMidYear = utc(2024, 6, 1, 12, 0);

constexpr int kNoSize = -1;

struct LineCase {
  const char* what;
  const char* line;
  int64_t now;
  int result;
  const char* name;
  int try_cwd;
  int try_retr;
  int64_t size;  // kNoSize: size type 0
  int time_type;
  int64_t time;
};

const LineCase kLines[] = {
    // Captured from vsftpd 3.0.3 ("LIST -a").
    {"vsftpd folder itself", "drwxr-xr-x    3 1004     0            4096 Dec 12 17:31 .", kCaptured, 1, ".", 1, 0,
     4096, 2, utc(2026, 12, 12, 17, 31)},
    {"vsftpd parent", "drwx--x--x    4 0        0            4096 Dec 12 17:30 ..", kCaptured, 1, "..", 1, 0, 4096,
     2, utc(2026, 12, 12, 17, 30)},
    {"vsftpd name with a semicolon", "-rw-r--r--    1 1004     1004            6 Dec 12 17:31 a;b.txt", kCaptured, 1,
     "a;b.txt", 0, 1, 6, 2, utc(2026, 12, 12, 17, 31)},
    {"vsftpd 3 GB file with a year", "-rw-r--r--    1 0        0        3000000000 Mar 05  2019 big.bin", kCaptured,
     1, "big.bin", 0, 1, 3000000000LL, 3, utc(2019, 3, 5)},
    {"vsftpd link", "lrwxrwxrwx    1 0        0               7 Dec 12 17:31 link -> a;b.txt", kCaptured, 1, "link",
     1, 1, 7, 2, utc(2026, 12, 12, 17, 31)},
    {"vsftpd folder with a blank", "drwxr-xr-x    2 1004     1004         4096 Jan 02  2026 sub dir", kCaptured, 1,
     "sub dir", 1, 0, 4096, 3, utc(2026, 1, 2)},
    {"vsftpd name opening with blanks", "-rw-r--r--    1 0        0               2 Dec 12 17:31   lead blanks",
     kCaptured, 1, "  lead blanks", 0, 1, 2, 2, utc(2026, 12, 12, 17, 31)},
    // Captured from pure-ftpd 1.0.50 ("LIST -a").
    {"pure-ftpd folder itself", "drwxr-xr-x    3 65534      nogroup          4096 Dec 12 17:31 .", kCaptured, 1, ".",
     1, 0, 4096, 2, utc(2026, 12, 12, 17, 31)},
    {"pure-ftpd file", "-rw-r--r--    1 65534      nogroup             6 Dec 12 17:30 a;b.txt", kCaptured, 1,
     "a;b.txt", 0, 1, 6, 2, utc(2026, 12, 12, 17, 30)},
    {"pure-ftpd 3 GB file", "-rw-r--r--    1 0          0          3000000000 Mar  5  2019 big.bin", kCaptured, 1,
     "big.bin", 0, 1, 3000000000LL, 3, utc(2019, 3, 5)},
    {"pure-ftpd link", "lrwxrwxrwx    1 0          0                   7 Dec 12 17:31 link -> a;b.txt", kCaptured,
     1, "link", 1, 1, 7, 2, utc(2026, 12, 12, 17, 31)},
    {"pure-ftpd folder with a blank", "drwxr-xr-x    2 65534      nogroup          4096 Jan  2  2026 sub dir",
     kCaptured, 1, "sub dir", 1, 0, 4096, 3, utc(2026, 1, 2)},
    {"pure-ftpd name opening with blanks",
     "-rw-r--r--    1 0          0                   2 Dec 12 17:31   lead blanks", kCaptured, 1, "  lead blanks", 0,
     1, 2, 2, utc(2026, 12, 12, 17, 31)},

    // Lines that name no file.
    {"UNIX total", "total 12", kMidYear, 0, nullptr, 0, 0, kNoSize, 0, 0},
    {"VMS summary", "Total of 3 files, 24 blocks.", kMidYear, 0, nullptr, 0, 0, kNoSize, 0, 0},
    {"VMS heading", "Directory DISK$USER:[ANNA]", kMidYear, 0, nullptr, 0, 0, kNoSize, 0, 0},
    {"one character", "d", kMidYear, 0, nullptr, 0, 0, kNoSize, 0, 0},
    {"UNIX line cut short", "-rw-r--r--   1 anna  staff   2048 Mar  3", kMidYear, 0, nullptr, 0, 0, kNoSize, 0, 0},
    {"UNIX field after the day too short", "-rw-r--r--   1 anna  staff   2048 Mar  3 999 x", kMidYear, 0, nullptr, 0,
     0, kNoSize, 0, 0},
    {"UNIX line without a name", "-rw-r--r--   1 anna  staff   2048 Mar  3 2020 ", kMidYear, 0, nullptr, 0, 0,
     kNoSize, 0, 0},
    {"EPLF without a tab", "+i8388621.48594,m825718503,r,s280,djb.html", kMidYear, 0, nullptr, 0, 0, kNoSize, 0, 0},
    {"VMS without a month", "DATA.DIR;1   3  12-XYZ-2001 09:30 [USER] (RWE)", kMidYear, 0, nullptr, 0, 0, kNoSize, 0,
     0},
    {"VMS cut short", "DATA.DIR;1   3  12-MAR-2001", kMidYear, 0, nullptr, 0, 0, kNoSize, 0, 0},
    {"MS-DOS cut short", "03-15-19  10:41AM", kMidYear, 0, nullptr, 0, 0, kNoSize, 0, 0},

    // UNIX forms.
    {"UNIX file", "-rw-r--r--   1 anna  staff   2048 Mar  3 14:07 notes.txt", kMidYear, 1, "notes.txt", 0, 1, 2048, 2,
     utc(2024, 3, 3, 14, 7)},
    {"UNIX link to a path", "lrwxrwxrwx   1 anna  staff     20 Mar  3 14:07 notes -> docs/notes.txt", kMidYear, 1,
     "notes", 1, 1, 20, 2, utc(2024, 3, 3, 14, 7)},
    {"UNIX without the group column", "-rw-r--r--   1 anna   2048 Mar  3  2020 notes.txt", kMidYear, 1, "notes.txt",
     0, 1, 2048, 3, utc(2020, 3, 3)},
    {"UNIX name with blanks", "-rw-r--r--   1 anna  staff   2048 Mar  3 14:07 my notes.txt", kMidYear, 1,
     "my notes.txt", 0, 1, 2048, 2, utc(2024, 3, 3, 14, 7)},
    {"UNIX one-digit hour", "-rw-r--r--   1 anna  staff   2048 Mar  3 9:05 a", kMidYear, 1, "a", 0, 1, 2048, 2,
     utc(2024, 3, 3, 9, 5)},
    {"UNIX month in capitals", "-rw-r--r--   1 anna  staff   1 JAN 15 10:00 a", kMidYear, 1, "a", 0, 1, 1, 2,
     utc(2024, 1, 15, 10, 0)},
    {"UNIX block device", "brw-rw----   1 root  disk   8,   0 Jan 15 10:00 sda", kMidYear, 1, "sda", 0, 0, 0, 2,
     utc(2024, 1, 15, 10, 0)},
    {"UNIX date past 2038", "-rw-r--r--   1 anna  staff   1 Jan 19  2040 future", kMidYear, 1, "future", 0, 1, 1, 3,
     utc(2040, 1, 19)},
    {"UNIX size of 2^31", "-rw-r--r--   1 anna  staff   2147483648 Jan 19  2020 two-gig", kMidYear, 1, "two-gig", 0,
     1, 2147483648LL, 3, utc(2020, 1, 19)},
    {"UNIX size past 64 bits", "-rw-r--r--   1 anna  staff   99999999999999999999 Jan 19  2020 huge", kMidYear, 1,
     "huge", 0, 1, kNoSize, 3, utc(2020, 1, 19)},
    {"UNIX size with a letter", "-rw-r--r--   1 anna  staff   12x4 Jan 19  2020 odd", kMidYear, 1, "odd", 0, 1,
     kNoSize, 3, utc(2020, 1, 19)},
    {"UNIX day that is no number", "-rw-r--r--   1 anna  staff   12 Jan 1x  2020 odd", kMidYear, 1, "odd", 0, 1, 12, 0,
     0},
    {"UNIX day 32", "-rw-r--r--   1 anna  staff   12 Jan 32  2020 odd", kMidYear, 1, "odd", 0, 1, 12, 0, 0},
    {"UNIX hour 24", "-rw-r--r--   1 anna  staff   12 Jan 30 24:00 odd", kMidYear, 1, "odd", 0, 1, 12, 0, 0},
    {"Windows server's UNIX form", "-------r--         326  1391972  1392298 Nov 22  1995 MegaPhone.sit", kMidYear, 1,
     "MegaPhone.sit", 0, 1, 1392298, 3, utc(1995, 11, 22)},
    {"NetPresenz folder", "drwxrwxr-x               folder        2 May 10  1996 network", kMidYear, 1, "network", 1,
     0, 2, 3, utc(1996, 5, 10)},
    {"NetWare folder", "d [R----F--] supervisor            512       Jan 16 18:53    login", kMidYear, 1, "login", 1,
     0, 512, 2, utc(2024, 1, 16, 18, 53)},
    {"NetWare file", "- [R----F--] rhesus             214059       Oct 20 15:27    cx.exe", kMidYear, 1, "cx.exe", 0,
     1, 214059, 2, utc(2023, 10, 20, 15, 27)},

    // EPLF.
    {"EPLF file", "+i8388621.48594,m825718503,r,s280,\tdjb.html", kMidYear, 1, "djb.html", 0, 1, 280, 1, 825718503},
    {"EPLF folder", "+i8388621.50690,m824255907,/,\t514", kMidYear, 1, "514", 1, 0, kNoSize, 1, 824255907},
    {"EPLF bad size", "+s-5,r,\tneg", kMidYear, 1, "neg", 0, 1, kNoSize, 0, 0},

    // MultiNet / VMS.
    {"VMS folder", "CORE.DIR;1      1  8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)", kMidYear, 1, "CORE", 1, 0, kNoSize,
     2, utc(1996, 9, 8, 16, 9)},
    {"VMS file", "00README.TXT;1      2 30-DEC-1996 17:44 [SYSTEM] (RWED,RWED,RE,RE)", kMidYear, 1, "00README.TXT",
     0, 1, kNoSize, 2, utc(1996, 12, 30, 17, 44)},
    {"VMS seconds after the minute", "DATA.DIR;1   3  12-MAR-2001 09:30:15 [USER] (RWE)", kMidYear, 1, "DATA", 1, 0,
     kNoSize, 2, utc(2001, 3, 12, 9, 30)},

    // MS-DOS / IIS.
    {"MS-DOS folder", "03-15-19  10:41AM       <DIR>          reports", kMidYear, 1, "reports", 1, 0, kNoSize, 2,
     utc(2019, 3, 15, 10, 41)},
    {"MS-DOS file after midnight", "03-15-19  12:15AM              2048 a.txt", kMidYear, 1, "a.txt", 0, 1, 2048, 2,
     utc(2019, 3, 15, 0, 15)},
    {"MS-DOS file after noon", "03-15-19  12:15PM              2048 a.txt", kMidYear, 1, "a.txt", 0, 1, 2048, 2,
     utc(2019, 3, 15, 12, 15)},
    {"MS-DOS year 99", "12-31-99  01:05PM              7 old name.doc", kMidYear, 1, "old name.doc", 0, 1, 7, 2,
     utc(1999, 12, 31, 13, 5)},
    {"MS-DOS four-digit year", "01-02-2031  09:00AM    3000000000 big.iso", kMidYear, 1, "big.iso", 0, 1,
     3000000000LL, 2, utc(2031, 1, 2, 9, 0)},
    {"MS-DOS month 13", "13-01-19  10:00AM              5 x", kMidYear, 1, "x", 0, 1, 5, 0, 0},
    {"MS-DOS month 0", "00-01-19  10:00AM              5 x", kMidYear, 1, "x", 0, 1, 5, 0, 0},
};

TEST(FtpListParser, ReadsEveryLineOfTheTable) {
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.what);
    FtpListEntry e;
    ASSERT_EQ(parse_ftp_list_line(e, c.line, std::strlen(c.line), c.now), c.result) << c.line;
    if (c.result == 0) continue;
    EXPECT_EQ(std::string(e.name, static_cast<size_t>(e.name_length)), c.name);
    EXPECT_GE(e.name, c.line);
    EXPECT_LE(e.name + e.name_length, c.line + std::strlen(c.line));
    EXPECT_EQ(e.try_cwd, c.try_cwd);
    EXPECT_EQ(e.try_retr, c.try_retr);
    if (c.size == kNoSize) {
      EXPECT_EQ(e.size_type, 0);
      EXPECT_EQ(e.size, 0);
    } else {
      EXPECT_EQ(e.size_type, 1);
      EXPECT_EQ(e.size, c.size);
    }
    EXPECT_EQ(e.time_type, c.time_type);
    EXPECT_EQ(e.time, c.time);
  }
}

TEST(FtpListParser, EplfIdentifierPointsIntoTheLine) {
  const std::string line = "+i8388621.48594,m825718503,r,s280,\tdjb.html";
  FtpListEntry e;
  ASSERT_EQ(parse_ftp_list_line(e, line.data(), line.size(), kMidYear), 1);
  EXPECT_EQ(e.id_type, 1);
  EXPECT_EQ(std::string(e.id, static_cast<size_t>(e.id_length)), "8388621.48594");
}

TEST(FtpListParser, EveryCallStartsFromAnEmptyEntry) {
  FtpListEntry e;
  const std::string file = "+i1,s280,r,\tdjb.html";
  ASSERT_EQ(parse_ftp_list_line(e, file.data(), file.size(), kMidYear), 1);
  const std::string total = "total 12";
  EXPECT_EQ(parse_ftp_list_line(e, total.data(), total.size(), kMidYear), 0);
  EXPECT_EQ(e.name, nullptr);
  EXPECT_EQ(e.size_type, 0);
  EXPECT_EQ(e.id, nullptr);
  EXPECT_EQ(e.try_retr, 0);
}

TEST(FtpListParser, LineIsNotReadPastItsLength) {
  // The length, not a terminator, bounds the line: the tail after it must not count.
  const std::string line = "-rw-r--r--   1 anna  staff   2048 Mar  3 2020 notes.txt";
  FtpListEntry e;
  const size_t cut = line.find(" notes.txt");
  EXPECT_EQ(parse_ftp_list_line(e, line.data(), cut, kMidYear), 0);
  ASSERT_EQ(parse_ftp_list_line(e, line.data(), line.size() - 4, kMidYear), 1);
  EXPECT_EQ(std::string(e.name, static_cast<size_t>(e.name_length)), "notes");
}

TEST(FtpListParser, MonthNamesInAnyCase) {
  const struct {
    const char* field;
    int month;
  } cases[] = {{"jan", 0}, {"Jan", 0}, {"JAN", 0}, {"jAn", 0}, {"Dec", 11}, {"sep", 8},
               {"Janu", -1}, {"ja", -1}, {"jam", -1}, {"", -1}, {"1an", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(ftp_month_index(c.field, std::strlen(c.field)), c.month) << c.field;
  }
}

TEST(FtpListParser, DayTimeIsGregorianAndDoesNotWrap) {
  EXPECT_EQ(ftp_day_time(1970, 0, 1), 0);
  EXPECT_EQ(ftp_day_time(2000, 1, 29), utc(2000, 2, 29));
  EXPECT_EQ(ftp_day_time(2038, 0, 20), utc(2038, 1, 20));
  EXPECT_EQ(ftp_day_time(2100, 2, 1), utc(2100, 3, 1));
  EXPECT_EQ(ftp_day_time(1969, 11, 31), -86400);
}

TEST(FtpListParser, DatesWithoutAYearFallWithin350DaysBackOrAhead) {
  const struct {
    int month;
    int day;
    int64_t expected;
  } cases[] = {
      {0, 15, utc(2024, 1, 15)},
      {6, 10, utc(2023, 7, 10)},
      {5, 20, utc(2023, 6, 20)},  // 347.5 days back
      {5, 10, utc(2024, 6, 10)},  // 9 days ahead
      {5, 1, utc(2024, 6, 1)},
      {11, 31, utc(2023, 12, 31)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ftp_guess_year(c.month, c.day, kMidYear), c.expected) << c.month << "/" << c.day;
  }
  // Across the 2038 boundary nothing wraps.
  EXPECT_EQ(ftp_guess_year(0, 25, utc(2038, 2, 1)), utc(2038, 1, 25));
}

}  // namespace

// `parse_ftp_list_line`: reads one line of an FTP "LIST" reply.
//
// Five line forms are recognised: EPLF, the UNIX long listing (with its Windows, MS-DOS server, NetWare
// and NetPresenz variants), MultiNet/VMS and the MS-DOS form; any other line (totals, headings) names no
// file. The parser allocates nothing and copies nothing: the name and id point into the caller's line.
// Every number is checked digit by digit and read in 64 bits, so a size is never negative and a date
// past 2038 stays right; a field that is not a number leaves the size or time unknown (type 0).
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct FtpListEntry {
  const char* name = nullptr;  // start of the file name in the line (not terminated)
  int32_t name_length = 0;
  int32_t try_cwd = 0;         // 1 when the entry may be a folder
  int32_t try_retr = 0;        // 1 when the entry may be a file
  int32_t size_type = 0;       // 0 unknown, 1 size in bytes
  int64_t size = 0;            // never negative
  int32_t time_type = 0;       // 0 unknown, 1 local time (EPLF), 2 remote time to the minute, 3 to the day
  int64_t time = 0;            // Unix seconds
  int32_t id_type = 0;         // 0 unknown, 1 full identifier (EPLF)
  const char* id = nullptr;
  int32_t id_length = 0;
};

// 1 when `line` (without its line end) names a file, with `entry` filled; 0 otherwise. `now` is the
// current Unix time, used to place dates given without a year; the overload without it reads the clock.
int parse_ftp_list_line(FtpListEntry& entry, const char* line, size_t length, int64_t now);
int parse_ftp_list_line(FtpListEntry& entry, const char* line, size_t length);

// 0 to 11 for a three-letter English month name in any case, else -1.
int ftp_month_index(const char* field, size_t length);

// Seconds from 1970-01-01 to 00:00 UTC of the given Gregorian date (month 0-11, day 1-31).
int64_t ftp_day_time(int64_t year, int month, int day);

// The time of 00:00 UTC on a month and day given without a year: the first year from the current one
// minus one on whose date lies less than 350 days before `now`, or after it; 0 when none does.
int64_t ftp_guess_year(int month, int day, int64_t now);

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

#include "core/time_helpers.h"

namespace {

struct TimeCase {
  int64_t t;
  const char* iso;
  const char* basic;
  const char* http;
};

const TimeCase kTimes[] = {
    {0, "1970-01-01T00:00:00Z", "19700101T000000Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
    {1614834367, "2021-03-04T05:06:07Z", "20210304T050607Z", "Thu, 04 Mar 2021 05:06:07 GMT"},
    {951868799, "2000-02-29T23:59:59Z", "20000229T235959Z", "Tue, 29 Feb 2000 23:59:59 GMT"},
    {-1, "1969-12-31T23:59:59Z", "19691231T235959Z", "Wed, 31 Dec 1969 23:59:59 GMT"},
    // Past the 32-bit limit: nothing wraps.
    {2147483648, "2038-01-19T03:14:08Z", "20380119T031408Z", "Tue, 19 Jan 2038 03:14:08 GMT"},
    {4107542400, "2100-03-01T00:00:00Z", "21000301T000000Z", "Mon, 01 Mar 2100 00:00:00 GMT"},
    {253402300799, "9999-12-31T23:59:59Z", "99991231T235959Z", "Fri, 31 Dec 9999 23:59:59 GMT"},
};

TEST(TimeHelpers, FormatsAndParsesBackEveryForm) {
  for (const auto& c : kTimes) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(format_iso8601(c.t), c.iso);
    EXPECT_EQ(format_iso8601_basic(c.t), c.basic);
    EXPECT_EQ(format_http_date(c.t), c.http);
    const std::string frac = format_iso8601_frac(c.t);
    EXPECT_EQ(frac, std::string(c.iso).substr(0, 19) + ".00Z");
    EXPECT_EQ(parse_iso8601(c.iso), c.t);
    EXPECT_EQ(parse_iso8601(frac), c.t);
    EXPECT_EQ(parse_http_date(c.http), c.t);
  }
}

TEST(TimeHelpers, ParseIso8601Zones) {
  const int64_t base = 1614834367;  // 2021-03-04T05:06:07Z
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"2021-03-04T05:06:07Z", base},
      {"2021-03-04T05:06:07", base},                    // no zone: UTC
      {"2021-03-04T05:06:07.999Z", base},               // fractions are dropped, never rounded
      {"2021-03-04T05:06:07.1234567Z", base},           // seven fraction digits (OneDrive)
      {"2021-03-04T05:06:07+02:00", base - 2 * 3600},   // two hours east: earlier in UTC
      {"2021-03-04T05:06:07-05:30", base + 5 * 3600 + 1800},
      {"2021-03-04T05:06:07.5-05:30", base + 5 * 3600 + 1800},
      {"2021-03-04T05:06:07-00:30", base + 1800},       // the sign holds for the minutes too
      {"2021-03-04T05:06:07+0200", base - 2 * 3600},
      {"2021-03-04T05:06:07+02", base - 2 * 3600},
      {"2021-03-04T05:06:07+00:00", base},
      {"2021-3-4T5:6:7Z", base},                        // one-digit fields, as a %d scan reads them
      {"2021-03-04t05:06:07z", base},
      {"2021-03-04T23:30:00-01:00", 1614904200},        // crosses into the next day
      {"2016-12-31T23:59:60Z", 1483228800},             // a leap second counts into the next minute
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso8601(c.text), c.expected) << c.text;
}

TEST(TimeHelpers, ParseIso8601RefusesWhatIsNoTime) {
  const char* invalid[] = {
      "",
      "garbage",
      "2021-03-04",               // no time
      "2021-03-04T05:06Z",        // no seconds
      "2021-03-04 05:06:07Z",     // no "T"
      "2021-13-04T05:06:07Z",     // month
      "2021-02-29T05:06:07Z",     // not a leap year
      "2021-04-31T05:06:07Z",
      "2021-03-00T05:06:07Z",
      "2021-03-04T24:00:00Z",
      "2021-03-04T05:60:07Z",
      "2021-03-04T05:06:61Z",
      "2021-03-04T05:06:07+25:00",
      "2021-03-04T05:06:07+02:",
      "2021-03-04T05:06:07+2",
      "21-03-04T05:06:07Z",
  };
  for (const char* text : invalid) EXPECT_EQ(parse_iso8601(text), 0) << text;
}

TEST(TimeHelpers, ParseHttpDateForms) {
  const int64_t base = 1614834367;
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"Thu, 04 Mar 2021 05:06:07 GMT", base},
      {"thu, 04 MAR 2021 05:06:07 gmt", base},
      {"Thursday, 04 March 2021 05:06:07 GMT", base},
      {"04 Mar 2021 05:06:07 GMT", base},                 // no weekday
      {"Thu,  4 Mar 2021 05:06:07 GMT", base},
      {"Mon, 04 Mar 2021 05:06:07 GMT", base},            // the weekday is not checked
      // Refused:
      {"", 0},
      {"Thu, 04 Mar 2021 05:06:07", 0},                   // no zone
      {"Thu, 04 Mar 2021 05:06:07 PST", 0},
      {"Thu, 04 Foo 2021 05:06:07 GMT", 0},
      {"Thu, 31 Apr 2021 05:06:07 GMT", 0},
      {"Thu, 04 Mar 21 05:06:07 GMT", 0},
      {"Xyz, 04 Mar 2021 05:06:07 GMT", 0},
      {"2021-03-04T05:06:07Z", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.expected) << c.text;
}

TEST(TimeHelpers, UtcOffsetFollowsTheZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    int32_t offset;
  } cases[] = {{"UTC0", 0}, {"<+0530>-5:30", 19800}, {"<-03>3", -10800}};
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(utc_offset(), c.offset) << c.tz;
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace

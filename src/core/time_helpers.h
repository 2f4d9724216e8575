// Time stamps in the forms the remote services speak, and the local time zone's offset.
//
// Every time is Unix seconds (UTC) held in 64 bits, so nothing here wraps in 2038; callers that store
// 32-bit fields narrow on their side. Thread-safe: pure functions that use neither the static buffers
// of gmtime/localtime nor the locale (day and month names are always English).
#pragma once

#include <cstdint>
#include <string>

// "%Y-%m-%dT%H:%M:%SZ" of `t` in UTC, e.g. "2021-03-04T05:06:07Z".
std::string format_iso8601(int64_t t);
// The same with a constant ".00" fraction: "2021-03-04T05:06:07.00Z".
std::string format_iso8601_frac(int64_t t);
// The ISO 8601 basic form "%Y%m%dT%H%M%SZ" (AWS Signature V4's x-amz-date), e.g. "20210304T050607Z".
std::string format_iso8601_basic(int64_t t);
// The HTTP date form "%a, %d %b %Y %H:%M:%S GMT", e.g. "Thu, 04 Mar 2021 05:06:07 GMT".
std::string format_http_date(int64_t t);

// Unix seconds of "YYYY-MM-DDTHH:MM:SS[.fraction][zone]", the fraction dropped. The zone is "Z",
// "+HH:MM", "-HH:MM", "+HHMM" or "+HH" (a negative offset means a later UTC time); a time without one
// (or followed by anything else) is UTC. 0 when the text is no such time or a field is out of range.
int64_t parse_iso8601(const std::string& text);
// Unix seconds of an HTTP date such as "Thu, 04 Mar 2021 05:06:07 GMT" (names in any letter case; the
// weekday may be missing and is not checked against the date). 0 when the text is no such date.
// Use this rather than strptime("%a, %d %b %Y %H:%M:%S GMT"), whose names follow the locale.
int64_t parse_http_date(const std::string& text);

// Local time minus UTC in seconds (east of Greenwich positive), with daylight saving as in effect now.
int32_t utc_offset();
